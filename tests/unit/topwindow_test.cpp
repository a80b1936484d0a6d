// The top-window watch and the desktop half of the platform layer, on a
// desktop of the test's own (Xvfb with openbox). The windows are opened by
// this process on a connection of its own; windows that claim another
// process stand for other programs.

// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "common/platform/Desktop.h"
#include "service/TopWindow.h"
#include "tests/helpers/TestHelpers.h"
#include "harness/XDesktop.h"
#include "tests/unit/json_testlog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using kestrova_test::openTestWindow;
using kestrova_test::waitFor;
using namespace std::chrono_literals;

namespace {

// A process identifier that is not ours: windows of "another program".
constexpr unsigned long kOtherProcess = 1;

std::unique_ptr<kestrova_test::XDesktop> gDesktop;

class TopWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gDesktop = std::make_unique<kestrova_test::XDesktop>(); }
    static void TearDownTestSuite() { gDesktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(gDesktop && gDesktop->ready()) << "Xvfb with openbox did not start";
        x_ = XOpenDisplay(gDesktop->display().c_str());
        ASSERT_NE(x_, nullptr);
        probe_ = platformDesktopOpen();
        ASSERT_NE(probe_, nullptr);
    }
    void TearDown() override {
        stopTopWindowWatch();
        for (Window window : windows_)
            XDestroyWindow(x_, window);
        if (x_ != nullptr)
            XCloseDisplay(x_);
        platformDesktopClose(probe_);
    }

    // Opens a window and waits until the window manager lists it.
    Window open(unsigned long pid, const std::string& title, const std::string& latin1 = "") {
        Window window = openTestWindow(x_, pid, title, latin1);
        windows_.push_back(window);
        EXPECT_TRUE(waitFor([&] { return kestrova_test::isManaged(x_, window); }))
            << "window " << title << " not managed";
        return window;
    }

    bool above(Window window) { return platformDesktopIsAbove(probe_, window); }

    static size_t count(const std::string& text, const std::string& line) {
        size_t n = 0;
        std::istringstream lines(text);
        std::string each;
        while (std::getline(lines, each)) {
            if (each.size() >= line.size() &&
                each.compare(each.size() - line.size(), line.size(), line) == 0)
                n++;
        }
        return n;
    }

    Display* x_ = nullptr;
    PlatformDesktop* probe_ = nullptr;
    std::vector<Window> windows_;
};

TEST_F(TopWindow, PlatformReadsListProcessAndTitles) {
    Window utf8 = open(getpid(), "Zeichen ✓ Dialog");
    Window latin1 = open(0, "", "Caf\xE9 xterm");
    Window bare = open(kOtherProcess, "");
    std::vector<PlatformDesktopWindow> list;
    ASSERT_TRUE(platformDesktopTopWindows(probe_, list));
    for (Window window : {utf8, latin1, bare})
        EXPECT_NE(std::find(list.begin(), list.end(), window), list.end());

    EXPECT_EQ(platformDesktopWindowProcess(probe_, utf8), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(platformDesktopWindowProcess(probe_, latin1), 0u);
    EXPECT_EQ(platformDesktopWindowProcess(probe_, bare), kOtherProcess);

    EXPECT_EQ(platformDesktopWindowTitle(probe_, utf8, 511), "Zeichen ✓ Dialog");
    EXPECT_EQ(platformDesktopWindowTitle(probe_, latin1, 511), "Café xterm");
    EXPECT_EQ(platformDesktopWindowTitle(probe_, bare, 511), "");
    // Cut after whole characters, never inside the check mark's three bytes.
    EXPECT_EQ(platformDesktopWindowTitle(probe_, utf8, 9), "Zeichen ✓");
    EXPECT_EQ(platformDesktopWindowTitle(probe_, utf8, 8), "Zeichen ");
    // A window that is gone reads as nothing, and does not end the process.
    Window gone = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 5, 5, 0, 0, 0);
    XDestroyWindow(x_, gone);
    XSync(x_, False);
    EXPECT_EQ(platformDesktopWindowProcess(probe_, gone), 0u);
    EXPECT_EQ(platformDesktopWindowTitle(probe_, gone, 511), "");
    EXPECT_FALSE(platformDesktopIsAbove(probe_, gone));
}

TEST_F(TopWindow, NewWindowOfTheProcessIsRaisedOnceAndOldOnesStay) {
    jsontest::ScopedLog log;
    Window before = open(getpid(), "Before the call");
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 0);

    auto opened = std::chrono::steady_clock::now();
    Window dialog = open(getpid(), "PIN dialog");
    Window other = open(kOtherProcess, "Other program");
    ASSERT_TRUE(waitFor([&] { return above(dialog); }, 10s));
    auto raisedAfter = std::chrono::steady_clock::now() - opened;
    // Several more passes see the dialog again.
    std::this_thread::sleep_for(1200ms);
    stopTopWindowWatch();

    // One pass every 300 ms: the guard only catches a watch that does not poll.
    EXPECT_LT(raisedAfter, 2000ms);
    EXPECT_FALSE(above(before));
    EXPECT_FALSE(above(other));
    std::string text = log.text();
    EXPECT_EQ(count(text, "Set UI top: PIN dialog"), 1u) << text;
    EXPECT_EQ(count(text, "Set UI top: Complete"), 1u) << text;
    EXPECT_EQ(count(text, "Set UI top: Before the call"), 0u);
    EXPECT_EQ(count(text, "Set UI top: Other program"), 0u);

    // After the watch nothing is raised any more, and nothing is lowered.
    Window later = open(getpid(), "After the call");
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(above(later));
    EXPECT_TRUE(above(dialog));
}

TEST_F(TopWindow, AllWindowsReachOtherProgramsAndWindowsWithoutProcess) {
    jsontest::ScopedLog log;
    Window before = open(kOtherProcess, "Other before");
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 1);
    Window other = open(kOtherProcess, "Other during");
    Window xtermLike = open(0, "", "Terminal");
    EXPECT_TRUE(waitFor([&] { return above(other) && above(xtermLike); }, 10s));
    stopTopWindowWatch();
    EXPECT_FALSE(above(before));
    EXPECT_EQ(count(log.text(), "Set UI top: Terminal"), 1u);
}

TEST_F(TopWindow, InputMethodWindowsAreNeverRaised) {
    jsontest::ScopedLog log;
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 0);
    struct Case {
        const char* title;
        bool raised;
    } cases[] = {
        {"Default IME", false},
        {"MSCTFIME UI", false},
        {"Default IME ", true}, // exact titles only
        {"default ime", true},
    };
    std::vector<Window> opened;
    for (const Case& c : cases)
        opened.push_back(open(getpid(), c.title));
    // The last raisable one up means every window was seen by a pass.
    ASSERT_TRUE(waitFor([&] { return above(opened[2]) && above(opened[3]); }, 10s));
    std::this_thread::sleep_for(700ms);
    stopTopWindowWatch();
    std::string text = log.text();
    for (size_t i = 0; i < opened.size(); i++) {
        EXPECT_EQ(above(opened[i]), cases[i].raised) << cases[i].title;
        EXPECT_EQ(count(text, std::string("Set UI top: ") + cases[i].title),
                  cases[i].raised ? 1u : 0u)
            << cases[i].title;
    }
}

TEST_F(TopWindow, MoreThan256WindowsGrowTheListForLaterWatches) {
    jsontest::ScopedLog log;
    size_t managedBefore = kestrova_test::managedWindowCount(x_);
    for (int i = 0; i < 300; i++) {
        Window window = openTestWindow(x_, getpid(), "Many " + std::to_string(i));
        windows_.push_back(window);
    }
    ASSERT_TRUE(waitFor([&] { return kestrova_test::managedWindowCount(x_) >= managedBefore + 300; }));
    int sizeBefore = topWindowListSize();

    startTopWindowWatch(static_cast<uint32_t>(getpid()), 0);
    Window fresh = open(getpid(), "Fresh among many");
    EXPECT_TRUE(waitFor([&] { return above(fresh); }, 10s));
    stopTopWindowWatch();
    std::string text = log.text();
    if (sizeBefore == 256) {
        EXPECT_EQ(count(text, "Resize WNDListSize to 512"), 1u) << text;
    }
    EXPECT_EQ(topWindowListSize(), 512);
    // None of the 300 that existed before was raised.
    EXPECT_EQ(count(text, "Set UI top: Complete"), 1u);

    // The next watch starts with room for 512: no line for the same windows.
    jsontest::clearLog();
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 0);
    stopTopWindowWatch();
    EXPECT_EQ(log.text().find("Resize WNDListSize"), std::string::npos);
}

TEST_F(TopWindow, OverlappingCallsShareOneWatchUntilTheLastEnds) {
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 0);
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 1); // widens the running watch
    Window other = open(kOtherProcess, "Other while two calls run");
    EXPECT_TRUE(waitFor([&] { return above(other); }, 10s));
    stopTopWindowWatch();
    Window second = open(getpid(), "Second call still runs");
    EXPECT_TRUE(waitFor([&] { return above(second); }, 10s));
    stopTopWindowWatch();
    stopTopWindowWatch(); // one more than started: nothing happens
    Window after = open(getpid(), "No call runs");
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(above(after));
}

TEST(TopWindowDisplayEnds, TheWatchEndsQuietlyAndTheProcessLives) {
    // A display of its own that goes away while a watch runs, as when the
    // user logs out during a call.
    auto desktop = std::make_unique<kestrova_test::XDesktop>("640x480x24", false);
    ASSERT_TRUE(desktop->ready());
    PlatformDesktop* probe = platformDesktopOpen();
    ASSERT_NE(probe, nullptr);
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 1);
    desktop.reset();
    std::this_thread::sleep_for(1000ms);
    stopTopWindowWatch();
    std::vector<PlatformDesktopWindow> windows;
    EXPECT_FALSE(platformDesktopTopWindows(probe, windows));
    EXPECT_EQ(platformDesktopWindowTitle(probe, 1, 10), "");
    bool down[256];
    EXPECT_FALSE(platformDesktopKeysDown(probe, down));
    EXPECT_FALSE(platformDesktopSaveScreenPng(probe, "/nonexistent/x.png", nullptr, nullptr,
                                              nullptr));
    platformDesktopClose(probe);
}

TEST(TopWindowWithoutDisplay, WritesOneLineAndDoesNothing) {
    kestrova_test::ScopedEnv noDisplay("DISPLAY", nullptr);
    jsontest::ScopedLog log;
    EXPECT_EQ(platformDesktopOpen(), nullptr);
    startTopWindowWatch(static_cast<uint32_t>(getpid()), 1);
    stopTopWindowWatch();
    std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("Set UI top: No display"), std::string::npos) << text;
}

} // namespace
