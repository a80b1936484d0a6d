// Platform layer: the folder overrides, per-user locks and named events across
// two processes, program starts and exit codes, process scans, the port probe
// against real sockets, and module loading.

#include "common/platform/Platform.h"
#include "tests/helpers/ProcessHelpers.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

using kestrova_test::ScopedEnv;
using kestrova_test::TempFolder;
using kestrova_test::waitFor;

namespace {

// Path of the test helper program, supplied by the build; the tests run it with a first word such
// as exit, signal, lock, wait-event, args, sleep or killname.
const std::string kHelper = KESTROVA_TEST_HELPER;

// Quotes the helper path so a path with blanks reaches the command-line splitting as one word; the
// arguments are appended unquoted and split there.
std::string helperCommand(const std::string& arguments) {
    return "\"" + kHelper + "\" " + arguments;
}

// Each test gets a private runtime folder, so locks and events of parallel
// test runs never meet.
class PlatformTest : public ::testing::Test {
  protected:
    // Declared before runtime so it is made first and removed last: runtime reads temp.path() when
    // built, and the environment is restored before the folder goes away.
    TempFolder temp{"platform-test"};
    ScopedEnv runtime{"KESTROVA_RUNTIME_DIR", temp.path() + "/run"};
};

// A copy of the helper under a name of our own: scans and kills by name then
// cannot meet helpers of tests running in parallel. The name is longer than
// the 15 characters of comm on purpose.
std::string uniqueHelperCopy(const TempFolder& temp, const std::string& name) {
    // The copy lies under the test's own temp folder; chmod gives it the execute bits it needs to
    // be started by path.
    std::string path = temp.sub("bin/" + name);
    std::filesystem::copy_file(kHelper, path);
    chmod(path.c_str(), 0755);
    return path;
}

// Scans each numeric entry of /proc for a process whose parent is this test and whose state is Z,
// an exited child that nobody has reaped.
bool hasZombieChild() {
    bool zombie = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9')
            continue;
        std::string stat = kestrova_test::readFile(entry.path().string() + "/stat");
        // The command name in parentheses may hold blanks or ')', so the fields are found from the
        // last ')'. In "123 (a b) Z 456" the ')' is at index 8, the state at 10 and the parent id
        // starts at 12; the guard skips text too short to reach the parent.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        long parent = strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent == getpid() && state == 'Z')
            zombie = true;
    }
    return zombie;
}

} // namespace

// ---------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, FolderOverridesAndDefaults) {
    {
        // A trailing slash is dropped from the appdata override, while the temp folder always ends
        // in exactly one slash.
        ScopedEnv a("KESTROVA_COMMON_APPDATA", "/srv/appdata/");
        ScopedEnv s("KESTROVA_SYSCONF_DIR", "/srv/etc");
        ScopedEnv t("TMPDIR", "/srv/tmp");
        EXPECT_EQ(platformCommonAppDataFolder(), "/srv/appdata");
        EXPECT_EQ(platformSysconfFolder(), "/srv/etc");
        EXPECT_EQ(platformUserTempFolder(), "/srv/tmp/");
    }
    {
        ScopedEnv a("KESTROVA_COMMON_APPDATA", nullptr);
        // An empty override counts as unset, so the sysconf folder falls back to /etc just as the
        // unset appdata falls back to /var/lib.
        ScopedEnv s("KESTROVA_SYSCONF_DIR", "");
        ScopedEnv t("TMPDIR", nullptr);
        EXPECT_EQ(platformCommonAppDataFolder(), "/var/lib");
        EXPECT_EQ(platformSysconfFolder(), "/etc");
        EXPECT_EQ(platformUserTempFolder(), "/tmp/");
    }
    {
        ScopedEnv t("TMPDIR", "/srv/tmp/");
        EXPECT_EQ(platformUserTempFolder(), "/srv/tmp/");
    }
}

TEST_F(PlatformTest, DesktopFolderFromEnvironmentUserDirsOrHome) {
    std::string home = temp.folder("home");
    ScopedEnv h("HOME", home);
    // With XDG_CONFIG_HOME unset, the user-dirs.dirs file is looked for under HOME/.config.
    ScopedEnv c("XDG_CONFIG_HOME", nullptr);
    {
        // The environment variable wins over everything and loses its trailing slash.
        ScopedEnv d("XDG_DESKTOP_DIR", "/srv/desk/");
        EXPECT_EQ(platformDesktopFolder(), "/srv/desk");
    }
    ScopedEnv d("XDG_DESKTOP_DIR", nullptr);
    // Without the variable and without the file, the desktop is Desktop under the home folder.
    EXPECT_EQ(platformDesktopFolder(), home + "/Desktop");
    // The comment line and the download entry are skipped, and $HOME in the desktop entry is
    // replaced by the home folder.
    kestrova_test::writeFile(
        temp.sub("home/.config/user-dirs.dirs"),
        "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(platformDesktopFolder(), home + "/Schreibtisch");
    // The home folder, unlike the desktop folder, ends in a slash.
    EXPECT_EQ(platformHomeFolder(), home + "/");
}

TEST_F(PlatformTest, RuntimeFolderIsPrivateAndRefusedWhenNotOurs) {
    std::string folder;
    // The override is used as it stands, and the folder is made with mode 0700.
    ASSERT_TRUE(platformRuntimeFolder(folder));
    EXPECT_EQ(folder, temp.path() + "/run");
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(platformRuntimeSubfolder("locks"), folder + "/locks");

    // Missing parents are made; a folder left open to others is closed.
    {
        ScopedEnv r("KESTROVA_RUNTIME_DIR", temp.path() + "/a/b/run");
        ASSERT_TRUE(platformRuntimeFolder(folder));
        EXPECT_EQ(folder, temp.path() + "/a/b/run");
        // Opening the folder to all and asking again shows that each call checks the mode again
        // and tightens it back to 0700.
        chmod(folder.c_str(), 0777);
        ASSERT_TRUE(platformRuntimeFolder(folder));
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    // A file, or a link to a folder, where the folder should be.
    std::string linked = temp.path() + "/linked";
    // A link is refused even when it points at a real folder: the path itself must be a folder.
    ASSERT_EQ(symlink(temp.folder("elsewhere").c_str(), linked.c_str()), 0);
    {
        ScopedEnv r("KESTROVA_RUNTIME_DIR", linked);
        EXPECT_FALSE(platformRuntimeFolder(folder));
    }
    std::string file = temp.sub("not-a-folder");
    kestrova_test::writeFile(file, "x");
    {
        ScopedEnv r("KESTROVA_RUNTIME_DIR", file);
        int error = 0;
        // On failure the folder string is emptied and error gets a nonzero value.
        EXPECT_FALSE(platformRuntimeFolder(folder, &error));
        EXPECT_TRUE(folder.empty());
        EXPECT_NE(error, 0);
    }
    // A folder of another user (only root can make one for the test).
    if (geteuid() == 0) {
        // Only root may chown, hence the euid check; the folder is given an owner other than this
        // user.
        std::string foreign = temp.folder("foreign");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        ScopedEnv r("KESTROVA_RUNTIME_DIR", foreign);
        int error = 0;
        EXPECT_FALSE(platformRuntimeFolder(folder, &error));
        EXPECT_EQ(error, EACCES);
        // Once the runtime folder is refused, taking a lock and creating an event both fail as
        // well.
        EXPECT_EQ(platformLockAcquire("someone_lock", 0), nullptr);
        EXPECT_EQ(platformEventCreate("someone_event"), nullptr);
    }
}

// A folder shared like /tmp gets a private folder per user; anything that
// lets another user put files where ours are loaded from is refused.
TEST_F(PlatformTest, SharedFolderGivesEachUserAPrivateFolder) {
    // The uid is the name of the per-user subfolder made inside a shared folder.
    const std::string uid = std::to_string(geteuid());
    struct stat info {};

    // A folder of one user (a build's or a test's) is used as it is.
    std::string plain = temp.folder("plain");
    // A folder of one owner, and a path that does not exist yet, come back unchanged with no
    // subfolder made.
    EXPECT_EQ(platformUserShareFolder(plain), plain);
    std::string missing = temp.path() + "/missing";
    EXPECT_EQ(platformUserShareFolder(missing), missing);
    // Writable by all but without the sticky bit: not a shared folder.
    std::string open = temp.folder("open");
    // Mode 0777 without the sticky bit is still not treated as shared, so the folder comes back
    // unchanged.
    chmod(open.c_str(), 0777);
    EXPECT_EQ(platformUserShareFolder(open), open);

    std::string shared = temp.folder("shared");
    // With 01777, the /tmp pattern, a subfolder named after the uid is made; lstat checks the
    // subfolder itself and not the target of a link, and 07777 requires exactly 0700 with no
    // special bits.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    EXPECT_EQ(platformUserShareFolder(shared), shared + "/" + uid);
    ASSERT_EQ(lstat((shared + "/" + uid).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Opened to others afterwards: closed again.
    chmod((shared + "/" + uid).c_str(), 0777);
    // A trailing slash on the argument is not doubled in the result.
    EXPECT_EQ(platformUserShareFolder(shared + "/"), shared + "/" + uid);
    ASSERT_EQ(lstat((shared + "/" + uid).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    struct Planted {
        const char* what;
        void (*plant)(const std::string& path, const std::string& elsewhere);
        bool needsRoot;
    };
    // Each case puts something in the uid slot of a fresh sticky folder before the call; every
    // case must give an empty result and a nonzero error.
    const Planted cases[] = {
        {"a link to a folder of the planter",
         [](const std::string& path, const std::string& elsewhere) {
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         false},
        {"a file",
         [](const std::string& path, const std::string&) { kestrova_test::writeFile(path, "x"); },
         false},
        {"a folder of another user",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         },
         true},
    };
    // The index grows only for cases that run, inside the elsewhere name, so each case gets its
    // own planted and elsewhere folders.
    int index = 0;
    for (const Planted& planted : cases) {
        if (planted.needsRoot && geteuid() != 0)
            continue;
        SCOPED_TRACE(planted.what);
        std::string folder = temp.folder("planted" + std::to_string(index));
        std::string elsewhere = temp.folder("elsewhere" + std::to_string(index++));
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        planted.plant(folder + "/" + uid, elsewhere);
        int error = 0;
        EXPECT_EQ(platformUserShareFolder(folder, &error), "");
        EXPECT_NE(error, 0);
    }
}

TEST_F(PlatformTest, RuntimeFolderFallsBackToXdgRuntimeDir) {
    ScopedEnv r("KESTROVA_RUNTIME_DIR", nullptr);
    ScopedEnv x("XDG_RUNTIME_DIR", temp.path());
    std::string folder;
    ASSERT_TRUE(platformRuntimeFolder(folder));
    // Without the override, a folder named ARDEQKestrova under XDG_RUNTIME_DIR is used.
    EXPECT_EQ(folder, temp.path() + "/ARDEQKestrova");
}

TEST_F(PlatformTest, ExecutablePathFolderAndUser) {
    std::string path = platformExecutablePath();
    ASSERT_FALSE(path.empty());
    // The test binary is named platform_test, so the path must be that of this process.
    EXPECT_EQ(std::filesystem::path(path).filename(), "platform_test");
    EXPECT_EQ(platformExecutableFolder(), std::filesystem::path(path).parent_path().string());
    EXPECT_FALSE(platformUserName().empty());
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, LockExcludesInOneProcessAndIsFreeAfterRelease) {
    PlatformLock* first = platformLockAcquire("u_one", 0);
    ASSERT_NE(first, nullptr);
    int error = -1;
    // A second acquire of the same name in the same process fails at once with error 0, which
    // tells a held lock apart from a real failure; another name is independent.
    EXPECT_EQ(platformLockAcquire("u_one", 0, &error), nullptr);
    EXPECT_EQ(error, 0); // busy, not an error
    PlatformLock* other = platformLockAcquire("u_two", 0);
    EXPECT_NE(other, nullptr);
    platformLockRelease(other);
    platformLockRelease(first);
    PlatformLock* again = platformLockAcquire("u_one", 0);
    EXPECT_NE(again, nullptr);
    platformLockRelease(again);
    // Release accepts null.
    platformLockRelease(nullptr);
}

TEST_F(PlatformTest, LockWaitSucceedsWhenHolderReleasesDuringTheWait) {
    PlatformLock* held = platformLockAcquire("u_wait", 0);
    ASSERT_NE(held, nullptr);
    // Another thread frees the lock 50 ms after the wait begins; the 60 s timeout only bounds a
    // hang, and a non-null result shows the waiting acquire notices the release.
    std::thread releaser([held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        platformLockRelease(held);
    });
    PlatformLock* waited = platformLockAcquire("u_wait", 60000);
    releaser.join();
    EXPECT_NE(waited, nullptr);
    platformLockRelease(waited);
}

TEST_F(PlatformTest, LockNamesThatLeaveTheFolderAreRefused) {
    int error = 0;
    // A name that could reach outside the locks folder gets EINVAL; an empty name and null are
    // refused as well.
    EXPECT_EQ(platformLockAcquire("../escape", 0, &error), nullptr);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(platformLockAcquire("", 0, &error), nullptr);
    EXPECT_EQ(platformLockAcquire(nullptr, 0, &error), nullptr);
}

TEST_F(PlatformTest, LockActivitySeesOtherOpensOfItsFilesOnly) {
    // Named as getMutexLock names them, so the helper can take one.
    const std::string user = platformUserName();
    // The helper's lock command adds the user name in front, so these names match the lock it
    // takes for channelB.
    const std::string nameA = user + "_channelA";
    const std::string nameB = user + "_channelB";
    const char* names[] = {nameA.c_str(), nameB.c_str()};
    // Watches both lock files; a wait returns how many opens were seen, and 0 when the timeout
    // runs out.
    PlatformLockActivity* activity = platformLockActivityOpen(names, 2);
    ASSERT_NE(activity, nullptr);
    // Nothing happened yet: the wait runs out.
    EXPECT_EQ(platformLockActivityWait(activity, 50), 0);
    // A lock of another name does not wake it.
    PlatformLock* other = platformLockAcquire((user + "_other").c_str(), 0);
    ASSERT_NE(other, nullptr);
    platformLockRelease(other);
    EXPECT_EQ(platformLockActivityWait(activity, 50), 0);
    // A holder of one of its locks, even from another process, does.
    kestrova_test::ScopedProgram holder({kHelper, "lock", "channelB", "0", "-"});
    ASSERT_TRUE(holder.started());
    EXPECT_GE(platformLockActivityWait(activity, 5000), 1);
    // Opens already queued are read by a drain without waiting.
    PlatformLock* lock = platformLockAcquire(nameA.c_str(), 0);
    ASSERT_NE(lock, nullptr);
    platformLockRelease(lock);
    // A timeout of 0 reads the opens already queued and returns at once; the second call finds the
    // queue empty.
    EXPECT_GE(platformLockActivityWait(activity, 0), 1);
    EXPECT_EQ(platformLockActivityWait(activity, 0), 0);
    // A removed file is made again and counts as activity.
    std::filesystem::remove(temp.path() + "/run/locks/" + nameA);
    EXPECT_GE(platformLockActivityWait(activity, 2000), 1);
    EXPECT_TRUE(std::filesystem::exists(temp.path() + "/run/locks/" + nameA));
    platformLockActivityClose(activity);
    // Close accepts null, and open refuses a list that holds any bad name.
    platformLockActivityClose(nullptr);
    const char* bad[] = {"../escape"};
    EXPECT_EQ(platformLockActivityOpen(bad, 1), nullptr);
}

TEST_F(PlatformTest, LogLockIsWorldWritableFile) {
    int descriptor = platformLogLockAcquire();
    ASSERT_GE(descriptor, 0);
    struct stat info {};
    ASSERT_EQ(fstat(descriptor, &info), 0);
    // The mode is checked only when this user owns the file, since another user's process may have
    // made it first.
    if (info.st_uid == geteuid()) {
        EXPECT_EQ(info.st_mode & 0777, 0666u);
    }
    platformLogLockRelease(descriptor);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, EventOpenFailsWhenAbsentAndWaitTimesOut) {
    int error = 0;
    // Opening a name never created fails with ENOENT, and pulsing it by name reports false.
    EXPECT_EQ(platformEventOpen("Absent_EVENT", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(platformEventPulseByName("Absent_EVENT"));

    PlatformEvent* created = platformEventCreate("Test_EVENT", &error);
    ASSERT_NE(created, nullptr);
    PlatformEvent* opened = platformEventOpen("Test_EVENT", &error);
    ASSERT_NE(opened, nullptr);
    // Nothing is pending yet, so a wait with timeout 0 returns 0.
    EXPECT_EQ(platformEventWait(opened, 0), 0);
    // A pulse while nobody waits is kept for the next wait, once.
    EXPECT_TRUE(platformEventPulse(created));
    // The pulse above came while no one waited; the next wait still takes it, and the one after
    // finds nothing left.
    EXPECT_EQ(platformEventWait(opened, 30000), 1);
    EXPECT_EQ(platformEventWait(opened, 0), 0);
    // Pulsing by name reaches the same event as pulsing the created handle.
    EXPECT_TRUE(platformEventPulseByName("Test_EVENT"));
    EXPECT_EQ(platformEventWait(opened, 30000), 1);
    platformEventClose(opened);
    platformEventClose(created);
}

TEST_F(PlatformTest, EventPulseWakesTwoWaitersInTwoProcessesOncePerPulse) {
    PlatformEvent* event = platformEventCreate("ARDEQKestrova_DEBUG_MODE");
    ASSERT_NE(event, nullptr);
    // Each waiter makes its ready file once it is waiting and appends one line to its out file per
    // wake.
    std::string ready[2] = {temp.sub("ready0"), temp.sub("ready1")};
    std::string out[2] = {temp.sub("out0"), temp.sub("out1")};
    pid_t waiters[2];
    for (int i = 0; i < 2; i++) {
        waiters[i] = platformStartProgram(
            helperCommand("wait-event ARDEQKestrova_DEBUG_MODE " + ready[i] + " " + out[i]).c_str(),
            false);
        ASSERT_GT(waiters[i], 0);
    }
    // No pulse is sent until both waiters are ready, so none can be missed before a waiter starts
    // waiting.
    ASSERT_TRUE(waitFor([&] {
        return access(ready[0].c_str(), F_OK) == 0 && access(ready[1].c_str(), F_OK) == 0;
    }));
    // After each pulse both files must hold exactly that many lines, for pulse 2 two lines each,
    // proving one wake per waiter per pulse and no extra wake.
    for (size_t pulse = 1; pulse <= 3; pulse++) {
        ASSERT_TRUE(platformEventPulse(event));
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(waitFor([&] { return kestrova_test::readLines(out[i]).size() >= pulse; }))
                << "waiter " << i << " missed pulse " << pulse;
            EXPECT_EQ(kestrova_test::readLines(out[i]).size(), pulse) << "waiter " << i;
        }
    }
    for (pid_t waiter : waiters) {
        kill(waiter, SIGKILL);
        // A program ended by signal n reports 128 + n, here 128 + 9 for SIGKILL.
        EXPECT_EQ(platformWaitProgram(waiter), 128 + SIGKILL);
    }
    // Killing the waiters adds no lines, so each file ends with exactly three.
    for (const std::string& file : out)
        EXPECT_EQ(kestrova_test::readLines(file).size(), 3u);
    platformEventClose(event);
}

// ---------------------------------------------------------------------------
// Programs
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, RunAndWaitExitCodes) {
    struct Case {
        std::string command;
        bool shell;
        int code;
    };
    // Signals give 128 + n as a shell does; a name ending in .exe is found by the ProgramNameRule
    // rule with or without a shell; a command that cannot start gives 0, the same value as a clean
    // exit.
    const Case cases[] = {
        {helperCommand("exit 0"), false, 0},
        {helperCommand("exit 7"), false, 7},
        {helperCommand("exit 255"), false, 255},
        {helperCommand("signal 9"), false, 128 + 9},
        {helperCommand("signal 15"), false, 128 + 15},
        {"kestrova_test_helper.exe exit 42", false, 42}, // the "X.exe" rule
        {"kestrova_test_helper.exe exit 43", true, 43},  // also through the shell
        {"exit 5", true, 5},
        {"kill -9 $$", true, 128 + 9},
        {"/nonexistent/program", false, 0}, // cannot start: 0
        {"no_such_program_kestrova", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platformRunAndWait(c.command.c_str(), c.shell), c.code) << c.command;
    // Null is treated like an empty command.
    EXPECT_EQ(platformRunAndWait(nullptr, false), 0);
}

TEST_F(PlatformTest, CommandLineSplitsAtBlanksAndQuotesGroup) {
    std::string file = temp.sub("args.txt");
    // The helper's args command writes each argument on its own line: runs of blanks make no empty
    // words, quotes keep "two words" together, and "" is one empty argument.
    ASSERT_EQ(platformRunAndWait(
                  helperCommand("args " + file + " one \"two words\"  three \"\"").c_str(), false),
              0);
    EXPECT_EQ(kestrova_test::readLines(file),
              (std::vector<std::string>{"one", "two words", "three", ""}));
}

TEST_F(PlatformTest, ProgramNameRule) {
    // A name ending in .exe loses the suffix and is looked for in this executable's folder; an
    // absolute path and a plain name stay as given.
    std::string folder = platformExecutableFolder();
    EXPECT_EQ(platformResolveProgram("ARDEQKestrovaWorker.exe"), folder + "/ARDEQKestrovaWorker");
    EXPECT_EQ(platformResolveProgram("/usr/bin/env"), "/usr/bin/env");
    EXPECT_EQ(platformResolveProgram("sh"), "sh");
}

TEST_F(PlatformTest, StandardInputIsEmpty) {
    // A program reading its standard input must not hang on ours.
    EXPECT_EQ(platformRunAndWait("cat", false), 0);
    // cat ends with 0 only at end of input, and here read sees no line so $line stays empty; both
    // would wait if the child read the test's own standard input.
    EXPECT_EQ(platformRunAndWait("read line; test -z \"$line\"", true), 0);
}

TEST_F(PlatformTest, DetachedStartLeavesNoZombie) {
    std::string file = temp.sub("detached.txt");
    // The helper writes its line once started, and then no zombie child of this process may
    // remain.
    ASSERT_TRUE(platformStartDetached(helperCommand("args " + file + " started").c_str()));
    ASSERT_TRUE(waitFor([&] { return kestrova_test::readLines(file).size() == 1; }));
    EXPECT_TRUE(waitFor([] { return !hasZombieChild(); }));
    // A program that cannot start gives false, and so does null.
    EXPECT_FALSE(platformStartDetached("/nonexistent/program"));
    EXPECT_FALSE(platformStartDetached(nullptr));
}

TEST_F(PlatformTest, ProcessExistsAndKillByNameUseTheFullName) {
    // The pid keeps the name apart from parallel runs, and the name is longer than the 15
    // characters comm holds.
    std::string name = "KestrovaLongHelperName" + std::to_string(getpid());
    std::string copy = uniqueHelperCopy(temp, name);
    // Before anything starts, the name is not found.
    EXPECT_FALSE(platformProcessExists((name + ".exe").c_str()));
    pid_t first = platformStartProgram(("\"" + copy + "\" sleep 600000").c_str(), false);
    pid_t second = platformStartProgram(("\"" + copy + "\" sleep 600000").c_str(), false);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Both the .exe form and the bare name find the running copies.
    ASSERT_TRUE(waitFor([&] { return platformProcessExists((name + ".exe").c_str()); }));
    EXPECT_TRUE(platformProcessExists(name.c_str()));
    // comm holds only the first 15 characters; that must not match.
    EXPECT_FALSE(platformProcessExists(name.substr(0, 15).c_str()));
    // Killing by name ends both copies and returns the count 2; each then exits with 128 + 9.
    EXPECT_EQ(platformKillByName((name + ".exe").c_str()), 2);
    EXPECT_EQ(platformWaitProgram(first), 128 + SIGKILL);
    EXPECT_EQ(platformWaitProgram(second), 128 + SIGKILL);
    EXPECT_FALSE(platformProcessExists(name.c_str()));
    // With nothing left, the count is 0.
    EXPECT_EQ(platformKillByName(name.c_str()), 0);
}

// processExists ignores case when asked, killByName never does.
TEST_F(PlatformTest, ProcessNameCaseOnlyIgnoredWhenAsked) {
    std::string name = "KestrovaCaseHelper" + std::to_string(getpid());
    std::string copy = uniqueHelperCopy(temp, name);
    pid_t pid = platformStartProgram(("\"" + copy + "\" sleep 600000").c_str(), false);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return platformProcessExists(name.c_str()); }));
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Without the flag the lowercase name misses; with it, both the .exe and .EXE forms match.
    EXPECT_FALSE(platformProcessExists((lower + ".exe").c_str()));
    EXPECT_TRUE(platformProcessExists((lower + ".exe").c_str(), true));
    EXPECT_TRUE(platformProcessExists((lower + ".EXE").c_str(), true));
    // Killing never ignores case: the lowercase name kills nothing and the process still runs,
    // while the exact name kills one.
    EXPECT_EQ(platformKillByName((lower + ".exe").c_str()), 0);
    EXPECT_TRUE(platformProcessExists(name.c_str()));
    EXPECT_EQ(platformKillByName((name + ".exe").c_str()), 1);
    EXPECT_EQ(platformWaitProgram(pid), 128 + SIGKILL);
}

// Programs of another runtime folder (another installation, a test run beside
// this one) are neither seen nor ended, though they share the user and name.
TEST_F(PlatformTest, ProcessLookupsStayInTheRuntimeFolder) {
    std::string name = "KestrovaOtherRuntime" + std::to_string(getpid());
    std::string copy = uniqueHelperCopy(temp, name);
    std::string other = temp.sub("other-runtime");
    // env gives the child another runtime folder; the lookup inside the scope runs with the same
    // folder and so finds it.
    pid_t pid = platformStartProgram(
        ("env KESTROVA_RUNTIME_DIR=" + other + " \"" + copy + "\" sleep 600000").c_str(), false);
    ASSERT_GT(pid, 0);
    {
        ScopedEnv runtime("KESTROVA_RUNTIME_DIR", other);
        ASSERT_TRUE(waitFor([&] { return platformProcessExists(name.c_str()); }));
    }
    // Back in this test's runtime folder, the same user and name are neither found nor killed;
    // only from the other folder is it killed, count 1.
    EXPECT_FALSE(platformProcessExists(name.c_str()));
    EXPECT_EQ(platformKillByName(name.c_str()), 0);
    {
        ScopedEnv runtime("KESTROVA_RUNTIME_DIR", other);
        EXPECT_EQ(platformKillByName(name.c_str()), 1);
    }
    EXPECT_EQ(platformWaitProgram(pid), 128 + SIGKILL);
}

// Arguments reach the program as given, input arrives on its standard input,
// output and errors come back together, capped.
TEST_F(PlatformTest, RunCollectPassesArgumentsInputAndOutput) {
    std::string output;
    // Arguments go to the program without a shell: "$HOME" and the quotes arrive literally, "sh"
    // becomes $0, and standard error follows the output in the same string.
    EXPECT_EQ(platformRunCollect({"/bin/sh", "-c", "printf '%s|' \"$@\"; echo err >&2", "sh",
                                  "a b", "\"q\"", "$HOME"},
                                 nullptr, &output, 1024),
              0);
    EXPECT_EQ(output, "a b|\"q\"|$HOME|err\n");
    std::string input = "line one\nline two\n";
    output.clear();
    // The input is fed to cat's standard input and comes back whole.
    EXPECT_EQ(platformRunCollect({"cat"}, &input, &output, 1024), 0);
    EXPECT_EQ(output, input);
    output.clear();
    // Output beyond the cap of 10 bytes is dropped, and the exit code 3 is still returned.
    EXPECT_EQ(platformRunCollect({"/bin/sh", "-c", "head -c 100000 /dev/zero; exit 3"}, nullptr,
                                 &output, 10),
              3);
    EXPECT_EQ(output.size(), 10u);
    // A child that reads nothing must not end us with SIGPIPE.
    std::string big(1 << 20, 'x');
    // true exits without reading the 1 MiB input, and output is null with cap 0; the call must
    // still return 0.
    EXPECT_EQ(platformRunCollect({"true"}, &big, nullptr, 0), 0);
    // Unlike platformRunAndWait, a program that cannot start and an empty argument list both give
    // -1.
    EXPECT_EQ(platformRunCollect({"/nonexistent/program"}, nullptr, &output, 10), -1);
    EXPECT_EQ(platformRunCollect({}, nullptr, &output, 10), -1);
}

TEST_F(PlatformTest, DetachedArgumentsAreNotSplit) {
    // Each vector item is one argument, so the blank in the file name and the quotes in the text
    // reach sh untouched.
    std::string file = temp.sub("with blank.txt");
    ASSERT_TRUE(platformStartDetachedArguments(
        {"/bin/sh", "-c", "echo \"$2\" > \"$1\"", "sh", file, "it's \"fine\""}));
    ASSERT_TRUE(waitFor([&] { return kestrova_test::readLines(file).size() == 1; }));
    EXPECT_EQ(kestrova_test::readLines(file)[0], "it's \"fine\"");
    EXPECT_TRUE(waitFor([] { return !hasZombieChild(); }));
    // A detached start that cannot run the program reports false.
    EXPECT_FALSE(platformStartDetachedArguments({"/nonexistent/program"}));
}

TEST_F(PlatformTest, SystemTrustPrefix) {
    {
        ScopedEnv prefix("KESTROVA_SYSTEM_TRUST_DIR", nullptr);
        // Unset gives an empty prefix; a set prefix loses its trailing slash.
        EXPECT_EQ(platformSystemTrustPrefix(), "");
    }
    {
        ScopedEnv prefix("KESTROVA_SYSTEM_TRUST_DIR", "/tmp/trust/");
        EXPECT_EQ(platformSystemTrustPrefix(), "/tmp/trust");
    }
}

TEST_F(PlatformTest, KillByNameSparesTheCaller) {
    // A process that kills by its own name survives and counts only others.
    std::string name = "KestrovaSelfKiller" + std::to_string(getpid());
    std::string copy = uniqueHelperCopy(temp, name);
    // The copy's name is unique to this test, so no other process shares it; exit 0 is the
    // helper's report that it survived its own kill by name.
    EXPECT_EQ(platformRunAndWait(("\"" + copy + "\" killname " + name + ".exe").c_str(), false), 0);
}

// ---------------------------------------------------------------------------
// Two-process locks
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, LockBetweenTwoProcessesHeldReleasedAndOwnerKilled) {
    // Helper "lock" uses getMutexLock, which prefixes the user name.
    std::string user = platformUserName();
    // Named with the user prefix the helper adds, so both sides take the same lock.
    PlatformLock* mine = platformLockAcquire((user + "_Shared").c_str(), 0);
    ASSERT_NE(mine, nullptr);
    // While this process holds the lock, the helper's wait of 50 runs out and it exits with 3;
    // after the release it takes the lock with no wait and exits with 0.
    EXPECT_EQ(platformRunAndWait(helperCommand("lock Shared 50 -").c_str(), false), 3)
        << "held: not acquired";
    platformLockRelease(mine);
    EXPECT_EQ(platformRunAndWait(helperCommand("lock Shared 0 -").c_str(), false), 0)
        << "released: acquired";

    std::string mark = temp.sub("holding");
    // The holder makes the mark file once it holds the lock; waiting for the mark keeps the check
    // below from racing its start.
    pid_t holder = platformStartProgram(helperCommand("lock Shared 0 " + mark).c_str(), false);
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(waitFor([&] { return access(mark.c_str(), F_OK) == 0; }));
    EXPECT_EQ(platformLockAcquire((user + "_Shared").c_str(), 0), nullptr);
    // The holder is killed and reaped without releasing; the lock must then be free.
    kill(holder, SIGKILL);
    EXPECT_EQ(platformWaitProgram(holder), 128 + SIGKILL);
    PlatformLock* after = platformLockAcquire((user + "_Shared").c_str(), 0);
    EXPECT_NE(after, nullptr) << "a dead owner releases the lock";
    platformLockRelease(after);
}

TEST_F(PlatformTest, ChildrenDoNotInheritLockDescriptors) {
    // A started program must not keep our lock alive after we release it.
    PlatformLock* lock = platformLockAcquire("u_inherit", 0);
    ASSERT_NE(lock, nullptr);
    // The child starts while the lock is held and keeps sleeping after the release; had it kept a
    // copy of the lock's descriptor, the acquire below would fail.
    pid_t child = platformStartProgram(helperCommand("sleep 600000").c_str(), false);
    ASSERT_GT(child, 0);
    platformLockRelease(lock);
    PlatformLock* again = platformLockAcquire("u_inherit", 0);
    EXPECT_NE(again, nullptr);
    platformLockRelease(again);
    kill(child, SIGKILL);
    platformWaitProgram(child);
}

// ---------------------------------------------------------------------------
// Random bytes
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, RandomBytesFillTheBuffer) {
    unsigned char a[64] = {};
    unsigned char b[64] = {};
    // Two 64-byte draws must differ and the first must not be all zero; a true match has a chance
    // of 2^-512.
    ASSERT_TRUE(platformRandomBytes(a, sizeof a));
    ASSERT_TRUE(platformRandomBytes(b, sizeof b));
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    unsigned char zero[64] = {};
    EXPECT_NE(memcmp(a, zero, sizeof a), 0);
    // Null with a nonzero size fails, while size 0 succeeds.
    EXPECT_FALSE(platformRandomBytes(nullptr, 4));
    EXPECT_TRUE(platformRandomBytes(a, 0));
}

// ---------------------------------------------------------------------------
// Port probe
// ---------------------------------------------------------------------------

namespace {

// Listening socket on address:0; returns the descriptor and the port.
int listenOn(const char* address, int& outPort) {
    // A colon in the address picks IPv6; the zeroed storage leaves port 0, so the kernel picks a
    // free port, which getsockname reads back.
    bool six = strchr(address, ':') != nullptr;
    int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage storage{};
    socklen_t length;
    if (six) {
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        // Gives -1 when the address cannot be bound, which the IPv6 test uses to skip.
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    outPort = six ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

// Connects a client to the port on the address, giving the descriptor or -1.
int connectTo(const char* address, int port) {
    bool six = strchr(address, ':') != nullptr;
    int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (six) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST_F(PlatformTest, PortProbeSeesListeningSocketsOnEachLoopback) {
    int port4 = 0;
    int listener4 = listenOn("127.0.0.1", port4);
    ASSERT_GE(listener4, 0);
    EXPECT_TRUE(platformLocalPortInUse(port4, false));

    int port6 = 0;
    int listener6 = listenOn("::1", port6);
    // Hosts without an IPv6 loopback skip the rest.
    if (listener6 < 0)
        GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(platformLocalPortInUse(port6, true));
    // The address family decides: a port held only on ::1 is free on 127.0.0.1.
    if (kestrova_test::canBindTcp("127.0.0.1", port6)) {
        EXPECT_FALSE(platformLocalPortInUse(port6, false));
    }

    close(listener4);
    close(listener6);
    // Once the listeners are closed, both ports read as free again.
    EXPECT_FALSE(platformLocalPortInUse(port4, false));
    EXPECT_FALSE(platformLocalPortInUse(port6, true));
}

TEST_F(PlatformTest, PortProbeSeesEstablishedConnectionsAfterTheListenerCloses) {
    int port = 0;
    int listener = listenOn("127.0.0.1", port);
    ASSERT_GE(listener, 0);
    int client = connectTo("127.0.0.1", port);
    ASSERT_GE(client, 0);
    // Accepting completes the pair, so a connection on the port outlives the listener.
    int server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    close(listener);
    // The established connection alone keeps the port in use.
    EXPECT_TRUE(platformLocalPortInUse(port, false));
    close(client);
    close(server);
}

TEST_F(PlatformTest, PortProbeIgnoresWildcardAddressesAndBadPorts) {
    // Only the loopback endpoint text counts, as the callers expect.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bound to all IPv4 addresses on a port the kernel picks, read back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    // A listener on the wildcard address is not counted.
    EXPECT_FALSE(platformLocalPortInUse(ntohs(a.sin_port), false));
    close(fd);
    // Ports 0, 70000 and -1 lie outside 1 to 65535 and always read as free.
    EXPECT_FALSE(platformLocalPortInUse(0, false));
    EXPECT_FALSE(platformLocalPortInUse(70000, false));
    EXPECT_FALSE(platformLocalPortInUse(-1, true));
}

TEST_F(PlatformTest, FreePortHelperGivesBindablePorts) {
    // Each of the three ports must be bindable on the loopback and not reported in use.
    std::vector<int> ports = kestrova_test::findFreeTcpPorts(3);
    ASSERT_EQ(ports.size(), 3u);
    for (int port : ports) {
        EXPECT_TRUE(kestrova_test::canBindTcp("127.0.0.1", port));
        EXPECT_FALSE(platformLocalPortInUse(port, false));
    }
}

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, ModuleLoadSymbolAndFree) {
    std::string error;
    // The error text names the path that failed.
    EXPECT_EQ(platformModuleLoad("/nonexistent/GpkiCardAdapter.so", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/GpkiCardAdapter.so"), std::string::npos) << error;
    EXPECT_EQ(platformModuleLoad(nullptr, &error), nullptr);

    // libm.so.6 is found by name through the library search, and success leaves error empty.
    void* module = platformModuleLoad("libm.so.6", &error);
    ASSERT_NE(module, nullptr) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_NE(platformModuleSymbol(module, "cos", &error), nullptr);
    // A missing symbol gives null and an error that names it.
    EXPECT_EQ(platformModuleSymbol(module, "noSuchEntryPoint", &error), nullptr);
    EXPECT_NE(error.find("noSuchEntryPoint"), std::string::npos) << error;
    EXPECT_TRUE(platformModuleFree(module, &error));
    // Freeing null reports success.
    EXPECT_TRUE(platformModuleFree(nullptr));
}

// ---------------------------------------------------------------------------
// The shared process helper of the tests
// ---------------------------------------------------------------------------

TEST_F(PlatformTest, ScopedProgramPassesEnvironmentAndKillsOnExit) {
    std::string out = temp.sub("out.txt");
    {
        // The variable is added to the child's environment and its output goes to out; wait
        // returns the exit code 3.
        kestrova_test::ScopedProgram shell({"/bin/sh", "-c", "echo \"$KESTROVA_PROBE\"; exit 3"},
                                           {{"KESTROVA_PROBE", "seen"}}, out);
        ASSERT_TRUE(shell.started());
        EXPECT_EQ(shell.wait(), 3);
    }
    EXPECT_EQ(kestrova_test::readFile(out), "seen\n");
    pid_t pid;
    {
        // The pid is kept so it can be checked after the object is gone.
        kestrova_test::ScopedProgram sleeper({kHelper, "sleep", "600000"});
        ASSERT_TRUE(sleeper.started());
        EXPECT_TRUE(sleeper.running());
        pid = sleeper.pid();
    }
    // kill with signal 0 only tests whether the process exists; it fails once the destructor has
    // killed and reaped the child.
    EXPECT_NE(kill(pid, 0), 0) << "killed and reaped when the object went";
    kestrova_test::ScopedProgram missing({"/nonexistent/program"});
    // A program that cannot start leaves started false.
    EXPECT_FALSE(missing.started());
}
