// The service program as its keeper and its user meet it: start-up lines,
// listener set, ports taken by others, stop signals, exported symbols.

#include "harness/itest/KestrovaITest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

std::string normal(const std::string& label, const std::string& value)
{
    return "[ARDEQKestrova][Normal] " + label + value;
}

// Joins the ports with single spaces and no space at either end, the form of the "Support port: "
// line: {56366, 56386, 56406} gives "56366 56386 56406", and an empty list gives "".
std::string portText(const std::vector<int>& ports)
{
    std::string text;
    for (size_t i = 0; i < ports.size(); ++i)
        text += (i ? " " : "") + std::to_string(ports[i]);
    return text;
}

// Builds the JSON body of a KestrovaRelease call; the identifier is pasted in without escaping, so
// it must hold no quote or backslash.
std::string releaseCall(const std::string& sessionId)
{
    return "{\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"" + sessionId + "\"}";
}

} // namespace

// ---------------------------------------------------------------------------
// Start-up lines for the keeper's command lines
// ---------------------------------------------------------------------------

struct CommandLineCase {
    const char* commandLine;
    // True when the run must log the crash warning block exactly once, false when it must not
    // appear at all.
    bool crashLines;
};

class ServiceStartup : public ::testing::TestWithParam<CommandLineCase> {};

// Starts the service with the case's command line, checks every start-up line against the
// service's own paths and ports, then stops it with SIGTERM and checks the final lines.
TEST_P(ServiceStartup, WritesTheStartupLinesAndStopsCleanly)
{
    ITEST_REQUIRE_TLS_ROOTS();
    ITestServiceOptions options;
    options.commandLine = GetParam().commandLine;
    std::string error;
    auto service = itestStartService(options, &error);
    ASSERT_TRUE(service) << error;

    std::string log = itestReadLog(*service);
    EXPECT_NE(log.find("*************************************Kestrova*********************************"),
              std::string::npos);
    EXPECT_NE(log.find(normal("Execute setting: ", "ARDEQ")), std::string::npos);
    // Matches a compile stamp in the __DATE__ and __TIME__ layout: three-letter month, a day
    // padded with a space, a four-digit year, then hh:mm:ss, directly followed by the newline.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\[Normal\] Compile time: [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[Normal\] Git time: \S)"))) << log;
    EXPECT_NE(log.find(normal("Environment: ", "Linux 64 bit")), std::string::npos) << log;
    EXPECT_NE(log.find(normal("CopyPath: ", service->copyPath + "\n")), std::string::npos) << log;
    EXPECT_NE(log.find(normal("Execute path: ", service->binDir + "\n")), std::string::npos) << log;
    // The newline right after the list makes this fail if the service serves any port beyond or
    // besides the prepared ones.
    EXPECT_NE(log.find(normal("Support port: ", portText(service->ports) + "\n")), std::string::npos);
    EXPECT_NE(log.find(normal("Kestrova Version: ", "1.0.22.0804")), std::string::npos);
    EXPECT_NE(log.find(normal("", "HTTPS Mode")), std::string::npos);
    for (int port : service->ports) {
        std::string p = std::to_string(port);
        EXPECT_EQ(itestCountLogLines(*service, normal("Detect port " + p + " state: ", "Free")), 2);
        EXPECT_EQ(itestCountLogLines(*service,
                                     normal("ARDEQKestrova at 127.0.0.1:" + p + " launch state: ", "Success")),
                  1);
        EXPECT_EQ(itestCountLogLines(*service,
                                     normal("ARDEQKestrova at [::1]:" + p + " launch state: ", "Success")),
                  1);
    }
    EXPECT_EQ(itestCountLogLines(*service, normal("ARDEQKestrova initialization: ", "Success")), 1);
    // No monitor made the switch event: the service says so and serves on.
    EXPECT_NE(log.find("[Error] Kestrova debugStatusUpdateEvent init failed. "), std::string::npos);

    int crash = itestCountLogLines(*service, "[ARDEQKestrova][Warning] Detected Kestrova crash");
    EXPECT_EQ(crash, GetParam().crashLines ? 1 : 0);
    // The warning must sit between two lines that each hold a run of 79 '=' signs.
    if (GetParam().crashLines) {
        // separator, warning, separator
        std::string separator(79, '=');
        size_t at = log.find("Detected Kestrova crash");
        ASSERT_NE(at, std::string::npos);
        // lineStart is the newline ending the line before the warning, before the newline ahead of
        // that, so the substring is the whole preceding line.
        size_t lineStart = log.rfind('\n', at);
        size_t before = log.rfind('\n', lineStart - 1);
        EXPECT_NE(log.substr(before, lineStart - before).find(separator), std::string::npos);
        // lineEnd ends the warning line; the substring up to the next newline is the line after
        // it.
        size_t lineEnd = log.find('\n', at);
        EXPECT_NE(log.substr(lineEnd, log.find('\n', lineEnd + 1) - lineEnd).find(separator),
                  std::string::npos);
    }

    // A SIGTERM stop must end with status zero and leave each final line exactly once.
    EXPECT_EQ(itestStopService(*service, SIGTERM), 0);
    EXPECT_EQ(itestCountLogLines(*service, normal("[KestrovaFinal] ", "Release adapters success")), 1);
    EXPECT_EQ(itestCountLogLines(*service, normal("[KestrovaFinal] ", "Ready to suicide")), 1);
}

// "0" and "" expect no crash block, "3" expects one; the name generator turns "" into "Empty" and
// any other text into "Attempt" plus it, e.g. "Attempt3", keeping the three names distinct.
INSTANTIATE_TEST_SUITE_P(CommandLines, ServiceStartup,
                         ::testing::Values(CommandLineCase{"0", false}, CommandLineCase{"", false},
                                           CommandLineCase{"3", true}),
                         [](const auto& info) {
                             std::string c = info.param.commandLine;
                             return c.empty() ? std::string("Empty") : "Attempt" + c;
                         });

// ---------------------------------------------------------------------------
// Stop signals
// ---------------------------------------------------------------------------

class ServiceStop : public ::testing::TestWithParam<int> {};

// Run once for SIGTERM and once for SIGINT; both must reach the final function and exit with zero.
TEST_P(ServiceStop, SignalRunsTheFinalFunctionAndEndsWithZero)
{
    ITEST_REQUIRE_TLS_ROOTS();
    std::string error;
    auto service = itestStartService({}, &error);
    ASSERT_TRUE(service) << error;
    EXPECT_EQ(itestStopService(*service, GetParam()), 0) << itestReadOutput(*service);
    EXPECT_EQ(itestCountLogLines(*service, normal("[KestrovaFinal] ", "Ready to suicide")), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// ---------------------------------------------------------------------------
// Ports taken by other programs
// ---------------------------------------------------------------------------

TEST(ServicePorts, PortTakenOnIPv4OnlyIsServedOverIPv6Alone)
{
    ITEST_REQUIRE_TLS_ROOTS();
    std::string error;
    auto service = itestPrepareService({}, &error);
    ASSERT_TRUE(service) << error;
    // Only the IPv4 side of the first port is held (false selects IPv4, as in the loop further
    // down), so the IPv6 side stays free.
    int taken = service->ports[0];
    int blocker = itestOccupyPort(taken, false);
    ASSERT_GE(blocker, 0);
    ASSERT_TRUE(itestLaunchService(*service, &error)) << error;

    std::string p = std::to_string(taken);
    EXPECT_EQ(itestCountLogLines(*service, normal("Detect port " + p + " state: ", "In use, try next port")), 1);
    // No IPv4 launch line at all for this port, not even a failed one.
    EXPECT_EQ(itestCountLogLines(*service, "ARDEQKestrova at 127.0.0.1:" + p + " launch state: "), 0);
    EXPECT_EQ(itestCountLogLines(*service, normal("ARDEQKestrova at [::1]:" + p + " launch state: ", "Success")), 1);

    ITestCall call;
    call.port = taken;
    call.ipv6 = true;
    call.origin = "https://host.example";
    // A release sent over IPv6 with an arbitrary identifier must still be answered with 200 and
    // the Origin echoed in the CORS header.
    ITestReply reply = itestPostCall(releaseCall("AAAAAAAA_SID"), call);
    ASSERT_TRUE(reply.transportOk()) << reply.curlError;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "https://host.example");
    close(blocker);
}

// KESTROVA_PORTS is read as "port=%d %d %d" would read it, but a number too
// large for an int refuses the list instead of wrapping around to another
// port (4294967296 + P was once served as P).
TEST(ServicePorts, PortListIsReadWithoutWrappingAround)
{
    ITEST_REQUIRE_TLS_ROOTS();
    struct Case {
        const char* name;
        // Wrapped adds 2^32 to each port, e.g. 50000 becomes 4295017296; otherwise the ports are
        // written with a plus sign, a tab, a double space and trailing words.
        bool wrapped;      // numbers beyond int, else the ports in a loose form
        bool accepted;
    };
    const Case cases[] = {
        {"sign, tab and trailing words as %d reads them", false, true},
        {"each port plus 2^32", true, false},
    };
    for (const Case& c : cases) {
        std::string error;
        ITestServiceOptions options;
        options.waitUntilServing = false;
        auto service = itestPrepareService(options, &error);
        ASSERT_TRUE(service) << error;
        const std::vector<int>& ports = service->ports;
        // Builds the KESTROVA_PORTS value from the prepared ports; a "port=" prefix is needed in
        // both forms.
        std::string list = c.wrapped ? "port=" + std::to_string(4294967296LL + ports[0]) + " " +
                                           std::to_string(4294967296LL + ports[1]) + " " +
                                           std::to_string(4294967296LL + ports[2])
                                     : "port=+" + std::to_string(ports[0]) + "\t" +
                                           std::to_string(ports[1]) + "  " +
                                           std::to_string(ports[2]) + " and more";
        // rfind with position 0 is a prefix test; only the existing KESTROVA_PORTS entry is
        // replaced, so the other variables stay as prepared.
        for (std::string& entry : service->environment)
            if (entry.rfind("KESTROVA_PORTS=", 0) == 0)
                entry = "KESTROVA_PORTS=" + list;
        ASSERT_TRUE(itestLaunchService(*service, &error)) << c.name << ": " << error;
        // The refused list falls back to the fixed ports: stop as soon as the
        // choice is logged, so they are held no longer than needed.
        ASSERT_TRUE(itestWaitForLog(*service, "Support port: ", 180)) << c.name;
        EXPECT_EQ(itestCountLogLines(*service, "Port list error"), c.accepted ? 0 : 1) << c.name;
        // An accepted list must be served exactly as prepared; a refused one falls back to the
        // fixed ports 56366, 56386 and 56406.
        EXPECT_EQ(itestCountLogLines(*service, normal("Support port: ", c.accepted ? portText(ports)
                                                                                  : "56366 56386 56406")),
                  1)
            << c.name << "\n"
            << itestReadLog(*service);
        EXPECT_EQ(itestStopService(*service), 0) << c.name;
    }
}

// Every port is held on both IPv4 and IPv6 before launch; the service must log its failed start
// and still exit with zero.
TEST(ServicePorts, AllPortsTakenEndsTheServiceWithZero)
{
    ITEST_REQUIRE_TLS_ROOTS();
    std::string error;
    ITestServiceOptions options;
    options.waitUntilServing = false;
    auto service = itestPrepareService(options, &error);
    ASSERT_TRUE(service) << error;
    std::vector<int> blockers;
    for (int port : service->ports)
        for (bool ipv6 : {false, true}) {
            int fd = itestOccupyPort(port, ipv6);
            ASSERT_GE(fd, 0);
            blockers.push_back(fd);
        }
    ASSERT_TRUE(itestLaunchService(*service, &error)) << error;
    EXPECT_EQ(itestWaitExit(*service, 180), 0) << itestReadOutput(*service);
    EXPECT_EQ(itestCountLogLines(*service, "[ARDEQKestrova][Warning] ARDEQKestrova initialization: Fail"), 1);
    // One "In use" line per held address: each port's two families give the expected six lines.
    EXPECT_EQ(itestCountLogLines(*service, "In use, try next port"), 6);
    EXPECT_EQ(itestCountLogLines(*service, "launch state: "), 0);
    for (int fd : blockers)
        close(fd);
}

// ---------------------------------------------------------------------------
// Exported symbols
// ---------------------------------------------------------------------------

TEST(ServiceExports, OnlyTheWhiteBoxPairIsExported)
{
    std::string program = itestBinDir() + "/ARDEQKestrova";
    if (access(program.c_str(), X_OK) != 0)
        GTEST_SKIP() << program << " not built";
    // nm -D --defined-only lists the symbols the program itself defines in its dynamic table, one
    // "address type name" line each.
    ITestCommandResult nm = itestRunCommand({"nm", "-D", "--defined-only", program});
    ASSERT_EQ(nm.exitCode, 0) << nm.output;
    std::set<std::string> exported;
    std::istringstream lines(nm.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Lines that do not split into three fields are skipped.
        if (!(fields >> address >> type >> name))
            continue;
        // Linker-made markers, the sanitizer runtime's hooks and the shared
        // libraries' data copied into the program (versioned names) are not ours.
        if (name.find('@') != std::string::npos || name == "_edata" || name == "_end" || name == "__bss_start" || name == "_IO_stdin_used" ||
            name == "_init" || name == "_fini" || name.rfind("__asan", 0) == 0 ||
            name.rfind("__ubsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0 ||
            name.rfind("__lsan", 0) == 0)
            continue;
        exported.insert(name);
    }
    // The exported set must be exactly these two names, no more and no fewer.
    EXPECT_EQ(exported, (std::set<std::string>{"getQXWhiteboxResult", "QXWhiteBoxResultFinal"}))
        << nm.output;
}

// ---------------------------------------------------------------------------
// Log switch
// ---------------------------------------------------------------------------

TEST(ServiceLogSwitch, EachPulseOfTheDebugEventTogglesLogging)
{
    ITEST_REQUIRE_TLS_ROOTS();
    std::string error;
    auto service = itestPrepareService({}, &error);
    ASSERT_TRUE(service) << error;
    // The monitor creates the event; here the test does, before the start.
    std::string events = service->runtimeDir + "/events";
    // The event file is made before launch, so the service's switch start-up finds it and logs no
    // "init failed" line.
    ASSERT_EQ(mkdir(events.c_str(), 0700), 0);
    std::string event = events + "/ARDEQKestrova_DEBUG_MODE";
    { std::ofstream create(event); }
    ASSERT_TRUE(itestLaunchService(*service, &error)) << error;
    EXPECT_EQ(itestCountLogLines(*service, "debugStatusUpdateEvent init failed"), 0);

    // Opening the event file for writing is one pulse.
    auto pulse = [&] { std::ofstream touch(event); };
    // Each served call is expected to answer 200; while logging is on it adds one "[Normal]
    // Release Mode" line.
    auto callOnce = [&] {
        ITestCall request;
        request.port = service->ports[0];
        request.origin = "https://host.example";
        ITestReply reply = itestPostCall(releaseCall("SWITCH00_SID"), request);
        EXPECT_EQ(reply.status, 200) << reply.curlError;
    };

    callOnce();
    int served = itestCountLogLines(*service, "[Normal] Release Mode");
    EXPECT_EQ(served, 1);

    pulse();
    // Waits up to 120 for the Disable line; the log is printed if it never comes.
    ASSERT_TRUE(itestWaitForLog(*service, normal("Log state: ", "Disable"), 120)) << itestReadLog(*service);
    // The switch thread writes its line just before it turns logging off, so
    // a call may still slip in between: look for a call that leaves no line.
    bool silent = false;
    // Up to 50 tries to see a call that leaves the Release Mode count unchanged, since one call
    // may land before logging actually stops.
    for (int i = 0; i < 50 && !silent; ++i) {
        served = itestCountLogLines(*service, "[Normal] Release Mode");
        callOnce();
        silent = itestCountLogLines(*service, "[Normal] Release Mode") == served;
    }
    EXPECT_TRUE(silent);

    pulse();
    auto enabledTwice = [&] { return itestCountLogLines(*service, normal("Log state: ", "Enable")) == 2; };
    // Polls every 50 ms, 2400 times at most (about 120 s), for the second Enable line.
    for (int i = 0; i < 2400 && !enabledTwice(); ++i)
        usleep(50 * 1000);
    ASSERT_TRUE(enabledTwice()) << itestReadLog(*service);
    callOnce();
    // Counted against the last silent count, so exactly one new line proves logging is on again.
    EXPECT_EQ(itestCountLogLines(*service, "[Normal] Release Mode"), served + 1);

    EXPECT_EQ(itestStopService(*service), 0);
}
