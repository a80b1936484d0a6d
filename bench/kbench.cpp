// Benchmarks of the running service, each against a baseline measured in the
// same run on the same machine: the minimal libmicrohttpd + GnuTLS responder
// for the HTTPS figures, the token itself for signatures. Prints one table and
// writes it as CSV.
//
// Usage: kestrova_bench OUTPUT_FOLDER [--quick]

#include "bench/BenchCommon.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--quick]\n", argv[0]);
        return 2;
    }
    std::string outFolder = argv[1];
    // --quick is recognised only as the second argument; anything after it is ignored.
    gBench.quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    fs::create_directories(outFolder);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // With SIGPIPE ignored, writing to a socket the peer has closed gives an error instead of
    // ending the benchmark.
    signal(SIGPIPE, SIG_IGN);
    std::string binDir = itestBinDir();
    // An empty root bundle stops the run before anything starts.
    if (itestRootBundle().empty()) {
        std::fprintf(stderr, "no root certificates in %s\n", binDir.c_str());
        return 1;
    }

    std::fprintf(stderr, "starting the service and the minimal responders...\n");
    ITestServiceOptions options;
    // -1 turns logging off, matching the installed configuration.
    options.logLevel = -1; // logging off, as installed
    // Without an ini nothing is logged, so wait for the port instead.
    options.waitUntilServing = false;
    auto service = itestStartService(options);
    // A negative result from waitForPort counts as a failed start, just like a null service.
    if (!service || waitForPort(service->ports[0], Clock::now()) < 0) {
        std::fprintf(stderr, "the service does not start\n");
        return 1;
    }
    std::vector<int> locks;
    // Two free ports, one for each minimal responder; the vector of locks stays in scope for the
    // whole run.
    auto ports = itestFreePorts(2, &locks);
    Floor floorEc = startFloor(binDir, ports[0], false);
    Floor floorRsa = startFloor(binDir, ports[1], true);
    // A negative startMs is how startFloor reports that a responder did not come up.
    if (floorEc.startMs < 0 || floorRsa.startMs < 0) {
        std::fprintf(stderr, "the minimal responder does not start\n");
        return 1;
    }

    // An echo with an empty session id opens a session. If no SessionID comes back, the parts that
    // need one (calls and endurance) are skipped.
    auto opened = call(service->ports[0], echoJson(""));
    std::string sessionId = opened["SessionID"];
    if (sessionId.empty())
        std::fprintf(stderr, "warning: no session could be opened (result %s)\n",
                     opened["result"].c_str());

    if (part("echo")) {
        std::fprintf(stderr, "echo...\n");
        benchEcho(service->ports[0], floorEc.port, sessionId);
    }
    if (part("wrk")) {
        std::fprintf(stderr, "echo with wrk...\n");
        benchEchoWrk(service->ports[0], floorEc.port, sessionId, outFolder);
    }
    if (part("logging")) {
        std::fprintf(stderr, "logging at level 5...\n");
        benchLogging(*service, floorEc.port, sessionId, outFolder);
    }
    // KBENCH_ECHO_ONLY, set to any value, ends the run here, after the echo, wrk and logging
    // parts, with the report written.
    if (getenv("KBENCH_ECHO_ONLY") != nullptr) {
        stopFloor(floorEc);
        stopFloor(floorRsa);
        writeReport(outFolder);
        return 0;
    }
    if (part("handshakes")) {
        std::fprintf(stderr, "handshakes...\n");
        benchHandshakes(service->ports[0], floorEc.port, floorRsa.port, sessionId);
    }
    if (!sessionId.empty() && part("calls")) {
        std::fprintf(stderr, "adapter calls...\n");
        benchLaterCallKeepAlive(service->ports[0], floorEc.port, sessionId);
    }
    if (part("memory")) {
        std::fprintf(stderr, "memory...\n");
        benchMemory(*service, floorEc.pid);
    }
    if (!sessionId.empty() && part("endurance")) {
        std::fprintf(stderr, "endurance...\n");
        benchEndurance(*service, sessionId);
    }
    // The first service is stopped and released before the start-up part runs.
    itestStopService(*service);
    service.reset();
    if (part("startup")) {
        std::fprintf(stderr, "start-up...\n");
        benchStartup(binDir);
    }

    // Sessions and signatures on a SoftHSM2 token, as a page with a card
    // meets the service.
    Token token;
    // The token is built only when one of its three parts is selected. Otherwise token.ok stays
    // false and the whole token block is skipped.
    if (part("sessions") || part("signatures") || part("held"))
        token = makeToken(outFolder + "/token");
    if (token.ok) {
        auto tokenService = startTokenService(token);
        if (tokenService) {
            if (part("sessions")) {
                std::fprintf(stderr, "sessions (SoftHSM2)...\n");
                benchSessions(tokenService->ports[0]);
            }
            if (part("signatures")) {
                std::fprintf(stderr, "signatures (SoftHSM2)...\n");
                benchSignatures(*tokenService, token);
            }
            if (part("held")) {
                std::fprintf(stderr, "signature with the login held (SoftHSM2)...\n");
                benchHeldSignature(*tokenService, token);
            }
            itestStopService(*tokenService);
        } else {
            std::fprintf(stderr, "the service with the token does not start\n");
        }
    }

#ifdef KESTROVA_BENCH_CARD
    // The card part exists only in builds that define KESTROVA_BENCH_CARD.
    if (part("card")) {
        std::fprintf(stderr, "card path (OpenSC, pcscd, emulated card)...\n");
        benchCard(outFolder);
    }
#endif

    // The report is written once, after every selected part has run and both responders are
    // stopped.
    stopFloor(floorEc);
    stopFloor(floorRsa);
    writeReport(outFolder);
    curl_global_cleanup();
    return 0;
}

