// A card in a reader, as users have it: OpenSC's PKCS#11 module drives an
// emulated CAC card through pcscd (harness/card). A page's session calls the
// real service over HTTPS, the adapter and the component; OpenSSL checks the
// signatures against the card's certificates.

#include "harness/card/CardFixture.h"
#include "harness/itest/KestrovaITest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

using Answer = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kOpen =
    R"({"FunctionName":"KestrovaEcho","PathID":"5D21A7C94E3B4F08A6C2917E0B4D3F65",)"
    R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10080"})";
constexpr const char* kClsidFile = "{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component";

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWhole(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string derBase64(const std::string& pem)
{
    ITestCommandResult r = itestRunCommand({"openssl", "x509", "-in", pem, "-outform", "DER"});
    return r.exitCode == 0 ? itestBase64Encode(r.output) : std::string();
}

std::string pinKeys(const std::string& key, const std::string& pin)
{
    return ",\"" + key + "\":\"" + pin + "\"";
}

// The card's database and pcscd serve every test of the suite; each test gets
// its own card (a fresh PIN counter) and its own service.
struct Shared {
    std::string root;
    CardContent content;
    std::string signDer64, encDer64;
    std::unique_ptr<CardPcscd> pcscd;
    std::string error;
};

Shared* gShared = nullptr;

class CardThroughService : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        gShared = new Shared;
        char pattern[] = "/tmp/kcard_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            gShared->error = "no temporary folder";
            return;
        }
        gShared->root = pattern;
        if (!cardProvision(gShared->root + "/card", gShared->content, &gShared->error))
            return;
        gShared->signDer64 = derBase64(gShared->content.signPem);
        gShared->encDer64 = derBase64(gShared->content.encPem);
        gShared->pcscd = std::make_unique<CardPcscd>();
        if (!cardStartPcscd(*gShared->pcscd, gShared->root + "/pcscd.log", &gShared->error))
            return;
        fs::create_directories(gShared->root + "/com");
        writeWhole(gShared->root + "/com/" + kClsidFile,
                   std::string(KESTROVA_COMPONENT_FILE) + "\n");
    }

    static void TearDownTestSuite()
    {
        if (gShared == nullptr)
            return;
        gShared->pcscd.reset();
        std::error_code ignored;
        if (!gShared->root.empty() && getenv("KESTROVA_ITEST_KEEP") == nullptr)
            fs::remove_all(gShared->root, ignored);
        delete gShared;
        gShared = nullptr;
    }

    void SetUp() override
    {
        ITEST_REQUIRE_TLS_ROOTS();
        ASSERT_TRUE(gShared->error.empty()) << gShared->error;
        ASSERT_FALSE(gShared->signDer64.empty());
        std::string error;
        ASSERT_TRUE(cardStartBridge(bridge, gShared->content, bridgeOptions(), &error)) << error;
        ITestServiceOptions options;
        options.comRegistry = gShared->root + "/com";
        options.environment = {{"KESTROVA_PKCS11_MODULE", kCardModule}, {"XDG_CONFIG_HOME", ""}};
        service = itestStartService(options, &error);
        ASSERT_TRUE(service) << error;
        Answer opened = post(kOpen);
        ASSERT_EQ("0", opened["result"]) << itestReadLog(*service);
        sessionId = opened["SessionID"];
        ASSERT_TRUE(waitForCard(true)) << itestReadLog(*service);
    }

    virtual CardBridgeOptions bridgeOptions() { return {}; }

    Answer post(const std::string& json, size_t portIndex = 0)
    {
        ITestCall request;
        request.port = service->ports.at(portIndex);
        request.origin = "https://site.example";
        ITestReply reply = itestPostCall(json, request);
        if (!reply.transportOk() || reply.status != 200) {
            ADD_FAILURE() << "call " << json << ": curl " << reply.curlCode << " status "
                          << reply.status;
            return {};
        }
        auto answer = itestDecodeAnswer(reply.body);
        if (!answer) {
            ADD_FAILURE() << "not a flat object: " << reply.body;
            return {};
        }
        return *answer;
    }

    // The "result" of a call of the session; keys is "" or starts with ",".
    std::string call(const std::string& function, const std::string& keys = "")
    {
        Answer answer = post("{\"FunctionName\":\"" + function + "\",\"SessionId\":\"" +
                             sessionId + "\"" + keys + "}");
        auto it = answer.find("result");
        return it == answer.end() ? "<absent>" : it->second;
    }

    std::string lastError() { return call("get_lastError"); }

    // Waits until the session sees the card in (or out of) the reader;
    // OpenSC notices a change within a second.
    bool waitForCard(bool present)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (call("GPKI_DetectCard", R"(,"iFlags":"0")") == (present ? "1" : "0"))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A raw RSA signature of the session; the Base64 answer or a code.
    std::string pureSign(const std::string& pin, const std::string& data, int hashFlag = 256)
    {
        return call("GPKI_PureSign", pinKeys("sOptPIN", pin) + R"(,"sData":")" + data +
                                         R"(","signcodepage":"UTF-8","iFlags":"17","iHashFlag":")" +
                                         std::to_string(hashFlag) + "\"");
    }

    // True when OpenSSL accepts signatureBase64 over data with the signing
    // certificate's key.
    bool opensslVerifies(const std::string& signatureBase64, const std::string& data,
                         const char* digest = "-sha256")
    {
        auto signature = itestBase64Decode(signatureBase64);
        if (!signature)
            return false;
        std::string folder = gShared->root;
        writeWhole(folder + "/data", data);
        writeWhole(folder + "/sig", *signature);
        ITestCommandResult pub = itestRunCommand(
            {"openssl", "x509", "-in", gShared->content.signPem, "-pubkey", "-noout"});
        writeWhole(folder + "/pub.pem", pub.output);
        ITestCommandResult r =
            itestRunCommand({"openssl", "dgst", digest, "-verify", folder + "/pub.pem",
                             "-signature", folder + "/sig", folder + "/data"});
        return r.exitCode == 0 && r.output.find("Verified OK") != std::string::npos;
    }

    CardBridge bridge;
    std::unique_ptr<ITestService> service;
    std::string sessionId;
};

// ---------------------------------------------------------------------------

TEST_F(CardThroughService, ListsTheCardsCertificates)
{
    const std::string& sign = gShared->signDer64;
    const std::string& enc = gShared->encDer64;
    EXPECT_EQ("1", call("GPKI_GetSlotCount"));
    EXPECT_FALSE(call("GPKI_GetSerialNumber").empty());
    // OpenSC labels them "CAC ID Certificate" and "CAC Email Signature
    // Certificate": the listing follows the labels.
    EXPECT_EQ(enc + ";" + sign + ";", call("GPKI_EnumCerts", R"(,"iFlags":"0")"));
    EXPECT_EQ(sign + ";", call("GPKI_EnumCerts", R"(,"iFlags":"1")"));
    EXPECT_EQ(enc + ";", call("GPKI_EnumCertsToString", R"(,"iFlags":"2")"));
    EXPECT_EQ("", call("GPKI_EnumCerts", R"(,"iFlags":"32")")); // no EC key on a CAC card
    EXPECT_EQ("Card Holder", call("CAPICertGetSubject", ",\"strCert\":\"" + sign +
                                                            R"(","iFlags":"1")"));
    EXPECT_EQ("Kestrova Card Test CA",
              call("CAPICertGetIssuer", ",\"strCert\":\"" + enc + R"(","iFlags":"1")"));
}

TEST_F(CardThroughService, CountsPinTriesDownAndLocksTheCard)
{
    const std::string& pin = gShared->content.pin;
    EXPECT_EQ("3", call("GPKI_GetErrorPINCount"));
    EXPECT_EQ("61011", call("GPKI_VerifyPIN", pinKeys("bPIN", "000000") + R"(,"iFlags":"0")"));
    EXPECT_EQ("63008", lastError());
    EXPECT_EQ("2", call("GPKI_GetErrorPINCount"));
    // The right PIN gives every try back.
    EXPECT_EQ("0", call("GPKI_VerifyPIN", pinKeys("bPIN", pin) + R"(,"iFlags":"0")"));
    EXPECT_EQ("3", call("GPKI_GetErrorPINCount"));

    struct Step {
        const char* pin;
        const char* outcome;
        const char* triesLeft;
    };
    const Step steps[] = {
        {"111111", "63008", "2"},
        {"222222", "63008", "1"},
        // The last wrong PIN locks the card: the page must hear that, not
        // "wrong PIN, try again".
        {"333333", "63009", "0"},
    };
    for (const Step& step : steps) {
        EXPECT_EQ("61011", call("GPKI_VerifyPIN", pinKeys("bPIN", step.pin) + R"(,"iFlags":"0")"))
            << step.pin;
        EXPECT_EQ(step.outcome, lastError()) << step.pin;
        EXPECT_EQ(step.triesLeft, call("GPKI_GetErrorPINCount")) << step.pin;
    }
    // Locked for good: the right PIN and signing with it are refused alike.
    EXPECT_EQ("61011", call("GPKI_VerifyPIN", pinKeys("bPIN", pin) + R"(,"iFlags":"0")"));
    EXPECT_EQ("63009", lastError());
    EXPECT_EQ("61011", pureSign(pin, "text"));
    EXPECT_EQ("63009", lastError());
    // The PINs never reach the log.
    std::string log = itestReadLog(*service);
    for (const char* p : {pin.c_str(), "000000", "111111", "333333"})
        EXPECT_EQ(std::string::npos, log.find(p)) << p;
}

TEST_F(CardThroughService, RawAndCmsSignaturesVerifyWithOpenSsl)
{
    const std::string& pin = gShared->content.pin;
    struct Case {
        int hashFlag;
        const char* digest;
    };
    for (const Case& c : {Case{256, "-sha256"}, Case{384, "-sha384"}, Case{512, "-sha512"}}) {
        std::string text = "card signature " + std::to_string(c.hashFlag);
        std::string signature = pureSign(pin, text, c.hashFlag);
        EXPECT_TRUE(opensslVerifies(signature, text, c.digest)) << c.digest << ": " << signature
                                                                << " " << lastError();
    }
    // With the login the session holds, no PIN is needed.
    std::string held = pureSign("", "no pin");
    EXPECT_TRUE(opensslVerifies(held, "no pin")) << held << " " << lastError();

    std::string cms = call("GPKI_SignData", pinKeys("sOptPIN", pin) +
                                                R"(,"sData":"CMS over a card","signcodepage":"UTF-8",)"
                                                R"("iFlags":"17","iHashFlag":"256")");
    auto der = itestBase64Decode(cms);
    ASSERT_TRUE(der.has_value()) << cms << " " << lastError();
    std::string folder = gShared->root;
    writeWhole(folder + "/cms.der", *der);
    ITestCommandResult verified =
        itestRunCommand({"openssl", "cms", "-verify", "-inform", "DER", "-in", folder + "/cms.der",
                         "-CAfile", gShared->content.caPem, "-purpose", "any", "-out",
                         folder + "/cms.out"});
    EXPECT_EQ(0, verified.exitCode) << verified.output;
    EXPECT_EQ("CMS over a card", readWhole(folder + "/cms.out"));
    ITestCommandResult signer =
        itestRunCommand({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in",
                         folder + "/cms.der"});
    EXPECT_NE(std::string::npos, signer.output.find("Card Holder")) << signer.output;
}

// A card that takes its time (a PIN pad, an old card) still signs, and the
// session's next call finds everything as it was.
TEST_F(CardThroughService, ASlowCardStillSigns)
{
    const std::string& pin = gShared->content.pin;
    ASSERT_TRUE(cardSetSignDelay(bridge, 1500));
    std::string slow = pureSign(pin, "slowly");
    EXPECT_TRUE(opensslVerifies(slow, "slowly")) << slow << " " << lastError();
    ASSERT_TRUE(cardSetSignDelay(bridge, 0));
    EXPECT_TRUE(opensslVerifies(pureSign("", "then quickly"), "then quickly")) << lastError();
}

// While one page's card call takes seconds, another page's session is served:
// its echo and its shared values need no card and wait for nobody, nor do
// component methods that touch no token; the count and presence of tokens
// come from the last listing, and a new page opens its session. (Asked on
// another port, whose connections another thread serves.)
TEST_F(CardThroughService, ASlowCardCallHoldsUpNoOtherSession)
{
    ASSERT_GE(service->ports.size(), 2u);
    Answer opened = post(kOpen, 1);
    ASSERT_EQ("0", opened["result"]);
    const std::string other = "\"SessionId\":\"" + opened["SessionID"] + "\"";
    ASSERT_TRUE(cardSetSignDelay(bridge, 3000));
    std::atomic<bool> done{false};
    std::string slow;
    std::thread signer([&] {
        slow = pureSign(gShared->content.pin, "slowly");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Answer echo = post("{\"FunctionName\":\"KestrovaEcho\"," + other + "}", 1);
    Answer stored = post("{\"FunctionName\":\"setKestrovaValue\",\"channel\":\"c\","
                         "\"value\":\"v\",\"domain_list\":\"site.example\"," + other + "}",
                         1);
    Answer read =
        post("{\"FunctionName\":\"getKestrovaValue\",\"channel\":\"c\"," + other + "}", 1);
    Answer count = post("{\"FunctionName\":\"GPKI_GetSlotCount\"," + other + "}", 1);
    Answer present =
        post("{\"FunctionName\":\"GPKI_DetectCard\",\"iFlags\":\"0\"," + other + "}", 1);
    Answer encoded = post("{\"FunctionName\":\"GPKI_Base64Encode\",\"srcData\":\"abc\","
                          "\"codePage\":\"UTF-8\"," + other + "}",
                          1);
    Answer newPage = post(kOpen, 1);
    EXPECT_FALSE(done.load()) << "the other sessions' calls waited for the card";
    signer.join();
    ASSERT_TRUE(cardSetSignDelay(bridge, 0));
    EXPECT_EQ("0", echo["result"]);
    EXPECT_EQ("0", stored["result"]);
    EXPECT_EQ("v", read["result"]);
    EXPECT_EQ("1", count["result"]);
    EXPECT_EQ("1", present["result"]);
    EXPECT_EQ("YWJj", encoded["result"]);
    EXPECT_EQ("0", newPage["result"]);
    EXPECT_TRUE(opensslVerifies(slow, "slowly")) << slow << " " << lastError();
}

// Pulled out while the session holds the card's login, then put back: the
// calls in between say "no card", and afterwards the same session signs again
// without the service or the page starting over.
TEST_F(CardThroughService, SurvivesTheCardLeavingAndComingBack)
{
    const std::string& pin = gShared->content.pin;
    std::string first = pureSign(pin, "before");
    ASSERT_TRUE(opensslVerifies(first, "before")) << first << " " << lastError();
    ASSERT_TRUE(opensslVerifies(pureSign("", "before again"), "before again"));

    ASSERT_TRUE(cardRemove(bridge));
    ASSERT_TRUE(waitForCard(false));
    struct Call {
        const char* function;
        std::string keys;
    };
    const Call whileOut[] = {
        {"GPKI_PureSign", R"(,"sOptPIN":"","sData":"out","signcodepage":"UTF-8","iFlags":"17","iHashFlag":"256")"},
        {"GPKI_PureSign", pinKeys("sOptPIN", pin) + R"(,"sData":"out","signcodepage":"UTF-8","iFlags":"17","iHashFlag":"256")"},
        {"GPKI_EnumCerts", R"(,"iFlags":"0")"},
        {"GPKI_VerifyPIN", pinKeys("bPIN", pin) + R"(,"iFlags":"0")"},
        {"GPKI_GetErrorPINCount", ""},
        {"GPKI_SignData", pinKeys("sOptPIN", pin) + R"(,"sData":"out","signcodepage":"UTF-8","iFlags":"17","iHashFlag":"256")"},
    };
    for (const Call& c : whileOut) {
        EXPECT_EQ("61011", call(c.function, c.keys)) << c.function;
        EXPECT_EQ("63005", lastError()) << c.function;
    }
    EXPECT_EQ("0", call("GPKI_GetSlotCount"));

    ASSERT_TRUE(cardInsert(bridge));
    ASSERT_TRUE(waitForCard(true));
    // The card's login ended with its removal: the session must give its PIN again.
    EXPECT_EQ("61011", pureSign("", "after"));
    EXPECT_EQ("63007", lastError());
    // Two signatures in a row: a key object from before the removal would
    // fail the first and hang on the second.
    for (const char* text : {"after one", "after two", "after three"}) {
        std::string signature = pureSign(pin, text);
        EXPECT_TRUE(opensslVerifies(signature, text)) << text << ": " << signature << " "
                                                      << lastError();
    }
    EXPECT_TRUE(opensslVerifies(pureSign("", "held again"), "held again"));
    EXPECT_EQ(gShared->signDer64 + ";", call("GPKI_EnumCerts", R"(,"iFlags":"1")"));
    // Twice more, quickly: out and back between two signatures of the session,
    // the first signature made before OpenSC has looked at the reader again,
    // with the key object of the signature before.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(opensslVerifies(pureSign(round == 0 ? "" : pin, "kept"), "kept"))
            << lastError();
        ASSERT_TRUE(cardRemove(bridge));
        // Before pcscd has seen the reader empty the card is still listed:
        // the signature fails as such, or already as "no card".
        EXPECT_EQ("61011", pureSign("", "gone"));
        std::string outcome = lastError();
        EXPECT_TRUE(outcome == "63005" || outcome == "63019") << outcome;
        ASSERT_TRUE(waitForCard(false));
        EXPECT_EQ("61011", pureSign(pin, "gone"));
        EXPECT_EQ("63005", lastError());
        ASSERT_TRUE(cardInsert(bridge));
        ASSERT_TRUE(waitForCard(true));
        std::string signature = pureSign(pin, "back");
        EXPECT_TRUE(opensslVerifies(signature, "back")) << round << ": " << signature << " "
                                                        << lastError();
    }
}

} // namespace
