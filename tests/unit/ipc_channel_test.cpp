// The message channel inside one process, through its real window socket
// and locks: what each instruction and session change does with and without
// registered functions, the lock way, a second channel of one name, closing
// the window, frames that are not messages, and the sender's lines.

#include "common/ipc/Message.h"
#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"
#include "common/runtime/Tool.h"
#include "tests/helpers/TestHelpers.h"
#include "tests/unit/json_testlog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

using kestrova_test::waitFor;

namespace {

// These are atomics because the lock way runs callbacks while the test thread reads the counts.
std::atomic<int> gFinalCalls{0};
std::atomic<int> gStartCalls{0};
std::atomic<int> gStopCalls{0};
std::atomic<int> gRestartCalls{0};

void countFinal() { gFinalCalls++; }
void countStart() { gStartCalls++; }
void countStop() { gStopCalls++; }
void countRestart() { gRestartCalls++; }

// Every test runs in a runtime folder of this test program.
class ChannelEnvironment : public ::testing::Environment {
  public:
    // The runtime folder is a fresh temporary folder named through KESTROVA_RUNTIME_DIR. The
    // window sockets live under its "windows" subfolder, as the raw-socket test's path shows, so a
    // run does not meet sockets of other runs.
    void SetUp() override {
        folder_ = std::make_unique<kestrova_test::TempFolder>("kestrova-ipc");
        setenv("KESTROVA_RUNTIME_DIR", folder_->path().c_str(), 1);
    }
    void TearDown() override {
        // Channels are stopped before the folder is removed, so no channel is left listening on a
        // socket inside a deleted folder.
        stopMessageChannels();
        folder_.reset();
    }

  private:
    std::unique_ptr<kestrova_test::TempFolder> folder_;
};

// Registering during static initialisation puts the environment in place before any test runs;
// googletest takes ownership of the object.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new ChannelEnvironment);

class Channel : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        // Each test gets a name made of the process id and a running counter; for example, the
        // third test in process 4242 uses "KestrovaTestChannel4242_3". A window left by an earlier
        // test or another run therefore does not answer for this one.
        name = "KestrovaTestChannel" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        // Counters, callbacks and the switch flag are all reset, so nothing registered by an
        // earlier test changes this test's counts.
        gFinalCalls = gStartCalls = gStopCalls = gRestartCalls = 0;
        registerFinalFunction(nullptr);
        registerStartFunction(nullptr);
        registerStopFunction(nullptr);
        registerRestartFunction(nullptr);
        registerSessionSwitchFlag(nullptr);
    }
    // Channels are stopped after each test, so the next test's startMessageChannel begins with
    // none running.
    void TearDown() override { stopMessageChannels(); }

    void open() {
        // Starting returns before the window can be reached, so the helper polls until
        // platformWindowExists finds it.
        ASSERT_TRUE(startMessageChannel(name.c_str()));
        ASSERT_TRUE(waitFor([&] { return platformWindowExists(name.c_str()); }));
    }
    std::string line(const std::string& label, const std::string& value) const {
        // Builds a log line in the form the log writes at normal level; for example, line("IPC
        // mode: ", "x") gives "[Normal] IPC mode: x\n". The trailing newline keeps a search from
        // matching a longer line that only starts the same way.
        return "[Normal] " + label + value + "\n";
    }
    bool sendMessage(const char* instruction) const {
        // The record is signed when created, turned into text and destroyed before sending. The
        // text goes as copy-data with its terminating NUL (strlen + 1), and it is freed whatever
        // the send returns.
        KestrovaMessage* record = createMessage(kSenderWorker, name.c_str(), instruction);
        char* text = messageToJson(record);
        destroyMessage(record);
        bool sent = text != nullptr &&
                    platformWindowSend(name.c_str(), kPlatformWmCopyData, 0, 0, text, strlen(text) + 1,
                                       nullptr, kMessageSendWaitMilliseconds);
        free(text);
        return sent;
    }
    bool sendSessionChange(int code) const {
        // The session change code travels in the first parameter, with no payload.
        return platformWindowSend(name.c_str(), kPlatformWmWtsSessionChange, static_cast<uint64_t>(code), 0,
                                  nullptr, 0, nullptr, kMessageSendWaitMilliseconds);
    }
    bool holdLock(const char* instruction) const {
        // The lock way is signalled by a named mutex whose name is the channel name followed by
        // the instruction. It is held for 100 ms so that the channel's polling can see it before
        // it is released.
        MutexLock* lock = getMutexLock((name + instruction).c_str(), 100);
        if (lock == nullptr)
            return false;
        usleep(100 * 1000);
        releaseMutexLock(lock);
        return true;
    }

    std::string name;
    // Captures the log lines written during the test; they are read back through log.text().
    jsontest::ScopedLog log;
};

} // namespace

TEST_F(Channel, OpensBothWaysAndWritesItsLines) {
    open();
    std::string text = log.text();
    // Opening writes three lines: the channel name, the receiver's success and the mode. Each is
    // matched as a whole line.
    EXPECT_NE(text.find(line("Windows API IPC message channel: ", name)), std::string::npos) << text;
    EXPECT_NE(text.find(line("Start Windows API IPC message receiver: ", "Success")), std::string::npos);
    EXPECT_NE(text.find(line("IPC mode: ", "Cross platform + Windows API mode")), std::string::npos);
}

TEST_F(Channel, WindowWayInstructionsRunWhatIsRegistered) {
    open();
    struct Case {
        const char* instruction;
        MessageFunction function; // registered before the send (null: none)
        std::atomic<int>* counter;
        std::vector<std::string> lines;
    };
    // Each row names the instruction, the callback registered for it and the lines expected. The
    // last two rows register a start callback yet expect no call, which shows that only the exact
    // window-way instruction names run a callback.
    const Case cases[] = {
        {kInstructionStart, countStart, &gStartCalls, {"Receive message: KestrovaInstruction_Start", "Execute start function"}},
        {kInstructionStop, countStop, &gStopCalls, {"Receive message: KestrovaInstruction_Stop", "Execute stop function"}},
        {kInstructionRestart, countRestart, &gRestartCalls,
         {"Receive message: KestrovaInstruction_Restart", "Execute restart function"}},
        {kInstructionStart, nullptr, &gStartCalls, {"No start function"}},
        {kInstructionStop, nullptr, &gStopCalls, {"No stop function"}},
        {kInstructionRestart, nullptr, &gRestartCalls, {"No restart function"}},
        // The lock way's MonitorStart means nothing on the window way.
        {kInstructionMonitorStart, countStart, &gStartCalls,
         {"Receive UNKNOW instruction: KestrovaInstruction_MonitorStart", "Receive UNKNOW message: "}},
        {"KestrovaInstruction_start", countStart, &gStartCalls,
         {"Receive UNKNOW instruction: KestrovaInstruction_start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.instruction) + (c.function ? " registered" : " none"));
        jsontest::clearLog();
        // All three callbacks are cleared first, so a row with a null function has none
        // registered, whatever the previous row left.
        registerStartFunction(nullptr);
        registerStopFunction(nullptr);
        registerRestartFunction(nullptr);
        // The constants are compared by pointer, which works because the rows hold those same
        // constants. The lower-case literal matches no constant's pointer, so strcmp is used to
        // register the start callback for it.
        if (c.instruction == kInstructionStart || c.instruction == kInstructionMonitorStart ||
            strcmp(c.instruction, "KestrovaInstruction_start") == 0)
            registerStartFunction(c.function);
        else if (c.instruction == kInstructionStop)
            registerStopFunction(c.function);
        else
            registerRestartFunction(c.function);
        // Counters add up across rows (start is counted in the first row and registered again in
        // later ones), so each row checks the change from its own starting value.
        int before = c.counter->load();
        ASSERT_TRUE(sendMessage(c.instruction));
        // The log is read right after the send without waiting, so the test relies on the send
        // returning only after the receiver has handled the message.
        std::string text = log.text();
        EXPECT_NE(text.find(line("Receive COPYDATA message: ", c.instruction)), std::string::npos) << text;
        for (const std::string& expected : c.lines)
            EXPECT_NE(text.find("[Normal] " + expected + "\n"), std::string::npos) << expected << "\n" << text;
        bool runs = c.function != nullptr && c.instruction != kInstructionMonitorStart &&
                    strcmp(c.instruction, "KestrovaInstruction_start") != 0;
        EXPECT_EQ(c.counter->load(), before + (runs ? 1 : 0));
    }
}

TEST_F(Channel, SessionChangesSetTheSwitchFlag) {
    // The channel writes 1 into this flag on a switch-out and 0 on a switch-in. It is registered
    // before the channel opens.
    std::atomic<uint8_t> switchedOut{0};
    registerSessionSwitchFlag(&switchedOut);
    registerFinalFunction(countFinal);
    open();
    struct Case {
        int code;
        const char* line;
        int flag; // afterwards; -1 unchanged
    };
    // Codes 7, 2 and 4 are logged as lock, disconnect and remote disconnect and set the flag.
    // Codes 8, 1 and 3 are their opposites and clear it. Codes 5 and 6 are logged as unknown and
    // leave the flag as it was.
    const Case cases[] = {
        {7, "Receive windows lock signal", 1},      {8, "Receive windows unlock signal", 0},
        {2, "Receive disconnect signal", 1},        {1, "Receive connect signal", 0},
        {4, "Receive remote disconnect signal", 1}, {3, "Receive remote connect signal", 0},
        {5, "Receive unknow system signal: 5", -1}, {6, "Receive unknow system signal: 6", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        jsontest::clearLog();
        uint8_t before = switchedOut.load();
        ASSERT_TRUE(sendSessionChange(c.code));
        EXPECT_NE(log.text().find(std::string("[Normal] ") + c.line + "\n"), std::string::npos) << log.text();
        EXPECT_EQ(switchedOut.load(), c.flag < 0 ? before : c.flag);
    }
    // With a flag the final function never runs.
    EXPECT_EQ(gFinalCalls.load(), 0);

    // Without a flag a switch-out runs the final function; a switch-in does nothing.
    registerSessionSwitchFlag(nullptr);
    ASSERT_TRUE(sendSessionChange(8));
    EXPECT_EQ(gFinalCalls.load(), 0);
    // The unlock code 8 above counted nothing; the lock code 7 and the remote disconnect code 4
    // each add one call.
    ASSERT_TRUE(sendSessionChange(7));
    EXPECT_EQ(gFinalCalls.load(), 1);
    ASSERT_TRUE(sendSessionChange(4));
    EXPECT_EQ(gFinalCalls.load(), 2);
}

TEST_F(Channel, LockWayRunsStartStopAndRestart) {
    registerStartFunction(countStart);
    registerStopFunction(countStop);
    open();
    struct Case {
        const char* instruction;
        std::atomic<int>* counter;
        const char* received;
        const char* then;
    };
    // No restart callback is registered in this test, so its row expects "No restart function",
    // and the restart counter is only listed, not checked. The "received" texts are matched
    // exactly as the channel spells them.
    const Case cases[] = {
        {kInstructionStart, &gStartCalls, "Recivie start message", "Execute start function"},
        {kInstructionStop, &gStopCalls, "Recivie stop message", "Execute stop function"},
        {kInstructionRestart, &gRestartCalls, "Recivie restart message", "No restart function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instruction);
        jsontest::clearLog();
        // The lock way polls for the held lock, so the outcome line is awaited with waitFor rather
        // than read at once.
        ASSERT_TRUE(holdLock(c.instruction));
        EXPECT_TRUE(waitFor([&] { return log.text().find(line(c.then, "")) != std::string::npos; })) << log.text();
        EXPECT_NE(log.text().find(line("IPC Message Lock Mode: ", c.received)), std::string::npos);
    }
    // The checks are "at least once" rather than exactly once, since the 100 ms hold may be seen
    // on more than one pass of the lock way.
    EXPECT_GE(gStartCalls.load(), 1);
    EXPECT_GE(gStopCalls.load(), 1);
}

// A Suicide by the window way runs the final function and sets the suicide
// flag, which ends the lock way of the program.
TEST_F(Channel, WindowWaySuicideRunsTheFinalFunctionAndEndsTheLockWay) {
    registerFinalFunction(countFinal);
    registerStartFunction(countStart);
    open();
    ASSERT_TRUE(sendMessage(kInstructionSuicide));
    // The final function has already run by the time the send returns.
    EXPECT_EQ(gFinalCalls.load(), 1);
    std::string text = log.text();
    EXPECT_NE(text.find(line("Receive message: ", kInstructionSuicide)), std::string::npos);
    EXPECT_NE(text.find(line("Execute final function", "")), std::string::npos);

    // The start callback is registered, so a start call here would show the lock way still
    // running. After 300 ms neither a call nor a lock-mode line has appeared.
    ASSERT_TRUE(holdLock(kInstructionStart));
    usleep(300 * 1000); // three passes of a lock way, were one still running
    EXPECT_EQ(gStartCalls.load(), 0);
    EXPECT_EQ(log.text().find("IPC Message Lock Mode: "), std::string::npos);
}

// Without a final function (the watchdog), a Suicide or a switched-out
// session without a flag ends the process at once with exit code 0.
TEST(ChannelDeathTest, WithoutAFinalFunctionTheProcessEndsWithZero) {
    // The threadsafe style re-runs the test binary for each death statement, so the child starts
    // its own channel instead of forking alongside the parent's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string name = "KestrovaTestDeath" + std::to_string(getpid());
    // If the Suicide does not end the child, _Exit(3) does, and exit code 3 fails the
    // ExitedWithCode(0) check. The empty pattern accepts any standard error output.
    EXPECT_EXIT(
        {
            startMessageChannel(name.c_str());
            KestrovaMessage* record = createMessage(kSenderWorker, name.c_str(), kInstructionSuicide);
            char* text = messageToJson(record);
            platformWindowSend(name.c_str(), kPlatformWmCopyData, 0, 0, text, strlen(text) + 1, nullptr, 30000);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    // The same check for session change code 7, sent with no switch flag and no final function
    // registered.
    EXPECT_EXIT(
        {
            startMessageChannel(name.c_str());
            platformWindowSend(name.c_str(), kPlatformWmWtsSessionChange, 7, 0, nullptr, 0, nullptr, 30000);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Channel, StaleAndMalformedInputIsDroppedAndTheChannelGoesOn) {
    registerStartFunction(countStart);
    open();
    // The window's socket path is the runtime folder, then "/windows/", then the channel name.
    std::string path = std::string(getenv("KESTROVA_RUNTIME_DIR")) + "/windows/" + name;
    auto connectRaw = [&]() {
        // Opens a raw packet socket to the window with no framing, to act as a misbehaving peer.
        // It returns -1 if the path does not fit sun_path or connect fails.
        int descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The length test leaves room for the terminating NUL, so size + 1 bytes must fit. The
        // comma operator copies the path only after that test has passed, then connects.
        if (path.size() >= sizeof address.sun_path ||
            (memcpy(address.sun_path, path.c_str(), path.size() + 1),
             connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
            close(descriptor);
            return -1;
        }
        return descriptor;
    };
    // A peer that connects and sends nothing is let go after a while.
    int silent = connectRaw();
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(waitFor([&] {
        return log.text().find("IPC message window: Dropped a connection that sent no frame") != std::string::npos;
    }));
    close(silent);

    // A message text longer than a channel takes, a frame without its header.
    std::string big(kMessageTextLimit + 1, 'x');
    int error = 0;
    // The receiver drops the oversized frame and resets the connection, so the send fails and
    // reports ECONNRESET through error.
    EXPECT_FALSE(platformWindowSend(name.c_str(), kPlatformWmCopyData, 0, 0, big.data(), big.size(), nullptr,
                                    5000, &error));
    EXPECT_EQ(error, ECONNRESET);
    int truncated = connectRaw();
    ASSERT_GE(truncated, 0);
    // The three bytes form no complete frame, so the receiver drops them and closes. recv
    // returning 0 is that orderly close, with no reply.
    ASSERT_EQ(send(truncated, "abc", 3, MSG_NOSIGNAL), 3);
    char reply[8];
    EXPECT_EQ(recv(truncated, reply, sizeof reply, 0), 0); // closed, no result
    close(truncated);
    // The oversized frame is logged at its text length plus 24 bytes, that is kMessageTextLimit +
    // 1 + 24; the short one is logged at its 3 bytes.
    EXPECT_TRUE(waitFor([&] {
        std::string text = log.text();
        return text.find("dropped a malformed frame of bytes " + std::to_string(24 + big.size())) !=
                   std::string::npos &&
               text.find("dropped a malformed frame of bytes 3") != std::string::npos;
    })) << log.text();

    // A probe (connect and leave) is no event at all.
    jsontest::clearLog();
    EXPECT_TRUE(platformWindowExists(name.c_str()));
    // Text that is no message, an empty WM_COPYDATA.
    EXPECT_TRUE(platformWindowSend(name.c_str(), kPlatformWmCopyData, 0, 0, "garbage", 8, nullptr, 5000));
    EXPECT_TRUE(platformWindowSend(name.c_str(), kPlatformWmCopyData, 0, 0, nullptr, 0, nullptr, 5000));
    EXPECT_EQ(log.text().find("IPC message window: "), std::string::npos) << log.text();
    ASSERT_TRUE(sendMessage(kInstructionStart));
    EXPECT_EQ(gStartCalls.load(), 1);
}

TEST_F(Channel, SecondChannelOfOneNameGetsNoWindowAndCloseEndsTheWindowWay) {
    registerStartFunction(countStart);
    open();
    const std::string catastrophic =
        "[Warning] [Catastrophic failure] Start Windows API IPC message receiver: Fail";
    // A second start with the same name still returns true, but its receiver cannot get the window
    // and logs the catastrophic line. The first channel keeps serving, as the Start that follows
    // is counted.
    ASSERT_TRUE(startMessageChannel(name.c_str()));
    EXPECT_TRUE(waitFor([&] { return log.text().find(catastrophic) != std::string::npos; }));
    ASSERT_TRUE(sendMessage(kInstructionStart));
    EXPECT_EQ(gStartCalls.load(), 1);

    // WM_CLOSE: the window goes, the window way ends with its line.
    jsontest::clearLog();
    // Closing writes the same catastrophic line as the window way ends, and afterwards the window
    // can no longer be found.
    EXPECT_TRUE(platformWindowSend(name.c_str(), kPlatformWmClose, 0, 0, nullptr, 0, nullptr, 5000));
    EXPECT_TRUE(waitFor([&] { return log.text().find(catastrophic) != std::string::npos; }));
    EXPECT_FALSE(platformWindowExists(name.c_str()));
}

TEST_F(Channel, SenderLines) {
    // Nobody listens: the window is reported missing, the lock way is used anyway.
    std::string missing = name + "Missing";
    // With no window listening, the send still returns true. It logs the window-way attempt, then
    // the missing window, then falls back to the lock way.
    EXPECT_TRUE(sendIPCMsgWin(kSenderWorker, missing.c_str(), kInstructionStop));
    std::string text = log.text();
    EXPECT_NE(text.find(line("sendIPCMsgWin: ", "Windows API Mode")), std::string::npos) << text;
    EXPECT_NE(text.find("[Error] sendIPCMsgWin can't find window " + missing + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(line("sendIPCMsgWin: ", "Lock Mode")), std::string::npos);

    // The name in the line is cut to 255 characters.
    jsontest::clearLog();
    std::string longName(300, 'n');
    // A 300-character name appears in the error line cut to its first 255 characters.
    EXPECT_TRUE(sendIPCMsgWin(kSenderWorker, longName.c_str(), kInstructionStop));
    EXPECT_NE(log.text().find("can't find window " + std::string(255, 'n') + "\n"), std::string::npos);

    jsontest::clearLog();
    // Each null parameter is named in its own log line and the call still returns true, but no
    // mode line is written.
    EXPECT_TRUE(sendIPCMsgWin(nullptr, "to", kInstructionStop));
    EXPECT_TRUE(sendIPCMsgWin(kSenderWorker, nullptr, kInstructionStop));
    EXPECT_TRUE(sendIPCMsgWin(kSenderWorker, "to", nullptr));
    text = log.text();
    for (const char* parameter : {"kcstrInputFrom", "kcstrInputTo", "kcstrInputInstruction"})
        EXPECT_NE(text.find(std::string("Parameter ") + parameter + " is null"), std::string::npos) << parameter;
    EXPECT_EQ(text.find("sendIPCMsgWin: "), std::string::npos);

    jsontest::clearLog();
    // sendInstruction returns false for a null target and for a null or empty instruction. The
    // empty one writes a warning whose text carries the level tag twice, and that warning is read
    // through readLog rather than the captured text.
    EXPECT_FALSE(sendInstruction(nullptr, kInstructionStop));
    EXPECT_FALSE(sendInstruction(missing.c_str(), nullptr));
    EXPECT_FALSE(sendInstruction(missing.c_str(), ""));
    EXPECT_EQ(jsontest::readLog().find("[Warning] [Warning] Instruction is empty\n") != std::string::npos, true)
        << log.text();

    // To a running channel: received by the window way, then signalled by the lock.
    registerStopFunction(countStop);
    open();
    jsontest::clearLog();
    // With a channel open, the send goes by the window way and reports success; the receiver logs
    // the copy-data message and runs the stop callback.
    EXPECT_TRUE(sendInstruction(name.c_str(), kInstructionStop));
    text = log.text();
    EXPECT_NE(text.find(line("Send message mode: ", "Windows api mode")), std::string::npos);
    EXPECT_NE(text.find(line("Send message final result: ", "Success")), std::string::npos);
    EXPECT_NE(text.find(line("Receive COPYDATA message: ", kInstructionStop)), std::string::npos);
    EXPECT_GE(gStopCalls.load(), 1);
}
