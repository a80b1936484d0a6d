// Benchmarks of the running service, each against a baseline measured in the
// same run on the same machine: the minimal libmicrohttpd + GnuTLS responder
// for the HTTPS figures, the token itself for signatures. Prints one table and
// writes it as CSV.
//
// Usage: kestrova_bench OUTPUT_FOLDER [--quick]

#include "tests/integration/support/KestrovaITest.h"
#ifdef KESTROVA_BENCH_CARD
#include "tests/card/CardFixture.h"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    std::string baselineName;
    double baseline = 0;
    std::string target; // what the figure is judged against, for the reader
};

std::vector<Figure> gFigures;
bool gQuick = false;
const char kOrigin[] = "https://bench.example";
const char kPathId[] = "5D21A7C94E3B4F08A6C2917E0B4D3F65";

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

size_t collect(char* data, size_t size, size_t count, void* closure)
{
    static_cast<std::string*>(closure)->append(data, size * count);
    return size * count;
}

// One libcurl handle per connection; reused for keep-alive.
CURL* newHandle(const std::string& url, const std::string& body, std::string* answer,
                curl_slist* headers, bool freshConnections)
{
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
    curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, itestRootBundle().c_str());
    // Only the built roots: libcurl would otherwise read the system folder of
    // certificates on every new connection and measure itself, not the service.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (freshConnections) {
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    return curl;
}

struct LoadResult {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    int slow = 0; // calls that took 10 ms or more (stalls, a busy machine)
    int errors = 0;
};

// total requests spread over `connections` threads, each on its own
// connection (kept alive unless freshConnections).
LoadResult runLoad(int port, const std::string& body, int connections, int total,
                   bool freshConnections)
{
    std::string url = "https://localhost:" + std::to_string(port) + "/";
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<int> errors{0};
    int perThread = std::max(1, total / connections);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            curl_slist* headers = nullptr;
            headers = curl_slist_append(headers, (std::string("Origin: ") + kOrigin).c_str());
            headers = curl_slist_append(headers, "Connection: keep-alive");
            std::string answer;
            CURL* curl = newHandle(url, body, &answer, headers, freshConnections);
            auto& mine = latencies[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(perThread));
            for (int i = 0; i < perThread; ++i) {
                answer.clear();
                auto begin = Clock::now();
                CURLcode code = curl_easy_perform(curl);
                long status = 0;
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                mine.push_back(msSince(begin));
                if (code != CURLE_OK || status != 200 || answer.find("result") == std::string::npos)
                    ++errors;
            }
            curl_easy_cleanup(curl);
            curl_slist_free_all(headers);
        });
    }
    for (auto& thread : threads)
        thread.join();
    double seconds = msSince(start) / 1000.0;
    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    LoadResult result;
    result.perSecond = static_cast<double>(all.size()) / seconds;
    result.p50 = percentile(all, 0.50);
    result.p99 = percentile(all, 0.99);
    result.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    result.slow = static_cast<int>(std::count_if(all.begin(), all.end(), [](double ms) { return ms >= 10; }));
    result.errors = errors.load();
    return result;
}

std::string callBody(const std::string& json)
{
    return itestEncodeParameter(json);
}

// A call on the service; the decoded answer (empty on failure).
std::map<std::string, std::string> call(int port, const std::string& json, double* outMs = nullptr)
{
    ITestCall request;
    request.port = port;
    request.origin = kOrigin;
    auto begin = Clock::now();
    ITestReply reply = itestPostCall(json, request);
    if (outMs != nullptr)
        *outMs = msSince(begin);
    if (!reply.transportOk() || reply.status != 200)
        return {};
    auto decoded = itestDecodeAnswer(reply.body);
    return decoded ? *decoded : std::map<std::string, std::string>{};
}

std::string echoJson(const std::string& sessionId)
{
    if (sessionId.empty())
        return std::string("{\"FunctionName\": \"KestrovaEcho\", \"PathID\": \"") + kPathId +
               "\", \"minServerVersion\": \"1.0.22.0804\", \"minLibVersion\": \"1.6.3.10080\"}";
    return "{\"FunctionName\": \"KestrovaEcho\", \"SessionId\": \"" + sessionId + "\"}";
}

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

bool portAccepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Milliseconds until the port accepts, or -1 after 20 s.
double waitForPort(int port, Clock::time_point start)
{
    while (msSince(start) < 20000) {
        if (portAccepts(port))
            return msSince(start);
        usleep(200);
    }
    return -1;
}

struct Floor {
    pid_t pid = -1;
    int port = 0;
    double startMs = -1;
};

Floor startFloor(const std::string& binDir, int port, bool rsa)
{
    Floor floor;
    floor.port = port;
    // The responder is built beside this program.
    std::string program = fs::read_symlink("/proc/self/exe").parent_path().string() + "/kestrova_floor";
    (void)binDir;
    std::string portText = std::to_string(port);
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2); // its library reports every probe that closes mid-handshake
        execl(program.c_str(), program.c_str(), portText.c_str(), rsa ? "rsa" : "ec",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    floor.pid = pid;
    floor.startMs = waitForPort(port, start);
    return floor;
}

void stopFloor(Floor& floor)
{
    if (floor.pid > 0) {
        kill(floor.pid, SIGTERM);
        int status = 0;
        waitpid(floor.pid, &status, 0);
        floor.pid = -1;
    }
}

void add(const std::string& name, double value, const std::string& unit,
         const std::string& baselineName, double baseline, const std::string& target = "")
{
    gFigures.push_back({name, value, unit, baselineName, baseline, target});
    std::fprintf(stderr, "  %-48s %12.3f %-6s | %-36s %12.3f\n", name.c_str(), value, unit.c_str(),
                 baselineName.c_str(), baseline);
}

std::string ratioText(const Figure& figure)
{
    if (figure.baseline == 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", figure.value / figure.baseline);
    return text;
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

// The better of `rounds` runs: the machine is shared, and a run that met
// another program's burst says more about that program than about ours.
LoadResult bestOf(int rounds, int port, const std::string& body, int connections, int total)
{
    LoadResult best;
    for (int i = 0; i < rounds; ++i) {
        LoadResult run = runLoad(port, body, connections, total, false);
        std::fprintf(stderr, "    port %d, %d conn.: %.0f/s, p50 %.3f ms, max %.1f ms, %d calls >= 10 ms\n", port,
                     connections, run.perSecond, run.p50, run.max, run.slow);
        if (run.perSecond > best.perSecond)
            best = run;
    }
    return best;
}

void benchEcho(int servicePort, int floorPort, const std::string& sessionId)
{
    int total = gQuick ? 500 : 4000;
    int rounds = gQuick ? 1 : 3;
    std::string serviceBody = callBody(echoJson(sessionId));
    std::string floorBody = serviceBody; // same bytes on the wire

    runLoad(floorPort, floorBody, 1, 100, false); // warm-up
    runLoad(servicePort, serviceBody, 1, 100, false);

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
    if (serviceOne.errors + serviceEight.errors + floorOne.errors + floorEight.errors > 0)
        std::fprintf(stderr, "  errors: service %d/%d, floor %d/%d\n", serviceOne.errors,
                     serviceEight.errors, floorOne.errors, floorEight.errors);
}

// wrk, an independent client written for this: our own libcurl client tops
// out well below what the responder can serve, so its figures measure the
// client. Same body, same responder, same run.
struct WrkResult {
    bool ran = false;
    double perSecond = 0;
    double p50 = 0; // ms
    double p99 = 0; // ms
    long errors = 0; // non-2xx answers and socket errors
};

WrkResult runWrk(int port, const std::string& body, int connections, int seconds,
                 const std::string& folder)
{
    std::string script = folder + "/post.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.body = \"" << body << "\"\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n"
                          << "wrk.headers[\"Origin\"] = \"" << kOrigin << "\"\n"
                          << "done = function(summary, latency, requests)\n"
                          << "  io.write(string.format(\"KBENCH %f %f %d\\n\", "
                             "latency:percentile(50) / 1000, latency:percentile(99) / 1000, "
                             "summary.errors.connect + summary.errors.read + "
                             "summary.errors.write + summary.errors.status + "
                             "summary.errors.timeout))\n"
                          << "end\n";
    int threads = std::min(connections, 2); // two cores
    ITestCommandResult run = itestRunCommand(
        {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
         std::to_string(seconds) + "s", "-s", script,
         "https://localhost:" + std::to_string(port) + "/"},
        seconds + 60);
    WrkResult result;
    if (run.exitCode != 0) {
        std::fprintf(stderr, "  wrk failed (%d): %s\n", run.exitCode, run.output.c_str());
        return result;
    }
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Requests/sec:", 0) == 0)
            result.perSecond = std::atof(line.c_str() + 13);
        if (line.rfind("KBENCH ", 0) == 0)
            std::sscanf(line.c_str() + 7, "%lf %lf %ld", &result.p50, &result.p99, &result.errors);
    }
    result.ran = result.perSecond > 0;
    return result;
}

void benchEchoWrk(int servicePort, int floorPort, const std::string& sessionId,
                  const std::string& folder)
{
    if (itestRunCommand({"wrk", "--version"}).output.find("wrk") == std::string::npos) {
        std::fprintf(stderr, "  wrk is not installed (scripts/install-deps test): skipped\n");
        return;
    }
    int seconds = gQuick ? 2 : 5;
    int rounds = gQuick ? 1 : 3;
    std::string body = callBody(echoJson(sessionId));
    for (int connections : {1, 8}) {
        WrkResult floor, service;
        // Alternating rounds, the best of each: the machine is shared.
        for (int i = 0; i < rounds; ++i) {
            WrkResult f = runWrk(floorPort, body, connections, seconds, folder);
            WrkResult v = runWrk(servicePort, body, connections, seconds, folder);
            std::fprintf(stderr, "    wrk, %d conn.: responder %.0f/s, service %.0f/s\n",
                         connections, f.perSecond, v.perSecond);
            if (f.perSecond > floor.perSecond)
                floor = f;
            if (v.perSecond > service.perSecond)
                service = v;
        }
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

void benchHandshakes(int servicePort, int floorEcPort, int floorRsaPort, const std::string& sessionId)
{
    int total = gQuick ? 100 : 600;
    std::string body = callBody(echoJson(sessionId));
    LoadResult floorEc = runLoad(floorEcPort, body, 1, total, true);
    LoadResult floorRsa = runLoad(floorRsaPort, body, 1, total / 3, true);
    LoadResult serviceEc = runLoad(servicePort, body, 1, total, true);
    add("new TLS connections, service (EC pair)", serviceEc.perSecond, "conn/s",
        "minimal responder, EC pair", floorEc.perSecond);
    add("new TLS connections, RSA pair", floorRsa.perSecond, "conn/s",
        "minimal responder, EC pair", floorEc.perSecond);
}

void benchSessions(int port)
{
    int rounds = gQuick ? 20 : 100;
    std::vector<double> first;
    std::vector<double> later;
    std::vector<double> echo;
    for (int i = 0; i < rounds; ++i) {
        double ms = 0;
        auto answer = call(port, echoJson(""), &ms);
        auto id = answer.find("SessionID");
        if (id == answer.end() || answer["result"] != "0") {
            std::fprintf(stderr, "  session open failed (result %s)\n", answer["result"].c_str());
            continue;
        }
        first.push_back(ms);
        for (int j = 0; j < 5; ++j) {
            call(port,
                 "{\"FunctionName\": \"Kestrova_GetVersion\", \"SessionId\": \"" + id->second +
                     "\"}",
                 &ms);
            later.push_back(ms);
        }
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

void benchLaterCallKeepAlive(int servicePort, int floorPort, const std::string& sessionId)
{
    int total = gQuick ? 300 : 2000;
    std::string body = callBody("{\"FunctionName\": \"Kestrova_GetVersion\", \"SessionId\": \"" +
                                sessionId + "\"}");
    runLoad(servicePort, body, 1, 50, false);
    LoadResult service = runLoad(servicePort, body, 1, total, false);
    LoadResult floor = runLoad(floorPort, body, 1, total, false);
    add("later adapter call, keep-alive p50", service.p50, "ms", "minimal responder p50", floor.p50,
        "< 1 ms");
    add("later adapter call, keep-alive p99", service.p99, "ms", "minimal responder p99", floor.p99);
}

void benchStartup(const std::string& binDir)
{
    int rounds = gQuick ? 3 : 9;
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
        double ms = waitForPort(prepared->ports[0], start);
        if (ms >= 0)
            service.push_back(ms);
        itestStopService(*prepared);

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

long openDescriptors(pid_t pid)
{
    std::error_code error;
    long count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Resident memory and descriptors of the service (release build, no
// sanitizer) before and after a long run, each read once the connections of
// the run are closed.
void benchEndurance(ITestService& service, const std::string& sessionId)
{
    const int port = service.ports[0];
    auto settle = [&] { usleep(300 * 1000); };
    const int echoes = gQuick ? 2000 : 10000;
    const int sessions = gQuick ? 400 : 2000;
    std::string body = callBody(echoJson(sessionId));

    runLoad(port, body, 2, 400, false); // warm-up
    runLoad(port, body, 2, 100, true);
    settle();
    long rssBefore = residentKiB(service.pid);
    long fdsBefore = openDescriptors(service.pid);
    LoadResult alive = runLoad(port, body, 2, echoes * 7 / 10, false);
    LoadResult fresh = runLoad(port, body, 2, echoes * 3 / 10, true);
    settle();
    long rssAfter = residentKiB(service.pid);
    long fdsAfter = openDescriptors(service.pid);
    add("resident growth over " + std::to_string(echoes) + " echoes", static_cast<double>(rssAfter - rssBefore),
        "KiB", "resident before", static_cast<double>(rssBefore), "no growth");
    add("descriptor growth over " + std::to_string(echoes) + " echoes", static_cast<double>(fdsAfter - fdsBefore),
        "fds", "descriptors before", static_cast<double>(fdsBefore), "0");
    if (alive.errors + fresh.errors > 0)
        std::fprintf(stderr, "  %d echoes failed\n", alive.errors + fresh.errors);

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

void benchMemory(ITestService& service, pid_t floorPid)
{
    long idle = residentKiB(service.pid);
    add("resident memory, idle", static_cast<double>(idle), "KiB", "minimal responder, idle",
        static_cast<double>(residentKiB(floorPid)));
    const int sessions = 16;
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
        auto answer = call(service.ports[0], echoJson(""));
        if (answer.count("SessionID"))
            ids.push_back(answer["SessionID"]);
    }
    long loaded = residentKiB(service.pid);
    if (!ids.empty())
        add("resident memory per open session", static_cast<double>(loaded - idle) /
                                                    static_cast<double>(ids.size()),
            "KiB", "idle service", static_cast<double>(idle));
    for (const auto& id : ids)
        call(service.ports[0],
             "{\"FunctionName\": \"KestrovaForceRelease\", \"SessionId\": \"" + id + "\"}");
}

// ---------------------------------------------------------------------------
// Signatures through the token
// ---------------------------------------------------------------------------

struct Token {
    std::string folder;
    std::string conf;
    std::string pin;
    bool ok = false;
};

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
    int count = gQuick ? 20 : 200;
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
    int count = gQuick ? 100 : 1000;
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
    for (int round = 0; round < (gQuick ? 1 : 5); ++round) {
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
// The card path: OpenSC, pcscd and the emulated card of tests/card. A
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
    int rounds = gQuick ? 2 : 5;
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

void writeReport(const std::string& outFolder)
{
    std::printf("\n%-48s %12s %-6s | %-40s %12s | %6s | %s\n", "figure", "value", "unit",
                "baseline (same run)", "value", "ratio", "target");
    std::printf("%s\n", std::string(150, '-').c_str());
    for (const auto& f : gFigures)
        std::printf("%-48s %12.3f %-6s | %-40s %12.3f | %6s | %s\n", f.name.c_str(), f.value,
                    f.unit.c_str(), f.baselineName.c_str(), f.baseline, ratioText(f).c_str(),
                    f.target.c_str());
    std::ofstream csv(outFolder + "/bench.csv");
    csv << "figure,value,unit,baseline,baseline_value,ratio,target\n";
    for (const auto& f : gFigures)
        csv << '"' << f.name << "\"," << f.value << ',' << f.unit << ",\"" << f.baselineName
            << "\"," << f.baseline << ',' << ratioText(f) << ",\"" << f.target << "\"\n";
    std::printf("\nCSV: %s/bench.csv\n", outFolder.c_str());
}

} // namespace

// KBENCH_PARTS="wrk,held,card" runs only those parts (names below); unset:
// all of them.
bool part(const char* name)
{
    const char* parts = getenv("KBENCH_PARTS");
    if (parts == nullptr || *parts == '\0')
        return true;
    std::string list = std::string(",") + parts + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--quick]\n", argv[0]);
        return 2;
    }
    std::string outFolder = argv[1];
    gQuick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    fs::create_directories(outFolder);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    signal(SIGPIPE, SIG_IGN);
    std::string binDir = itestBinDir();
    if (itestRootBundle().empty()) {
        std::fprintf(stderr, "no root certificates in %s\n", binDir.c_str());
        return 1;
    }

    std::fprintf(stderr, "starting the service and the minimal responders...\n");
    ITestServiceOptions options;
    options.logLevel = -1; // logging off, as installed
    // Without an ini nothing is logged, so wait for the port instead.
    options.waitUntilServing = false;
    auto service = itestStartService(options);
    if (!service || waitForPort(service->ports[0], Clock::now()) < 0) {
        std::fprintf(stderr, "the service does not start\n");
        return 1;
    }
    std::vector<int> locks;
    auto ports = itestFreePorts(2, &locks);
    Floor floorEc = startFloor(binDir, ports[0], false);
    Floor floorRsa = startFloor(binDir, ports[1], true);
    if (floorEc.startMs < 0 || floorRsa.startMs < 0) {
        std::fprintf(stderr, "the minimal responder does not start\n");
        return 1;
    }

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
    itestStopService(*service);
    service.reset();
    if (part("startup")) {
        std::fprintf(stderr, "start-up...\n");
        benchStartup(binDir);
    }

    // Sessions and signatures on a SoftHSM2 token, as a page with a card
    // meets the service.
    Token token;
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
    if (part("card")) {
        std::fprintf(stderr, "card path (OpenSC, pcscd, emulated card)...\n");
        benchCard(outFolder);
    }
#endif

    stopFloor(floorEc);
    stopFloor(floorRsa);
    writeReport(outFolder);
    curl_global_cleanup();
    return 0;
}
