// Connections as a hostile local program makes them, against the running
// service: more idle TCP and TLS connections than select could ever watch,
// connections that never say anything, and requests libcurl would not send
// (two Host headers). A page calling meanwhile must still get its answer.

#include "harness/itest/KestrovaITest.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kIdleConnections = 1100;

std::string releaseCall(const std::string& sessionId)
{
    return "{\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"" + sessionId + "\"}";
}

int tcpConnect(int port, bool ipv6)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TLS client made by hand: no certificate check (these tests are about
// connections, not trust), blocking, with a bound on every wait.
struct RawTls {
    int fd = -1;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;

    RawTls() = default;
    RawTls(const RawTls&) = delete;
    RawTls& operator=(const RawTls&) = delete;
    ~RawTls()
    {
        if (session)
            gnutls_deinit(session);
        if (credentials)
            gnutls_certificate_free_credentials(credentials);
        if (fd >= 0)
            close(fd);
    }

    bool open(int port, bool ipv6 = false)
    {
        fd = tcpConnect(port, ipv6);
        if (fd < 0)
            return false;
        if (gnutls_certificate_allocate_credentials(&credentials) < 0 ||
            gnutls_init(&session, GNUTLS_CLIENT) < 0 || gnutls_set_default_priority(session) < 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0 ||
            gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9) < 0)
            return false;
        gnutls_transport_set_int(session, fd);
        gnutls_handshake_set_timeout(session, 30000);
        int rc;
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
        return rc >= 0;
    }

    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = gnutls_record_send(session, bytes.data() + done, bytes.size() - done);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Everything until the peer closes, or until timeoutSeconds pass.
    std::string receiveAll(int timeoutSeconds = 30)
    {
        std::string out;
        gnutls_record_set_timeout(session, static_cast<unsigned>(timeoutSeconds) * 1000);
        char buffer[4096];
        for (;;) {
            ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
            if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
                continue;
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
};

// Room for the test's own descriptors: the soft limit raised to the hard one.
long raiseOwnDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

// The service's soft limit of open files, from /proc/PID/limits.
long serviceDescriptorLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::string rest = line.substr(14);
            return std::stol(rest);
        }
    }
    return -1;
}

long openDescriptors(pid_t pid)
{
    long count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// True when the peer closed the socket within timeoutSeconds.
bool closedByPeer(int fd, int timeoutSeconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 500);
        if (ready > 0) {
            char c;
            ssize_t n = recv(fd, &c, 1, 0);
            if (n <= 0)
                return true;
        }
    }
    return false;
}

} // namespace

class Connections : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gnutls_global_init();
        if (itestRootBundle().empty())
            return;
        std::string error;
        service_ = itestStartService({}, &error).release();
        startError_ = error;
    }
    static void TearDownTestSuite()
    {
        if (service_ && itestIsRunning(*service_)) {
            EXPECT_EQ(itestStopService(*service_), 0) << itestReadOutput(*service_);
        }
        delete service_;
        service_ = nullptr;
        gnutls_global_deinit();
    }
    void SetUp() override
    {
        ITEST_REQUIRE_TLS_ROOTS();
        ASSERT_NE(service_, nullptr) << startError_;
        ASSERT_TRUE(itestIsRunning(*service_)) << itestReadOutput(*service_);
    }

    ITestCall call(int portIndex = 0) const
    {
        ITestCall c;
        c.port = service_->ports[portIndex];
        c.origin = "https://page.example";
        c.timeoutSeconds = 60;
        return c;
    }

    // The page's call and its answer, as a page sees it.
    void expectPageAnswered(const ITestCall& c, const std::string& what)
    {
        ITestReply reply = itestPostCall(releaseCall("GOODPAGE_SID"), c);
        ASSERT_TRUE(reply.transportOk()) << what << ": " << reply.curlError;
        EXPECT_EQ(reply.status, 200) << what;
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://page.example")
            << what;
        // The answer map of a release (of a session nobody holds) is the
        // page's answer, whatever it holds.
        EXPECT_TRUE(itestDecodeAnswer(reply.body)) << what << ": " << reply.body;
    }

    static ITestService* service_;
    static std::string startError_;
};

ITestService* Connections::service_ = nullptr;
std::string Connections::startError_;

TEST_F(Connections, TwoHostHeadersAreRefusedWhateverTheyHold)
{
    std::string p = std::to_string(service_->ports[0]);
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"localhost:" + p, "localhost:" + p},
        {"localhost:" + p, "evil.example:" + p},
        {"evil.example:" + p, "127.0.0.1:" + p},
    };
    std::string body = itestEncodeParameter(releaseCall("TWOHOSTS_SID"));
    int before = itestCountLogLines(*service_, "[Warning] Host headers: 2");
    for (const auto& [first, second] : pairs) {
        RawTls tls;
        ASSERT_TRUE(tls.open(service_->ports[0])) << first << " + " << second;
        ASSERT_TRUE(tls.send("POST / HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second +
                             "\r\nOrigin: https://page.example\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body));
        std::string reply = tls.receiveAll();
        EXPECT_NE(reply.find("{\"result\": \"NjE5MDQ=\"}"), std::string::npos)
            << first << " + " << second << "\n" << reply;
        EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << reply;
    }
    EXPECT_EQ(itestCountLogLines(*service_, "[Warning] Host headers: 2") - before,
              static_cast<int>(pairs.size()));

    // The same request with one Host header is answered (the client above is
    // not what made the difference).
    RawTls tls;
    ASSERT_TRUE(tls.open(service_->ports[0]));
    ASSERT_TRUE(tls.send("POST / HTTP/1.1\r\nHost: localhost:" + p +
                         "\r\nOrigin: https://page.example\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n"
                         "Connection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    std::string reply = tls.receiveAll();
    EXPECT_NE(reply.find("Access-Control-Allow-Origin: https://page.example"), std::string::npos)
        << reply;
}

TEST_F(Connections, ThousandsOfIdleConnectionsLeaveRoomForAPage)
{
    long own = raiseOwnDescriptorLimit();
    if (own < 3 * kIdleConnections + 200)
        GTEST_SKIP() << "the test's own descriptor limit is " << own;
    pid_t pid = service_->pid;
    EXPECT_GE(serviceDescriptorLimit(pid), 6 * 320 + 128) << "raised to hold six listeners";

    // Connections that never send a byte: more than select could watch.
    std::vector<int> idle;
    for (int i = 0; i < kIdleConnections; ++i) {
        int fd = tcpConnect(service_->ports[0], false);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    for (int i = 0; i < kIdleConnections / 4; ++i) {
        int fd = tcpConnect(service_->ports[1], true);
        ASSERT_GE(fd, 0) << "IPv6 connection " << i;
        idle.push_back(fd);
    }
    expectPageAnswered(call(0), "port 1 with idle TCP connections");
    {
        ITestCall c = call(1);
        c.ipv6 = true;
        expectPageAnswered(c, "[::1] with idle TCP connections");
    }
    expectPageAnswered(call(2), "an untouched port");

    // Connections that finished their TLS handshake and then say nothing.
    std::vector<std::unique_ptr<RawTls>> tls;
    for (int i = 0; i < kIdleConnections; ++i) {
        auto connection = std::make_unique<RawTls>();
        ASSERT_TRUE(connection->open(service_->ports[0])) << "TLS connection " << i;
        tls.push_back(std::move(connection));
    }
    expectPageAnswered(call(0), "port 1 with idle TLS connections");
    expectPageAnswered(call(0), "port 1 again");

    // The listener keeps its room by closing the quietest ones: the service
    // holds far fewer descriptors than the connections made to it.
    long descriptors = openDescriptors(pid);
    EXPECT_LT(descriptors, 6 * 320 + 200) << "descriptors of the service";
    EXPECT_GE(itestCountLogLines(*service_, "Quiet connections closed for room: "), 1);

    for (int fd : idle)
        close(fd);
    tls.clear();
    expectPageAnswered(call(0), "after the flood");
    EXPECT_TRUE(itestIsRunning(*service_));
}

TEST_F(Connections, ConnectionsThatStayQuietAreClosed)
{
    // Nothing sent at all; a finished handshake; a finished request on a
    // connection kept alive: each is closed once it has been quiet for the
    // idle time (30 s), well within a minute.
    int bare = tcpConnect(service_->ports[2], false);
    ASSERT_GE(bare, 0);
    RawTls handshaken;
    ASSERT_TRUE(handshaken.open(service_->ports[2]));
    RawTls keptAlive;
    ASSERT_TRUE(keptAlive.open(service_->ports[2]));
    std::string body = itestEncodeParameter(releaseCall("KEEPALIVE_SID"));
    ASSERT_TRUE(keptAlive.send("POST / HTTP/1.1\r\nHost: localhost:" +
                               std::to_string(service_->ports[2]) +
                               "\r\nOrigin: https://page.example\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n"
                               "Connection: keep-alive\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));

    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByPeer(bare, 60));
    std::string kept = keptAlive.receiveAll(60);
    EXPECT_NE(kept.find("HTTP/1.1 200"), std::string::npos) << kept;
    EXPECT_EQ(handshaken.receiveAll(60), "");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(25)) << "not before the idle time";
    close(bare);
}
