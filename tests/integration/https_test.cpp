// The browser-facing HTTPS policy of the running service, seen by real
// clients: libcurl (GnuTLS) and gnutls-cli.

#include "harness/itest/KestrovaITest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

// The call used throughout: a release of a session nobody holds. It needs no
// adapter and the dispatcher answers it, so it reaches every step of the
// request handler.
std::string releaseCall(const std::string& sessionId)
{
    // The identifier is spliced into the JSON text unescaped, so callers pass plain identifiers
    // without quotes or backslashes. Each test gives a distinct identifier, which tells its
    // requests apart in the service log.
    return "{\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"" + sessionId + "\"}";
}

} // namespace

// One service is shared by every test of the suite. It is started once, before the first test, and
// stopped after the last one. The log is therefore cumulative, so most tests count a log line
// before a request and compare the count afterwards instead of expecting a fixed total.
class HttpsPolicy : public ::testing::Test {
protected:
    // With no root bundle the service is not started at all and service_ stays null. SetUp then
    // deals with the missing bundle through ITEST_REQUIRE_TLS_ROOTS before it asserts on the
    // pointer.
    static void SetUpTestSuite()
    {
        if (itestRootBundle().empty())
            return;
        std::string error;
        // release() hands the service to a raw static pointer, so the object outlives every test;
        // TearDownTestSuite deletes it.
        service_ = itestStartService({}, &error).release();
        // Kept so that each test whose SetUp finds no service can print why the start failed.
        startError_ = error;
    }
    // A stop exit code other than zero fails the suite here, even when every test passed.
    static void TearDownTestSuite()
    {
        // Everything the suite did must end in an orderly stop: no crash, no
        // leak report of the sanitizers (which would change the exit code).
        if (service_ && itestIsRunning(*service_)) {
            // Stopped only if still running: a service that died earlier has already failed SetUp
            // in the later tests.
            EXPECT_EQ(itestStopService(*service_), 0) << itestReadOutput(*service_);
        }
        // Deleted whether or not it was running, and reset to null so that a second suite run
        // starts clean.
        delete service_;
        service_ = nullptr;
    }
    // The order matters: TLS roots first, then presence, then liveness. A service that dies in one
    // test makes every later test fail here with its output attached.
    void SetUp() override
    {
        ITEST_REQUIRE_TLS_ROOTS();
        ASSERT_NE(service_, nullptr) << startError_;
        // A crash in an earlier test shows up here, with the service output, rather than as curl
        // errors deeper in the test.
        ASSERT_TRUE(itestIsRunning(*service_)) << itestReadOutput(*service_);
    }

    // Fills in only the port from the service's port list; index 0 is the default, and tests pick
    // 1 or 2 to reach the other listeners. Every other request field keeps its ITestCall default
    // until the test overrides it.
    ITestCall call(int portIndex = 0) const
    {
        ITestCall c;
        c.port = service_->ports[portIndex];
        return c;
    }
    // Whole service log text, used where a test has to look at a line itself rather than count it.
    std::string log() const { return itestReadLog(*service_); }
    // Number of log lines holding the text, taken over the whole shared log, hence the
    // before/after pattern.
    int count(const std::string& text) const { return itestCountLogLines(*service_, text); }

    // Owned raw pointer, null before start, when no root bundle exists, or when the start failed.
    static ITestService* service_;
    // Empty when the start succeeded or was never tried.
    static std::string startError_;
};

ITestService* HttpsPolicy::service_ = nullptr;
std::string HttpsPolicy::startError_;

// ---------------------------------------------------------------------------
// TLS
// ---------------------------------------------------------------------------

TEST_F(HttpsPolicy, AcceptsTls12And13)
{
    // Min and max are set to the same version, so each request can negotiate exactly one protocol
    // version.
    struct Case {
        long min, max;
        const char* name;
    } cases[] = {
        {CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2, "TLS 1.2"},
        {CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3, "TLS 1.3"},
    };
    for (const auto& c : cases) {
        // Taken before the request because earlier tests already logged handshakes of the same
        // version.
        int before = count("[Normal] TLS version: " + std::string(c.name));
        ITestCall request = call();
        request.tlsMin = c.min;
        request.tlsMax = c.max;
        request.origin = "https://host.example";
        // The release of an unheld session succeeds without an adapter, so a status of 200 here
        // shows that the handshake and the request handler both worked.
        ITestReply reply = itestPostCall(releaseCall("TLSCASE0_SID"), request);
        ASSERT_TRUE(reply.transportOk()) << c.name << ": " << reply.curlError;
        EXPECT_EQ(reply.status, 200) << c.name;
        // Exactly one new log line per call, proving the service saw the pinned version rather
        // than some other one.
        EXPECT_EQ(count("[Normal] TLS version: " + std::string(c.name)), before + 1) << c.name;
    }
}

// A failing handshake must be refused at the TLS layer, and it must not stop the service (checked
// at the end).
TEST_F(HttpsPolicy, HandshakeFailsForOldVersionsAndSha1OnlySignatures)
{
    // Priority strings are passed as they stand to the external handshake client; succeeds says
    // whether it must exit 0.
    struct Case {
        const char* priority;
        bool succeeds;
    } cases[] = {
        // The control case proves the client and the trust set-up work.
        {"NORMAL:-VERS-ALL:+VERS-TLS1.2", true},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.0", false},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.1", false},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0", false},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-SHA1:+SIGN-ECDSA-SHA1", false},
    };
    // Listeners 0 and 2, each over IPv4 and IPv6, with all six cases: 2 × 2 × 6 = 24 handshakes.
    for (int port : {service_->ports[0], service_->ports[2]}) {
        for (bool ipv6 : {false, true}) {
            for (const auto& c : cases) {
                // Only the exit code is checked; the captured output goes into the failure
                // message.
                ITestCommandResult r = itestTlsHandshake(port, ipv6, c.priority);
                if (c.succeeds) {
                    EXPECT_EQ(r.exitCode, 0) << c.priority << "\n" << r.output;
                } else {
                    EXPECT_NE(r.exitCode, 0) << c.priority << "\n" << r.output;
                }
            }
        }
    }
    // Dozens of refused handshakes in a row must leave the service alive for the tests that
    // follow.
    EXPECT_TRUE(itestIsRunning(*service_));
}

// ---------------------------------------------------------------------------
// Methods and content types
// ---------------------------------------------------------------------------

TEST_F(HttpsPolicy, RefusesOtherMethodsAndNonFormBodiesWithoutAnswer)
{
    // logLine is a C string; an empty one means the request is refused without any log line.
    struct Case {
        const char* method;
        const char* contentType;
        std::vector<std::string> headers;
        const char* logLine; // "" when nothing is logged
    } cases[] = {
        {"GET", "", {}, "[Error] Request method error: GET"},
        {"PUT", "application/x-www-form-urlencoded", {}, "[Error] Request method error: PUT"},
        // Not a private-network preflight: the browser's request header is missing.
        {"OPTIONS", "", {"Access-Control-Request-Method: POST"}, "[Error] Request method error: OPTIONS"},
        {"OPTIONS", "",
         {"Access-Control-Request-Method: GET", "Access-Control-Request-Private-Network: true"},
         "[Error] Request method error: OPTIONS"},
        {"POST", "application/json", {}, ""},
        {"POST", "text/plain", {}, ""},
    };
    for (const auto& c : cases) {
        // Counted only when a log line is expected; *c.logLine is false for the empty string.
        int before = *c.logLine ? count(c.logLine) : 0;
        ITestCall request = call();
        request.method = c.method;
        request.contentType = c.contentType;
        request.headers = c.headers;
        request.origin = "https://host.example";
        // Only POST and PUT carry the encoded release call; GET and OPTIONS are sent without a
        // body.
        request.body = c.method == std::string("POST") || c.method == std::string("PUT")
                           ? itestEncodeParameter(releaseCall("METHOD00_SID"))
                           : "";
        ITestReply reply = itestRequest(request);
        // CURLE_GOT_NOTHING means the connection closed before any response came back, so no
        // status, no header and no body reached the client. The printed status only helps when the
        // check fails.
        EXPECT_EQ(reply.curlCode, CURLE_GOT_NOTHING)
            << c.method << " " << c.contentType << ": status " << reply.status << " " << reply.curlError;
        // Two POST cases with the wrong content type are refused the same way, but nothing is
        // logged for them.
        if (*c.logLine) {
            EXPECT_EQ(count(c.logLine), before + 1) << c.method;
        }
    }
}

// Runs on listener 1. A complete preflight carries both the requested method POST and the
// private-network header.
TEST_F(HttpsPolicy, PrivateNetworkPreflightGets204WithCorsHeaders)
{
    // allowOrigin empty means the header must be absent: the literal origin "null" and a missing
    // Origin are both answered without it.
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> allowOrigin;
    } cases[] = {
        {"https://host.example", "https://host.example"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"null", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Listener 1 is the one used for every preflight case here.
        ITestCall request = call(1);
        request.method = "OPTIONS";
        request.origin = c.origin;
        request.headers = {"Access-Control-Request-Method: POST",
                           "Access-Control-Request-Private-Network: true"};
        ITestReply reply = itestRequest(request);
        ASSERT_TRUE(reply.transportOk()) << reply.curlError;
        EXPECT_EQ(reply.status, 204);
        EXPECT_EQ(reply.body, "");
        // Compares optionals, so a header that is present when nullopt is expected fails as well.
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowOrigin) << c.origin.value_or("(none)");
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods").value_or(""), "POST");
        EXPECT_EQ(reply.header("Access-Control-Allow-Private-Network").value_or(""), "true");
        // The remaining headers are the same for every origin, including the cases that get no
        // Allow-Origin.
        EXPECT_EQ(reply.header("Access-Control-Max-Age").value_or(""), "30");
        // A preflight answer carries neither the XSS header nor a content type, unlike an ordinary
        // call (see KeepAliveOnlyForKeepAliveConnections).
        EXPECT_FALSE(reply.header("X-XSS-Protection"));
        EXPECT_FALSE(reply.header("Content-Type"));
    }
}

// ---------------------------------------------------------------------------
// Host and origin
// ---------------------------------------------------------------------------

TEST_F(HttpsPolicy, RequestsNotAddressingLocalHostGet61904WithoutAllowOrigin)
{
    // The listener's own port as text, so the crafted hosts below look as close as possible to the
    // valid local form.
    std::string p = std::to_string(service_->ports[0]);
    // What a rebinding page or a crafted client sends: the local names only as
    // a prefix, a port that is not a number, a user part, a second host.
    const std::vector<std::string> hosts{
        "[::1]:" + p,          "localhost",          "127.0.0.1",
        "evil.example:" + p,   "LOCALHOST:" + p,     "127.0.0.10:" + p,
        "localhost:evil.com",  "localhost:" + p + "@evil.example",
        "127.0.0.1:" + p + "@evil.example", "localhost:" + p + ".evil.example",
        "localhost:" + p + "/x", "localhost:",       "localhost:0",
        "localhost:65536",     "localhost:0" + p,    "localhost:+" + p,
        "localhost:" + p + ":" + p, "localhost:" + p + "x", "localhost:1 2",
        "localhost.:" + p,     "localhost:" + p + "," + "evil.example",
    };
    // 21 hosts in all; each must be answered, not dropped, with the bad-host result.
    for (const std::string& host : hosts) {
        ITestCall request = call();
        request.host = host;
        request.origin = "https://host.example";
        ITestReply reply = itestPostCall(releaseCall("HOSTCASE_SID"), request);
        ASSERT_TRUE(reply.transportOk()) << host << ": " << reply.curlError;
        // A rejected host still gets status 200; the refusal is carried only in the answer body.
        EXPECT_EQ(reply.status, 200) << host;
        // Exactly the serialised answer map, nothing around it.
        EXPECT_EQ(reply.body, "{\"result\": \"NjE5MDQ=\"}") << host;
        // The length header must match the body exactly, so nothing is sent after the answer map.
        EXPECT_EQ(reply.header("Content-Length").value_or(""), std::to_string(reply.body.size()));
        // Without this header a browser page cannot read the answer, whatever its content.
        EXPECT_FALSE(reply.header("Access-Control-Allow-Origin")) << host;
        // Present even on the early answer, so the response headers are added on this path too.
        EXPECT_EQ(reply.header("X-XSS-Protection").value_or(""), "1; mode=block");
    }
    // At least one warning per host; greater-or-equal because other tests in the suite also send
    // non-local hosts.
    EXPECT_GE(count("[Warning] This connection is NOT from localhost"),
              static_cast<int>(hosts.size()));
}

// Only these two forms, name or address followed by the listener's own port, pass the host check
// and get the origin echoed back.
TEST_F(HttpsPolicy, LocalHostFormsReachTheDispatcher)
{
    std::string p = std::to_string(service_->ports[0]);
    for (const std::string& host : std::vector<std::string>{"localhost:" + p, "127.0.0.1:" + p}) {
        ITestCall request = call();
        request.host = host;
        request.origin = "https://host.example";
        ITestReply reply = itestPostCall(releaseCall("HOSTOKAY_SID"), request);
        ASSERT_TRUE(reply.transportOk()) << host << ": " << reply.curlError;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://host.example");
        auto answer = itestDecodeAnswer(reply.body);
        ASSERT_TRUE(answer) << reply.body;
        // The release of an unheld session answers without a non-empty result; a missing key is
        // read as empty here too.
        EXPECT_EQ(answer->count("result") ? answer->at("result") : "", "") << reply.body;
    }
}

// Listener 2. An Origin header with an http(s) value wins; otherwise the origin is taken from the
// Referer, keeping scheme, host and port but dropping the path.
TEST_F(HttpsPolicy, OriginComesFromOriginElseFromReferer)
{
    // noOrigin means the body must be exactly the no-origin answer literal checked below.
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> referer;
        std::optional<std::string> allowOrigin; // nothing: no header
        bool noOrigin;                          // answered with 61012
    } cases[] = {
        {"https://host.example", "https://other.example/x/", "https://host.example", false},
        {std::nullopt, "https://host.example/app/", "https://host.example", false},
        {std::nullopt, "https://host.example:8443/app/page", "https://host.example:8443", false},
        {"null", "https://host.example/app/", "https://host.example", false},
        {"", "https://host.example/", "https://host.example", false},
        {std::nullopt, "null", std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt, true},
        {"null", std::nullopt, std::nullopt, true},
        {std::nullopt, "https:host.example", std::nullopt, true},
        // "file:", "", "" make the origin "file://", which is no http origin.
        {std::nullopt, "file:///C:/page.html", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Readable case label for failure messages, with (none) standing for an absent header.
        std::string name = "origin=" + c.origin.value_or("(none)") + " referer=" + c.referer.value_or("(none)");
        // Listener 2 for every origin case.
        ITestCall request = call(2);
        request.origin = c.origin;
        request.referer = c.referer;
        ITestReply reply = itestPostCall(releaseCall("ORIGIN00_SID"), request);
        ASSERT_TRUE(reply.transportOk()) << name << ": " << reply.curlError;
        EXPECT_EQ(reply.status, 200) << name;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowOrigin) << name;
        auto answer = itestDecodeAnswer(reply.body);
        ASSERT_TRUE(answer) << name << ": " << reply.body;
        // The four noOrigin cases have no usable origin from either header, and get the same
        // literal body as the query-only request in QueryArgumentsCannotStandInForHeaders.
        if (c.noOrigin) {
            EXPECT_EQ(reply.body, "{\"result\": \"NjEwMTI=\"}") << name;
        } else {
            // Any other answer is accepted as long as it is not the no-origin code.
            EXPECT_NE(answer->count("result") ? answer->at("result") : "", "61012") << name;
        }
    }
    // The port taken from a Referer is kept in the logged origin.
    EXPECT_GE(count("[Normal] New Origin: https://host.example:8443"), 1);
    // The file: referer still yields an origin and is logged, though no Allow-Origin follows.
    EXPECT_GE(count("[Normal] New Origin: file://"), 1);
    // At least four failed extractions across the cases above; greater-or-equal because the log is
    // shared.
    EXPECT_GE(count("[Warning] Extract origin from referer: Fail"), 4);
}

TEST_F(HttpsPolicy, QueryArgumentsCannotStandInForHeaders)
{
    std::string p = std::to_string(service_->ports[0]);
    // A page chooses its URL freely; it must not claim another origin or a
    // local Host through it.
    ITestCall spoofOrigin = call();
    // The query repeats origin and referer percent-encoded; the Origin header must still decide
    // the echoed value.
    spoofOrigin.path = "/?origin=https%3A%2F%2Fvictim.example&referer=https%3A%2F%2Fvictim.example%2F";
    spoofOrigin.origin = "https://page.example";
    ITestReply reply = itestPostCall(releaseCall("SPOOF000_SID"), spoofOrigin);
    ASSERT_TRUE(reply.transportOk()) << reply.curlError;
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://page.example");

    // No Origin or Referer header at all, only the query, so the call is handled as having no
    // origin.
    ITestCall onlyQuery = call();
    onlyQuery.path = "/?origin=https%3A%2F%2Fvictim.example";
    reply = itestPostCall(releaseCall("SPOOF001_SID"), onlyQuery);
    ASSERT_TRUE(reply.transportOk()) << reply.curlError;
    // Same literal as the noOrigin cases of OriginComesFromOriginElseFromReferer.
    EXPECT_EQ(reply.body, "{\"result\": \"NjEwMTI=\"}");
    EXPECT_FALSE(reply.header("Access-Control-Allow-Origin"));

    // A local host named only in the query, with a non-local Host header, must still get the
    // bad-host answer.
    ITestCall spoofHost = call();
    spoofHost.path = "/?host=localhost%3A" + p;
    spoofHost.host = "evil.example:" + p;
    spoofHost.origin = "https://page.example";
    reply = itestPostCall(releaseCall("SPOOF002_SID"), spoofHost);
    ASSERT_TRUE(reply.transportOk()) << reply.curlError;
    EXPECT_EQ(reply.body, "{\"result\": \"NjE5MDQ=\"}");
}

// ---------------------------------------------------------------------------
// Response headers
// ---------------------------------------------------------------------------

TEST_F(HttpsPolicy, KeepAliveOnlyForKeepAliveConnections)
{
    // Matching on the header value ignores case; with no Connection header the reply carries no
    // Keep-Alive.
    struct Case {
        std::vector<std::string> headers;
        bool keepAlive;
    } cases[] = {
        {{"Connection: keep-alive"}, true},
        {{"Connection: Keep-Alive"}, true},
        {{"Connection: close"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        ITestCall request = call();
        request.origin = "https://host.example";
        request.headers = c.headers;
        ITestReply reply = itestPostCall(releaseCall("KEEPALIV_SID"), request);
        ASSERT_TRUE(reply.transportOk()) << reply.curlError;
        EXPECT_EQ(reply.status, 200);
        if (c.keepAlive) {
            // Fixed values for every keep-alive connection.
            EXPECT_EQ(reply.header("Keep-Alive").value_or(""), "timeout=15, max=100");
        } else {
            EXPECT_FALSE(reply.header("Keep-Alive"));
        }
        EXPECT_EQ(reply.header("X-XSS-Protection").value_or(""), "1; mode=block");
        EXPECT_FALSE(reply.header("Content-Type"));
        // Headers in the order they are added.
        size_t origin = 0, xss = 0;
        for (size_t i = 0; i < reply.headers.size(); ++i) {
            if (reply.headers[i].first == "Access-Control-Allow-Origin")
                origin = i + 1;
            if (reply.headers[i].first == "X-XSS-Protection")
                xss = i + 1;
        }
        // The Allow-Origin header must come before the XSS header in the reply.
        EXPECT_TRUE(origin && xss && origin < xss);
    }
}

// All three listeners serve over IPv6 as well, with the same origin echo.
TEST_F(HttpsPolicy, Ipv6ListenersServe)
{
    for (int i = 0; i < 3; ++i) {
        ITestCall request = call(i);
        request.ipv6 = true;
        request.origin = "https://host.example";
        ITestReply reply = itestPostCall(releaseCall("IPV6CALL_SID"), request);
        ASSERT_TRUE(reply.transportOk()) << reply.curlError;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://host.example");
    }
}

// ---------------------------------------------------------------------------
// Bodies
// ---------------------------------------------------------------------------

TEST_F(HttpsPolicy, BodyThatCannotBeDecodedIsRefused)
{
    // Four bodies: malformed percent escapes, no Parameter field, a Parameter that decodes to
    // unfinished JSON, and an empty body. Each is dropped without an answer.
    for (const std::string& body : {std::string("Parameter=%%%%"), std::string("Other=abc"),
                                    std::string("Parameter=") + itestPercentEncode(itestBase64Encode("{\"open\": \"")),
                                    std::string("")}) {
        ITestCall request = call();
        request.origin = "https://host.example";
        request.body = body;
        ITestReply reply = itestRequest(request);
        EXPECT_EQ(reply.curlCode, CURLE_GOT_NOTHING) << body << ": " << reply.status;
    }
    // The next request is decoded from its own body alone.
    ITestCall request = call();
    request.origin = "https://host.example";
    ITestReply reply = itestPostCall(releaseCall("AFTERBAD_SID"), request);
    ASSERT_TRUE(reply.transportOk()) << reply.curlError;
    EXPECT_EQ(reply.status, 200);
}

TEST_F(HttpsPolicy, FormFieldsAroundParameterAndMultipartBodiesAreRead)
{
    // Base64 and then percent-encoding, as in a form field; the multipart case below uses the
    // Base64 text alone.
    std::string encoded = itestPercentEncode(itestBase64Encode(releaseCall("FORMBODY_SID")));
    std::string boundary = "kestrova-boundary-1234";
    struct Case {
        std::string contentType;
        std::string body;
    } cases[] = {
        {"application/x-www-form-urlencoded", "First=1&Parameter=" + encoded + "&Last=2"},
        {"application/x-www-form-urlencoded", "Parameter=" + encoded + "&"},
        {"multipart/form-data; boundary=" + boundary,
         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Other\"\r\n\r\nx\r\n--" + boundary +
             "\r\nContent-Disposition: form-data; name=\"Parameter\"\r\n\r\n" +
             itestBase64Encode(releaseCall("FORMBODY_SID")) + "\r\n--" + boundary + "--\r\n"},
    };
    for (const auto& c : cases) {
        ITestCall request = call();
        request.origin = "https://host.example";
        request.contentType = c.contentType;
        request.body = c.body;
        ITestReply reply = itestRequest(request);
        ASSERT_TRUE(reply.transportOk()) << c.contentType << ": " << reply.curlError;
        EXPECT_EQ(reply.status, 200) << c.body;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://host.example");
    }
}

// Each padding length must give a decodable answer with the origin echoed, which shows that the
// pieces were joined in order.
TEST_F(HttpsPolicy, LongSingleFieldBodyIsReadWholeBeforeDecoding)
{
    // One field, no final "&", far longer than the post-processor's buffer,
    // so it arrives in many pieces and its end only with the processor's end.
    // The key that makes the call valid comes last, after the padding.
    // Three lengths in a row give the three Base64 endings ("", "=", "==",
    // the last two percent-encoded at the very end of the body).
    for (size_t padding : {size_t(10), size_t(11), size_t(12), size_t(8190), size_t(8191), size_t(8192),
                           size_t(100000), size_t(100001), size_t(100002), size_t(700000)}) {
        // Padding is placed first so that FunctionName and SessionId only arrive in the last piece
        // of the body.
        std::string json = "{\"Padding\":\"" + std::string(padding, 'x') +
                           "\",\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"LONGBODY_SID\"}";
        ITestCall request = call();
        request.origin = "https://host.example";
        ITestReply reply = itestPostCall(json, request);
        ASSERT_TRUE(reply.transportOk()) << padding << ": " << reply.curlError;
        EXPECT_EQ(reply.status, 200) << padding;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://host.example");
        // Only decodability is checked; the release answer itself is the same as in the short
        // cases.
        EXPECT_TRUE(itestDecodeAnswer(reply.body)) << reply.body;
    }
}

// All three refusals close the connection without a status, and the service must go on serving
// afterwards.
TEST_F(HttpsPolicy, OversizedBodyIsRefusedWithoutAnswer)
{
    // Announced too large: refused before anything is read.
    {
        ITestCall request = call();
        request.origin = "https://host.example";
        request.body = itestEncodeParameter(releaseCall("BIGBODY0_SID"));
        // The announced length is far above the few bytes actually sent; the generous timeout
        // leaves room for the refusal to arrive.
        request.headers = {"Content-Length: 60000000"};
        request.timeoutSeconds = 60;
        ITestReply reply = itestRequest(request);
        // Status 0 means no HTTP status line came back at all.
        EXPECT_NE(reply.curlCode, CURLE_OK);
        EXPECT_EQ(reply.status, 0);
    }
    // Streamed past the cap of 16 MiB of "Parameter" text.
    {
        ITestCall request = call();
        request.origin = "https://host.example";
        // 1024 bytes over 16 MiB of Parameter text, so only the running cap can stop it, since no
        // announced length is too large.
        request.body = "Parameter=" + std::string(16u * 1024u * 1024u + 1024u, 'A');
        ITestReply reply = itestRequest(request);
        EXPECT_NE(reply.curlCode, CURLE_OK);
        EXPECT_EQ(reply.status, 0);
    }
    // Chunked, so nothing is announced: the cap still holds while it streams.
    {
        ITestCall request = call();
        request.origin = "https://host.example";
        // With no length announced, the cap has to be applied while the chunks arrive.
        request.headers = {"Transfer-Encoding: chunked"};
        request.body = "Parameter=" + std::string(16u * 1024u * 1024u + 1024u, 'A');
        ITestReply reply = itestRequest(request);
        EXPECT_NE(reply.curlCode, CURLE_OK);
        EXPECT_EQ(reply.status, 0);
    }
    // One warning per refusal above; greater-or-equal because the log is shared.
    EXPECT_GE(count("[Warning] Request body too large: "), 3);
    // The service serves on.
    ITestCall request = call();
    request.origin = "https://host.example";
    ITestReply reply = itestPostCall(releaseCall("AFTERBIG_SID"), request);
    ASSERT_TRUE(reply.transportOk()) << reply.curlError;
    EXPECT_EQ(reply.status, 200);
}

// ---------------------------------------------------------------------------
// Concurrency
// ---------------------------------------------------------------------------

TEST_F(HttpsPolicy, ConcurrentClientsOnSeveralListenersGetTheirOwnAnswers)
{
    // 12 clients × 8 calls = 96 requests spread over three listeners and both address families.
    constexpr int kClients = 12;
    constexpr int kCallsEach = 8;
    // Atomic because every thread increments it; each thread writes only its own messages slot, so
    // those need no lock.
    std::atomic<int> failures{0};
    std::vector<std::string> messages(kClients);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            for (int n = 0; n < kCallsEach; ++n) {
                // Listener client % 3; IPv6 when (client / 3) % 2 is 1, that is, for clients 3 to
                // 5 and 9 to 11.
                ITestCall request = call(client % 3);
                request.ipv6 = (client / 3) % 2 == 1;
                // Every request is told apart by its origin and, for a third
                // of them, by a Host that gets the early 61904 answer.
                std::string origin = "https://c" + std::to_string(client) + "-" + std::to_string(n) + ".example";
                request.origin = origin;
                // For example, client 0 gets a bad Host at calls 0, 3 and 6, and client 1 at calls
                // 2 and 5.
                bool badHost = (client + n) % 3 == 0;
                if (badHost)
                    request.host = "[::1]:" + std::to_string(request.port);
                // Bodies of different lengths, so mixed pieces would not parse.
                std::string json = "{\"Padding\":\"" + std::string(static_cast<size_t>(client * 3000 + n), 'p') +
                                   "\",\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"C" +
                                   std::to_string(client) + "N" + std::to_string(n) + "XXXX_SID\"}";
                // Padding of client × 3000 + n bytes, from 0 up to 33007, so no two requests in
                // the test share a body length.
                ITestReply reply = itestPostCall(json, request);
                // A bad-host request must get no Allow-Origin at all, which reads as the empty
                // string here.
                std::string expectOrigin = badHost ? "" : origin;
                std::string gotOrigin = reply.header("Access-Control-Allow-Origin").value_or("");
                // Each answer must carry this request's own origin and a decodable body; bad-host
                // requests must also get the exact early answer literal.
                bool ok = reply.transportOk() && reply.status == 200 && gotOrigin == expectOrigin &&
                          itestDecodeAnswer(reply.body).has_value() &&
                          (!badHost || reply.body == "{\"result\": \"NjE5MDQ=\"}");
                if (!ok) {
                    ++failures;
                    messages[client] += origin + ": curl " + std::to_string(reply.curlCode) + " status " +
                                        std::to_string(reply.status) + " origin '" + gotOrigin + "' body " +
                                        reply.body + "\n";
                }
            }
        });
    }
    for (auto& t : clients)
        t.join();
    std::string all;
    for (const auto& m : messages)
        all += m;
    EXPECT_EQ(failures.load(), 0) << all;
}

// Needs the built adapter and component; each of 8 pages opens its own session, repeats the echo 5
// times and then force-releases it.
TEST_F(HttpsPolicy, ConcurrentPagesEachKeepTheirOwnSession)
{
    // The whole road of a call: every page opens a session with the echo
    // (a private adapter copy), then calls it again and again with its own
    // session identifier while the others do the same on other listeners.
    std::string bin = itestBinDir();
    // Skips rather than fails when either file is missing from the binary directory.
    if (access((bin + "/ARDEQ/GpkiCardAdapter.so").c_str(), F_OK) != 0 ||
        access((bin + "/com").c_str(), F_OK) != 0)
        GTEST_SKIP() << "adapter or component not built";
    constexpr int kPages = 8;
    constexpr int kCallsEach = 5;
    // The opening echo names a path and minimum versions and gets a new SessionID back.
    const std::string open = "{\"FunctionName\":\"KestrovaEcho\",\"PathID\":\"5D21A7C94E3B4F08A6C2917E0B4D3F65\","
                             "\"minServerVersion\":\"1.0.0.0\",\"minLibVersion\":\"1.0.0.0\"}";
    // Each thread writes only its own slot in sessions and messages, so no locking is needed; both
    // are read after the join.
    std::vector<std::string> sessions(kPages);
    std::vector<std::string> messages(kPages);
    std::vector<std::thread> pages;
    for (int page = 0; page < kPages; ++page) {
        pages.emplace_back([&, page] {
            // Listener page % 3, and IPv6 for odd pages.
            ITestCall request = call(page % 3);
            request.ipv6 = page % 2 == 1;
            request.origin = "https://page" + std::to_string(page) + ".example";
            ITestReply reply = itestPostCall(open, request);
            auto answer = itestDecodeAnswer(reply.body);
            // A failed open leaves the slot empty and returns early; the message fails the test
            // and the empty slot also shrinks the distinct count.
            if (!reply.transportOk() || !answer || answer->count("SessionID") == 0 ||
                answer->at("result") != "0") {
                messages[page] = "open: curl " + std::to_string(reply.curlCode) + " " + reply.body;
                return;
            }
            sessions[page] = answer->at("SessionID");
            for (int n = 0; n < kCallsEach; ++n) {
                // Repeat calls carry only the session identifier; a found session must not hand
                // out a new one.
                std::string again = "{\"FunctionName\":\"KestrovaEcho\",\"SessionId\":\"" + sessions[page] + "\"}";
                reply = itestPostCall(again, request);
                answer = itestDecodeAnswer(reply.body);
                // A found session answers without a new identifier.
                bool ok = reply.transportOk() && answer && answer->count("SessionID") == 0 &&
                          answer->count("result") && answer->at("result") == "0" &&
                          answer->count("ServerVersion") && answer->at("ServerVersion") == "1.0.22.0804" &&
                          reply.header("Access-Control-Allow-Origin").value_or("") == *request.origin;
                if (!ok)
                    messages[page] += "call " + std::to_string(n) + ": curl " + std::to_string(reply.curlCode) +
                                      " " + reply.body + "\n";
            }
            // Force-release frees the session so that no adapter copy is left behind after the
            // test.
            std::string release = "{\"FunctionName\":\"KestrovaForceRelease\",\"SessionId\":\"" + sessions[page] + "\"}";
            reply = itestPostCall(release, request);
            if (!reply.transportOk() || reply.status != 200)
                messages[page] += "release: curl " + std::to_string(reply.curlCode) + "\n";
        });
    }
    for (auto& t : pages)
        t.join();
    std::string all;
    for (const auto& m : messages)
        all += m;
    // Compared as one string so that every page's failures are printed together.
    EXPECT_EQ(all, "");
    // Eight distinct identifiers; any two pages sharing a session, or failed opens leaving empty
    // slots, collapse in the set.
    std::set<std::string> distinct(sessions.begin(), sessions.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kPages));
    // An exact count: one line per open and per repeat call, 8 × (1 + 5) = 48, so no other test of
    // the suite may log this line.
    EXPECT_EQ(count("[Normal] Find the loaded adapter"), kPages * (kCallsEach + 1));
}

TEST_F(HttpsPolicy, OtherLoopbackPeersAreNotAcceptedOnIPv4)
{
    // Any 127.x address reaches a socket bound to 127.0.0.1; only 127.0.0.1
    // itself is let in.
    ITestCall request = call(1);
    request.localAddress = "127.0.0.2";
    request.origin = "https://host.example";
    request.timeoutSeconds = 60;
    ITestReply reply = itestPostCall(releaseCall("PEER0002_SID"), request);
    EXPECT_NE(reply.curlCode, CURLE_OK);
    EXPECT_EQ(reply.status, 0);
    // The refused peer's generic address bytes after the family: two port
    // bytes, four address bytes, eight zeros, each as a signed 8-bit number.
    ASSERT_TRUE(itestWaitForLog(*service_, "[Warning] Illegal connection ip: ", 60));
    std::string log = itestReadLog(*service_);
    size_t at = log.find("[Warning] Illegal connection ip: ");
    // Cuts the first warning line out of the log, from its start up to the next newline.
    std::string text = log.substr(at, log.find('\n', at) - at);
    // Only the tail is checked: the four address bytes and the eight zero bytes that follow them,
    // with the port bytes left unchecked.
    EXPECT_TRUE(text.ends_with(".127.0.0.2.0.0.0.0.0.0.0.0")) << text;
}
