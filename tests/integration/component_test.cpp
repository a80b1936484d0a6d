// A page's session through the real service over HTTPS, the real adapter and
// the real GPKI component against a SoftHSM2 token (tools/make-test-token).
// OpenSSL checks what the token signs, encrypts and decrypts.

#include "harness/itest/KestrovaITest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Answer = std::map<std::string, std::string>;

constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kPin = "123456";
constexpr const char* kOpen =
    R"({"FunctionName":"KestrovaEcho","PathID":"5D21A7C94E3B4F08A6C2917E0B4D3F65",)"
    R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10080"})";
constexpr const char* kClsidFile = "{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component";
const std::string kArc = "2.25.188158944154708027246958907542712988009";

// Reads a file whole, as bytes; the tests use it for the exported PEM certificates and for
// ciphertext that openssl wrote.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
// file before an openssl command started right after reads it.
void writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// JSON string escaping for the few texts the tests send.
std::string jsonText(const std::string& text) {
    // Escapes only what the tests send: a quote or a backslash gets a backslash before it and is
    // then appended below, and a newline becomes the two characters backslash and n. Example: a"b
    // plus a newline comes out as "a\"b\n" with its surrounding quotes, which is how the
    // forged-line test puts a real line break into a session identifier.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The token, the component's registration and a running service.
struct World {
    // root is the mkdtemp folder that holds everything else; token is the folder made by the token
    // tool; registry holds the component's registration file; exchange is the folder in the
    // service home that GPKI_ReadFile accepts files from.
    std::string root, token, registry, exchange;
    // Base64 of each certificate's DER bytes, the form the component's enumeration answers list;
    // empty when openssl could not convert the PEM.
    std::string rsaDer64, ecDer64;
    std::unique_ptr<ITestService> service;
    // Session of the default origin, filled by start(); call() puts it into every request as
    // "SessionId".
    std::string sessionId;

    // The service is released before the folder holding its token and registration is removed;
    // setting KESTROVA_ITEST_KEEP keeps the folder for inspection, and remove_all errors are
    // ignored so teardown cannot throw.
    ~World() {
        service.reset();
        std::error_code ignored;
        if (!root.empty() && getenv("KESTROVA_ITEST_KEEP") == nullptr)
            fs::remove_all(root, ignored);
    }

    // Builds the world in this order: the temp folder, the token, the registration, the
    // certificate forms, service preparation, the exchange folder, the launch and the opening
    // call. The first failure is reported with ADD_FAILURE and returns false, so the ASSERT_TRUE
    // in SetUp stops the test before its body.
    bool start() {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/kcomp_XXXXXX";
        if (!mkdtemp(pattern))
            return false;
        root = pattern;
        token = root + "/token";
        registry = root + "/com";
        fs::create_directories(registry);
        // The tests below read rsa.crt.pem, ec.crt.pem and rsa.key.pem from this token folder, so
        // a failing tool ends start() with its output in the failure message.
        ITestCommandResult made =
            itestRunCommand({KESTROVA_MAKE_TEST_TOKEN, token, "--export-keys"});
        if (made.exitCode != 0) {
            ADD_FAILURE() << made.output;
            return false;
        }
        // The registration file is named by kClsidFile and holds the built component's path
        // followed by a newline.
        writeWhole(registry + "/" + kClsidFile, std::string(KESTROVA_COMPONENT_FILE) + "\n");
        rsaDer64 = derBase64(token + "/rsa.crt.pem");
        ecDer64 = derBase64(token + "/ec.crt.pem");

        ITestServiceOptions options;
        options.comRegistry = registry;
        // SOFTHSM2_CONF points the SoftHSM2 module named by kModule at this test's own token, so
        // every World signs with fresh keys and fresh PIN counters.
        options.environment = {
            {"SOFTHSM2_CONF", token + "/softhsm2.conf"},
            {"KESTROVA_PKCS11_MODULE", kModule},
            {"XDG_CONFIG_HOME", ""},
        };
        std::string error;
        service = itestPrepareService(options, &error);
        if (!service) {
            ADD_FAILURE() << error;
            return false;
        }
        // The exchange folder is made before the launch, so it exists from the first call on.
        exchange = service->home + "/ARDEQKestrova";
        fs::create_directories(exchange);
        if (!itestLaunchService(*service, &error)) {
            ADD_FAILURE() << error << "\n" << itestReadOutput(*service);
            return false;
        }
        // The opening call must answer result "0" with a non-empty SessionID. count() guards at()
        // against a missing key, while opened["result"] inserts an empty value instead of
        // throwing.
        Answer opened = post(kOpen);
        sessionId = opened.count("SessionID") ? opened.at("SessionID") : "";
        EXPECT_EQ("0", opened["result"]) << itestReadLog(*service);
        return !sessionId.empty();
    }

    // Converts a PEM certificate to base64 of its DER bytes through openssl x509. On failure the
    // empty string makes the enumeration expectations fail instead of crashing.
    static std::string derBase64(const std::string& pem) {
        ITestCommandResult r = itestRunCommand({"openssl", "x509", "-in", pem, "-outform", "DER"});
        return r.exitCode == 0 ? itestBase64Encode(r.output) : std::string();
    }

    // Posts one JSON call to the service's first port with the given Origin header. A transport
    // error, a status other than 200 or a body that is not a flat object records a failure and
    // returns an empty Answer, so callers then see missing keys rather than an exception.
    Answer post(const std::string& json, const std::string& origin = "https://site.example") {
        ITestCall request;
        request.port = service->ports.at(0);
        request.origin = origin;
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

    // A call of the session; keys is the rest of the JSON object ("" or
    // starting with ","). The "result" of the answer.
    std::string call(const std::string& function, const std::string& keys = "") {
        // Example: call("get_lastError") posts
        // {"FunctionName":"get_lastError","SessionId":"<id>"}. keys is pasted in raw, so any text
        // in it must already be escaped, as jsonText does.
        Answer answer = post("{\"FunctionName\":\"" + function + "\",\"SessionId\":\"" + sessionId +
                             "\"" + keys + "}");
        auto it = answer.find("result");
        // "<absent>" equals none of the expected codes, so an answer without "result" fails the
        // expectation visibly.
        return it == answer.end() ? "<absent>" : it->second;
    }

    // The reason behind the session's last failed call. The tests expect "63008" after a wrong PIN
    // and "0" after a right one.
    std::string lastError() { return call("get_lastError"); }
};

// Writes bytes to folder/name and returns the path, so it can sit inline as a command argument.
// Reusing a name overwrites the earlier file.
std::string file(const std::string& folder, const std::string& name, const std::string& bytes) {
    std::string path = folder + "/" + name;
    writeWhole(path, bytes);
    return path;
}

// Each test gets its own World, so the temp folder, token, service and session are new for every
// test.
class ComponentThroughService : public ::testing::Test {
  protected:
    World world;

    void SetUp() override {
        ITEST_REQUIRE_TLS_ROOTS();
        // Failing inside SetUp ends the test before its body runs.
        ASSERT_TRUE(world.start());
    }
};

// ---------------------------------------------------------------------------

TEST_F(ComponentThroughService, EnumeratesCertificatesAndReadsTheirFields) {
    // Flag "0" lists both certificates, EC first, each followed by ";". Flag "2" lists only the
    // RSA one.
    EXPECT_EQ(world.ecDer64 + ";" + world.rsaDer64 + ";",
              world.call("GPKI_EnumCerts", R"(,"iFlags":"0")"));
    EXPECT_EQ(world.rsaDer64 + ";", world.call("GPKI_EnumCerts", R"(,"iFlags":"2")"));
    EXPECT_EQ(world.ecDer64 + ";" + world.rsaDer64 + ";",
              world.call("GPKI_EnumCertsToString", R"(,"iFlags":"1")"));
    EXPECT_EQ("1", world.call("GPKI_GetSlotCount"));
    EXPECT_EQ("1", world.call("GPKI_DetectCard", R"(,"iFlags":"0")"));
    EXPECT_FALSE(world.call("GPKI_GetSerialNumber").empty());

    // Each case names the call, the JSON key carrying the certificate ("cert" for
    // GPKI_GetEntityOID, "strCert" elsewhere), which certificate to send, iFlags and the expected
    // result.
    struct Case {
        const char* function;
        const char* certKey;
        // Points into world, whose strings SetUp filled before the test body builds this array.
        const std::string* cert;
        int flags;
        std::string expected;
    };
    const Case cases[] = {
        {"CAPICertGetSerialNumber", "strCert", &world.rsaDer64, 0, "0A1B2C3D4E5F6071"},
        {"CAPICertGetIssuer", "strCert", &world.rsaDer64, 1, "Kestrova Test Authority"},
        {"CAPICertGetSubject", "strCert", &world.ecDer64, 1, "王小明 EC"},
        {"CAPICertGetVersion", "strCert", &world.ecDer64, 0, "3"},
        {"GPKI_GetTailOfCitizenID", "strCert", &world.rsaDer64, 0, "6789"},
        {"GPKI_GetOrganizationID", "strCert", &world.rsaDer64, 0, "NTRTW-12345678"},
        {"GPKI_GetCardHolderRank", "strCert", &world.rsaDer64, 0, "科長"},
        {"GPKI_GetCertTypeOID", "strCert", &world.rsaDer64, 0, kArc + ".3.1"},
        {"GPKI_GetEntityOID", "cert", &world.ecDer64, 0, kArc + ".2.1"},
        {"GPKI_GetCertType", "strCert", &world.rsaDer64, 0, "3"},
        {"GPKI_GetCertType", "strCert", &world.ecDer64, 0, "1"},
        {"CryptCertGetSignatureAlgorithm", "strCert", &world.ecDer64, 0, "RSA-SHA256"},
    };
    // Each call appends ,"<certKey>":"<base64>","iFlags":"<n>". Streaming the function name tells
    // failing cases apart.
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, world.call(c.function, std::string(",\"") + c.certKey + "\":" +
                                                         jsonText(*c.cert) + ",\"iFlags\":\"" +
                                                         std::to_string(c.flags) + "\""))
            << c.function;
    }
    // With an empty strOID, the answer is expected to hold the attributes as OID=value pairs
    // joined by ";".
    std::string attrs =
        world.call("GPKI_CertGetSubjectDirectoryAttrs",
                   ",\"strCert\":" + jsonText(world.rsaDer64) + R"(,"strOID":"","iFlags":"0")");
    EXPECT_NE(std::string::npos, attrs.find("1.3.6.1.5.5.7.9.4=TW;2.5.4.12=科長")) << attrs;
    // The PEM form of a certificate serves as well.
    EXPECT_EQ("0B1C2D3E4F506172",
              world.call("CAPICertGetSerialNumber",
                         ",\"strCert\":" + jsonText(readWhole(world.token + "/ec.crt.pem")) +
                             R"(,"iFlags":"0")"));
    // A certificate that does not parse: the component's error, then its reason.
    EXPECT_EQ("61011",
              world.call("CAPICertGetSubject", R"(,"strCert":"bm90IGEgY2VydA==","iFlags":"0")"));
    // A certificate that does not parse leaves reason 63013.
    EXPECT_EQ("63013", world.lastError());
}

TEST_F(ComponentThroughService, VerifiesPinsOnTheToken) {
    // The count is 3 before any wrong PIN, 2 after one wrong PIN and back to 3 after the right
    // PIN.
    EXPECT_EQ("3", world.call("GPKI_GetErrorPINCount"));
    EXPECT_EQ("61011", world.call("GPKI_VerifyPIN", R"(,"bPIN":"000000","iFlags":"0")"));
    EXPECT_EQ("63008", world.lastError());
    EXPECT_EQ("2", world.call("GPKI_GetErrorPINCount")); // SoftHSM2 reports "count low"
    EXPECT_EQ("0", world.call("GPKI_VerifyPIN",
                              std::string(R"(,"bPIN":")") + kPin + R"(","iFlags":"0")"));
    EXPECT_EQ("0", world.lastError());
    EXPECT_EQ("3", world.call("GPKI_GetErrorPINCount"));
    // A wrong PIN is refused even while the token is logged in.
    EXPECT_EQ("61011", world.call("GPKI_VerifyPIN", R"(,"bPIN":"999999","iFlags":"0")"));
    EXPECT_EQ("63008", world.lastError());
    // The log (the service's, the adapter's and the component's lines) never
    // holds a PIN, right or wrong.
    std::string log = itestReadLog(*world.service);
    // Checking for the component's own lines shows that the PIN search below runs over a log that
    // really records the calls.
    EXPECT_NE(std::string::npos, log.find("[GpkiComponent]"));
    for (const char* pin : {kPin, "000000", "999999"})
        EXPECT_EQ(std::string::npos, log.find(pin)) << pin;
}

TEST_F(ComponentThroughService, PureSignaturesVerifyWithOpenSsl) {
    // flags selects the key: 0x10 with the RSA cases and 0x20 with the EC ones. hashFlag must
    // match the openssl digest option: 0 for -sha256, 3 for -sha384, 4 for -sha512. codePage sets
    // how sData is encoded before signing, and signedBytes holds the exact bytes openssl must
    // verify. For code page 950 these are the four bytes given, not the UTF-8 text; UTF-8, 65001
    // and an empty code page sign the UTF-8 bytes as sent.
    struct Case {
        const char* name;
        int flags;
        int hashFlag;
        const char* digest;
        std::string data;
        std::string codePage;
        std::string signedBytes;
        const char* cert;
    };
    const Case cases[] = {
        {"RSA SHA-256 UTF-8", 0x10, 0, "-sha256", "sign me 中文", "UTF-8", "sign me 中文", "rsa"},
        {"RSA SHA-384 Big5", 0x10, 3, "-sha384", "中文", "950", std::string("\xA4\xA4\xA4\xE5", 4),
         "rsa"},
        {"EC SHA-256", 0x20, 0, "-sha256", "sign me", "", "sign me", "ec"},
        {"EC SHA-512", 0x20, 4, "-sha512", "中文", "65001", "中文", "ec"},
    };
    // Overwritten in each case with the public key taken from that case's certificate.
    std::string pub = world.root + "/pub.pem";
    for (const Case& c : cases) {
        std::string sig64 =
            world.call("GPKI_PureSign",
                       std::string(R"(,"sOptPIN":")") + kPin + "\",\"sData\":" + jsonText(c.data) +
                           ",\"signcodepage\":" + jsonText(c.codePage) + ",\"iFlags\":\"" +
                           std::to_string(c.flags) + "\",\"iHashFlag\":\"" +
                           std::to_string(c.hashFlag) + "\"");
        auto sig = itestBase64Decode(sig64);
        // Stops the loop on an answer that is not base64, with the session's last error added to
        // the message.
        ASSERT_TRUE(sig.has_value())
            << c.name << ": " << sig64 << " lastError " << world.lastError();
        std::string sigFile = file(world.root, "sig.bin", *sig);
        std::string dataFile = file(world.root, "data.bin", c.signedBytes);
        ITestCommandResult key =
            itestRunCommand({"openssl", "x509", "-in", world.token + "/" + c.cert + ".crt.pem",
                             "-pubkey", "-noout"});
        writeWhole(pub, key.output);
        // openssl dgst hashes dataFile itself and checks the signature against it with the public
        // key; exit code 0 means the signature verified.
        ITestCommandResult verified = itestRunCommand(
            {"openssl", "dgst", c.digest, "-verify", pub, "-signature", sigFile, dataFile});
        EXPECT_EQ(0, verified.exitCode) << c.name << ": " << verified.output;
    }
    // The key verifies through pkeyutl too (the digest signed directly).
    std::string sig64 = world.call(
        "GPKI_PureSign",
        R"(,"sOptPIN":"","sData":"abc","signcodepage":"","iFlags":"32","iHashFlag":"0")");
    // pkeyutl verifies against the raw SHA-256 digest of "abc" computed by openssl, so this checks
    // the EC signature over the digest itself.
    std::string digest = file(
        world.root, "digest.bin",
        itestRunCommand({"openssl", "dgst", "-sha256", "-binary", file(world.root, "abc", "abc")})
            .output);
    // value_or("") turns an undecodable answer into an empty signature file, so verification fails
    // instead of throwing.
    std::string sigFile = file(world.root, "sig2.bin", itestBase64Decode(sig64).value_or(""));
    ITestCommandResult verified =
        itestRunCommand({"openssl", "pkeyutl", "-verify", "-certin", "-inkey",
                         world.token + "/ec.crt.pem", "-in", digest, "-sigfile", sigFile});
    EXPECT_EQ(0, verified.exitCode) << verified.output;
}

TEST_F(ComponentThroughService, RsaEncryptionAndDecryptionMeetOpenSsl) {
    // The component encrypts with the RSA certificate's public key. openssl then decrypts with the
    // exported private key and must return the UTF-8 text unchanged.
    std::string cipher64 =
        world.call("GPKI_RSAEncryptByCert", ",\"strCert\":" + jsonText(world.rsaDer64) +
                                                R"(,"strData":"confidential 中文","iFlags":"0")");
    auto cipher = itestBase64Decode(cipher64);
    ASSERT_TRUE(cipher.has_value()) << cipher64;
    ITestCommandResult clear =
        itestRunCommand({"openssl", "pkeyutl", "-decrypt", "-inkey", world.token + "/rsa.key.pem",
                         "-in", file(world.root, "c.bin", *cipher)});
    EXPECT_EQ(0, clear.exitCode);
    EXPECT_EQ("confidential 中文", clear.output);

    // In the other direction, openssl encrypts with the certificate and the component decrypts on
    // the token with the PIN.
    std::string plain = file(world.root, "plain.txt", "from openssl 中文");
    std::string out = world.root + "/c2.bin";
    ASSERT_EQ(0, itestRunCommand({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey",
                                  world.token + "/rsa.crt.pem", "-in", plain, "-out", out})
                     .exitCode);
    EXPECT_EQ("from openssl 中文",
              world.call("GPKI_RSADecrypt",
                         ",\"strCipher\":" + jsonText(itestBase64Encode(readWhole(out))) +
                             ",\"strPinCode\":\"" + kPin + "\",\"iFlags\":\"0\""));
    // The same ciphertext with a wrong PIN gives 61011, with reason 63008.
    EXPECT_EQ("61011", world.call("GPKI_RSADecrypt",
                                  ",\"strCipher\":" + jsonText(itestBase64Encode(readWhole(out))) +
                                      R"(,"strPinCode":"111111","iFlags":"0")"));
    EXPECT_EQ("63008", world.lastError());
}

TEST_F(ComponentThroughService, Base64RoundTripsInCodePages) {
    struct Case {
        std::string text;
        std::string codePage;
        std::string base64;
    };
    // "UTF-8" and "65001" give the same bytes, and so do "950" and "Big5". Each case is checked
    // both ways, encode then decode.
    const Case cases[] = {
        {"中文 text", "UTF-8", itestBase64Encode("中文 text")},
        {"中文", "65001", "5Lit5paH"},
        {"中文", "950", "pKSk5Q=="},
        {"中文", "Big5", "pKSk5Q=="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.base64,
                  world.call("GPKI_Base64Encode", ",\"srcData\":" + jsonText(c.text) +
                                                      ",\"codePage\":" + jsonText(c.codePage)))
            << c.codePage;
        EXPECT_EQ(c.text,
                  world.call("GPKI_Base64Decode", ",\"base64String\":" + jsonText(c.base64) +
                                                      ",\"outCodePage\":" + jsonText(c.codePage)))
            << c.codePage;
    }
    // "pA==" decodes to a single byte, the first of the two that 中 takes in 950 per the cases
    // above. That is no complete character, so decoding is refused with reason 63016.
    EXPECT_EQ("61011",
              world.call("GPKI_Base64Decode", R"(,"base64String":"pA==","outCodePage":"950")"));
    EXPECT_EQ("63016", world.lastError());
    // SetCodePage answers "0" and changes the default code page.
    EXPECT_EQ("0", world.call("SetCodePage", R"(,"codePage":"950")"));
    // An empty codePage falls back to the default, which SetCodePage just set to 950, giving the
    // Big5 result.
    EXPECT_EQ("pKSk5Q==", world.call("GPKI_Base64Encode", R"(,"srcData":"中文","codePage":"")"));
}

TEST_F(ComponentThroughService, KeyChecksAndFailuresAnswerTheirCodes) {
    // The service writes this line each time it enters the component for GPKI_PureSign, so
    // comparing counts shows whether the component was called.
    const std::string pureSign = "Ready into component func: GPKI_PureSign";
    int before = itestCountLogLines(*world.service, pureSign);
    // A missing key with "AdapterJsonKeyCheck": the component is not called.
    EXPECT_EQ("61016",
              world.call("GPKI_PureSign", R"(,"AdapterJsonKeyCheck":"TRUE","sOptPIN":"123456",)"
                                          R"("signcodepage":"","iFlags":"0","iHashFlag":"0")"));
    EXPECT_EQ(before, itestCountLogLines(*world.service, pureSign));
    EXPECT_EQ("61016",
              world.call("CAPICertGetSubject", R"(,"AdapterJsonKeyCheck":"true","iFlags":"0")"));
    // Without it the call goes ahead with an empty text.
    EXPECT_EQ("61011",
              world.call("GPKI_PureSign",
                         R"(,"sOptPIN":"","signcodepage":"","iFlags":"0","iHashFlag":"0")"));
    EXPECT_EQ(before + 1, itestCountLogLines(*world.service, pureSign));
    EXPECT_EQ("63007", world.lastError()); // no PIN and no login of this session
    // The token holds no attribute certificate.
    EXPECT_EQ("61011",
              world.call("GPKI_GetAttributeCert", R"(,"strReader":"","strPIN":"","iFlags":"0")"));
    EXPECT_EQ("63011", world.lastError());
    // A page cannot make the service load a library of its choice.
    EXPECT_EQ("61011",
              world.call("GPKI_SetPKCS11Driver", R"(,"bPath":"/lib/x86_64-linux-gnu/libz.so.1")"));
    EXPECT_EQ("63003", world.lastError());
    EXPECT_EQ("1",
              world.call("GPKI_SetPKCS11Driver", std::string(R"(,"bPath":")") + kModule + "\""));
}

TEST_F(ComponentThroughService, ReadsFilesOnlyInsideTheAllowedFolders) {
    // page.txt lies inside the exchange folder, secret.txt lies outside it, and link.txt is a
    // symlink inside the folder that points at the outside file.
    file(world.exchange, "page.txt", "exchange 中文");
    std::string outside = file(world.root, "secret.txt", "secret");
    symlink(outside.c_str(), (world.exchange + "/link.txt").c_str());

    EXPECT_EQ(
        "exchange 中文",
        world.call("GPKI_ReadFile", ",\"strFilepath\":" + jsonText(world.exchange + "/page.txt") +
                                        R"(,"flags":"0")"));
    // A relative path resolves inside the exchange folder, and flags "1" returns the content as
    // base64.
    EXPECT_EQ(itestBase64Encode("exchange 中文"),
              world.call("GPKI_ReadFile", R"(,"strFilepath":"page.txt","flags":"1")"));
    // Refused paths: an absolute path outside, the outside file, a dot-dot climb out of the
    // folder, the symlink leading out, and a relative climb. Each must give 61011 with reason
    // 63023.
    const std::string refused[] = {
        "/etc/passwd",
        outside,
        world.exchange + "/../../../../../../../../../etc/passwd",
        world.exchange + "/link.txt",
        "../secret.txt",
    };
    for (const std::string& path : refused) {
        EXPECT_EQ("61011", world.call("GPKI_ReadFile",
                                      ",\"strFilepath\":" + jsonText(path) + R"(,"flags":"0")"))
            << path;
        EXPECT_EQ("63023", world.lastError()) << path;
    }
}

// What the log at level 5 keeps of a page's secrets: data to sign and clear
// texts only when the page asks for them, no line a page can forge, and files
// only the user can read.
TEST_F(ComponentThroughService, LogKeepsDataAndClearTextsOutUnlessShown) {
    // Marker strings that cannot occur in the log by chance, so a substring search proves their
    // absence.
    const std::string clearText = "clear-text-of-the-page-7Q";
    const std::string toSign = "data-to-sign-of-the-page-3K";
    std::string cipher64 = world.call("GPKI_RSAEncryptByCert",
                                      ",\"strCert\":" + jsonText(world.rsaDer64) +
                                          ",\"strData\":" + jsonText(clearText) + R"(,"iFlags":"0")");
    ASSERT_TRUE(itestBase64Decode(cipher64).has_value()) << cipher64;
    EXPECT_EQ(clearText, world.call("GPKI_RSADecrypt", ",\"strCipher\":" + jsonText(cipher64) +
                                                           ",\"strPinCode\":\"" + kPin +
                                                           "\",\"iFlags\":\"0\""));
    std::string signature = world.call(
        "GPKI_PureSign", std::string(R"(,"sOptPIN":")") + kPin + "\",\"sData\":" + jsonText(toSign) +
                             R"(,"signcodepage":"UTF-8","iFlags":"16","iHashFlag":"256")");
    ASSERT_TRUE(itestBase64Decode(signature).has_value()) << signature;
    // A page that wants its values in the log says so.
    const std::string shown = "shown-because-the-page-asked-5M";
    // Setting srcData_KestrovaHide and hide_result to "false" asks for the value and the result in
    // the log; both are checked for below.
    EXPECT_EQ(itestBase64Encode(shown),
              world.call("GPKI_Base64Encode", ",\"srcData\":" + jsonText(shown) +
                                                  R"(,"srcData_KestrovaHide":"false",)"
                                                  R"("codePage":"UTF-8","hide_result":"false")"));
    // A session identifier that carries a whole log line of its own.
    const std::string forged = "2099-01-01 00:00:00.000 [DEBUG] [00001-00001] "
                               "[ARDEQKestrova][Normal] FORGED-LINE Token login: accepted";
    // The answer is ignored; only what the log makes of the session identifier matters.
    world.post("{\"FunctionName\":\"get_lastError\",\"SessionId\":" +
               jsonText(world.sessionId + "\n" + forged) + "}");

    std::string log = itestReadLog(*world.service);
    // The ciphertext and the signature must stay out of the log as well as the clear texts.
    for (const std::string& secret : {clearText, toSign, cipher64, signature})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
    EXPECT_NE(std::string::npos, log.find(shown));
    EXPECT_NE(std::string::npos, log.find(itestBase64Encode(shown)));
    EXPECT_NE(std::string::npos, log.find("FORGED-LINE")) << "the value is logged, escaped";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 is a starts-with check. No line may begin with the forged
        // timestamp.
        EXPECT_NE(0u, line.rfind("2099-", 0)) << line;
        if (line.find("FORGED-LINE") != std::string::npos) {
            // The forged text must appear only after a literal backslash-n, inside the line that
            // logged the session identifier.
            EXPECT_NE(std::string::npos, line.find("\\n2099-01-01")) << line;
        }
    }
    // Every log file must have mode 0600, and at least one file must exist, so the loop really
    // checked something.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(world.service->logDir)) {
        struct stat info {};
        ASSERT_EQ(0, stat(entry.path().c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777) << entry.path();
        ++files;
    }
    EXPECT_GE(files, 1);
}

// Two pages, two sessions, one token: PKCS#11 has one login per token for
// the whole service, yet a wrong PIN from one page must not end the login the
// other page made, and every wrong PIN is still refused.
TEST_F(ComponentThroughService, AnotherPagesWrongPinLeavesALoginAlone) {
    // A second origin opens its own session, sessionB, on the same service and token.
    const std::string other = "https://other.example";
    Answer opened = world.post(kOpen, other);
    ASSERT_EQ("0", opened["result"]);
    const std::string sessionB = opened["SessionID"];
    ASSERT_FALSE(sessionB.empty());
    // Works like World::call, but with sessionB and the other origin.
    auto callB = [&](const std::string& function, const std::string& keys = "") {
        Answer answer = world.post("{\"FunctionName\":\"" + function + "\",\"SessionId\":\"" +
                                       sessionB + "\"" + keys + "}",
                                   other);
        return answer.count("result") ? answer.at("result") : "<absent>";
    };
    const std::string pin = std::string(R"(,"bPIN":")") + kPin + R"(","iFlags":"0")";
    const std::string signWithoutPin =
        R"(,"sOptPIN":"","sData":"abc","signcodepage":"","iFlags":"16","iHashFlag":"0")";
    // A signature answer decodes as base64 and is longer than 100 characters, while result codes
    // such as "61011" are far shorter.
    auto signs = [](const std::string& result) { return itestBase64Decode(result).has_value() &&
                                                        result.size() > 100; };

    // Page A logs in; page B guesses wrong: refused, and A still signs.
    ASSERT_EQ("0", world.call("GPKI_VerifyPIN", pin));
    // Each wrong guess from B is refused with 63008, and A must still be able to sign afterwards.
    for (const char* guess : {"000000", "123457"}) {
        EXPECT_EQ("61011", callB("GPKI_VerifyPIN", std::string(R"(,"bPIN":")") + guess +
                                                       R"(","iFlags":"0")"));
        EXPECT_EQ("63008", callB("get_lastError")) << guess;
        EXPECT_TRUE(signs(world.call("GPKI_PureSign", signWithoutPin))) << world.lastError();
    }
    // B never rides on A's login.
    EXPECT_EQ("61011", callB("GPKI_PureSign", signWithoutPin));
    EXPECT_EQ("63007", callB("get_lastError"));

    // B's right PIN joins the login; A keeps it, and keeps it when B leaves.
    EXPECT_EQ("0", callB("GPKI_VerifyPIN", pin));
    EXPECT_TRUE(signs(callB("GPKI_PureSign", signWithoutPin))) << callB("get_lastError");
    EXPECT_TRUE(signs(world.call("GPKI_PureSign", signWithoutPin))) << world.lastError();
    callB("KestrovaRelease");
    EXPECT_TRUE(signs(world.call("GPKI_PureSign", signWithoutPin))) << world.lastError();

    // A page alone on the token that gives a wrong PIN has it judged by the
    // token, and loses its login.
    EXPECT_EQ("61011", world.call("GPKI_VerifyPIN", R"(,"bPIN":"999999","iFlags":"0")"));
    EXPECT_EQ("63008", world.lastError());
    EXPECT_EQ("61011", world.call("GPKI_PureSign", signWithoutPin));
    EXPECT_EQ("63007", world.lastError());

    std::string log = itestReadLog(*world.service);
    // None of the PINs tried in this test, right or wrong, may show up in the log.
    for (const char* secret : {kPin, "000000", "123457", "999999"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

// Guessing against a held login is not free: after three wrong PINs in a row
// the login ends for every page and the token judges the next PIN itself.
TEST_F(ComponentThroughService, RepeatedWrongPinsEndTheHeldLogin) {
    const std::string other = "https://other.example";
    Answer opened = world.post(kOpen, other);
    const std::string sessionB = opened["SessionID"];
    ASSERT_FALSE(sessionB.empty());
    auto callB = [&](const std::string& function, const std::string& keys = "") {
        Answer answer = world.post("{\"FunctionName\":\"" + function + "\",\"SessionId\":\"" +
                                       sessionB + "\"" + keys + "}",
                                   other);
        return answer.count("result") ? answer.at("result") : "<absent>";
    };
    const std::string signWithoutPin =
        R"(,"sOptPIN":"","sData":"abc","signcodepage":"","iFlags":"16","iHashFlag":"0")";
    // A logs in and the token's count stays at 3.
    ASSERT_EQ("0", world.call("GPKI_VerifyPIN",
                              std::string(R"(,"bPIN":")") + kPin + R"(","iFlags":"0")"));
    EXPECT_EQ("3", world.call("GPKI_GetErrorPINCount"));
    // Each of B's three wrong PINs is refused with the same answer and reason.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ("61011", callB("GPKI_VerifyPIN", R"(,"bPIN":"111111","iFlags":"0")")) << i;
        EXPECT_EQ("63008", callB("get_lastError")) << i;
    }
    // The third went to the token (it counts it) and ended A's login.
    EXPECT_EQ("2", world.call("GPKI_GetErrorPINCount"));
    EXPECT_EQ("61011", world.call("GPKI_PureSign", signWithoutPin));
    EXPECT_EQ("63007", world.lastError());
}

} // namespace
