#pragma once
// What the parts of the benchmark share: the figures of the run, the libcurl
// load generator, wrk, the minimal responder, and the calls a page makes.
// Each part measures against a baseline taken in the same run on the same
// machine.

#include "harness/itest/KestrovaITest.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    std::string baselineName;
    double baseline = 0;
    std::string target; // what the figure is judged against, for the reader
};

// The run: its figures in the order they were measured, and --quick.
struct BenchState {
    std::vector<Figure> figures;
    bool quick = false;
};
extern BenchState gBench;

inline constexpr char kOrigin[] = "https://bench.example";
inline constexpr char kPathId[] = "5D21A7C94E3B4F08A6C2917E0B4D3F65";

double msSince(Clock::time_point start);
double percentile(std::vector<double> values, double p);

struct LoadResult {
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    int slow = 0; // calls that took 10 ms or more (stalls, a busy machine)
    int errors = 0;
};

// total requests spread over `connections` threads, each on its own
// connection (kept alive unless freshConnections); libcurl.
LoadResult runLoad(int port, const std::string& body, int connections, int total,
                   bool freshConnections);
// The better of `rounds` keep-alive runs (the machine is shared).
LoadResult bestOf(int rounds, int port, const std::string& body, int connections, int total);

// wrk, an independent client: our own libcurl client tops out well below
// what the responder can serve.
struct WrkResult {
    bool ran = false;
    double perSecond = 0;
    double p50 = 0; // ms
    double p99 = 0; // ms
    long errors = 0; // non-2xx answers and socket errors
};
WrkResult runWrk(int port, const std::string& body, int connections, int seconds,
                 const std::string& folder);
bool wrkInstalled();

// The form body of a call, a call on the service (the decoded answer, empty
// on failure), and the echo a page sends (opening a session when sessionId
// is empty).
std::string callBody(const std::string& json);
std::map<std::string, std::string> call(int port, const std::string& json, double* outMs = nullptr);
std::string echoJson(const std::string& sessionId);

long residentKiB(pid_t pid);
long openDescriptors(pid_t pid);
// CPU time (user and system) the process has used so far, in milliseconds.
double cpuMilliseconds(pid_t pid);
// Milliseconds until the port accepts, or -1 after 20 s.
double waitForPort(int port, Clock::time_point start);

// The minimal libmicrohttpd + GnuTLS responder (kestrova_floor).
struct Floor {
    pid_t pid = -1;
    int port = 0;
    double startMs = -1;
};
Floor startFloor(const std::string& binDir, int port, bool rsa);
void stopFloor(Floor& floor);

// Records a figure and prints it at once.
void add(const std::string& name, double value, const std::string& unit,
         const std::string& baselineName, double baseline, const std::string& target = "");
// The table on standard output and OUT/bench.csv.
void writeReport(const std::string& outFolder);
// KBENCH_PARTS="wrk,held,card" runs only those parts; unset: all of them.
bool part(const char* name);

// The parts (EchoBench.cpp, ServiceBench.cpp, TokenBench.cpp).
void benchEcho(int servicePort, int floorPort, const std::string& sessionId);
void benchEchoWrk(int servicePort, int floorPort, const std::string& sessionId,
                  const std::string& folder);
void benchLogging(ITestService& quiet, int floorPort, const std::string& quietSession,
                  const std::string& folder);
void benchHandshakes(int servicePort, int floorEcPort, int floorRsaPort, const std::string& sessionId);
void benchSessions(int port);
void benchLaterCallKeepAlive(int servicePort, int floorPort, const std::string& sessionId);
void benchStartup(const std::string& binDir);
void benchEndurance(ITestService& service, const std::string& sessionId);
void benchMemory(ITestService& service, pid_t floorPid);

struct Token {
    std::string folder;
    std::string conf;
    std::string pin;
    bool ok = false;
};
// A SoftHSM2 token made by tools/make-test-token in folder.
Token makeToken(const std::string& folder);
// The service as a page with that token meets it; null when it does not start.
std::unique_ptr<ITestService> startTokenService(const Token& token);
void benchSignatures(ITestService& service, const Token& token);
void benchHeldSignature(ITestService& service, const Token& token);
#ifdef KESTROVA_BENCH_CARD
void benchCard(const std::string& outFolder);
#endif
