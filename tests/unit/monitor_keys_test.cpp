// The monitor's Print-key screenshots and hidden key sequences, on a display
// of the test's own (Xvfb) with keys pressed by xdotool. The monitor's state
// is played by the hooks below.

// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "KestrovaMonitor/KestrovaCheatCode.h"
#include "KestrovaMonitor/Screenshot.h"
#include "KestrovaMonitor/Texts.h"
#include "common/platform/Desktop.h"
#include "tests/helpers/TestHelpers.h"
#include "harness/XDesktop.h"
#include "tests/unit/json_testlog.h"

#include <png.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using kestrova_test::waitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 600;

// Runs xdotool with the arguments; true when it succeeded.
bool xdotool(const std::vector<std::string>& arguments) {
    // xdotool comes first and the caller's words follow, so one call can chain several commands,
    // such as keydown, sleep and keyup, inside a single xdotool process.
    std::vector<std::string> command = {"xdotool"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    pid_t pid = kestrova_test::spawnProgram(command);
    int status = 0;
    // Success needs all four conditions: the spawn gave a pid, waitpid reaped that same child, the
    // child exited normally rather than by a signal, and its exit code was 0. A failed spawn (pid
    // 0 or less) skips waitpid entirely.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Types keys the way a person does: each held for a moment, with a pause
// between (a key pressed and released within a millisecond is never down
// when the keyboard is looked at).
bool type(const std::vector<std::string>& keys) {
    std::vector<std::string> arguments;
    for (const std::string& key : keys) {
        // Each key is down for 0.2 s and then up for 0.12 s, so the six-key short sequence takes
        // about 6 × 0.32 = 1.92 s inside one xdotool run.
        arguments.insert(arguments.end(),
                         {"keydown", key, "sleep", "0.2", "keyup", key, "sleep", "0.12"});
    }
    return xdotool(arguments);
}

// The two sequences the tests type while the About box is open. The first test types this one to
// switch once, then the long one to switch back.
const std::vector<std::string> kShortSequence = {"F12", "d", "e", "b", "u", "g"};
const std::vector<std::string> kLongSequence = {"k", "e", "s", "t", "r", "o",
                                                "v", "a", "l", "o", "g", "s"};

// Shared by both fixtures. Each suite makes its own display in SetUpTestSuite and resets it in
// TearDownTestSuite, so only one suite's Xvfb is alive at a time.
std::unique_ptr<kestrova_test::XDesktop> gDisplay;

// ---------------------------------------------------------------------------
// Screenshots
// ---------------------------------------------------------------------------

struct ShotState {
    // Read through the enabled hook on every press. False makes Print do nothing, and TearDown
    // stores false after each test, so a test must opt in.
    std::atomic<bool> enabled{false};
    // Read through the language hook. It picks the words in the file name and in the notice, as
    // the Japanese test checks.
    std::atomic<int> language{kLanguageEnglish};
    // Guards notices: showNotice appends on the key thread while the test thread reads and clears.
    std::mutex mutex;
    std::vector<std::string> notices;
};
ShotState gShots;

// Returns a copy taken under the lock, so a caller can index or compare it while the key thread
// keeps appending.
std::vector<std::string> notices() {
    std::lock_guard<std::mutex> hold(gShots.mutex);
    return gShots.notices;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload makes a folder that does not exist yield an empty list instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

class Screenshots : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The screen string is width x height x depth, here "1024x600x24", built from the
        // constants the first test checks in the PNG.
        gDisplay = std::make_unique<kestrova_test::XDesktop>(
            (std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24").c_str(),
            false);
        // If Xvfb did not start, no hooks or key thread are set up; each test's SetUp then fails
        // its assertion with the reason.
        if (!gDisplay->ready())
            return;
        // A root of a known colour shows that the picture is the screen's, in
        // the right channel order.
        Display* x = XOpenDisplay(gDisplay->display().c_str());
        // On this 24-bit screen the pixel value 0x123456 gives red 0x12, green 0x34 and blue 0x56.
        // The first test reads these three bytes back from the top-left pixel.
        XSetWindowBackground(x, DefaultRootWindow(x), 0x123456);
        XClearWindow(x, DefaultRootWindow(x));
        // XSync makes the server apply the background and clear before the connection closes, so a
        // later capture sees the colour.
        XSync(x, False);
        XCloseDisplay(x);
        // The key thread is started once for the whole suite, with hooks that only read or append
        // to gShots. Tests change its behaviour by storing into gShots.
        ScreenshotHooks hooks;
        hooks.enabled = [] { return gShots.enabled.load(); };
        hooks.language = [] { return gShots.language.load(); };
        hooks.showNotice = [](const std::string& text) {
            std::lock_guard<std::mutex> hold(gShots.mutex);
            gShots.notices.push_back(text);
        };
        startScreenshotKeyThread(hooks);
    }
    static void TearDownTestSuite() {
        // The key thread is stopped before the display is reset, so it ends before its X server
        // goes away.
        stopScreenshotKeyThread();
        gDisplay.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(gDisplay && gDisplay->ready()) << "Xvfb did not start";
        // Each test gets a fresh temporary folder, and XDG_DESKTOP_DIR points inside it, so the
        // pictures land where the test can count them.
        desktop_ = std::make_unique<kestrova_test::TempFolder>("kshot");
        // The desktop folder does not exist yet: the first picture makes it.
        env_ = std::make_unique<kestrova_test::ScopedEnv>(
            "XDG_DESKTOP_DIR", (desktop_->path() + "/Desktop").c_str());
        // Clearing under the lock makes each test's notice count start from zero.
        std::lock_guard<std::mutex> hold(gShots.mutex);
        gShots.notices.clear();
    }
    // Only enabled is reset here. The language is not reset, so a test that changes it stores
    // English back itself.
    void TearDown() override { gShots.enabled.store(false); }

    std::string folder() const { return desktop_->path() + "/Desktop"; }

    std::unique_ptr<kestrova_test::TempFolder> desktop_;
    std::unique_ptr<kestrova_test::ScopedEnv> env_;
};

TEST_F(Screenshots, PrintHeldWritesOnePictureOfTheScreenAndNamesIt) {
    jsontest::ScopedLog log;
    gShots.enabled.store(true);
    // Held for two seconds: one picture all the same.
    ASSERT_TRUE(xdotool({"keydown", "Print", "sleep", "2", "keyup", "Print"}));
    ASSERT_TRUE(waitFor([] { return !notices().empty(); }, 20s));
    // Waiting 1.5 s after the first notice gives a second picture, if the two-second hold were
    // taken as several presses, time to appear before the files are counted.
    std::this_thread::sleep_for(1500ms);

    std::vector<std::string> files = filesIn(folder());
    ASSERT_EQ(files.size(), 1u);
    // The English name: the prefix, then a four-two-two digit date and a time of three two-digit
    // groups joined by hyphens, then .png.
    EXPECT_TRUE(std::regex_match(
        files[0], std::regex(R"(ARDEQKestrova Screenshots \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png)")))
        << files[0];
    std::string path = folder() + "/" + files[0];
    ASSERT_EQ(notices().size(), 1u);
    // The English notice template, with the full path of the new file in place of its file-name
    // mark.
    EXPECT_EQ(notices()[0], "Output " + path + " to desktop success");

    png_image image{};
    // The libpng simplified API needs version set before begin_read. On failure, message holds the
    // reason that the assertions print.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0) << image.message;
    EXPECT_EQ(image.width, static_cast<png_uint_32>(kScreenWidth));
    EXPECT_EQ(image.height, static_cast<png_uint_32>(kScreenHeight));
    // RGB is requested whatever format is stored, so pixels[0..2] are the red, green and blue of
    // the top-left pixel.
    image.format = PNG_FORMAT_RGB;
    // With format set to RGB, PNG_IMAGE_SIZE is width × height × 3 = 1024 × 600 × 3 = 1,843,200
    // bytes.
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for tightly packed rows. There is no background colour and no
    // colormap.
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0)
        << image.message;
    EXPECT_EQ(pixels[0], 0x12);
    EXPECT_EQ(pixels[1], 0x34);
    EXPECT_EQ(pixels[2], 0x56);
}

TEST_F(Screenshots, EveryPressGivesItsOwnFileAndNotice) {
    gShots.enabled.store(true);
    // Japanese is used for both presses. The store back to English below is what restores the
    // default for later tests.
    gShots.language.store(kLanguageJapanese);
    ASSERT_TRUE(type({"Print"}));
    ASSERT_TRUE(waitFor([] { return notices().size() == 1; }, 20s));
    // The notice comes after its pause; the next press is a new picture.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(type({"Print"}));
    ASSERT_TRUE(waitFor([] { return notices().size() == 2; }, 20s));
    gShots.language.store(kLanguageEnglish);

    std::vector<std::string> files = filesIn(folder());
    ASSERT_EQ(files.size(), 2u);
    std::vector<std::string> seen = notices();
    // Each notice names its own file, so two presses must give two different texts.
    EXPECT_NE(seen[0], seen[1]);
    for (const std::string& name : files) {
        // rfind with position 0 returns 0 only when the name starts with the Japanese prefix.
        EXPECT_EQ(name.rfind("ARDEQKestrova スクリーンショット ", 0), 0u) << name;
        // The Japanese notice template, with the full path of the file placed in the middle.
        std::string notice = "デスクトップに " + folder() + "/" + name + " を出力完了";
        EXPECT_TRUE(notice == seen[0] || notice == seen[1]) << notice;
    }
}

TEST_F(Screenshots, OffTheKeyDoesNothing) {
    jsontest::ScopedLog log;
    // enabled is false here, so a press must leave no notice, no desktop folder and an empty log.
    ASSERT_TRUE(type({"Print"}));
    std::this_thread::sleep_for(2000ms);
    EXPECT_TRUE(notices().empty());
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(log.text(), "");
}

TEST_F(Screenshots, AnExistingFileIsNeverReplaced) {
    PlatformDesktop* desktop = platformDesktopOpen();
    ASSERT_NE(desktop, nullptr);
    fs::create_directories(folder());
    std::string path = folder() + "/taken.png";
    ASSERT_TRUE(kestrova_test::writeFile(path, "the first picture"));
    int error = 0;
    // Calls the platform save directly. An existing file makes it fail with EEXIST and leaves the
    // old bytes untouched.
    EXPECT_FALSE(platformDesktopSaveScreenPng(desktop, path.c_str(), nullptr, nullptr, &error));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(kestrova_test::readFile(path), "the first picture");
    // A folder that cannot be written: nothing half written stays behind.
    std::string missing = folder() + "/no/such/folder/x.png";
    EXPECT_FALSE(platformDesktopSaveScreenPng(desktop, missing.c_str(), nullptr, nullptr, &error));
    // A missing parent folder gives ENOENT.
    EXPECT_EQ(error, ENOENT);
    platformDesktopClose(desktop);
}

TEST(ScreenshotNames, FollowTheLanguageAndCountCopies) {
    struct Case {
        int language;
        int copy;
        const char* expected;
    } cases[] = {
        {kLanguageEnglish, 1, "/d/ARDEQKestrova Screenshots 2026-12-12 17-30-05.png"},
        {kLanguageTradChinese, 1, "/d/ARDEQKestrova 螢幕截圖 2026-12-12 17-30-05.png"},
        {kLanguageJapanese, 1, "/d/ARDEQKestrova スクリーンショット 2026-12-12 17-30-05.png"},
        {kLanguageSimpChinese, 1, "/d/ARDEQKestrova 萤幕截图 2026-12-12 17-30-05.png"},
        {kLanguageEnglish, 2, "/d/ARDEQKestrova Screenshots 2026-12-12 17-30-05 (2).png"},
    };
    // screenshotPath joins the folder, the language's word and the timestamp. Copy 1 has no
    // suffix; copy 2 inserts " (2)" before .png.
    for (const Case& c : cases)
        EXPECT_EQ(screenshotPath("/d", c.language, "2026-12-12 17-30-05", c.copy), c.expected);
}

TEST(ScreenshotWithoutDisplay, WritesOneLineAndStartsNothing) {
    // A null value unsets DISPLAY until the scope ends.
    kestrova_test::ScopedEnv noDisplay("DISPLAY", nullptr);
    jsontest::ScopedLog log;
    // With default hooks and no display, start returns false and logs exactly one line that names
    // the missing display.
    EXPECT_FALSE(startScreenshotKeyThread(ScreenshotHooks{}));
    std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("Screenshot key: No display"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Key sequences
// ---------------------------------------------------------------------------

struct SequenceState {
    // The watcher only acts on keys while this hook reports true.
    std::atomic<bool> aboutOpen{false};
    // Counts the calls to switchDebugMode, so each test can check how many sequences were
    // accepted.
    std::atomic<int> switches{0};
};
SequenceState gSequence;

// Opens the "About box" and gives the watcher time to wake from its idle
// sleep (200 ms steps), as a user's first key comes well after the box.
void openAbout() {
    gSequence.aboutOpen.store(true);
    std::this_thread::sleep_for(500ms);
}

class KeySequences : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // This suite needs no known background, only a screen to type on.
        gDisplay = std::make_unique<kestrova_test::XDesktop>("800x600x24", false);
    }
    static void TearDownTestSuite() {
        // Stops the watcher before its display is destroyed.
        stopCheatCode();
        gDisplay.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(gDisplay && gDisplay->ready()) << "Xvfb did not start";
        // State is reset before the hooks are installed, so a previous test's switches or open box
        // cannot leak into this one.
        gSequence.aboutOpen.store(false);
        gSequence.switches.store(0);
        CheatCodeHooks hooks;
        hooks.aboutOpen = [] { return gSequence.aboutOpen.load(); };
        // The monitor's switch closes the About box.
        hooks.switchDebugMode = [] {
            gSequence.switches++;
            gSequence.aboutOpen.store(false);
        };
        // The watcher is started in every test with hooks that read the freshly reset state.
        startCheatCode(hooks);
    }
};

TEST_F(KeySequences, TypedWhileTheAboutBoxIsOpenSwitchesAndClosesIt) {
    jsontest::ScopedLog log;
    openAbout();
    // Keys in front of the sequence do not matter.
    std::vector<std::string> keys = {"x", "y"};
    // Two unrelated keys, then the short sequence; the match must still happen.
    keys.insert(keys.end(), kShortSequence.begin(), kShortSequence.end());
    ASSERT_TRUE(type(keys));
    ASSERT_TRUE(waitFor([] { return gSequence.switches.load() == 1; }, 10s));
    EXPECT_FALSE(gSequence.aboutOpen.load());
    std::string text = log.text();
    // While the box is open, the watcher logs each key it sees. These five entries must all
    // appear.
    for (const char* line : {"User pressed: 58", "User pressed: 59", "User pressed: 7B",
                             "User pressed: 44", "User pressed: 47"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;

    // A new About box, the other sequence: switched back.
    openAbout();
    // The long sequence on a newly opened box brings the count to 2 and closes the box again.
    ASSERT_TRUE(type(kLongSequence));
    ASSERT_TRUE(waitFor([] { return gSequence.switches.load() == 2; }, 10s));
    EXPECT_FALSE(gSequence.aboutOpen.load());
}

TEST_F(KeySequences, TypedWhileTheBoxIsClosedNothingHappens) {
    jsontest::ScopedLog log;
    // With the box closed, nothing switches and no "User pressed" line is logged at all.
    ASSERT_TRUE(type(kShortSequence));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(gSequence.switches.load(), 0);
    EXPECT_EQ(log.text().find("User pressed: "), std::string::npos) << log.text();
}

TEST_F(KeySequences, AWrongKeyInsideAndAHeldKeyCountAsTyped) {
    jsontest::ScopedLog log;
    openAbout();
    // "debuXg" is not "debug".
    ASSERT_TRUE(type({"F12", "d", "e", "b", "u", "x", "g"}));
    // Held for a second: one key.
    ASSERT_TRUE(xdotool({"keydown", "m", "sleep", "1", "keyup", "m"}));
    // Gives the watcher time to notice the key release before the counts are read.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(gSequence.switches.load(), 0);
    EXPECT_TRUE(gSequence.aboutOpen.load());
    std::string text = log.text();
    size_t held = 0;
    // Counts whole log lines, newline included. The key held for a second must be logged exactly
    // once.
    for (size_t at = text.find("User pressed: 4D\n"); at != std::string::npos;
         at = text.find("User pressed: 4D\n", at + 1))
        held++;
    EXPECT_EQ(held, 1u) << text;
    // Closes the box, so the watcher is idle for the next test.
    gSequence.aboutOpen.store(false);
}

// ---------------------------------------------------------------------------
// Registration and matching (no display)
// ---------------------------------------------------------------------------

TEST(CheatCodeRecords, RegistrationTakesCodesUpToTheEndMark) {
    jsontest::ScopedLog log;
    // A null code array returns null and logs which parameter was null.
    EXPECT_EQ(inputCheatCode(nullptr, 5), nullptr);
    EXPECT_NE(log.text().find("Parameter inputCheatCode is null at KestrovaCheatCode"),
              std::string::npos)
        << log.text();

    // 70 codes, all 'A'. A case writes the 0 end mark where zeroAt says.
    std::vector<int32_t> codes(70, 'A');
    struct Case {
        int zeroAt; // -1: no end mark within the slots
        int slots;
        int expected; // -1: refused
    } cases[] = {
        {3, 10, 3},   // stops at the end mark
        {-1, 5, 5},   // stops at the slot count
        {63, 64, 63}, // the most a sequence may have
        {-1, 64, -1}, // the 64th code is one too many
        {-1, 70, -1},
        {0, 10, -1},  // empty: would match every key
    };
    for (const Case& c : cases) {
        // Each case gets a fresh copy, so an end mark placed by one case does not carry into the
        // next.
        std::vector<int32_t> slots(codes);
        if (c.zeroAt >= 0)
            slots[static_cast<size_t>(c.zeroAt)] = 0;
        CheatCodeRecord* record = inputCheatCode(slots.data(), c.slots);
        if (c.expected < 0) {
            EXPECT_EQ(record, nullptr) << c.slots;
        } else {
            ASSERT_NE(record, nullptr) << c.slots;
            EXPECT_EQ(record->count, c.expected);
            EXPECT_EQ(record->codes[c.expected - 1], 'A');
            // When the sequence is shorter than kCheatCodeSlots, the slot after its last code is
            // 0. For the {3, 10, 3} case: codes[2] is 'A' and codes[3] is 0.
            if (c.expected < kCheatCodeSlots) {
                EXPECT_EQ(record->codes[c.expected], 0);
            }
            EXPECT_NE(record->function, nullptr);
        }
        // Also called on the null record of a refused case.
        freeCheatCode(record);
    }
    // Logged by the refused cases that had no end mark within 64 slots.
    EXPECT_NE(log.text().find(" Init cheat code error, input too long"), std::string::npos);
}

TEST(CheatCodeRecords, OnlyTheMostRecentKeysAreCompared) {
    // A sequence of three codes followed by its 0 end mark, within 4 slots.
    const int32_t sequence[] = {'A', 'B', 'C', 0};
    CheatCodeRecord* record = inputCheatCode(sequence, 4);
    ASSERT_NE(record, nullptr);
    struct Case {
        std::vector<int32_t> history;
        bool matches;
    } cases[] = {
        {{'A', 'B', 'C'}, true},
        {{'X', 'Y', 'A', 'B', 'C'}, true},
        {{'A', 'B', 'C', 'D'}, false},
        {{'A', 'X', 'C'}, false},
        {{'B', 'C'}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // Only the last count keys of the history are compared. {'X','Y','A','B','C'} ends in A,
        // B, C and matches. {'A','B','C','D'} ends in B, C, D and does not. A history shorter than
        // the sequence, or an empty one, never matches.
        EXPECT_EQ(cheatCodeMatches(*record, c.history.data(), static_cast<int>(c.history.size())),
                  c.matches);
    }
    freeCheatCode(record);
}

} // namespace
