// The shared half of the benchmark: load generators, the minimal responder,
// calls, the figures and the report.

#include "bench/BenchCommon.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// Shared by the whole run: add appends each figure here, and writeReport later prints them in the
// order they were added.
BenchState gBench;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's vector alone. It picks the nearest
// rank, rounded, and an empty list gives 0. With 5 values, p 0.5 gives 0.5*4+0.5 = 2.5, which
// becomes index 2 (the middle value), and p 0.99 gives 4.46, which becomes index 4 (the largest).
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

namespace {

// libcurl's write callback. Returning anything other than size*count would make libcurl abort the
// transfer, so every byte is taken and counted.
size_t collect(char* data, size_t size, size_t count, void* closure)
{
    static_cast<std::string*>(closure)->append(data, size * count);
    return size * count;
}

// One libcurl handle per connection; reused for keep-alive.
CURL* newHandle(const std::string& url, const std::string& body, std::string* answer,
                curl_slist* headers, bool freshConnections)
{
    // libcurl keeps the body and header list by pointer rather than copying them, so body, answer
    // and headers must outlive the handle. The caller frees them only after curl_easy_cleanup.
    // Each transfer is cut off after 30 s.
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    itestSetLoadClient(curl, freshConnections);
    return curl;
}

std::string ratioText(const Figure& figure)
{
    // No baseline gives an empty ratio instead of a division by zero; value 3 against baseline 2
    // gives "1.50".
    if (figure.baseline == 0)
        return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", figure.value / figure.baseline);
    return text;
}

} // namespace

// total requests spread over `connections` threads, each on its own
// connection (kept alive unless freshConnections).
LoadResult runLoad(int port, const std::string& body, int connections, int total,
                   bool freshConnections)
{
    std::string url = "https://localhost:" + std::to_string(port) + "/";
    // One latency list per thread: each thread pushes only to its own slot, so no lock is needed.
    // Only the error count is shared, and it is atomic.
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::atomic<int> errors{0};
    // Integer division drops the remainder: 1000 requests on 3 connections runs 333 each, 999 in
    // all. 2 requests on 4 connections still runs 1 each, 4 in all.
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
                // A call counts as an error on a transport failure, on a status other than 200, or
                // on an answer without "result". Its latency is still recorded.
                if (code != CURLE_OK || status != 200 || answer.find("result") == std::string::npos)
                    ++errors;
            }
            curl_easy_cleanup(curl);
            curl_slist_free_all(headers);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The rate is measured from before the threads were created, so thread start-up is included.
    // Failed calls count toward it too.
    double seconds = msSince(start) / 1000.0;
    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    LoadResult result;
    result.perSecond = static_cast<double>(all.size()) / seconds;
    result.p50 = percentile(all, 0.50);
    result.p99 = percentile(all, 0.99);
    result.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    // Calls of 10 ms or more count as slow.
    result.slow = static_cast<int>(std::count_if(all.begin(), all.end(), [](double ms) { return ms >= 10; }));
    result.errors = errors.load();
    return result;
}

std::string callBody(const std::string& json)
{
    return itestEncodeParameter(json);
}

// A call on the service; the decoded answer (empty on failure).
std::map<std::string, std::string> call(int port, const std::string& json, double* outMs)
{
    ITestCall request;
    request.port = port;
    request.origin = kOrigin;
    auto begin = Clock::now();
    // outMs is set even when the call fails. The answer is empty on a transport failure, on a
    // non-200 status, or when decoding fails.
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
    // Without a session this is the opening echo, which carries the path and the minimum versions.
    // With a session only the session id is sent.
    if (sessionId.empty())
        return std::string("{\"FunctionName\": \"KestrovaEcho\", \"PathID\": \"") + kPathId +
               "\", \"minServerVersion\": \"1.0.22.0804\", \"minLibVersion\": \"1.6.3.10080\"}";
    return "{\"FunctionName\": \"KestrovaEcho\", \"SessionId\": \"" + sessionId + "\"}";
}

long residentKiB(pid_t pid)
{
    // The VmRSS line reads like "VmRSS:   12345 kB"; atol skips the spaces and stops at the unit,
    // giving 12345. A vanished process or a missing line gives 0.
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
    // The socket is closed right after connecting. On a TLS port this is the probe that closes
    // mid-handshake, as noted in startFloor.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Milliseconds until the port accepts, or -1 after 20 s.
double waitForPort(int port, Clock::time_point start)
{
    // Polls every 200 µs. The time returned counts from the caller's start, so for startFloor it
    // includes the fork.
    while (msSince(start) < 20000) {
        if (portAccepts(port))
            return msSince(start);
        usleep(200);
    }
    return -1;
}

Floor startFloor(const std::string& binDir, int port, bool rsa)
{
    Floor floor;
    floor.port = port;
    // The responder is built beside this program.
    std::string program = fs::read_symlink("/proc/self/exe").parent_path().string() + "/kestrova_floor";
    (void)binDir;
    std::string portText = std::to_string(port);
    auto start = Clock::now();
    // In the child, a failed execl ends with _exit(127). This avoids the parent's exit handlers
    // and a second flush of the stdio buffers it inherited. The parent then only sees startMs of
    // -1 after 20 s.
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
        // SIGTERM, then waitpid reaps the child so no zombie is left. Resetting pid to -1 makes a
        // second call do nothing; a failed fork's -1 is skipped the same way.
        kill(floor.pid, SIGTERM);
        int status = 0;
        waitpid(floor.pid, &status, 0);
        floor.pid = -1;
    }
}

void add(const std::string& name, double value, const std::string& unit,
         const std::string& baselineName, double baseline, const std::string& target)
{
    gBench.figures.push_back({name, value, unit, baselineName, baseline, target});
    // Progress goes to stderr as each figure arrives, while the final table goes to stdout.
    std::fprintf(stderr, "  %-48s %12.3f %-6s | %-36s %12.3f\n", name.c_str(), value, unit.c_str(),
                 baselineName.c_str(), baseline);
}

// The better of `rounds` runs: the machine is shared, and a run that met
// another program's burst says more about that program than about ours.
LoadResult bestOf(int rounds, int port, const std::string& body, int connections, int total)
{
    LoadResult best;
    // Each round uses kept-alive connections. A run replaces best only when its rate is strictly
    // higher, so ties keep the earlier run.
    for (int i = 0; i < rounds; ++i) {
        LoadResult run = runLoad(port, body, connections, total, false);
        std::fprintf(stderr, "    port %d, %d conn.: %.0f/s, p50 %.3f ms, max %.1f ms, %d calls >= 10 ms\n", port,
                     connections, run.perSecond, run.p50, run.max, run.slow);
        if (run.perSecond > best.perSecond)
            best = run;
    }
    return best;
}

WrkResult runWrk(int port, const std::string& body, int connections, int seconds,
                 const std::string& folder)
{
    std::string script = folder + "/post.lua";
    // The wrk script's done hook prints one KBENCH line. wrk measures latency in microseconds, so
    // dividing by 1000 gives p50 and p99 in ms, followed by the sum of all error kinds.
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
    // The command may run 60 s beyond the test duration before it is stopped.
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
        // "Requests/sec:" is 13 characters and "KBENCH " is 7; parsing starts right after each
        // prefix.
        if (line.rfind("Requests/sec:", 0) == 0)
            result.perSecond = std::atof(line.c_str() + 13);
        if (line.rfind("KBENCH ", 0) == 0)
            std::sscanf(line.c_str() + 7, "%lf %lf %ld", &result.p50, &result.p99, &result.errors);
    }
    // A run counts only when a positive rate was parsed. A failed or garbled wrk output leaves ran
    // false.
    result.ran = result.perSecond > 0;
    return result;
}

bool wrkInstalled()
{
    return itestRunCommand({"wrk", "--version"}).output.find("wrk") != std::string::npos;
}

// CPU time (user and system) the process has used so far, in milliseconds.
double cpuMilliseconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself contain spaces or ')', so the last ')'
    // marks its end. The +2 skips the ") " that follows it.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            user = std::stoull(field);
        if (index == 15)
            system = std::stoull(field);
    }
    // utime and stime are in clock ticks: 150 ticks at 100 ticks per second gives 1500 ms.
    return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long openDescriptors(pid_t pid)
{
    std::error_code error;
    long count = 0;
    // The error_code form stops at a vanished process or a denied directory with the count so far
    // (0) instead of throwing.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

void writeReport(const std::string& outFolder)
{
    std::printf("\n%-48s %12s %-6s | %-40s %12s | %6s | %s\n", "figure", "value", "unit",
                "baseline (same run)", "value", "ratio", "target");
    std::printf("%s\n", std::string(150, '-').c_str());
    for (const auto& f : gBench.figures)
        std::printf("%-48s %12.3f %-6s | %-40s %12.3f | %6s | %s\n", f.name.c_str(), f.value,
                    f.unit.c_str(), f.baselineName.c_str(), f.baseline, ratioText(f).c_str(),
                    f.target.c_str());
    std::ofstream csv(outFolder + "/bench.csv");
    csv << "figure,value,unit,baseline,baseline_value,ratio,target\n";
    for (const auto& f : gBench.figures)
        csv << '"' << f.name << "\"," << f.value << ',' << f.unit << ",\"" << f.baselineName
            << "\"," << f.baseline << ',' << ratioText(f) << ",\"" << f.target << "\"\n";
    std::printf("\nCSV: %s/bench.csv\n", outFolder.c_str());
}

// KBENCH_PARTS="wrk,held,card" runs only those parts (the names in main);
// unset: all of them.
bool part(const char* name)
{
    const char* parts = getenv("KBENCH_PARTS");
    if (parts == nullptr || *parts == '\0')
        return true;
    // Commas are added on both sides so only whole names match. With "wrk,held", the list becomes
    // ",wrk,held," and contains ",held,", while "hel" would not match.
    std::string list = std::string(",") + parts + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}
