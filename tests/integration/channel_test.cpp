// The service's message channel as the monitor and the worker meet it: the
// real ARDEQKestrova is told to end by the lock way (a lock held for 100 ms)
// and by the window way (a signed Suicide), ignores stale, forged and
// malformed messages, and refuses another user's connection.

#include "common/ipc/Message.h"
#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"
#include "common/runtime/Tool.h"
#include "tests/helpers/DesktopBus.h"
#include "tests/helpers/TestHelpers.h"
#include "harness/itest/KestrovaITest.h"

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::string normal(const std::string& label, const std::string& value) {
    return "[ARDEQKestrova][Normal] " + label + value;
}

std::string warning(const std::string& label, const std::string& value) {
    return "[ARDEQKestrova][Warning] " + label + value;
}

const std::string kReleased = normal("[KestrovaFinal] ", "Release adapters success");
const std::string kReady = normal("[KestrovaFinal] ", "Ready to suicide");

// The sending side talks to the service's runtime folder.
struct SenderEnvironment {
    explicit SenderEnvironment(const ITestService& service) {
        setenv("KESTROVA_RUNTIME_DIR", service.runtimeDir.c_str(), 1);
    }
    ~SenderEnvironment() { unsetenv("KESTROVA_RUNTIME_DIR"); }
};

const std::string kDesktopBusScript = KESTROVA_DESKTOP_BUS_SCRIPT;

// Buses the service is given: none unless a test starts its own, so the
// machine's desktop never reaches a service under test.
struct Buses {
    std::string system = "unix:path=/nonexistent/kestrova-test-bus";
    std::string session = "unix:path=/nonexistent/kestrova-test-bus";
};

std::unique_ptr<ITestService> startService(const Buses& buses = {}) {
    ITestServiceOptions options;
    options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", buses.system},
                           {"DBUS_SESSION_BUS_ADDRESS", buses.session}};
    std::string error;
    auto service = itestStartService(options, &error);
    EXPECT_TRUE(service) << error;
    if (service) {
        EXPECT_TRUE(itestWaitForLog(*service, normal("Start Windows API IPC message receiver: ", "Success"), 60))
            << itestReadLog(*service);
    }
    return service;
}

// The text form of a message to the service, optionally changed before it
// is written.
std::string messageText(const char* instruction, void (*change)(KestrovaMessage*) = nullptr) {
    KestrovaMessage* record = createMessage(kSenderWorker, kChannelService, instruction);
    if (record == nullptr)
        return "";
    if (change != nullptr)
        change(record);
    char* text = messageToJson(record);
    destroyMessage(record);
    std::string copy = text != nullptr ? text : "";
    free(text);
    return copy;
}

// The window way alone: the frame a sender's WM_COPYDATA carries.
bool sendByWindow(const std::string& text, int* outError = nullptr) {
    return platformWindowSend(kChannelService, kPlatformWmCopyData, 0, 0, text.c_str(), text.size() + 1,
                              nullptr, kMessageSendWaitMilliseconds, outError);
}

// The lock way alone: the instruction's lock held for 100 ms.
bool holdInstructionLock(const char* instruction) {
    std::string name = std::string(kChannelService) + instruction;
    MutexLock* lock = getMutexLock(name.c_str(), 100);
    if (lock == nullptr)
        return false;
    usleep(100 * 1000);
    releaseMutexLock(lock);
    return true;
}

void setField(char*& field, const char* value) {
    free(field);
    field = copyString(value);
}

// Dated three seconds back and signed again with the real key.
void threeSecondsOld(KestrovaMessage* record) {
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(getTimeValue() - 3));
    std::string all = hex;
    setField(record->timeValuePart1, all.substr(0, 3).c_str());
    setField(record->timeValuePart2, all.size() > 3 ? all.substr(3, 4).c_str() : "");
    setField(record->timeValuePart3, all.size() > 7 ? all.substr(7, 4).c_str() : "");
    setField(record->timeValuePart4, "");
    free(record->hashValue);
    record->hashValue = computeMessageHash(record);
}

// Signed as the programs sign, but with a key of another build.
void otherKey(KestrovaMessage* record) {
    const std::string key(71, 'k');
    std::string joined = std::string(record->from) + record->to + record->timeValuePart1 +
                         record->timeValuePart2 + record->timeValuePart3 + record->timeValuePart4 +
                         key + record->instruction + record->message;
    sha512_ctx context;
    unsigned char digest[SHA512_DIGEST_SIZE];
    sha512_init(&context);
    sha512_update(&context, joined.size(), reinterpret_cast<const uint8_t*>(joined.data()));
    sha512_digest(&context, sizeof digest, digest);
    char* hex = bytesToHex(digest, sizeof digest);
    free(record->hashValue);
    record->hashValue = hex;
}

void expectEndedByFinalFunction(ITestService& service) {
    EXPECT_EQ(itestWaitExit(service, 60), 0);
    EXPECT_EQ(itestCountLogLines(service, kReleased), 1) << itestReadLog(service);
    EXPECT_EQ(itestCountLogLines(service, kReady), 1);
}

} // namespace

TEST(ServiceChannel, OpensItsChannelAtStartup) {
    ITEST_REQUIRE_TLS_ROOTS();
    auto service = startService();
    ASSERT_TRUE(service);
    EXPECT_EQ(itestCountLogLines(*service, normal("Windows API IPC message channel: ", "ARDEQKestrova.exe")), 1);
    EXPECT_EQ(itestCountLogLines(*service, normal("IPC mode: ", "Cross platform + Windows API mode")), 1);
    EXPECT_EQ(itestCountLogLines(*service, warning("Session change watcher: ", "No bus, session changes are not seen")),
              1);
    struct stat info {};
    ASSERT_EQ(stat((service->runtimeDir + "/windows/ARDEQKestrova.exe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The console stop runs the same final function.
    EXPECT_EQ(itestStopService(*service, SIGTERM), 0);
    EXPECT_EQ(itestCountLogLines(*service, kReady), 1);
}

TEST(ServiceChannel, LockWaySuicideEndsTheServiceWithCodeZero) {
    ITEST_REQUIRE_TLS_ROOTS();
    auto service = startService();
    ASSERT_TRUE(service);
    SenderEnvironment sender(*service);
    ASSERT_TRUE(holdInstructionLock(kInstructionSuicide));
    expectEndedByFinalFunction(*service);
    EXPECT_EQ(itestCountLogLines(*service, normal("IPC Message Lock Mode: ", "Recivie Suicide message")), 1);
    EXPECT_EQ(itestCountLogLines(*service, normal("IPC Message Lock Mode: ", "Exec final function")), 1);
}

TEST(ServiceChannel, WindowWaySuicideEndsTheServiceWithCodeZero) {
    ITEST_REQUIRE_TLS_ROOTS();
    auto service = startService();
    ASSERT_TRUE(service);
    SenderEnvironment sender(*service);
    int error = 0;
    EXPECT_TRUE(sendByWindow(messageText(kInstructionSuicide), &error)) << error;
    expectEndedByFinalFunction(*service);
    std::string log = itestReadLog(*service);
    EXPECT_NE(log.find(normal("KestrovaMessage verify state: ", "Success")), std::string::npos);
    EXPECT_NE(log.find(normal("Receive COPYDATA message: ", kInstructionSuicide)), std::string::npos);
    EXPECT_NE(log.find(normal("Receive message: ", kInstructionSuicide)), std::string::npos);
    EXPECT_NE(log.find(normal("Execute final function", "")), std::string::npos);
    EXPECT_EQ(log.find("IPC Message Lock Mode: "), std::string::npos);
}

// What the monitor and the worker do: both ways one after the other. The
// final function runs once.
TEST(ServiceChannel, SuicideByBothWaysRunsTheFinalFunctionOnce) {
    ITEST_REQUIRE_TLS_ROOTS();
    auto service = startService();
    ASSERT_TRUE(service);
    SenderEnvironment sender(*service);
    EXPECT_TRUE(sendIPCMsgWin(kSenderMonitor, kChannelService, kInstructionSuicide));
    expectEndedByFinalFunction(*service);
}

TEST(ServiceChannel, StaleForgedAndMalformedMessagesAreLoggedAndIgnored) {
    ITEST_REQUIRE_TLS_ROOTS();
    auto service = startService();
    ASSERT_TRUE(service);
    SenderEnvironment sender(*service);

    EXPECT_TRUE(sendByWindow(messageText(kInstructionSuicide, threeSecondsOld)));
    EXPECT_TRUE(itestWaitForLog(*service, warning("KestrovaMessage verify fail: ", "Replay attack"), 30));
    EXPECT_EQ(itestCountLogLines(*service, warning("[Warning] ", "Verify KestrovaMessage fail")), 1);

    EXPECT_TRUE(sendByWindow(messageText(kInstructionSuicide, otherKey)));
    EXPECT_TRUE(itestWaitForLog(*service, warning("KestrovaMessage verify state: ", "Fail"), 30));
    EXPECT_EQ(itestCountLogLines(*service, warning("[Warning] ", "Verify KestrovaMessage fail")), 2);

    // Frames that are not frames: too short, a length that lies, too big.
    std::string socketPath = service->runtimeDir + "/windows/ARDEQKestrova.exe";
    auto sendRaw = [&](const std::string& bytes) {
        int descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path)
            return false;
        memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        bool sent = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(bytes.size());
        char reply[8];
        recv(descriptor, reply, sizeof reply, 0);
        close(descriptor);
        return sent;
    };
    std::string lyingLength(24, '\0');
    lyingLength[0] = 0x4A;        // WM_COPYDATA
    lyingLength[4] = 100;         // says 100 bytes, carries 3
    lyingLength += "abc";
    const std::string frames[] = {std::string("short"), lyingLength, std::string(24 + 5000, 'x')};
    for (const std::string& frame : frames)
        EXPECT_TRUE(sendRaw(frame));
    EXPECT_TRUE(kestrova_test::waitFor([&] {
        return itestCountLogLines(*service, "IPC message window: dropped a malformed frame of bytes ") == 3;
    })) << itestReadLog(*service);

    // Unknown instructions by the window way, program instructions without a
    // function by both ways.
    EXPECT_TRUE(sendByWindow(messageText(kInstructionMonitorStart)));
    EXPECT_TRUE(itestWaitForLog(*service, normal("Receive UNKNOW instruction: ", kInstructionMonitorStart), 30));
    EXPECT_EQ(itestCountLogLines(*service, normal("Receive UNKNOW message: ", "")), 1);
    EXPECT_TRUE(sendByWindow(messageText(kInstructionStart)));
    EXPECT_TRUE(itestWaitForLog(*service, normal("No start function", ""), 30));
    EXPECT_TRUE(holdInstructionLock(kInstructionStop));
    EXPECT_TRUE(itestWaitForLog(*service, normal("IPC Message Lock Mode: ", "Recivie stop message"), 30));
    EXPECT_TRUE(itestWaitForLog(*service, normal("No stop function", ""), 30));

    EXPECT_TRUE(itestIsRunning(*service));
    EXPECT_EQ(itestCountLogLines(*service, kReady), 0);

    // The channel still obeys a sound message.
    EXPECT_TRUE(sendByWindow(messageText(kInstructionSuicide)));
    expectEndedByFinalFunction(*service);
}

// MonitorStart by the lock way starts the worker; a worker that is not
// installed is logged and the service goes on.
TEST(ServiceChannel, LockWayMonitorStartStartsTheWorkerOrLogsItsAbsence) {
    ITEST_REQUIRE_TLS_ROOTS();
    auto service = startService();
    ASSERT_TRUE(service);
    SenderEnvironment sender(*service);
    ASSERT_TRUE(holdInstructionLock(kInstructionMonitorStart));
    EXPECT_TRUE(itestWaitForLog(*service, normal("IPC Message Lock Mode: ", "Recivie MonitorStart message"), 30));
    EXPECT_TRUE(itestWaitForLog(*service, normal("hideNOWaitCommand: ", "ARDEQKestrovaWorker.exe -start"), 30));
    if (access((service->binDir + "/ARDEQKestrovaWorker").c_str(), X_OK) != 0) {
        EXPECT_TRUE(
            itestWaitForLog(*service, warning("IPC Message Lock Mode: ", "Start ARDEQKestrovaWorker.exe fail"), 30));
    }
    EXPECT_TRUE(itestIsRunning(*service));
    EXPECT_EQ(itestStopService(*service, SIGTERM), 0);
}

// The runtime folder is private (0700), so another user cannot even reach
// the socket. Made reachable on purpose here (a hard link to the socket in a
// folder of user nobody), the connection gets through and is refused by the
// peer check before a byte is read.
TEST(ServiceChannel, AnotherUsersConnectionIsRefusedBeforeReading) {
    ITEST_REQUIRE_TLS_ROOTS();
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is missing";
    const uid_t nobody = 65534;
    auto service = startService();
    ASSERT_TRUE(service);
    ASSERT_EQ(chmod(service->root.c_str(), 0711), 0);
    for (std::string folder = service->root; folder.size() > 1; folder = folder.substr(0, folder.rfind('/'))) {
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << folder << " cannot be passed by another user";
        if (folder.rfind('/') == 0)
            break;
    }
    std::string other = service->root + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((other + "/windows").c_str(), 0700), 0);
    ASSERT_EQ(chown(other.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown((other + "/windows").c_str(), nobody, nobody), 0);
    std::string reachable = other + "/windows/ARDEQKestrova.exe";
    ASSERT_EQ(link((service->runtimeDir + "/windows/ARDEQKestrova.exe").c_str(), reachable.c_str()), 0);
    ASSERT_EQ(chmod(reachable.c_str(), 0666), 0);

    ITestCommandResult sent = itestRunCommand(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env",
         "KESTROVA_RUNTIME_DIR=" + other, KESTROVA_IPC_SEND, "window", kSenderWorker, kChannelService,
         kInstructionSuicide},
        60);
    EXPECT_EQ(sent.exitCode, 4) << sent.output; // closed without an answer
    EXPECT_TRUE(itestWaitForLog(*service, "[Warning] IPC message window: refused a connection of user 65534", 30))
        << itestReadLog(*service);
    EXPECT_EQ(itestCountLogLines(*service, "Receive COPYDATA message: "), 0);
    EXPECT_EQ(itestCountLogLines(*service, "KestrovaMessage verify"), 0);
    EXPECT_TRUE(itestIsRunning(*service));

    // The owner's own message through the same socket is obeyed.
    SenderEnvironment sender(*service);
    EXPECT_TRUE(sendByWindow(messageText(kInstructionSuicide)));
    expectEndedByFinalFunction(*service);
}

// A runtime folder the service cannot use leaves it without a channel, but
// running: an unusable lock is not read as an instruction to end.
TEST(ServiceChannel, UnusableRuntimeFolderIsReportedNotObeyed) {
    ITEST_REQUIRE_TLS_ROOTS();
    kestrova_test::TempFolder folder("kestrova-channel");
    std::string blocked = folder.path() + "/not-a-folder";
    ASSERT_TRUE(kestrova_test::writeFile(blocked, "x"));
    ITestServiceOptions options;
    options.environment = {{"KESTROVA_RUNTIME_DIR", blocked}};
    std::string error;
    auto service = itestStartService(options, &error);
    ASSERT_TRUE(service) << error;
    EXPECT_TRUE(itestWaitForLog(*service, "IPC Message Lock Mode: lock unusable, error ", 30))
        << itestReadLog(*service);
    EXPECT_TRUE(itestWaitForLog(*service,
                                warning("[Catastrophic failure] Start Windows API IPC message receiver: ", "Fail"),
                                30));
    usleep(300 * 1000);
    EXPECT_TRUE(itestIsRunning(*service));
    EXPECT_EQ(itestCountLogLines(*service, "IPC Message Lock Mode: lock unusable, error "), 1);
    EXPECT_EQ(itestStopService(*service, SIGTERM), 0);
}

// ---------------------------------------------------------------------------
// Session changes: the service registers no session switch flag, so locking
// the session or losing the console ends it through its final function.
// ---------------------------------------------------------------------------

struct SessionCase {
    const char* name;
    bool logind;                        // a test logind on the system bus
    std::vector<std::string> command;   // desktop_bus.py arguments after the bus address
    bool onSessionBus;                  // the command goes to the session bus
    const char* line;                   // the channel's line for it
};

void PrintTo(const SessionCase& c, std::ostream* out) {
    *out << c.name;
}

class ServiceSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(ServiceSession, SessionChangeEndsTheServiceWithCodeZero) {
    ITEST_REQUIRE_TLS_ROOTS();
    std::string missing = kestrova_test::desktopBusUnavailable(kDesktopBusScript);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    const SessionCase& c = GetParam();
    kestrova_test::TempFolder folder("kestrova-bus");
    kestrova_test::TestBus system, session;
    ASSERT_TRUE(kestrova_test::startTestBus(system, folder.path(), "system"));
    ASSERT_TRUE(kestrova_test::startTestBus(session, folder.path(), "session"));
    kestrova_test::TestLogind logind;
    if (c.logind) {
        ASSERT_TRUE(kestrova_test::startTestLogind(logind, kDesktopBusScript, system.address, folder.path()));
    }
    Buses buses {system.address, session.address};
    auto service = startService(buses);
    ASSERT_TRUE(service);
    const char* sources = c.logind ? "logind and screen savers" : "screen savers";
    ASSERT_TRUE(itestWaitForLog(*service, normal("Session change watcher: ", sources), 30)) << itestReadLog(*service);

    std::vector<std::string> arguments = {c.command[0], c.onSessionBus ? session.address : system.address};
    arguments.insert(arguments.end(), c.command.begin() + 1, c.command.end());
    ASSERT_EQ(kestrova_test::runDesktopBus(kDesktopBusScript, arguments), 0);
    expectEndedByFinalFunction(*service);
    EXPECT_EQ(itestCountLogLines(*service, normal(c.line, "")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, ServiceSession,
    ::testing::Values(
        SessionCase {"LogindLockSignal", true, {"control", "lock"}, false, "Receive windows lock signal"},
        SessionCase {"LogindLockedHint", true, {"control", "lockedhint", "true"}, false, "Receive windows lock signal"},
        SessionCase {"LogindSessionInactive", true, {"control", "active", "false"}, false, "Receive disconnect signal"},
        SessionCase {"GnomeScreenSaver", false, {"screensaver", "org.gnome.ScreenSaver", "true"}, true,
                     "Receive windows lock signal"},
        SessionCase {"FreedesktopScreenSaver", true, {"screensaver", "org.freedesktop.ScreenSaver", "true"}, true,
                     "Receive windows lock signal"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// An unlock or a returning console changes nothing for the service.
TEST(ServiceSession, UnlockAndConnectLeaveTheServiceRunning) {
    ITEST_REQUIRE_TLS_ROOTS();
    std::string missing = kestrova_test::desktopBusUnavailable(kDesktopBusScript);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    kestrova_test::TempFolder folder("kestrova-bus");
    kestrova_test::TestBus system, session;
    ASSERT_TRUE(kestrova_test::startTestBus(system, folder.path(), "system"));
    ASSERT_TRUE(kestrova_test::startTestBus(session, folder.path(), "session"));
    kestrova_test::TestLogind logind;
    ASSERT_TRUE(kestrova_test::startTestLogind(logind, kDesktopBusScript, system.address, folder.path()));
    // The session starts locked and inactive: unlocking and activating it
    // are then changes the watcher reports.
    ASSERT_EQ(kestrova_test::runDesktopBus(kDesktopBusScript, {"control", system.address, "lockedhint", "true"}), 0);
    ASSERT_EQ(kestrova_test::runDesktopBus(kDesktopBusScript, {"control", system.address, "active", "false"}), 0);
    auto service = startService(Buses {system.address, session.address});
    ASSERT_TRUE(service);
    ASSERT_TRUE(itestWaitForLog(*service, normal("Session change watcher: ", "logind and screen savers"), 30));
    ASSERT_EQ(kestrova_test::runDesktopBus(kDesktopBusScript, {"control", system.address, "unlock"}), 0);
    EXPECT_TRUE(itestWaitForLog(*service, normal("Receive windows unlock signal", ""), 30));
    ASSERT_EQ(kestrova_test::runDesktopBus(kDesktopBusScript, {"control", system.address, "active", "true"}), 0);
    EXPECT_TRUE(itestWaitForLog(*service, normal("Receive connect signal", ""), 30));
    EXPECT_TRUE(itestIsRunning(*service));
    EXPECT_EQ(itestStopService(*service, SIGTERM), 0);
}
