// The service's own figures: sessions, later calls, start-up, resident
// memory and descriptors over long runs.

#include "bench/BenchCommon.h"

#include <unistd.h>

#include <cstdio>

// There are 20 rounds (quick) or 100. Each round opens a session with an echo that has no session
// id and times it as a first call, then times five GetVersion calls as later calls, then releases
// the session.
void benchSessions(int port)
{
    int rounds = gBench.quick ? 20 : 100;
    std::vector<double> first;
    std::vector<double> later;
    std::vector<double> echo;
    for (int i = 0; i < rounds; ++i) {
        double ms = 0;
        auto answer = call(port, echoJson(""), &ms);
        auto id = answer.find("SessionID");
        // A round counts only when the answer carries a SessionID and result "0". A failed round
        // skips its later calls, so there are always five later samples per first sample: 100 good
        // rounds give 100 and 500.
        if (id == answer.end() || answer["result"] != "0") {
            std::fprintf(stderr, "  session open failed (result %s)\n", answer["result"].c_str());
            continue;
        }
        first.push_back(ms);
        for (int j = 0; j < 5; ++j) {
            // The ms value is overwritten by each call, so each push records that call's own
            // duration. The answers of the later calls are not checked.
            call(port,
                 "{\"FunctionName\": \"Kestrova_GetVersion\", \"SessionId\": \"" + id->second +
                     "\"}",
                 &ms);
            later.push_back(ms);
        }
        // Releasing each session keeps sessions from piling up across the rounds.
        call(port, "{\"FunctionName\": \"KestrovaForceRelease\", \"SessionId\": \"" + id->second +
                       "\"}");
    }
    double firstP50 = percentile(first, 0.5);
    double laterP50 = percentile(later, 0.5);
    add("first call of a session p50 (SoftHSM2, new conn.)", firstP50, "ms",
        "later adapter call p50 (new connection)", laterP50, "< 30 ms");
    add("first call of a session p99 (SoftHSM2, new conn.)", percentile(first, 0.99), "ms",
        "later adapter call p99 (new connection)", percentile(later, 0.99));
}

// After 50 warm-up calls on the service only, the same GetVersion body goes over one keep-alive
// connection to the service and then to the responder, which serves as the floor.
void benchLaterCallKeepAlive(int servicePort, int floorPort, const std::string& sessionId)
{
    int total = gBench.quick ? 300 : 2000;
    std::string body = callBody("{\"FunctionName\": \"Kestrova_GetVersion\", \"SessionId\": \"" +
                                sessionId + "\"}");
    runLoad(servicePort, body, 1, 50, false);
    LoadResult service = runLoad(servicePort, body, 1, total, false);
    LoadResult floor = runLoad(floorPort, body, 1, total, false);
    add("later adapter call, keep-alive p50", service.p50, "ms", "minimal responder p50", floor.p50,
        "< 1 ms");
    add("later adapter call, keep-alive p99", service.p99, "ms", "minimal responder p99", floor.p99);
}

// Each round starts a fresh service with logging off and no wait, timed from just before launch
// until its first port accepts. The responder is then started on a free port. When preparing or
// launching the service fails, the round is skipped, the responder included.
void benchStartup(const std::string& binDir)
{
    int rounds = gBench.quick ? 3 : 9;
    std::vector<double> service;
    std::vector<double> floor;
    for (int i = 0; i < rounds; ++i) {
        ITestServiceOptions options;
        options.logLevel = -1;
        options.waitUntilServing = false;
        auto prepared = itestPrepareService(options);
        if (!prepared)
            continue;
        auto start = Clock::now();
        if (!itestLaunchService(*prepared))
            continue;
        // waitForPort returns -1 after 20 s, and such rounds are left out of the median.
        double ms = waitForPort(prepared->ports[0], start);
        if (ms >= 0)
            service.push_back(ms);
        itestStopService(*prepared);

        // The descriptors that itestFreePorts returns are closed only after the responder has
        // stopped.
        std::vector<int> locks;
        auto ports = itestFreePorts(1, &locks);
        Floor responder = startFloor(binDir, ports[0], false);
        if (responder.startMs >= 0)
            floor.push_back(responder.startMs);
        stopFloor(responder);
        for (int fd : locks)
            close(fd);
    }
    add("start-up, exec to first listener (median)", percentile(service, 0.5), "ms",
        "minimal responder start-up", percentile(floor, 0.5), "< 100 ms");
}

// Resident memory and descriptors of the service (release build, no
// sanitizer) before and after a long run, each read once the connections of
// the run are closed.
void benchEndurance(ITestService& service, const std::string& sessionId)
{
    const int port = service.ports[0];
    // The 300 ms pause comes before every reading of resident memory and descriptors.
    auto settle = [&] { usleep(300 * 1000); };
    const int echoes = gBench.quick ? 2000 : 10000;
    const int sessions = gBench.quick ? 400 : 2000;
    std::string body = callBody(echoJson(sessionId));

    // Both the keep-alive and the new-connection paths are exercised first, so the baseline
    // already holds what first use allocates and the growth shows only what the run adds.
    runLoad(port, body, 2, 400, false); // warm-up
    runLoad(port, body, 2, 100, true);
    settle();
    long rssBefore = residentKiB(service.pid);
    long fdsBefore = openDescriptors(service.pid);
    // The echoes are split 70/30: 10000 gives 7000 keep-alive echoes and 3000 on new connections,
    // and 2000 gives 1400 and 600.
    LoadResult alive = runLoad(port, body, 2, echoes * 7 / 10, false);
    LoadResult fresh = runLoad(port, body, 2, echoes * 3 / 10, true);
    settle();
    long rssAfter = residentKiB(service.pid);
    long fdsAfter = openDescriptors(service.pid);
    // Growth is after minus before, so it is negative when resident memory shrank.
    add("resident growth over " + std::to_string(echoes) + " echoes", static_cast<double>(rssAfter - rssBefore),
        "KiB", "resident before", static_cast<double>(rssBefore), "no growth");
    add("descriptor growth over " + std::to_string(echoes) + " echoes", static_cast<double>(fdsAfter - fdsBefore),
        "fds", "descriptors before", static_cast<double>(fdsBefore), "0");
    if (alive.errors + fresh.errors > 0)
        std::fprintf(stderr, "  %d echoes failed\n", alive.errors + fresh.errors);

    // The lambda returns how many session openings failed. The answers to the releases are not
    // checked.
    auto cycle = [&](int count) {
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            auto answer = call(port, echoJson(""));
            auto id = answer.find("SessionID");
            if (id == answer.end() || answer["result"] != "0") {
                ++failed;
                continue;
            }
            call(port, "{\"FunctionName\": \"KestrovaForceRelease\", \"SessionId\": \"" + id->second + "\"}");
        }
        return failed;
    };
    // Fifty opening and release cycles before the session baseline serve the same purpose as the
    // echo warm-up.
    cycle(50);
    settle();
    rssBefore = residentKiB(service.pid);
    fdsBefore = openDescriptors(service.pid);
    int failed = cycle(sessions);
    settle();
    rssAfter = residentKiB(service.pid);
    fdsAfter = openDescriptors(service.pid);
    add("resident growth over " + std::to_string(sessions) + " sessions", static_cast<double>(rssAfter - rssBefore),
        "KiB", "resident before", static_cast<double>(rssBefore), "no growth");
    add("descriptor growth over " + std::to_string(sessions) + " sessions",
        static_cast<double>(fdsAfter - fdsBefore), "fds", "descriptors before", static_cast<double>(fdsBefore), "0");
    if (failed > 0)
        std::fprintf(stderr, "  %d of %d sessions failed to open\n", failed, sessions);
}

// The idle resident memory of the service is compared with the responder's. Then 16 sessions are
// opened and held: if they add 800 KiB, each session costs 50 KiB.
void benchMemory(ITestService& service, pid_t floorPid)
{
    long idle = residentKiB(service.pid);
    add("resident memory, idle", static_cast<double>(idle), "KiB", "minimal responder, idle",
        static_cast<double>(residentKiB(floorPid)));
    const int sessions = 16;
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
        auto answer = call(service.ports[0], echoJson(""));
        // Only answers that carry a SessionID are counted, so the divisor is the number of
        // sessions actually opened.
        if (answer.count("SessionID"))
            ids.push_back(answer["SessionID"]);
    }
    long loaded = residentKiB(service.pid);
    if (!ids.empty())
        add("resident memory per open session", static_cast<double>(loaded - idle) /
                                                    static_cast<double>(ids.size()),
            "KiB", "idle service", static_cast<double>(idle));
    // Releasing the sessions here keeps them from staying open after this part.
    for (const auto& id : ids)
        call(service.ports[0],
             "{\"FunctionName\": \"KestrovaForceRelease\", \"SessionId\": \"" + id + "\"}");
}
