// Signatures: through the service against the same signature made directly
// on the token (SoftHSM2) or the emulated card (OpenSC, pcscd).

#include "bench/BenchCommon.h"
#ifdef KESTROVA_BENCH_CARD
#include "harness/card/CardFixture.h"
#endif

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

Token makeToken(const std::string& folder)
{
    Token token;
    token.folder = folder;
    std::string tool = std::string(KESTROVA_SOURCE_DIR) + "/tools/make-test-token";
    auto result = itestRunCommand({"bash", tool, folder}, 300);
    if (result.exitCode != 0) {
        std::fprintf(stderr, "  make-test-token failed:\n%s\n", result.output.c_str());
        return token;
    }
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("PIN=", 0) == 0)
            token.pin = line.substr(4);
    token.conf = folder + "/softhsm2.conf";
    token.ok = !token.pin.empty();
    return token;
}

namespace {

// Signatures made directly through a PKCS#11 module with GnuTLS, logged in
// once, no certificate lookups: what a signature costs on the token.
struct DirectSigner {
    gnutls_privkey_t key = nullptr;
};

bool directOpen(DirectSigner& signer, const std::string& module, const std::string& keyUrl,
                const std::string& pin)
{
    gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_MANUAL, nullptr);
    if (gnutls_pkcs11_add_provider(module.c_str(), nullptr) < 0) {
        gnutls_pkcs11_deinit();
        return false;
    }
    gnutls_privkey_init(&signer.key);
    std::string url = keyUrl + ";pin-value=" + pin;
    if (gnutls_privkey_import_url(signer.key, url.c_str(), 0) < 0) {
        std::fprintf(stderr, "  cannot import %s from the token\n", keyUrl.c_str());
        gnutls_privkey_deinit(signer.key);
        signer.key = nullptr;
        gnutls_pkcs11_deinit();
        return false;
    }
    return true;
}

// Signatures per second; the milliseconds of each in outLatencies when given.
double directSign(DirectSigner& signer, int count, std::vector<double>* outLatencies = nullptr)
{
    const char message[] = "benchmark data";
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(const_cast<char*>(message)),
                           sizeof message - 1};
    auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < count; ++i) {
        gnutls_datum_t signature = {nullptr, 0};
        auto begin = Clock::now();
        if (gnutls_privkey_sign_data(signer.key, GNUTLS_DIG_SHA256, 0, &data, &signature) >= 0)
            ++done;
        if (outLatencies != nullptr)
            outLatencies->push_back(msSince(begin));
        gnutls_free(signature.data);
    }
    return done == count ? done / (msSince(start) / 1000.0) : 0;
}

void directClose(DirectSigner& signer)
{
    if (signer.key != nullptr) {
        gnutls_privkey_deinit(signer.key);
        signer.key = nullptr;
        gnutls_pkcs11_deinit();
    }
}

double moduleSignaturesPerSecond(const std::string& module, const std::string& keyUrl,
                                 const std::string& pin, int count,
                                 std::vector<double>* outLatencies = nullptr)
{
    DirectSigner signer;
    if (!directOpen(signer, module, keyUrl, pin))
        return 0;
    double perSecond = directSign(signer, count, outLatencies);
    directClose(signer);
    return perSecond;
}

// Signatures per second straight on the token through GnuTLS: the floor for
// a signature through the service.
double tokenSignaturesPerSecond(const Token& token, bool rsa, int count,
                                std::vector<double>* outLatencies = nullptr)
{
    setenv("SOFTHSM2_CONF", token.conf.c_str(), 1);
    return moduleSignaturesPerSecond("/usr/lib/softhsm/libsofthsm2.so",
                                     std::string("pkcs11:object=") +
                                         (rsa ? "Kestrova%20RSA" : "Kestrova%20EC") +
                                         ";type=private",
                                     token.pin, count, outLatencies);
}

} // namespace

// The service as a page with a SoftHSM2 token meets it: the component drives
// the token's module only.
std::unique_ptr<ITestService> startTokenService(const Token& token)
{
    ITestServiceOptions options;
    options.logLevel = -1;
    options.environment = {{"SOFTHSM2_CONF", token.conf},
                           {"KESTROVA_PKCS11_MODULE", "/usr/lib/softhsm/libsofthsm2.so"}};
    options.waitUntilServing = false; // nothing is logged: wait for the port
    auto service = itestStartService(options);
    if (!service || waitForPort(service->ports[0], Clock::now()) < 0)
        return nullptr;
    // The exchange folder of the component lives in the service's HOME.
    fs::create_directories(service->home + "/ARDEQKestrova");
    return service;
}

void benchSignatures(ITestService& service, const Token& token)
{
    int port = service.ports[0];
    int count = gBench.quick ? 20 : 200;
    for (bool rsa : {true, false}) {
        auto answer = call(port, echoJson(""));
        std::string id = answer["SessionID"];
        // iFlags: the key flags of the component, signing usage (0x1) with
        // RSA keys only (0x10) or EC keys only (0x20).
        std::string json = "{\"FunctionName\": \"GPKI_PureSign\", \"SessionId\": \"" + id +
                           "\", \"sOptPIN\": \"" + token.pin +
                           "\", \"sData\": \"benchmark data\", \"signcodepage\": \"65001\", "
                           "\"iFlags\": \"" +
                           std::string(rsa ? "17" : "33") + "\", \"iHashFlag\": \"2\"}";
        std::string body = callBody(json);
        // One signature first: the answer must be a signature, not a code.
        auto probe = call(port, json);
        const std::string& result = probe["result"];
        if (result.size() < 64)
            std::fprintf(stderr, "  GPKI_PureSign (%s) answered \"%s\"\n", rsa ? "RSA" : "EC",
                         result.c_str());
        LoadResult warm = runLoad(port, body, 1, 3, false);
        LoadResult signing = runLoad(port, body, 1, count, false);
        double floor = tokenSignaturesPerSecond(token, rsa, count);
        add(std::string("GPKI_PureSign through the service, ") + (rsa ? "RSA-2048" : "EC P-256"),
            signing.errors == 0 && result.size() >= 64 ? signing.perSecond : 0, "sig/s",
            std::string("direct token signature, ") + (rsa ? "RSA-2048" : "EC P-256"), floor);
        if (signing.errors + warm.errors > 0)
            std::fprintf(stderr, "  %d of %d signatures failed\n", signing.errors, count);
        call(port, "{\"FunctionName\": \"KestrovaForceRelease\", \"SessionId\": \"" + id + "\"}");
    }
}

// The service's own share of a signature: with the session's login held
// (GPKI_VerifyPIN once, then GPKI_PureSign without a PIN), a signature
// through the service against an echo on the same connection plus the same
// signature made directly on the token. Means of one keep-alive connection.
void benchHeldSignature(ITestService& service, const Token& token)
{
    int port = service.ports[0];
    int count = gBench.quick ? 100 : 1000;
    auto answer = call(port, echoJson(""));
    std::string id = answer["SessionID"];
    auto verified = call(port, "{\"FunctionName\": \"GPKI_VerifyPIN\", \"SessionId\": \"" + id +
                                   "\", \"bPIN\": \"" + token.pin + "\", \"iFlags\": \"0\"}");
    std::string json = "{\"FunctionName\": \"GPKI_PureSign\", \"SessionId\": \"" + id +
                       "\", \"sOptPIN\": \"\", \"sData\": \"benchmark data\", \"signcodepage\": "
                       "\"65001\", \"iFlags\": \"33\", \"iHashFlag\": \"2\"}";
    auto probe = call(port, json);
    if (verified["result"] != "0" || probe["result"].size() < 64) {
        std::fprintf(stderr, "  held-login signature answered \"%s\" (PIN check \"%s\")\n",
                     probe["result"].c_str(), verified["result"].c_str());
        return;
    }
    std::string signBody = callBody(json);
    std::string echoBody = callBody(echoJson(id));
    runLoad(port, signBody, 1, 50, false);
    struct Round {
        double echo, sign, direct;
        double share() const { return sign - echo - direct; }
    };
    std::vector<Round> rounds;
    // Medians (a shared machine's stalls would own the means); each round
    // measures all three in turn, and the round with the median share counts.
    for (int round = 0; round < (gBench.quick ? 1 : 5); ++round) {
        LoadResult echo = runLoad(port, echoBody, 1, count, false);
        LoadResult sign = runLoad(port, signBody, 1, count, false);
        // The answers' bodies are not read: the login must still sign after.
        if (call(port, json)["result"].size() < 64)
            sign.errors++;
        std::vector<double> directLatencies;
        double direct = tokenSignaturesPerSecond(token, false, count, &directLatencies);
        if (sign.errors > 0 || direct <= 0) {
            std::fprintf(stderr, "  %d of %d held-login signatures failed\n", sign.errors, count);
            continue;
        }
        rounds.push_back({echo.p50, sign.p50, percentile(directLatencies, 0.5)});
        std::fprintf(stderr, "    echo %.3f ms, signature %.3f ms, direct %.3f ms: share %.3f ms\n",
                     rounds.back().echo, rounds.back().sign, rounds.back().direct,
                     rounds.back().share());
    }
    if (!rounds.empty()) {
        std::sort(rounds.begin(), rounds.end(),
                  [](const Round& x, const Round& y) { return x.share() < y.share(); });
        const Round& r = rounds[rounds.size() / 2];
        add("GPKI_PureSign, held login, SoftHSM2 EC p50", r.sign, "ms",
            "echo p50 + direct token signature p50", r.echo + r.direct, "<= +0.1 ms");
        add("  the service's own share of it", r.share(), "ms", "echo alone", r.echo, "<= 0.1 ms");
    }
    call(port, "{\"FunctionName\": \"KestrovaForceRelease\", \"SessionId\": \"" + id + "\"}");
}

#ifdef KESTROVA_BENCH_CARD
// The card path: OpenSC, pcscd and the emulated card of harness/card. A
// signature through the service (held login) against the same signature made
// directly through OpenSC's module on the same card.
void benchCard(const std::string& outFolder)
{
    std::string error;
    CardContent content;
    if (!cardProvision(outFolder + "/card", content, &error)) {
        std::fprintf(stderr, "  no card: %s\n", error.c_str());
        return;
    }
    CardPcscd pcscd;
    CardBridge bridge;
    if (!cardStartPcscd(pcscd, outFolder + "/pcscd.log", &error) ||
        !cardStartBridge(bridge, content, {}, &error)) {
        std::fprintf(stderr, "  no card path (pcscd, vsmartcard-vpcd, root): %s\n", error.c_str());
        return;
    }
    ITestServiceOptions options;
    options.logLevel = -1;
    options.environment = {{"KESTROVA_PKCS11_MODULE", kCardModule}};
    options.waitUntilServing = false;
    auto service = itestStartService(options);
    if (!service || waitForPort(service->ports[0], Clock::now()) < 0) {
        std::fprintf(stderr, "  the service with the card does not start\n");
        return;
    }
    int port = service->ports[0];
    std::string id = call(port, echoJson(""))["SessionID"];
    auto sessionCall = [&](const std::string& rest) {
        return call(port, "{\"SessionId\": \"" + id + "\", " + rest + "}")["result"];
    };
    // OpenSC sees the card within a second of its insertion.
    for (int i = 0; i < 100 && sessionCall("\"FunctionName\": \"GPKI_DetectCard\", \"iFlags\": \"0\"") != "1"; ++i)
        usleep(100 * 1000);
    std::string verified = sessionCall("\"FunctionName\": \"GPKI_VerifyPIN\", \"bPIN\": \"" +
                                       content.pin + "\", \"iFlags\": \"0\"");
    std::string json = "{\"FunctionName\": \"GPKI_PureSign\", \"SessionId\": \"" + id +
                       "\", \"sOptPIN\": \"\", \"sData\": \"benchmark data\", \"signcodepage\": "
                       "\"65001\", \"iFlags\": \"17\", \"iHashFlag\": \"2\"}";
    std::string probe = call(port, json)["result"];
    if (verified != "0" || probe.size() < 64) {
        std::fprintf(stderr, "  card signature answered \"%s\" (PIN check \"%s\", outcome %s)\n",
                     probe.c_str(), verified.c_str(),
                     sessionCall("\"FunctionName\": \"get_lastError\"").c_str());
        return;
    }
    // Rounds of each in turn, so both meet the same moments of a shared
    // machine; the median of the rounds' medians. The direct signer stays
    // logged in throughout: its logout would end the card's verification
    // for the service too.
    int rounds = gBench.quick ? 2 : 5;
    int count = 10;
    std::string body = callBody(json);
    std::vector<double> serviceRounds, directRounds;
    DirectSigner signer;
    // The signing key is the card's first (CKA_ID 00 01, "CAC ID Certificate").
    if (!directOpen(signer, kCardModule, "pkcs11:id=%00%01;type=private", content.pin))
        return;
    for (int round = 0; round < rounds; ++round) {
        LoadResult signing = runLoad(port, body, 1, count, false);
        std::string check = call(port, json)["result"];
        std::vector<double> directLatencies;
        double direct = directSign(signer, count, &directLatencies);
        if (signing.errors > 0 || check.size() < 64 || direct <= 0) {
            std::fprintf(stderr, "  card signatures failed: service %d of %d (%s), direct %.1f/s\n",
                         signing.errors, count, check.c_str(), direct);
            directClose(signer);
            return;
        }
        serviceRounds.push_back(signing.p50);
        directRounds.push_back(percentile(directLatencies, 0.5));
        std::fprintf(stderr, "    card signature p50: service %.1f ms, direct %.1f ms\n",
                     serviceRounds.back(), directRounds.back());
    }
    directClose(signer);
    add("card: GPKI_PureSign, held login, RSA-2048 p50", percentile(serviceRounds, 0.5), "ms",
        "direct OpenSC signature on the card p50", percentile(directRounds, 0.5), "<= 1.2x");

    // A slow card (2 s per signature) must not hold up another page: its
    // echoes, each on a new connection (TLS handshake included), on the port
    // of the card call and on another port, while the card signs.
    if (service->ports.size() < 2 || !cardSetSignDelay(bridge, 2000)) {
        itestStopService(*service);
        return;
    }
    std::string other = call(port, echoJson(""))["SessionID"];
    auto echoes = [&](int onPort, std::vector<double>& latencies, const std::atomic<bool>& stop) {
        while (!stop.load()) {
            double ms = 0;
            call(onPort, echoJson(other), &ms);
            latencies.push_back(ms);
        }
    };
    std::vector<double> quiet;
    {
        std::atomic<bool> stop{false};
        std::thread t([&] { echoes(port, quiet, stop); });
        usleep(1000 * 1000);
        stop = true;
        t.join();
    }
    std::vector<double> samePort, otherPort;
    double slowMs = 0;
    {
        std::atomic<bool> stop{false};
        std::thread slow([&] {
            call(port, json, &slowMs);
            stop = true;
        });
        usleep(100 * 1000); // the card call goes first
        std::thread a([&] { echoes(port, samePort, stop); });
        std::thread b([&] { echoes(service->ports[1], otherPort, stop); });
        slow.join();
        a.join();
        b.join();
    }
    cardSetSignDelay(bridge, 0);
    std::fprintf(stderr, "    slow card call %.0f ms; echoes meanwhile: %zu on its port, %zu on another\n",
                 slowMs, samePort.size(), otherPort.size());
    add("echo, new conn., same port, during a 2 s card call, p99", percentile(samePort, 0.99), "ms",
        "echo, new connection, no card call, p99", percentile(quiet, 0.99), "< 10 ms");
    add("echo, new conn., other port, during a 2 s card call, p99", percentile(otherPort, 0.99),
        "ms", "echo, new connection, no card call, p99", percentile(quiet, 0.99), "< 10 ms");
    itestStopService(*service);
}
#endif
