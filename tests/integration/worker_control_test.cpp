// The worker's control options and its watchdog, against a stand-in monitor
// (worker_standin_monitor.cpp, which records what reaches it by which way)
// and the real service, all in the folders of one sandbox.

#include "harness/itest/KestrovaITest.h"
#include "tests/integration/worker_support.h"

#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace worker_test;
using kestrova_test::ScopedEnv;

namespace {

const char* kMonitorLine = "started ";

struct ControlSandbox {
    WorkerSandbox sandbox;
    std::string monitor;
    std::string recordFile = sandbox.root() + "/monitor-record.txt";

    ControlSandbox() {
        monitor = fs::path(sandbox.program()).parent_path().string() + "/ARDEQKestrovaMonitor";
        fs::copy_file(KESTROVA_STANDIN_MONITOR, monitor, fs::copy_options::overwrite_existing);
        sandbox.environment()["KESTROVA_STANDIN_RECORD"] = recordFile;
    }

    // Whatever runs in the sandbox's runtime folder goes with it: detached
    // monitors and watchdogs are no children of the test.
    ~ControlSandbox() {
        ScopedEnv runtime("KESTROVA_RUNTIME_DIR", sandbox.environment()["KESTROVA_RUNTIME_DIR"]);
        for (const char* name : {"ARDEQKestrovaWorker", "ARDEQKestrovaMonitor"})
            platformKillByName(name);
    }

    std::string record() const { return readFile(recordFile); }

    int countInRecord(const std::string& text) const {
        std::string all = record();
        int count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            count++;
        return count;
    }

    std::unique_ptr<ScopedProgram> startMonitor() {
        int before = countInRecord(kMonitorLine);
        auto program = std::make_unique<ScopedProgram>(
            std::vector<std::string>{monitor}, sandbox.environment(),
            sandbox.root() + "/monitor-output.txt", sandbox.root() + "/monitor-output.txt");
        EXPECT_TRUE(waitFor([&] { return countInRecord(kMonitorLine) > before; }));
        return program;
    }

    std::unique_ptr<ScopedProgram> startWatchdog() {
        int before = sandbox.countInLog("[Normal] getMutexLock: Success");
        auto program = sandbox.start({"-watchdog"});
        EXPECT_TRUE(waitFor([&] {
            return sandbox.countInLog("[Normal] getMutexLock: Success") > before;
        }));
        // The channel is open once its mode line is written.
        EXPECT_TRUE(sandbox.waitForLog("IPC mode: "));
        return program;
    }

    bool processRuns(const char* name) {
        ScopedEnv runtime("KESTROVA_RUNTIME_DIR", sandbox.environment()["KESTROVA_RUNTIME_DIR"]);
        return platformProcessExists(name);
    }
};

int waitExit(ScopedProgram& program) {
    if (!waitFor([&] { return !program.running(); }, std::chrono::seconds(60)))
        return -1;
    return program.wait();
}

} // namespace

// -start, -stop and -restart reach a running monitor by both ways: its window
// gets the signed message, its lock way the instruction's lock.
TEST(WorkerControl, InstructionsReachTheMonitorByBothWays) {
    ControlSandbox s;
    auto monitor = s.startMonitor();
    struct Case {
        const char* option;
        const char* instruction;
        const char* lockLine;
    };
    const Case cases[] = {
        {"-start", "KestrovaInstruction_Start", "lock Start"},
        {"-STOP", "KestrovaInstruction_Stop", "lock Stop"},
        {"-restart", "KestrovaInstruction_Restart", "lock Restart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(s.sandbox.run({c.option}).exitCode, 0);
        EXPECT_EQ(s.countInRecord(std::string("window ") + c.instruction + " KestrovaWorker"), 1);
        EXPECT_TRUE(waitFor([&] { return s.countInRecord(c.lockLine) >= 1; }));
    }
    EXPECT_EQ(s.sandbox.countInLog("[Normal] Send message final result: Success"), 3);
    EXPECT_TRUE(monitor->running());
    // Not an option: nothing is sent. -monitorstart only takes the lock.
    std::string before = s.record();
    EXPECT_EQ(s.sandbox.run({"-start", "x"}).exitCode, 0);
    EXPECT_EQ(s.sandbox.run({"-monitorstart"}).exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.record(), before);
    EXPECT_TRUE(monitor->running());
}

// Without a monitor, -start starts one; the next -start finds it running and
// sends the instruction.
TEST(WorkerControl, StartWithoutMonitorStartsIt) {
    ControlSandbox s;
    EXPECT_EQ(s.sandbox.run({"-start"}).exitCode, 0);
    EXPECT_TRUE(waitFor([&] { return s.countInRecord(kMonitorLine) == 1; }));
    EXPECT_TRUE(s.sandbox.logHas("[Normal] hideNOWaitCommand: ARDEQKestrovaMonitor.exe"));
    EXPECT_EQ(s.sandbox.run({"-restart"}).exitCode, 0);
    EXPECT_EQ(s.countInRecord("window KestrovaInstruction_Restart KestrovaWorker"), 1);
    EXPECT_EQ(s.countInRecord(kMonitorLine), 1);
}

// -allstop tells the watchdog to end first, then stops the monitor and the
// real service, which ends by itself with exit code 0; the watchdog does not
// reset anything.
TEST(WorkerControl, AllstopStopsWatchdogMonitorAndService) {
    std::string error;
    auto service = itestStartService({}, &error);
    ASSERT_NE(service, nullptr) << error;
    ControlSandbox s;
    s.sandbox.adoptFolders(service->runtimeDir, service->sysconfDir, service->appData,
                           service->tmpDir, service->home, service->logDir);
    auto monitor = s.startMonitor();
    auto watchdog = s.startWatchdog();

    EXPECT_EQ(s.sandbox.run({"-allstop"}).exitCode, 0);
    EXPECT_EQ(itestWaitExit(*service, 60), 0);
    EXPECT_EQ(waitExit(*watchdog), 0);
    EXPECT_EQ(waitExit(*monitor), 0);
    EXPECT_TRUE(s.sandbox.logHas("[Normal] Stop area"));
    EXPECT_TRUE(s.sandbox.logHas(
        "[Normal] [KestrovaWorker] KestrovaWorker kill ARDEQKestrovaMonitor.exe success"));
    EXPECT_TRUE(
        s.sandbox.logHas("[Normal] [KestrovaWorker] KestrovaWorker kill ARDEQKestrova.exe success"));
    EXPECT_TRUE(
        s.sandbox.logHas("[Normal] [KestrovaWorker] kill ARDEQKestrova.exe shutdown state: Success"));
    EXPECT_TRUE(s.sandbox.logHas("[KestrovaFinal] Release adapters success"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(s.sandbox.logHas("Monitor is NOT alive"));
    EXPECT_EQ(s.countInRecord(kMonitorLine), 1);
}

// -reset stops everything as -allstop does, then starts a new monitor and a
// new watchdog, which then keeps watching without resetting again; also when
// nothing ran before.
TEST(WorkerControl, ResetStartsNewMonitorAndWatchdog) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "service, monitor and watchdog running" : "nothing running");
        std::unique_ptr<ITestService> service;
        ControlSandbox s;
        std::unique_ptr<ScopedProgram> monitor;
        std::unique_ptr<ScopedProgram> watchdog;
        if (running) {
            std::string error;
            service = itestStartService({}, &error);
            ASSERT_NE(service, nullptr) << error;
            s.sandbox.adoptFolders(service->runtimeDir, service->sysconfDir, service->appData,
                                   service->tmpDir, service->home, service->logDir);
            monitor = s.startMonitor();
            watchdog = s.startWatchdog();
        }
        int monitorsBefore = s.countInRecord(kMonitorLine);
        int watchdogsBefore = s.sandbox.countInLog("[Normal] getMutexLock: Success");

        EXPECT_EQ(s.sandbox.run({"-reset"}).exitCode, 0);
        EXPECT_TRUE(s.sandbox.logHas("[Normal] Reset complete"));
        // Stopping what does not run succeeds at the first look.
        EXPECT_TRUE(s.sandbox.logHas(
            "[Normal] [KestrovaWorker] kill ARDEQKestrovaMonitor.exe shutdown state: Success"));
        if (running) {
            EXPECT_EQ(itestWaitExit(*service, 60), 0);
            EXPECT_EQ(waitExit(*watchdog), 0);
            EXPECT_EQ(waitExit(*monitor), 0);
        }
        EXPECT_TRUE(waitFor([&] { return s.countInRecord(kMonitorLine) == monitorsBefore + 1; }));
        EXPECT_TRUE(waitFor([&] {
            return s.sandbox.countInLog("[Normal] getMutexLock: Success") == watchdogsBefore + 1;
        }));
        EXPECT_TRUE(s.processRuns("ARDEQKestrovaMonitor.exe"));
        EXPECT_TRUE(s.processRuns("ARDEQKestrovaWorker.exe"));
        // The new watchdog sees the new monitor alive.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_FALSE(s.sandbox.logHas("Monitor is NOT alive"));
        EXPECT_EQ(s.countInRecord("second "), 0);
    }
}

// One watchdog per user: the second logs the lock failure and ends, the first
// keeps watching. Without the monitor's debug event it runs without the log
// switch and says so.
TEST(WorkerWatchdog, SecondWatchdogEnds) {
    ControlSandbox s;
    auto monitor = s.startMonitor();
    auto first = s.startWatchdog();
    WorkerRun second = s.sandbox.run({"-watchdog"});
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(s.sandbox.countInLog("[Normal] getMutexLock: Fail"), 1);
    EXPECT_EQ(s.sandbox.countInLog("[Error] debugStatusUpdateEvent init failed."), 2);
    EXPECT_TRUE(first->running());
}

// Killing the monitor: within about a second the watchdog logs its absence
// and starts a reset, which brings a new monitor and a new watchdog. A
// monitor that quits sends Suicide to the watchdog first: no reset.
TEST(WorkerWatchdog, KilledMonitorResetsQuitMonitorDoesNot) {
    {
        SCOPED_TRACE("killed");
        ControlSandbox s;
        auto monitor = s.startMonitor();
        auto watchdog = s.startWatchdog();
        monitor->kill();
        EXPECT_TRUE(s.sandbox.waitForLog("[Normal] Monitor is NOT alive"));
        EXPECT_TRUE(s.sandbox.waitForLog("[Normal] Reset!"));
        EXPECT_EQ(waitExit(*watchdog), 0);
        EXPECT_TRUE(s.sandbox.waitForLog("[Normal] Command: -reset"));
        EXPECT_TRUE(waitFor([&] { return s.countInRecord(kMonitorLine) == 2; }));
        EXPECT_TRUE(waitFor([&] {
            return s.sandbox.countInLog("[Normal] getMutexLock: Success") == 2;
        }));
    }
    {
        SCOPED_TRACE("quit");
        ControlSandbox s;
        auto monitor = s.startMonitor();
        auto watchdog = s.startWatchdog();
        {
            ScopedEnv runtime("KESTROVA_RUNTIME_DIR",
                              s.sandbox.environment()["KESTROVA_RUNTIME_DIR"]);
            sendIPCMsgWin(kSenderMonitor, kChannelWatchdog, kInstructionSuicide);
        }
        EXPECT_EQ(waitExit(*watchdog), 0);
        monitor->kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_FALSE(s.sandbox.logHas("Monitor is NOT alive"));
        EXPECT_EQ(s.countInRecord(kMonitorLine), 1);
    }
}

// A monitor that does not answer the Suicide is ended by name after its
// grace time; the stop still succeeds.
TEST(WorkerControl, AllstopEndsAMonitorThatIgnoresTheSuicide) {
    ControlSandbox s;
    s.sandbox.environment()["KESTROVA_STANDIN_DEAF"] = "1";
    auto monitor = s.startMonitor();
    EXPECT_EQ(s.sandbox.run({"-allstop"}).exitCode, 0);
    EXPECT_EQ(waitExit(*monitor), 128 + SIGKILL);
    EXPECT_TRUE(s.sandbox.logHas("[Error] sendIPCMsgWin can't find window ARDEQKestrovaMonitor.exe"));
    EXPECT_TRUE(s.sandbox.logHas(
        "[Normal] [KestrovaWorker] KestrovaWorker kill ARDEQKestrovaMonitor.exe success"));
}

// Uninstall detection with components left tells the monitor MonitorStart
// by both ways, sent under the worker's log prefix.
TEST(WorkerControl, UninstallDetectTellsTheMonitor) {
    ControlSandbox s;
    std::string program = s.sandbox.program();
    std::string bin = fs::path(program).parent_path().string();
    fs::create_directories(bin + "/GPKI");
    writeFile(bin + "/GPKI/GpkiCardAdapter.so", "x");
    auto monitor = s.startMonitor();
    WorkerRun run = s.sandbox.run({"-uninstalldetect", bin + "/uninst.exe", program + ".exe"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(s.sandbox.logHas("[Normal] ->MonitorStart"));
    EXPECT_EQ(s.countInRecord("window KestrovaInstruction_MonitorStart KestrovaWorker-"), 1);
    EXPECT_TRUE(s.sandbox.waitForLog("IPC Message Lock Mode: Recivie MonitorStart message"));
    EXPECT_TRUE(waitFor([&] { return !fs::exists(program); }));
}

// With the monitor's debug event present the watchdog runs the log switch:
// a pulse turns its logging off.
TEST(WorkerWatchdog, LogSwitchFollowsTheDebugEvent) {
    ControlSandbox s;
    ScopedEnv runtime("KESTROVA_RUNTIME_DIR", s.sandbox.environment()["KESTROVA_RUNTIME_DIR"]);
    PlatformEvent* event = platformEventCreate("ARDEQKestrova_DEBUG_MODE");
    ASSERT_NE(event, nullptr);
    auto monitor = s.startMonitor();
    auto watchdog = s.startWatchdog();
    EXPECT_FALSE(s.sandbox.logHas("debugStatusUpdateEvent init failed."));
    EXPECT_TRUE(platformEventPulse(event));
    EXPECT_TRUE(s.sandbox.waitForLog("[Normal] Log state: Disable"));
    EXPECT_TRUE(watchdog->running());
    platformEventClose(event);
}
