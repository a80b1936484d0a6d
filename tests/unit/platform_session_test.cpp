// The session-change watcher against a test logind on a private system bus
// and screen saver signals on a private session bus: every source gives the
// right code, a lock reported in two places arrives once, and without buses
// nothing is watched.

#include "common/platform/Platform.h"
#include "tests/helpers/DesktopBus.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace kestrova_test;

namespace {

// Path of the desktop bus script that desktopBusUnavailable, startTestLogind and every
// runDesktopBus call are given; the build supplies it through KESTROVA_DESKTOP_BUS_SCRIPT.
const std::string kScript = KESTROVA_DESKTOP_BUS_SCRIPT;

// Collects the codes the watch reports in arrival order, so a test can compare the whole sequence
// and not just the last code.
struct Received {
    std::mutex mutex;
    std::vector<int> codes;

    // Has the plain function shape the watch takes as its callback, with the Received object
    // passed back through context; the mutex lets the test thread poll count and all while codes
    // are appended from whichever thread makes the call.
    static void record(int code, void* context) {
        auto* self = static_cast<Received*>(context);
        std::lock_guard<std::mutex> hold(self->mutex);
        self->codes.push_back(code);
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(mutex);
        return codes.size();
    }
    // Returns a copy taken under the lock, so a comparison never reads the vector while record is
    // growing it.
    std::vector<int> all() {
        std::lock_guard<std::mutex> hold(mutex);
        return codes;
    }
};

// Stops the watch however a test leaves, including through a failed ASSERT; the destructor passes
// the pointer even when it is null, as it is in the first test.
struct WatchPtr {
    PlatformSessionWatch* watch = nullptr;
    ~WatchPtr() { platformSessionWatchStop(watch); }
};

} // namespace

TEST(SessionWatch, WithoutBusesNothingIsWatched) {
    TempFolder folder("kestrova-session");
    // Both bus addresses name a socket that was never made inside a fresh folder, so neither bus
    // connection can succeed.
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder.path() + "/none").c_str());
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.path() + "/none").c_str());
    Received received;
    // Starts at 99 and not 0, so the check below proves that the start call wrote zero and did not
    // leave the value alone.
    unsigned sources = 99;
    WatchPtr watch {platformSessionWatchStart(Received::record, &received, &sources)};
    EXPECT_EQ(watch.watch, nullptr);
    EXPECT_EQ(sources, 0u);
}

// A system bus without logind, and a session bus: only the screen savers.
TEST(SessionWatch, SystemBusWithoutLogindLeavesTheScreenSavers) {
    // A non-empty string is the reason the script cannot run here, and the test is skipped instead
    // of failed.
    std::string missing = desktopBusUnavailable(kScript);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    TempFolder folder("kestrova-session");
    TestBus system, session;
    ASSERT_TRUE(startTestBus(system, folder.path(), "system"));
    ASSERT_TRUE(startTestBus(session, folder.path(), "session"));
    ScopedEnv systemAddress("DBUS_SYSTEM_BUS_ADDRESS", system.address.c_str());
    ScopedEnv sessionAddress("DBUS_SESSION_BUS_ADDRESS", session.address.c_str());
    Received received;
    unsigned sources = 0;
    WatchPtr watch {platformSessionWatchStart(Received::record, &received, &sources)};
    ASSERT_NE(watch.watch, nullptr);
    // Only the screen saver bit is set, because no test logind was started on the system bus.
    EXPECT_EQ(sources, kPlatformSessionScreenSaver);
    // The mate interface is one of the screen saver names the watch follows; its activation alone
    // must yield exactly one lock code.
    ASSERT_EQ(runDesktopBus(kScript, {"screensaver", session.address, "org.mate.ScreenSaver", "true"}), 0);
    EXPECT_TRUE(waitFor([&] { return received.count() == 1; }));
    EXPECT_EQ(received.all(), std::vector<int>({kPlatformWtsSessionLock}));
}

TEST(SessionWatch, EverySourceGivesItsCodeAndALockArrivesOnce) {
    std::string missing = desktopBusUnavailable(kScript);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    TempFolder folder("kestrova-session");
    TestBus system, session;
    ASSERT_TRUE(startTestBus(system, folder.path(), "system"));
    ASSERT_TRUE(startTestBus(session, folder.path(), "session"));
    // Started on the private system bus before the addresses are set; when it fails, the assertion
    // prints the script's error log from the folder.
    TestLogind logind;
    ASSERT_TRUE(startTestLogind(logind, kScript, system.address, folder.path()))
        << readFile(folder.path() + "/logind.err");
    ScopedEnv systemAddress("DBUS_SYSTEM_BUS_ADDRESS", system.address.c_str());
    ScopedEnv sessionAddress("DBUS_SESSION_BUS_ADDRESS", session.address.c_str());

    Received received;
    unsigned sources = 0;
    WatchPtr watch {platformSessionWatchStart(Received::record, &received, &sources)};
    ASSERT_NE(watch.watch, nullptr);
    // With both buses reachable and the test logind present, both source bits are set.
    EXPECT_EQ(sources, kPlatformSessionLogind | kPlatformSessionScreenSaver);

    // Each step runs one script command and names the codes it adds; the expected list grows step
    // by step, so every check compares the full history so far.
    struct Step {
        std::vector<std::string> command; // arguments of desktop_bus.py
        std::vector<int> codes;           // what the step adds
    };
    auto logindCommand = [&](const char* what, const char* value) {
        return std::vector<std::string> {"control", system.address, what, value};
    };
    auto saver = [&](const char* interface, const char* value) {
        return std::vector<std::string> {"screensaver", session.address, interface, value};
    };
    // Tracing the first three rows: the logind lock adds 7, the gnome saver turning on while
    // already locked adds nothing, and the saver turning off adds 8. Every source that reports a
    // lock adds the same 7 and every unlock adds 8, while logind's active going false and then
    // true adds 2 and then 1.
    const Step steps[] = {
        {logindCommand("lock", ""), {7}},
        // Already locked: the screen saver's report of the same lock is not repeated.
        {saver("org.gnome.ScreenSaver", "true"), {}},
        {saver("org.gnome.ScreenSaver", "false"), {8}},
        {logindCommand("lockedhint", "true"), {7}},
        {logindCommand("lockedhint", "false"), {8}},
        {logindCommand("lockedhint-invalidated", "true"), {7}},
        {logindCommand("unlock", ""), {8}},
        {saver("org.freedesktop.ScreenSaver", "true"), {7}},
        {saver("org.mate.ScreenSaver", "false"), {8}},
        {saver("org.cinnamon.ScreenSaver", "true"), {7}},
        {saver("org.freedesktop.ScreenSaver", "false"), {8}},
        {logindCommand("active", "false"), {2}},
        {logindCommand("active", "true"), {1}},
    };
    std::vector<int> expected;
    for (const Step& step : steps) {
        // Names the failing step in any assertion message by its what and value arguments, for
        // example "lockedhint true".
        SCOPED_TRACE(step.command[2] + " " + step.command[3]);
        ASSERT_EQ(runDesktopBus(kScript, step.command), 0);
        expected.insert(expected.end(), step.codes.begin(), step.codes.end());
        // A step that adds nothing is checked by the next one's exact list.
        if (!step.codes.empty()) {
            // Waits until at least as many codes as expected have come; the exact comparison after
            // it then also catches a code that came twice or out of order.
            EXPECT_TRUE(waitFor([&] { return received.count() >= expected.size(); }));
        }
        EXPECT_EQ(received.all(), expected);
    }

    // A remote session (a property fixed for the session's life) reports
    // remote disconnects and connects.
    platformSessionWatchStop(watch.watch);
    // Set while no watch runs, so the next watch starts on a session already marked remote.
    ASSERT_EQ(runDesktopBus(kScript, logindCommand("remote", "true")), 0);
    Received remote;
    // A fresh Received keeps the remote codes apart from the local ones collected above; the same
    // two active changes must now give the remote disconnect and connect codes.
    watch.watch = platformSessionWatchStart(Received::record, &remote, &sources);
    ASSERT_NE(watch.watch, nullptr);
    ASSERT_EQ(runDesktopBus(kScript, logindCommand("active", "false")), 0);
    EXPECT_TRUE(waitFor([&] { return remote.count() == 1; }));
    ASSERT_EQ(runDesktopBus(kScript, logindCommand("active", "true")), 0);
    EXPECT_TRUE(waitFor([&] { return remote.count() == 2; }));
    EXPECT_EQ(remote.all(), std::vector<int>({kPlatformWtsRemoteDisconnect, kPlatformWtsRemoteConnect}));
}

// A program outside every session (a user service) watches the user's
// graphical session.
TEST(SessionWatch, OutsideASessionTheUsersDisplaySessionIsWatched) {
    std::string missing = desktopBusUnavailable(kScript);
    if (!missing.empty())
        GTEST_SKIP() << missing;
    TempFolder folder("kestrova-session");
    TestBus system;
    ASSERT_TRUE(startTestBus(system, folder.path(), "system"));
    TestLogind logind;
    ASSERT_TRUE(startTestLogind(logind, kScript, system.address, folder.path()));
    // Sent before the watch starts, so the watch finds the test logind already with bypid set to
    // false.
    ASSERT_EQ(runDesktopBus(kScript, {"control", system.address, "bypid", "false"}), 0);
    ScopedEnv systemAddress("DBUS_SYSTEM_BUS_ADDRESS", system.address.c_str());
    // The session bus address names a socket that does not exist, so no screen saver source can
    // join and logind is the only source expected.
    ScopedEnv sessionAddress("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.path() + "/none").c_str());
    // Unsets XDG_SESSION_ID, so the session to follow is not named through the environment either.
    ScopedEnv sessionId("XDG_SESSION_ID", nullptr);
    Received received;
    unsigned sources = 0;
    WatchPtr watch {platformSessionWatchStart(Received::record, &received, &sources)};
    ASSERT_NE(watch.watch, nullptr);
    EXPECT_EQ(sources, kPlatformSessionLogind);
    ASSERT_EQ(runDesktopBus(kScript, {"control", system.address, "lock"}), 0);
    EXPECT_TRUE(waitFor([&] { return received.count() == 1; }));
    EXPECT_EQ(received.all(), std::vector<int>({kPlatformWtsSessionLock}));
}
