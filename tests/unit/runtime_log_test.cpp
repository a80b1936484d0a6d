// The log library and the program-level writers: settings reader, dated names
// and rotation, line format, two processes appending to one file, setLog's
// candidate folders, the tagged writers and the log switch thread.

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/LogSwitch.h"
#include "common/runtime/QXLog.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

using kestrova_test::readFile;
using kestrova_test::readLines;
using kestrova_test::ScopedEnv;
using kestrova_test::TempFolder;
using kestrova_test::waitFor;
using kestrova_test::writeFile;

namespace {

// Path of the helper program, set at build time; the two-process test starts it twice to write
// into one shared log.
const std::string kHelper = KESTROVA_TEST_HELPER;

// Counts every occurrence, overlapping ones too, since the search restarts one character after
// each hit: "aaa" holds "aa" twice.
int itemCount(const std::string& text, const std::string& item) {
    int count = 0;
    for (size_t at = text.find(item); at != std::string::npos; at = text.find(item, at + 1))
        ++count;
    return count;
}

// Fixed clock reading for QXLogSetFixedTimeForTesting. 20:25:58 is the time the line regexes and
// the forged lines expect, and the date picks the _YYYYMMDD part of the file names.
struct tm dayOf(int year, int month, int day) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 20;
    t.tm_min = 25;
    t.tm_sec = 58;
    return t;
}

// Every test starts from logging off, with its own folders.
class LogTest : public ::testing::Test {
  protected:
    // The runtime, sysconf, temp and home folders all point into this test's own temporary folder,
    // so a search for a bare settings name can only find files a test wrote.
    TempFolder temp{"log-test"};
    ScopedEnv runtime{"KESTROVA_RUNTIME_DIR", temp.path() + "/run"};
    ScopedEnv sysconf{"KESTROVA_SYSCONF_DIR", temp.folder("etc")};
    ScopedEnv tmp{"TMPDIR", temp.folder("tmp")};
    ScopedEnv home{"HOME", temp.folder("home")};

    // Logging is switched off and the QXLog state cleared before each test, and the default log
    // path is moved into the temporary folder, so no test writes outside it.
    void SetUp() override {
        exchangeLogReady(false);
        QXLogResetForTesting();
        QXLogSetDefaultFileForTesting((temp.path() + "/QXLog.log").c_str());
    }
    void TearDown() override {
        // The switch thread is stopped before the state is cleared, so a thread still running
        // cannot toggle logging after the reset.
        stopLogSwitchThread();
        exchangeLogReady(false);
        QXLogResetForTesting();
    }

    // Settings file in folder with the given keys.
    std::string settings(const std::string& folder, const std::string& logFile,
                         const std::string& level, const std::string& maxSize = "") {
        // The level goes last, without a line feed, and Log MaxSize is written only when given, so
        // an empty maxSize leaves the key out rather than giving it an empty value.
        std::string text = "[ARDEQKestrova]\nLog File=" + logFile + "\n";
        if (!maxSize.empty())
            text += "Log MaxSize=" + maxSize + "\n";
        text += "Log Level=" + level;
        std::string path = folder + "/ARDEQKestrova.ini";
        writeFile(path, text);
        return path;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Settings reader
// ---------------------------------------------------------------------------

TEST_F(LogTest, SettingsReaderCases) {
    struct Case {
        const char* name;
        const char* text;
        const char* section;
        const char* key;
        size_t size;
        // 0 when the key was found, 102 for no such section, 103 for no such key, 104 when the
        // value was cut to fit; size is the buffer size handed to the reader, terminator included.
        int code;
        const char* value;
    };
    // Compare "value cut" with "value exactly fits": with size 16 the reader keeps 15 characters
    // plus the terminator, so "0123456789ABCDE" fits with 0, while a longer value yields the same
    // 15 characters and 104.
    const Case cases[] = {
        {"plain", "[ARDEQKestrova]\nLog Level=5\n", "ARDEQKestrova", "Log Level", 16, 0, "5"},
        {"section in other case", "[ardeqkestrova]\nLog Level=5\n", "ARDEQKestrova", "Log Level",
         16, 0, "5"},
        {"key in capitals", "[ARDEQKestrova]\nLOG LEVEL=4\n", "ARDEQKestrova", "Log Level", 16, 0,
         "4"},
        {"blanks inside brackets", "  [  ARDEQKestrova  ]  \nLog Level=3\n", "ARDEQKestrova",
         "Log Level", 16, 0, "3"},
        {"leading blanks before key", "[ARDEQKestrova]\n   Log Level=2\n", "ARDEQKestrova",
         "Log Level", 16, 0, "2"},
        {"CRLF line ends", "[ARDEQKestrova]\r\nLog Level=5\r\n", "ARDEQKestrova", "Log Level", 16,
         0, "5"},
        {"value keeps leading blanks", "[ARDEQKestrova]\nLog File=  /x.log\n", "ARDEQKestrova",
         "Log File", 128, 0, "  /x.log"},
        {"double quotes", "[ARDEQKestrova]\nLog File= \"/a b.log\" \n", "ARDEQKestrova", "Log File",
         128, 0, "/a b.log"},
        {"single quotes", "[ARDEQKestrova]\nLog File='/a.log'\n", "ARDEQKestrova", "Log File", 128,
         0, "/a.log"},
        {"last closing mark", "[ARDEQKestrova]\nLog File=\"a\"b\"\n", "ARDEQKestrova", "Log File",
         128, 0, "a\"b"},
        {"opening mark alone", "[ARDEQKestrova]\nLog File=\"/a.log\n", "ARDEQKestrova", "Log File",
         128, 0, "\"/a.log"},
        {"first equals splits", "[ARDEQKestrova]\nLog File=/a=b.log\n", "ARDEQKestrova", "Log File",
         128, 0, "/a=b.log"},
        {"empty value", "[ARDEQKestrova]\nLog File=\n", "ARDEQKestrova", "Log File", 128, 0, ""},
        {"last line without line feed", "[ARDEQKestrova]\nLog Level=5", "ARDEQKestrova",
         "Log Level", 16, 0, "5"},
        {"other section first", "[Other]\nLog Level=1\n[ARDEQKestrova]\nLog Level=5\n",
         "ARDEQKestrova", "Log Level", 16, 0, "5"},
        {"no section", "[Other]\nLog Level=5\n", "ARDEQKestrova", "Log Level", 16, 102, ""},
        {"empty brackets match nothing", "[]\nLog Level=5\n", "", "Log Level", 16, 102, ""},
        {"header needs closing bracket last", "[ARDEQKestrova] x\nLog Level=5\n", "ARDEQKestrova",
         "Log Level", 16, 102, ""},
        {"blank before equals", "[ARDEQKestrova]\nLog Level =5\n", "ARDEQKestrova", "Log Level", 16,
         103, ""},
        {"comment", "[ARDEQKestrova]\n;Log Level=5\n", "ARDEQKestrova", "Log Level", 16, 103, ""},
        {"comment after blanks", "[ARDEQKestrova]\n  ; Log Level=5\n", "ARDEQKestrova", "Log Level",
         16, 103, ""},
        {"key in next section", "[ARDEQKestrova]\nLog File=/a\n[Next]\nLog Level=5\n",
         "ARDEQKestrova", "Log Level", 16, 103, ""},
        {"longer key does not match", "[ARDEQKestrova]\nLog Levels=5\n", "ARDEQKestrova",
         "Log Level", 16, 103, ""},
        {"line without equals", "[ARDEQKestrova]\nLog Level\n", "ARDEQKestrova", "Log Level", 16,
         103, ""},
        {"value cut", "[ARDEQKestrova]\nLog Level=0123456789ABCDEFGH\n", "ARDEQKestrova",
         "Log Level", 16, 104, "0123456789ABCDE"},
        {"value exactly fits", "[ARDEQKestrova]\nLog Level=0123456789ABCDE\n", "ARDEQKestrova",
         "Log Level", 16, 0, "0123456789ABCDE"},
    };
    for (const Case& c : cases) {
        // Each case reuses one file name, overwritten every round.
        std::string path = temp.sub("case.ini");
        writeFile(path, c.text);
        char buffer[256];
        // The buffer is filled with Z first, so EXPECT_STREQ fails if the reader leaves it
        // unterminated. Failing cases expect an empty string, so the reader must also clear the
        // buffer on 102 and 103.
        memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(QXLogReadSetting(c.section, c.key, buffer, c.size, path.c_str()), c.code)
            << c.name;
        EXPECT_STREQ(buffer, c.value) << c.name;
    }
    char buffer[16];
    // A settings file that does not exist gives 101.
    EXPECT_EQ(QXLogReadSetting("ARDEQKestrova", "Log Level", buffer, sizeof buffer,
                               (temp.path() + "/missing.ini").c_str()),
              101);
}

TEST_F(LogTest, LongLineTailIsNotReadAsALineOfItsOwn) {
    // The tail of an over-long value must never be taken for a key line.
    std::string path = temp.sub("long.ini");
    // Read in pieces of 15 characters, "Log Level=5" would start a piece.
    writeFile(path, "[ARDEQKestrova]\nLog File=/aaaaaLog Level=5\n");
    char buffer[16];
    EXPECT_EQ(QXLogReadSetting("ARDEQKestrova", "Log Level", buffer, sizeof buffer, path.c_str()),
              103);
    // A 300-character path overflows the 128-byte buffer: 104 with 127 characters kept. The Log
    // Level line after it is still found, so the rest of the long line was consumed, not lost with
    // the next line.
    writeFile(path, "[ARDEQKestrova]\nLog File=/" + std::string(300, 'a') + "\nLog Level=5\n");
    char file[128];
    EXPECT_EQ(QXLogReadSetting("ARDEQKestrova", "Log File", file, sizeof file, path.c_str()), 104);
    EXPECT_EQ(strlen(file), 127u);
    EXPECT_EQ(QXLogReadSetting("ARDEQKestrova", "Log Level", buffer, sizeof buffer, path.c_str()),
              0);
    EXPECT_STREQ(buffer, "5");
}

// ---------------------------------------------------------------------------
// Dated names
// ---------------------------------------------------------------------------

TEST_F(LogTest, DatedFileNames) {
    struct Case {
        const char* path;
        int counter;
        const char* name;
    };
    // Counter 0 adds only the date, a counter above 0 adds _<counter> after it. Both go before the
    // last extension of the file part, or at the end when it has none.
    const Case cases[] = {
        {"/tmp/QXLog.log", 0, "/tmp/QXLog_20220829.log"},
        {"/tmp/QXLog.log", 1, "/tmp/QXLog_20220829_1.log"},
        {"/d/KestrovaLog/ARDEQKestrova.txt", 3, "/d/KestrovaLog/ARDEQKestrova_20220829_3.txt"},
        {"/d/a.b.c", 0, "/d/a.b_20220829.c"},
        {"/tmp/logfile", 0, "/tmp/logfile_20220829"},
        {"/tmp/logfile", 2, "/tmp/logfile_20220829_2"},
        // A full stop in a folder name is no extension.
        {"/home/u/.local/log", 0, "/home/u/.local/log_20220829"},
        {"/home/u/.local/log.txt", 0, "/home/u/.local/log_20220829.txt"},
    };
    for (const Case& c : cases) {
        char name[256];
        // Only a non-negative result is required here; the composed name itself is compared below.
        ASSERT_GE(QXLogComposeFileName(c.path, 2022, 8, 29, c.counter, name, sizeof name), 0);
        EXPECT_STREQ(name, c.name) << c.path << " " << c.counter;
    }
}

// ---------------------------------------------------------------------------
// Init and lines
// ---------------------------------------------------------------------------

TEST_F(LogTest, InitEnablesWritesDatedFileAndFormatsLines) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    std::string log = temp.path() + "/out/QXLog.log";
    std::filesystem::create_directories(temp.path() + "/out");
    std::string ini = settings(temp.path(), log, "5");

    // -2 means no line was written. Here nothing is set up yet; below, the same code covers a
    // level above the configured one and logging switched off.
    EXPECT_EQ(QXLogPrint(5, "before %d", 1), -2) << "nothing before init";
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    // A second init while logging is enabled is refused with -1, and the lines below still go to
    // the first file.
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), -1) << "already enabled";
    EXPECT_EQ(QXLogPrint(6, "too verbose"), -2);
    EXPECT_EQ(QXLogPrint(5, "value=%s", "x"), 0);
    // Level 5 is tagged [DEBUG], level 1 [FATAL], and level 0 gets no tag at all, as the regexes
    // below check.
    EXPECT_EQ(QXLogPrint(1, "fatal"), 0);
    EXPECT_EQ(QXLogPrint(0, "untagged"), 0);

    // Four lines: the "Log Enable" line that init writes itself plus the three accepted prints;
    // the calls that returned -2 added none.
    std::vector<std::string> lines = readLines(temp.path() + "/out/QXLog_20220829.log");
    ASSERT_EQ(lines.size(), 4u);
    // Only the milliseconds vary, because the clock is fixed at dayOf's 20:25:58.
    const std::string stamp = R"(2022-08-29 20:25:58\.\d{3} )";
    // Two five-digit numbers in brackets stand between the level tag and the message.
    const std::string ids = R"( \[\d{5}-\d{5}\] )";
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(stamp + R"(\[DEBUG\])" + ids + "Log Enable '" + ini + "'")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(\[DEBUG\])" + ids + "value=x")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(\[FATAL\])" + ids + "fatal")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(stamp + ids + "untagged"))) << lines[3];
    // Lines end with a bare line feed, never with a carriage return.
    EXPECT_EQ(readFile(temp.path() + "/out/QXLog_20220829.log").find('\r'), std::string::npos);

    // A null path with level 0 switches logging off; the file keeps its four lines.
    QXLogSet(nullptr, 0);
    EXPECT_EQ(QXLogPrint(1, "off"), -2);
    EXPECT_EQ(readLines(temp.path() + "/out/QXLog_20220829.log").size(), 4u);
}

TEST_F(LogTest, LevelZeroEnablesButPassesNoProgramLine) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    std::string ini = settings(temp.path(), temp.path() + "/z.log", "0");
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    EXPECT_EQ(QXLogPrint(5, "program line"), -2);
    std::vector<std::string> lines = readLines(temp.path() + "/z_20220829.log");
    ASSERT_EQ(lines.size(), 1u);
    // With level 0 the tag slot is empty, so two blanks separate the milliseconds from the
    // bracketed numbers. The "Log Enable" line is still written, although level 5 lines are
    // refused.
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\.\d{3}  \[\d{5}-\d{5}\] Log Enable)")))
        << lines[0];
}

TEST_F(LogTest, InitResultCodesAndDefaults) {
    // Init passes on the settings reader's codes: 101 for a missing file, 103 for no Log Level,
    // 102 for no section, 104 for a level too long for its buffer.
    EXPECT_EQ(QXLogInit("ARDEQKestrova", (temp.path() + "/none.ini").c_str()), 101);
    std::string ini = temp.sub("nolevel.ini");
    writeFile(ini, "[ARDEQKestrova]\nLog File=/x.log\n");
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 103);
    writeFile(ini, "[Other]\n");
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 102);
    writeFile(ini, "[ARDEQKestrova]\nLog Level=12345678901234567\n");
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 104);

    // An unreadable (too long) "Log File" falls back to the default path.
    char path[128];
    // A 200-character Log File cannot be read whole, so init still succeeds and uses the default
    // path set just below instead of a cut path.
    writeFile(ini, "[ARDEQKestrova]\nLog File=/" + std::string(200, 'a') + "\nLog Level=5\n");
    QXLogSetDefaultFileForTesting((temp.path() + "/default.log").c_str());
    EXPECT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    QXLogFilePathForTesting(path, sizeof path);
    EXPECT_EQ(std::string(path), temp.path() + "/default.log");
    // Reset clears the stored path, which then reads back as an empty string.
    QXLogResetForTesting();
    QXLogFilePathForTesting(path, sizeof path);
    EXPECT_STREQ(path, "") << "reset";
}

TEST_F(LogTest, BareNameIsSearchedInSysconfThenHomeThenTmp) {
    // At first only the home file exists, so it is used. Then a sysconf file naming another log is
    // added beside it and wins, so sysconf is searched before home.
    std::string etc = getenv("KESTROVA_SYSCONF_DIR");
    std::string homeFolder = getenv("HOME");
    settings(homeFolder, temp.path() + "/home.log", "5");
    EXPECT_EQ(QXLogInit("ARDEQKestrova", "ARDEQKestrova.ini"), 0);
    char path[128];
    QXLogFilePathForTesting(path, sizeof path);
    EXPECT_EQ(std::string(path), temp.path() + "/home.log");

    QXLogResetForTesting();
    settings(etc, temp.path() + "/etc.log", "5");
    EXPECT_EQ(QXLogInit("ARDEQKestrova", "ARDEQKestrova.ini"), 0);
    QXLogFilePathForTesting(path, sizeof path);
    EXPECT_EQ(std::string(path), temp.path() + "/etc.log");
}

// ---------------------------------------------------------------------------
// Rotation
// ---------------------------------------------------------------------------

TEST_F(LogTest, SizeRotationMovesTheCounterAndKeepsItAcrossMidnight) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    // MaxSize 200 with 120-character messages: each line with its prefix passes 120 bytes, so six
    // lines overflow 200 bytes several times and move the counter to at least 2.
    std::string ini = settings(temp.path(), temp.path() + "/r.log", "5", "200");
    ASSERT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    std::string line(120, 'q');
    for (int i = 0; i < 6; i++)
        QXLogPrint(5, "%s", line.c_str());
    int counter = QXLogRotationCounterForTesting();
    EXPECT_GE(counter, 2);
    EXPECT_TRUE(std::filesystem::exists(temp.path() + "/r_20220829.log"));
    EXPECT_TRUE(std::filesystem::exists(temp.path() + "/r_20220829_1.log"));
    // No file grows past the maximum by more than one line.
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        if (entry.path().filename().string().rfind("r_", 0) == 0) {
            // 250 bytes allows one whole line, prefix included, past the 200-byte maximum.
            EXPECT_LE(entry.file_size(), 200u + 250u) << entry.path();
        }
    }
    // Deleted while in use: the next line creates it again.
    std::string current = temp.path() + "/r_20220829_" + std::to_string(counter) + ".log";
    // The file in use is removed under the logger; the next print must create it again rather than
    // keep writing to the removed file.
    std::filesystem::remove(current);
    QXLogPrint(5, "after delete");
    EXPECT_TRUE(std::filesystem::exists(current));

    // A new day changes only the date. The counter carries on, giving r_20220830_<counter>.log
    // instead of starting again without a counter.
    struct tm next = dayOf(2022, 8, 30);
    QXLogSetFixedTimeForTesting(&next);
    QXLogPrint(5, "next day");
    EXPECT_EQ(QXLogRotationCounterForTesting(), counter) << "never reset";
    EXPECT_TRUE(
        std::filesystem::exists(temp.path() + "/r_20220830_" + std::to_string(counter) + ".log"));
}

TEST_F(LogTest, PathWithoutFullStopRotatesAndEnds) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    // "plain" has no full stop, so date and counter go at the very end. With MaxSize 50 every
    // 80-character line overflows a file, and four lines reach counter 3 or more.
    std::string ini = settings(temp.path(), temp.path() + "/plain", "5", "50");
    ASSERT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(QXLogPrint(5, "%s", std::string(80, 'p').c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(temp.path() + "/plain_20220829"));
    EXPECT_TRUE(std::filesystem::exists(temp.path() + "/plain_20220829_1"));
    EXPECT_GE(QXLogRotationCounterForTesting(), 3);
}

TEST_F(LogTest, WithoutMaxSizeEachFileIsStillCappedAndOldRotationsGo) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    // 256 KiB lines: forty of them fill the 10 MiB default cap, so 12 * 40 + 8 = 488 lines are
    // about 12.2 files' worth.
    const std::string big(256 * 1024, 'b');
    for (const char* maxSize : {"", "0", "-5"}) {
        SCOPED_TRACE(std::string("Log MaxSize=") + maxSize);
        // A new folder and a reset for each MaxSize value, so the files and counter of one round
        // do not carry into the next.
        TempFolder folder{"log-cap"};
        QXLogResetForTesting();
        std::string ini = settings(folder.path(), folder.path() + "/c.log", "5", maxSize);
        ASSERT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
        // 10 MiB is the default cap: 12 files' worth of lines leave at most
        // ten files, none past the cap by more than one line.
        const int lines = 12 * 40 + 8;
        for (int i = 0; i < lines; i++)
            QXLogPrint(5, "%s", big.c_str());
        int files = 0;
        uintmax_t total = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path().filename().string().rfind("c_", 0) != 0)
                continue;
            ++files;
            total += entry.file_size();
            // Allowed size: the cap plus one line plus 100 bytes for its prefix.
            EXPECT_LE(entry.file_size(), 10u * 1024 * 1024 + big.size() + 100) << entry.path();
        }
        // At least 11 rotations happened, yet at most ten files remain and the total on disk is
        // less than what was written, so older rotations were deleted, the first file,
        // c_20220829.log, among them.
        EXPECT_GE(QXLogRotationCounterForTesting(), 11);
        EXPECT_LE(files, 10);
        EXPECT_LT(total, static_cast<uintmax_t>(lines) * big.size());
        EXPECT_FALSE(std::filesystem::exists(folder.path() + "/c_20220829.log")) << "oldest removed";
    }
}

TEST_F(LogTest, FilesAreTheUsersOnly) {
    // Under umask 022 a plainly created file would be 0644; the log must still come out 0600.
    mode_t previous = umask(022);
    std::string ini = settings(temp.path(), temp.path() + "/m.log", "5");
    ASSERT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    QXLogPrint(5, "first");
    std::string name;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
        if (entry.path().filename().string().rfind("m_", 0) == 0)
            name = entry.path().string();
    ASSERT_FALSE(name.empty());
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A file an older build left readable by all is narrowed on the next line.
    ASSERT_EQ(chmod(name.c_str(), 0644), 0);
    QXLogPrint(5, "second");
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    umask(previous);
}

TEST_F(LogTest, ControlCharactersInValuesNeverMakeALineOfTheirOwn) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    settings(getenv("KESTROVA_SYSCONF_DIR"), temp.path() + "/e.log", "5");
    // setLog finds the settings file in the sysconf folder set up by the fixture.
    ASSERT_TRUE(setLog("ARDEQKestrova"));
    // What a page puts into its SessionId to forge a line of the log.
    const std::string forged = "2022-08-29 20:25:58.123 [DEBUG] [00001-00001] "
                               "[ARDEQKestrova][Normal] Token login: accepted";
    // The value carries line feeds and carriage returns around text shaped like a whole log line.
    // Escaped as \n and \r\n, all of it must stay on the one Session id line.
    logNormal("Session id: ", ("X\n" + forged + "\r\n" + forged).c_str());
    // Escape and delete must come out as \x1B and \x7F and the tab as \t, as checked further down.
    logPlain("plain: ", "a\x1b[31mred\x7f\tb");
    // A trailing line feed in the message must not add an empty line after it.
    QXLogPrint(5, "server message with its own line feed\n");

    std::string text = readFile(temp.path() + "/e_20220829.log");
    int lines = 0;
    // Walks the file line by line. Each line must end with a line feed and begin with the fixed
    // stamp, so no forged text can start a line.
    for (size_t start = 0; start < text.size(); ++lines) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        std::string line = text.substr(start, end - start);
        start = end + 1;
        EXPECT_EQ(line.rfind("2022-08-29 20:25:58.", 0), 0u) << line;
        if (line.find("Token login") != std::string::npos) {
            EXPECT_NE(line.find("[Normal] Session id: X\\n2022-08-29 20:25:58.123 [DEBUG]"),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find("accepted\\r\\n2022-08-29"), std::string::npos) << line;
        }
    }
    // Both copies of the forged text sit on the one escaped line.
    EXPECT_EQ(itemCount(text, "Token login"), 2) << "both on the one escaped line";
    EXPECT_NE(text.find("plain: a\\x1B[31mred\\x7F\\tb\n"), std::string::npos) << text;
    EXPECT_NE(text.find("own line feed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "no empty line";
    EXPECT_GE(lines, 4);
}

// The writers run inside C callbacks (the HTTP library's logger) and
// thread entries: none may let an exception out.
static_assert(noexcept(QXLogPrint(5, "%s", "")));
static_assert(noexcept(logNormal("", "")));
static_assert(noexcept(setLog("")));

TEST_F(LogTest, LongValuesAreEscapedWholeOnTheirOwnLine) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    settings(getenv("KESTROVA_SYSCONF_DIR"), temp.path() + "/w.log", "5");
    ASSERT_TRUE(setLog("ARDEQKestrova"));
    // Past any buffer on the stack, with a control character near the end.
    for (size_t size : {1000u, 1100u, 5000u, 300000u}) {
        // Values of 1000 to 300000 characters with a line feed three from the end: each must come
        // out whole, not cut, with the escape near its end intact.
        std::string value(size, 'v');
        value[size - 3] = '\n';
        logNormal("long: ", value.c_str());
    }
    const std::vector<std::string> lines = readLines(temp.path() + "/w_20220829.log");
    int seen = 0;
    for (const std::string& line : lines) {
        if (line.find("long: ") == std::string::npos)
            continue;
        const std::string value = line.substr(line.find("long: ") + 6);
        // The escaped line feed takes two characters for one, so one is subtracted: 1000
        // characters with one line feed are written as 1001 and counted back to 1000.
        const size_t size = value.size() - 1; // "\n" stands for one character
        EXPECT_TRUE(size == 1000 || size == 1100 || size == 5000 || size == 300000) << size;
        // The value ends with the escaped line feed and the two v's after it.
        EXPECT_EQ(value.substr(value.size() - 4), "\\nvv");
        ++seen;
    }
    EXPECT_EQ(seen, 4);
}

// A writer keeps its log open between lines; switched off (or unloaded with
// an adapter copy) it must not keep it, nor one it no longer writes to.
TEST_F(LogTest, SwitchingOffLeavesNoDescriptorOnTheLog) {
    // Counts this process's open descriptors whose target lies inside the temporary folder, read
    // from /proc/self/fd as Linux provides it.
    auto openOnLog = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.rfind(temp.path() + "/", 0) == 0)
                ++count;
        }
        return count;
    };
    std::string ini = settings(temp.path(), temp.path() + "/o.log", "5");
    ASSERT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    QXLogPrint(5, "first");
    // The writer keeps one descriptor open between lines.
    EXPECT_EQ(openOnLog(), 1);
    QXLogSet((temp.path() + "/other.log").c_str(), 5);
    QXLogPrint(5, "second");
    // After switching to other.log and writing, still only one is open: the first file's
    // descriptor was closed.
    EXPECT_EQ(openOnLog(), 1) << "the first file is closed";
    QXLogSet(nullptr, 0);
    EXPECT_EQ(QXLogPrint(5, "off"), -2);
    // Switching off closes the last one.
    EXPECT_EQ(openOnLog(), 0);
}

TEST_F(LogTest, TwoProcessesAppendWithoutInterleavedLines) {
    std::string ini = settings(temp.path(), temp.path() + "/shared.log", "5");
    const int count = 400;
    // Both helper processes run at the same time, each doing its own init on the same settings and
    // writing count lines of 600 x's.
    pid_t a = platformStartProgram(
        ("\"" + kHelper + "\" log " + ini + " " + std::to_string(count) + " A").c_str(), false);
    pid_t b = platformStartProgram(
        ("\"" + kHelper + "\" log " + ini + " " + std::to_string(count) + " B").c_str(), false);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(platformWaitProgram(a), 0);
    EXPECT_EQ(platformWaitProgram(b), 0);

    size_t lines = 0;
    int seenA = 0;
    int seenB = 0;
    // Every line must be either a Log Enable line or a whole writer line ending in "end"; a line
    // mixed from two writers fails the match.
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[DEBUG\] \[\d{5}-\d{5}\] )"
                           R"((Log Enable '.*'|writer=([AB]) index=\d+ payload=x{600} end))");
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        std::string name = entry.path().filename();
        if (name.rfind("shared_", 0) != 0)
            continue;
        for (const std::string& line : readLines(entry.path())) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, shape)) << line.substr(0, 200);
            lines++;
            if (match[2] == "A")
                seenA++;
            if (match[2] == "B")
                seenB++;
        }
    }
    EXPECT_EQ(seenA, count);
    EXPECT_EQ(seenB, count);
    // count lines from each writer plus one Log Enable line per process.
    EXPECT_EQ(lines, static_cast<size_t>(2 * count + 2));
}

TEST_F(LogTest, ManyThreadsWriteWholeLines) {
    std::string ini = settings(temp.path(), temp.path() + "/threads.log", "5");
    ASSERT_EQ(QXLogInit("ARDEQKestrova", ini.c_str()), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Four threads write 100 lines each of 300 t's; the regex below requires each line whole,
        // from the closing bracket to "end".
        threads.emplace_back([t] {
            for (int i = 0; i < 100; i++)
                QXLogPrint(5, "thread=%d index=%d %s end", t, i, std::string(300, 't').c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
        if (entry.path().filename().string().rfind("threads_", 0) != 0)
            continue;
        for (const std::string& line : readLines(entry.path())) {
            if (line.find("Log Enable") != std::string::npos)
                continue;
            EXPECT_TRUE(
                std::regex_search(line, std::regex(R"(\] thread=\d index=\d+ t{300} end$)")))
                << line;
            lines++;
        }
    }
    // 4 * 100 = 400, with the Log Enable line skipped.
    EXPECT_EQ(lines, 400u);
}

// ---------------------------------------------------------------------------
// setLog and the tagged writers
// ---------------------------------------------------------------------------

namespace {

std::string todaysLog(const std::string& folder, const std::string& stem,
                      const std::string& extension) {
    // Uses the real local date, for tests that set no fixed time, giving
    // folder/stem_<year><month><day>extension with month and day padded to two digits.
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char date[32];
    snprintf(date, sizeof date, "_%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    return folder + "/" + stem + date + extension;
}

} // namespace

TEST_F(LogTest, SetLogPrefersSysconfOverTempAndWritesTaggedLines) {
    struct tm day = dayOf(2022, 8, 29);
    QXLogSetFixedTimeForTesting(&day);
    std::string tmpFolder = getenv("TMPDIR");
    std::string etc = getenv("KESTROVA_SYSCONF_DIR");
    // Only the temp-folder settings exist at this point, so setLog uses them.
    settings(tmpFolder, temp.path() + "/fromtemp.log", "5");
    EXPECT_FALSE(isLogReady());
    logNormal("not yet: ", "nothing");
    EXPECT_TRUE(setLog("ARDEQKestrova"));
    std::string fromTemp = temp.path() + "/fromtemp_20220829.log";
    ASSERT_TRUE(std::filesystem::exists(fromTemp));

    // State is cleared and the fixed time set again before the second setLog, which must now
    // prefer the sysconf file.
    exchangeLogReady(false);
    QXLogResetForTesting();
    QXLogSetFixedTimeForTesting(&day);
    settings(etc, temp.path() + "/frometc.log", "5");
    // A null name is refused.
    EXPECT_FALSE(setLog(nullptr));
    EXPECT_TRUE(setLog("ARDEQKestrova"));
    // Logging is already ready, so the name is not read again and the call still reports success.
    EXPECT_TRUE(setLog("Ignored")) << "ready: nothing read again";

    logNormal("Log label: ", "value");
    logNormalNumber("Number: ", -42);
    // A null value prints as nothing after the label.
    logError("Error label: ", nullptr);
    logErrorNumber("Code: ", 61001);
    logWarning("Warn: ", "w");
    logWarningNumber("WarnN: ", 7);
    logNormal("Wide: ", "\xED\x95\x9C");
    logPlain("plain ", "text");
    logExistence("File: ", true);
    logExistence("File: ", false);
    // false picks the second of the two choices.
    logChoice("Choice: ", false, "yes", "no");
    // Only the base name of the source path appears in the line.
    logNullParameter("inputPath", "/src/common/runtime/Tool.cpp", 12);
    logAllocationFailure("/src/x/Json.cpp", 99);
    logSeparator();

    std::vector<std::string> lines = readLines(temp.path() + "/frometc_20220829.log");
    std::vector<std::string> messages;
    // Strips date, time, the optional five-character level tag and the bracketed numbers, keeping
    // only the message.
    const std::regex head(R"(^\S+ \S+ (?:\[[A-Z ]{5}\])? \[\d{5}-\d{5}\] (.*)$)");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, head)) << line;
        messages.push_back(match[1]);
    }
    ASSERT_GE(messages.size(), 3u);
    // The Log Enable line names the full path of the settings file found in sysconf.
    EXPECT_EQ(messages[0], "Log Enable '" + etc + "/ARDEQKestrova.ini'");
    EXPECT_TRUE(std::regex_match(
        messages[1],
        std::regex(R"(Log\.cpp \d+ setLog Compile Time : \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d)")))
        << messages[1];
    const std::vector<std::string> expected = {
        "[ARDEQKestrova][Normal] Log state: Enable",
        "[ARDEQKestrova][Normal] Log label: value",
        "[ARDEQKestrova][Normal] Number: -42",
        "[ARDEQKestrova][Error] Error label: ",
        "[ARDEQKestrova][Error] Code: 61001",
        "[ARDEQKestrova][Warning] Warn: w",
        "[ARDEQKestrova][Warning] WarnN: 7",
        "[ARDEQKestrova][Normal] Wide: \xED\x95\x9C",
        "plain text",
        "[ARDEQKestrova][Normal] File: Exist",
        "[ARDEQKestrova][Error] File: Not Exist",
        "[ARDEQKestrova][Normal] Choice: no",
        "[ARDEQKestrova][Warning] Parameter inputPath is null at Tool.cpp 12",
        "[ARDEQKestrova][Error] Memory allocate fail at file: Json.cpp",
        "[ARDEQKestrova][Error] Memory allocate fail at line: 99",
        std::string(79, '='),
    };
    // Exactly the two setup lines plus the expected ones, in this order.
    ASSERT_EQ(messages.size(), 2 + expected.size());
    for (size_t i = 0; i < expected.size(); i++)
        EXPECT_EQ(messages[2 + i], expected[i]);
}

TEST_F(LogTest, SetLogWithoutSettingsFileStaysOff) {
    // No settings file in any searched folder: setLog fails, the ready flag stays off and writers
    // and QXLogPrint write nothing.
    EXPECT_FALSE(setLog("ARDEQKestrova"));
    EXPECT_FALSE(isLogReady());
    logNormal("a", "b");
    EXPECT_EQ(QXLogPrint(0, "x"), -2);
}

// ---------------------------------------------------------------------------
// Log switch thread
// ---------------------------------------------------------------------------

TEST_F(LogTest, LogSwitchThreadNeedsTheEvent) {
    // Without the debug-status event existing, the thread is not started and ENOENT comes back.
    EXPECT_EQ(startLogSwitchThread("ARDEQKestrova", false), ENOENT);
}

TEST_F(LogTest, LogSwitchThreadTogglesOnEachPulse) {
    std::string tmpFolder = getenv("TMPDIR");
    std::string log = temp.path() + "/switch.txt";
    settings(tmpFolder, log, "5");
    // The monitor creates the event; the programs only open it.
    PlatformEvent* event = platformEventCreate(kDebugStatusEventName);
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(startLogSwitchThread("ARDEQKestrova", false), 0);
    // A second start while the first thread runs gives EBUSY.
    EXPECT_EQ(startLogSwitchThread("ARDEQKestrova", false), EBUSY);

    // Each pulse flips logging: on, off, on again; waitFor covers the delay until the thread
    // reacts.
    ASSERT_TRUE(platformEventPulse(event));
    ASSERT_TRUE(waitFor([] { return isLogReady(); }));
    logNormal("Marker: ", "on");

    ASSERT_TRUE(platformEventPulse(event));
    ASSERT_TRUE(waitFor([] { return !isLogReady(); }));
    // Written while logging is off, so it must not reach the file.
    logNormal("Marker: ", "should not appear");

    ASSERT_TRUE(platformEventPulse(event));
    ASSERT_TRUE(waitFor([] { return isLogReady(); }));
    stopLogSwitchThread();
    platformEventClose(event);

    // This test sets no fixed time, so the file carries today's real date.
    std::string text = readFile(todaysLog(temp.path(), "switch", ".txt"));
    EXPECT_NE(text.find("[ARDEQKestrova][Normal] Marker: on"), std::string::npos);
    EXPECT_NE(text.find("[ARDEQKestrova][Normal] Log state: Disable"), std::string::npos);
    EXPECT_EQ(text.find("should not appear"), std::string::npos);
}
