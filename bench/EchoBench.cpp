// The echo figures: our libcurl client and wrk against the minimal
// responder, logging at level 5 against logging off, new TLS connections.

#include "bench/BenchCommon.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

// With --quick each load is 500 requests in one round, otherwise 4000 requests and the best of 3
// rounds. The same measurements are taken at 1 and at 8 connections, so each service figure has a
// responder figure from the same stretch of the run.
void benchEcho(int servicePort, int floorPort, const std::string& sessionId)
{
    int total = gBench.quick ? 500 : 4000;
    int rounds = gBench.quick ? 1 : 3;
    std::string serviceBody = callBody(echoJson(sessionId));
    std::string floorBody = serviceBody; // same bytes on the wire

    // These results are thrown away: 100 keep-alive requests on each server put the first TLS
    // handshake and first-request costs outside the measured runs.
    runLoad(floorPort, floorBody, 1, 100, false); // warm-up
    runLoad(servicePort, serviceBody, 1, 100, false);

    // At each connection count the responder is measured just before the service, so the two meet
    // nearly the same moments of the machine.
    LoadResult floorOne = bestOf(rounds, floorPort, floorBody, 1, total);
    LoadResult serviceOne = bestOf(rounds, servicePort, serviceBody, 1, total);
    // Our own libcurl client: it saturates before the servers do (see wrk below).
    add("echo, 1 keep-alive connection (libcurl client)", serviceOne.perSecond, "req/s",
        "minimal responder, 1 connection", floorOne.perSecond, ">= 0.8x");
    add("echo, 1 connection p50", serviceOne.p50, "ms", "minimal responder p50", floorOne.p50,
        "< 1 ms");
    add("echo, 1 connection p99", serviceOne.p99, "ms", "minimal responder p99", floorOne.p99);

    LoadResult floorEight = bestOf(rounds, floorPort, floorBody, 8, total);
    LoadResult serviceEight = bestOf(rounds, servicePort, serviceBody, 8, total);
    add("echo, 8 connections (libcurl client)", serviceEight.perSecond, "req/s",
        "minimal responder, 8 connections", floorEight.perSecond);
    add("echo, 8 connections p50", serviceEight.p50, "ms", "minimal responder p50", floorEight.p50);
    add("echo, 8 connections p99", serviceEight.p99, "ms", "minimal responder p99", floorEight.p99);
    // Errors only go to standard error. The figures above are recorded even when some requests
    // failed.
    if (serviceOne.errors + serviceEight.errors + floorOne.errors + floorEight.errors > 0)
        std::fprintf(stderr, "  errors: service %d/%d, floor %d/%d\n", serviceOne.errors,
                     serviceEight.errors, floorOne.errors, floorEight.errors);
}

// For each of 1 and 8 connections, wrk runs for 2 s (quick) or 5 s, first on the responder and
// then on the service, in 1 or 3 rounds.
void benchEchoWrk(int servicePort, int floorPort, const std::string& sessionId,
                  const std::string& folder)
{
    if (!wrkInstalled()) {
        std::fprintf(stderr, "  wrk is not installed (scripts/install-deps test): skipped\n");
        return;
    }
    int seconds = gBench.quick ? 2 : 5;
    int rounds = gBench.quick ? 1 : 3;
    std::string body = callBody(echoJson(sessionId));
    for (int connections : {1, 8}) {
        // Both start default-constructed with a rate of 0, so any round with a positive rate
        // replaces them. If no round reports a rate, for example when wrk did not run, the figures
        // recorded are 0.
        WrkResult floor, service;
        // Alternating rounds, the best of each: the machine is shared.
        for (int i = 0; i < rounds; ++i) {
            WrkResult f = runWrk(floorPort, body, connections, seconds, folder);
            WrkResult v = runWrk(servicePort, body, connections, seconds, folder);
            std::fprintf(stderr, "    wrk, %d conn.: responder %.0f/s, service %.0f/s\n",
                         connections, f.perSecond, v.perSecond);
            // Only the rate picks the round, so the p50, p99 and errors that are kept all come
            // from the fastest round, not from the round with the lowest latency.
            if (f.perSecond > floor.perSecond)
                floor = f;
            if (v.perSecond > service.perSecond)
                service = v;
        }
        // For example, 8 connections gives the label "echo (wrk), 8 keep-alive connections".
        std::string n = std::to_string(connections);
        std::string conn = connections == 1 ? " keep-alive connection" : " keep-alive connections";
        add("echo (wrk), " + n + conn, service.perSecond, "req/s",
            "minimal responder (wrk), " + n + conn, floor.perSecond,
            connections == 1 ? ">= 0.9x" : ">= 0.9x");
        add("echo (wrk), " + n + " conn. p50", service.p50, "ms", "minimal responder p50",
            floor.p50);
        add("echo (wrk), " + n + " conn. p99", service.p99, "ms", "minimal responder p99",
            floor.p99);
        if (service.errors + floor.errors > 0)
            std::fprintf(stderr, "  wrk errors: service %ld, responder %ld\n", service.errors,
                         floor.errors);
    }
}

// Logging at level 5 (what `make run` switches on) against the same service
// with logging off: echoes from wrk on one keep-alive connection, the two
// services in alternating short rounds so that both meet the same moments of
// a shared machine; the median and the lowest of the rounds' ratios. The
// minimal responder runs in the same rounds: wrk's rate there shows the
// client has room above the service's. The services' CPU time per echo is
// the figure a busy machine disturbs least.
void benchLogging(ITestService& quiet, int floorPort, const std::string& quietSession,
                  const std::string& folder)
{
    if (!wrkInstalled()) {
        std::fprintf(stderr, "  wrk is not installed (scripts/install-deps test): skipped\n");
        return;
    }
    // A second service with logging at level 5 is started here. The quiet service is passed in, so
    // both run the same build and differ only in log level.
    ITestServiceOptions options;
    options.logLevel = 5;
    auto logged = itestStartService(options);
    if (!logged) {
        std::fprintf(stderr, "  the service with logging does not start\n");
        return;
    }
    int quietPort = quiet.ports[0];
    int loggedPort = logged->ports[0];
    // Each service gets its own session and its own body, because a session opened on one service
    // is only known to that service.
    std::string loggedSession = call(loggedPort, echoJson(""))["SessionID"];
    std::string quietBody = callBody(echoJson(quietSession));
    std::string loggedBody = callBody(echoJson(loggedSession));
    int seconds = gBench.quick ? 1 : 2;
    int rounds = gBench.quick ? 3 : 9;
    std::vector<double> ratios, floors, quietRates, loggedRates, quietCpu, loggedCpu;
    long loggedCalls = 0;
    for (int i = 0; i < rounds; ++i) {
        // Each round runs 1 s (quick) or 2 s of wrk on the responder, then the quiet service, then
        // the logged one. The responder is sent the quiet body.
        WrkResult f = runWrk(floorPort, quietBody, 1, seconds, folder);
        // Reading the CPU time just before and just after its own wrk run charges each service
        // only with the CPU spent on that run.
        double cpu = cpuMilliseconds(quiet.pid);
        WrkResult q = runWrk(quietPort, quietBody, 1, seconds, folder);
        double quietMs = cpuMilliseconds(quiet.pid) - cpu;
        cpu = cpuMilliseconds(logged->pid);
        WrkResult l = runWrk(loggedPort, loggedBody, 1, seconds, folder);
        double loggedMs = cpuMilliseconds(logged->pid) - cpu;
        // A failed round is dropped as a whole. This keeps all six vectors the same length, with
        // each index belonging to one round.
        if (!q.ran || !l.ran || q.errors + l.errors > 0) {
            std::fprintf(stderr, "  wrk errors: logging off %ld, level 5 %ld\n", q.errors, l.errors);
            continue;
        }
        // The call count is estimated as rate times duration: 20000/s over 2 s counts 40000
        // echoes. It divides the log bytes below.
        loggedCalls += static_cast<long>(l.perSecond * seconds);
        ratios.push_back(l.perSecond / q.perSecond);
        floors.push_back(f.perSecond);
        quietRates.push_back(q.perSecond);
        loggedRates.push_back(l.perSecond);
        // CPU milliseconds become microseconds per echo. For example, 300 ms of CPU at 15000/s
        // over 2 s gives 300000 / 30000 = 10 us.
        quietCpu.push_back(quietMs * 1000.0 / (q.perSecond * seconds));
        loggedCpu.push_back(loggedMs * 1000.0 / (l.perSecond * seconds));
        std::fprintf(stderr,
                     "    wrk, 1 conn.: responder %.0f/s, logging off %.0f/s (%.1f us CPU each), "
                     "level 5 %.0f/s (%.1f us): %.2fx\n",
                     f.perSecond, q.perSecond, quietCpu.back(), l.perSecond, loggedCpu.back(),
                     ratios.back());
    }
    // Only the regular files directly in the log folder are summed. The error_code overloads mean
    // the first error ends the walk instead of throwing.
    std::error_code error;
    uintmax_t logBytes = 0;
    for (auto it = fs::directory_iterator(logged->logDir, error);
         !error && it != fs::directory_iterator(); it.increment(error))
        logBytes += it->is_regular_file(error) ? it->file_size(error) : 0;
    // The logged service is stopped before the early return, so it is stopped even when every
    // round failed.
    itestStopService(*logged);
    if (ratios.empty())
        return;
    add("echo (wrk), 1 conn., logging at level 5", percentile(loggedRates, 0.5), "req/s",
        "same service, logging off", percentile(quietRates, 0.5), ">= 0.5x");
    add("  level 5 / logging off, median of the rounds", percentile(ratios, 0.5), "x", "", 0,
        ">= 0.5");
    add("  level 5 / logging off, lowest round", percentile(ratios, 0), "x", "", 0, ">= 0.5");
    add("  service CPU per echo, level 5", percentile(loggedCpu, 0.5), "us",
        "service CPU per echo, logging off", percentile(quietCpu, 0.5));
    add("  wrk on the minimal responder, 1 conn.", percentile(floors, 0.5), "req/s",
        "logging off, same rounds", percentile(quietRates, 0.5), "the client's room");
    if (loggedCalls > 0)
        add("  log written per echo at level 5", static_cast<double>(logBytes) /
                                                     static_cast<double>(loggedCalls),
            "bytes", "", 0);
}

// Every request opens a new connection, so each rate counts TLS handshakes. The RSA responder gets
// a third of the requests (200 of 600, or 33 of 100). The service is measured only with the EC
// pair, and the RSA figure is compared with the responder's EC rate.
void benchHandshakes(int servicePort, int floorEcPort, int floorRsaPort, const std::string& sessionId)
{
    int total = gBench.quick ? 100 : 600;
    std::string body = callBody(echoJson(sessionId));
    LoadResult floorEc = runLoad(floorEcPort, body, 1, total, true);
    LoadResult floorRsa = runLoad(floorRsaPort, body, 1, total / 3, true);
    LoadResult serviceEc = runLoad(servicePort, body, 1, total, true);
    add("new TLS connections, service (EC pair)", serviceEc.perSecond, "conn/s",
        "minimal responder, EC pair", floorEc.perSecond);
    add("new TLS connections, RSA pair", floorRsa.perSecond, "conn/s",
        "minimal responder, EC pair", floorEc.perSecond);
}
