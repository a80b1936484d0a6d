// Component dialogs in front, as a page meets them: the real service on a
// desktop of the test's own (Xvfb with openbox), a call with "topuidetect" or
// "topuialldetect" through the real adapter to the test component, which opens
// its dialogs in the service's process while the call runs. xterm stands for
// another program.

// gtest and the component interface first: Xlib defines None and Bool as
// macros, and None is also a kind of method result of the interface.
#include <gtest/gtest.h>

#include "tests/integration/session_support.h"

#include "common/platform/Desktop.h"
#include "tests/helpers/TestHelpers.h"
#include "harness/XDesktop.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace sessiontest;
using kestrova_test::waitFor;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDialog = "Enter the PIN";
constexpr const char* kInputMethod = "Default IME";
constexpr const char* kCall = R"(,"srcData":"abc","codePage":"65001")";

std::unique_ptr<kestrova_test::XDesktop> gDesktop;

class TopWindowService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { gDesktop = std::make_unique<kestrova_test::XDesktop>(); }
    static void TearDownTestSuite() { gDesktop.reset(); }

    void SetUp() override {
        ASSERT_TRUE(gDesktop && gDesktop->ready()) << "Xvfb with openbox did not start";
        probe_ = platformDesktopOpen();
        ASSERT_NE(probe_, nullptr);
        x_ = XOpenDisplay(gDesktop->display().c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        for (pid_t& pid : programs_)
            kestrova_test::endProgram(pid);
        platformDesktopClose(probe_);
        if (x_ != nullptr)
            XCloseDisplay(x_);
    }

    std::unique_ptr<SessionService> start(bool display = true) {
        return startSessionService({
            {"DISPLAY", display ? gDesktop->display() : ""},
            {"KESTROVA_TEST_COMPONENT_DIALOG", std::string(kDialog) + "|" + kInputMethod},
            {"KESTROVA_TEST_COMPONENT_DIALOG_MS", "5000"},
        });
    }

    // The first listed window with that title (0 when none).
    PlatformDesktopWindow find(const std::string& title) {
        std::vector<PlatformDesktopWindow> windows;
        platformDesktopTopWindows(probe_, windows);
        for (PlatformDesktopWindow window : windows) {
            if (platformDesktopWindowTitle(probe_, window, 511) == title)
                return window;
        }
        return 0;
    }

    // Starts an xterm titled title and waits until the window manager lists it.
    PlatformDesktopWindow xterm(const std::string& title) {
        programs_.push_back(kestrova_test::spawnProgram({"xterm", "-T", title, "-e", "sleep", "120"}));
        PlatformDesktopWindow window = 0;
        EXPECT_TRUE(waitFor([&] { return (window = find(title)) != 0; })) << "no xterm " << title;
        return window;
    }

    bool above(PlatformDesktopWindow window) { return platformDesktopIsAbove(probe_, window); }

    PlatformDesktop* probe_ = nullptr;
    Display* x_ = nullptr;
    std::vector<pid_t> programs_;
};

TEST_F(TopWindowService, DialogsOfTheCallComeToTheFrontOtherWindowsStay) {
    struct Case {
        const char* flags;
        bool outsideRaised;
        const char* enableLine;
    } cases[] = {
        {R"(,"topuidetect":"true")", false, "Set top component UI: Enable"},
        {R"(,"topuialldetect":"TRUE")", true, "Set top all system UI: Enable"},
        // Both: the watch of the service's own windows wins.
        {R"(,"topuidetect":"true","topuialldetect":"true")", false, "Set top component UI: Enable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        auto session = start();
        ASSERT_NE(session, nullptr);
        std::string id = openSession(*session);
        ASSERT_FALSE(id.empty());

        // A window of the service and another program's, both there before.
        Window serviceBefore =
            kestrova_test::openTestWindow(x_, static_cast<unsigned long>(session->pid()), "Service before");
        PlatformDesktopWindow outsideBefore = xterm("Outside before");
        ASSERT_TRUE(waitFor([&] { return kestrova_test::isManaged(x_, serviceBefore); }));

        auto answer = std::async(std::launch::async, [&] {
            return callSession(*session, id, "GPKI_Base64Encode", std::string(kCall) + c.flags);
        });
        PlatformDesktopWindow dialog = 0;
        ASSERT_TRUE(waitFor([&] { return (dialog = find(kDialog)) != 0; }, 60s));
        auto seen = std::chrono::steady_clock::now();
        PlatformDesktopWindow outsideDuring = xterm("Outside during");
        bool dialogRaised = waitFor([&] { return above(dialog); }, 2400ms);
        auto raisedAfter = std::chrono::steady_clock::now() - seen;
        bool outsideRaised = waitFor([&] { return above(outsideDuring); }, 1500ms);
        PlatformDesktopWindow inputMethod = find(kInputMethod);
        bool inputMethodRaised = inputMethod != 0 && above(inputMethod);
        bool dialogStillOpen = find(kDialog) != 0;

        Answer result = answer.get();
        EXPECT_EQ(field(result, "result"), "answer:GPKI_Base64Encode") << itestReadLog(*session->service);
        EXPECT_TRUE(dialogStillOpen) << "the call ended before the checks";
        EXPECT_TRUE(dialogRaised);
        // One pass every 300 ms; the bound only catches a watch that does
        // not poll, on a loaded machine.
        EXPECT_LT(raisedAfter, 2000ms);
        EXPECT_EQ(outsideRaised, c.outsideRaised);
        EXPECT_NE(inputMethod, 0u);
        EXPECT_FALSE(inputMethodRaised);
        EXPECT_FALSE(above(serviceBefore));
        EXPECT_FALSE(above(outsideBefore));

        std::string log = itestReadLog(*session->service);
        EXPECT_EQ(itestCountLogLines(*session->service, c.enableLine), 1) << log;
        EXPECT_EQ(itestCountLogLines(*session->service, std::string("Set UI top: ") + kDialog), 1)
            << log;
        EXPECT_EQ(itestCountLogLines(*session->service, std::string("Set UI top: ") + kInputMethod), 0);
        EXPECT_EQ(itestCountLogLines(*session->service, "Set UI top: Complete"),
                  c.outsideRaised ? 2 : 1)
            << log;

        XDestroyWindow(x_, serviceBefore);
        XSync(x_, False);
        for (pid_t& pid : programs_)
            kestrova_test::endProgram(pid);
        programs_.clear();
    }
}

TEST_F(TopWindowService, WithoutDisplayTheCallAnswersAndOneLineIsWritten) {
    auto session = start(false);
    ASSERT_NE(session, nullptr);
    std::string id = openSession(*session);
    ASSERT_FALSE(id.empty());
    Answer result = callSession(*session, id, "GPKI_Base64Encode",
                                std::string(kCall) + R"(,"topuialldetect":"true")");
    EXPECT_EQ(field(result, "result"), "answer:GPKI_Base64Encode");
    EXPECT_EQ(itestCountLogLines(*session->service, "Set UI top: "), 1)
        << itestReadLog(*session->service);
    EXPECT_EQ(itestCountLogLines(*session->service, "Set UI top: No display"), 1);
}

} // namespace
