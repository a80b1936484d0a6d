// The worker program from the outside: its option matching, the worker lock,
// uninstall detection, delayed deletion with the self-deletion, and the
// key-to-bytes tool. Every run has folders of its own (worker_support.h).

#include "tests/integration/worker_support.h"

#include "common/runtime/Tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace worker_test;
using kestrova_test::ScopedEnv;

namespace {

bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// Holds the worker lock as another control run would, from this process.
struct HeldWorkerLock {
    explicit HeldWorkerLock(WorkerSandbox& sandbox)
        : runtime("KESTROVA_RUNTIME_DIR", sandbox.environment()["KESTROVA_RUNTIME_DIR"]),
          lock(getMutexLock("KestrovaWorker", 0)) {}
    ~HeldWorkerLock() { releaseMutexLock(lock); }
    ScopedEnv runtime;
    MutexLock* lock;
};

} // namespace

// Start-up lines for every command line; options compared as the whole text
// without regard to case. A control run that cannot get the worker lock gives
// up after its retries with the time-out line; "-start x" is no option at all
// and ends at once.
TEST(WorkerOptions, WholeTextWithoutCaseTakesTheWorkerLock) {
    WorkerSandbox sandbox;
    HeldWorkerLock held(sandbox);
    ASSERT_NE(held.lock, nullptr);

    struct Case {
        std::vector<std::string> arguments;
        bool controlRun;
    };
    const Case cases[] = {
        {{"-START"}, true},
        {{"-MonitorStart"}, true},
        {{"-start", "x"}, false},
        {{"-restartnow"}, false},
        {{}, false},
    };
    std::vector<std::unique_ptr<ScopedProgram>> programs;
    for (const Case& c : cases)
        programs.push_back(sandbox.start(c.arguments));
    for (size_t i = 0; i < programs.size(); i++) {
        ASSERT_TRUE(waitFor([&] { return !programs[i]->running(); }, std::chrono::seconds(120)));
        EXPECT_EQ(programs[i]->wait(), 0) << i;
    }
    std::string log = sandbox.log();
    EXPECT_EQ(sandbox.countInLog("[Normal] Compile time: "), 5);
    EXPECT_NE(log.find("[Normal] Command: -START\n"), std::string::npos);
    EXPECT_NE(log.find("[Normal] Command: -start x\n"), std::string::npos);
    EXPECT_NE(log.find("[Normal] Command: \n"), std::string::npos);
    EXPECT_EQ(sandbox.countInLog("[Normal] Get mutex lock time out"), 2);
    // The prefix is "KestrovaWorker-" and a fresh session identifier.
    EXPECT_NE(log.find("[KestrovaWorker-"), std::string::npos);
    EXPECT_NE(log.find("_SID][Normal] Command: "), std::string::npos);
}

// Once the lock is free again, a queued control run takes it and ends
// without the time-out line.
TEST(WorkerOptions, ControlRunWaitsForTheWorkerLock) {
    WorkerSandbox sandbox;
    auto held = std::make_unique<HeldWorkerLock>(sandbox);
    ASSERT_NE(held->lock, nullptr);
    auto program = sandbox.start({"-monitorstart"});
    ASSERT_TRUE(sandbox.waitForLog("Command: -monitorstart"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // a few retries
    held.reset();
    ASSERT_TRUE(waitFor([&] { return !program->running(); }, std::chrono::seconds(60)));
    EXPECT_EQ(program->wait(), 0);
    EXPECT_FALSE(sandbox.logHas("Get mutex lock time out"));
}

// Exactly two arguments are wanted; anything else ends at once with 61005,
// without the self-deletion.
TEST(WorkerUninstallDetect, WrongArgumentCountEndsWith61005) {
    WorkerSandbox sandbox;
    std::string program = sandbox.program();
    const std::vector<std::string> cases[] = {
        {"-uninstalldetect", "/opt/App/uninst.exe"},
        {"-uninstalldetect", "/opt/App/uninst.exe", "/opt/App/a.exe", "/opt/App/b.exe"},
        {"-uninstalldetect"},
        // Text that never reaches an executable name still counts.
        {"-uninstalldetect", "/opt/App/uninst.exe", "/opt/App/a.exe", "trailing words"},
    };
    for (const auto& arguments : cases) {
        WorkerRun run = sandbox.run(arguments);
        // main returns 61005; a Linux parent sees the status's low eight bits.
        EXPECT_EQ(run.exitCode, 61005 & 0xFF) << arguments.size();
    }
    EXPECT_EQ(sandbox.countInLog("[Warning] Kestrova uninstall detect: Parameter error"), 4);
    EXPECT_TRUE(sandbox.logHas("[Normal] argv[2] = /opt/App/b.exe"));
    EXPECT_TRUE(sandbox.logHas("[Normal] argv[2] = trailing words"));
    // The self-deletion would have removed it within about two seconds.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(exists(program));
}

// An uninstaller path with blanks is one argument. With libraries left in a
// subfolder (components still installed) the monitor is told; with only the
// folder's own libraries the uninstaller runs silently and the libraries of
// the copy path go, hidden ones too. Either way the worker deletes itself.
TEST(WorkerUninstallDetect, ComponentsLeftOrUninstall) {
    for (bool componentsLeft : {true, false}) {
        SCOPED_TRACE(componentsLeft ? "components left" : "uninstall");
        WorkerSandbox sandbox;
        std::string bin = sandbox.root() + "/My App";
        std::string program = sandbox.copyProgramTo(bin);
        writeFile(bin + "/libmain.so", "x");
        fs::create_directories(bin + "/GPKI");
        if (componentsLeft)
            writeFile(bin + "/GPKI/GpkiCardAdapter.so", "x");
        writeFile(bin + "/GPKI/readme.txt", "x");
        std::string marker = sandbox.root() + "/uninstalled";
        std::string uninstaller = bin + "/uninst.exe";
        writeFile(uninstaller, "#!/bin/sh\necho \"$@\" > '" + marker + "'\n");
        fs::permissions(uninstaller, fs::perms::owner_all);
        for (const char* name : {"Session.so", ".Hidden.so", "keep.txt"})
            writeFile(sandbox.copyPath() + "/" + name, "x");

        WorkerRun run =
            sandbox.run({"-uninstalldetect", uninstaller, bin + "/ARDEQKestrovaWorker.exe"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_TRUE(sandbox.logHas("[Normal] SplitLength: 4\n"));
        EXPECT_TRUE(sandbox.logHas("[Normal] SplitLength: 2\n"));
        EXPECT_TRUE(sandbox.logHas("[Normal] argv[0] = " + uninstaller + "\n"));
        if (componentsLeft) {
            EXPECT_TRUE(sandbox.logHas("Uninstall detect result: TotolSize = 2 MainSize = 1"));
            EXPECT_TRUE(sandbox.logHas("[Normal] ->MonitorStart"));
            EXPECT_TRUE(exists(sandbox.copyPath() + "/Session.so"));
        } else {
            EXPECT_TRUE(sandbox.logHas("Uninstall detect result: TotolSize = 1 MainSize = 1"));
            EXPECT_TRUE(sandbox.logHas("[Normal] ->Unstall"));
            EXPECT_TRUE(waitFor([&] { return exists(marker); }));
            EXPECT_TRUE(waitFor([&] { return readFile(marker) == "/S\n"; }));
            EXPECT_FALSE(exists(sandbox.copyPath() + "/Session.so"));
            EXPECT_FALSE(exists(sandbox.copyPath() + "/.Hidden.so"));
            EXPECT_TRUE(exists(sandbox.copyPath() + "/keep.txt"));
        }
        EXPECT_TRUE(waitFor([&] { return !exists(program); }));
    }
}

// A quoted folder path with blanks: the folder and every parent that became
// empty go, then the first parent that is not empty gives the retry line.
// The worker deletes its own copy afterwards.
TEST(WorkerDelete, QuotedFolderAndItsEmptyParents) {
    WorkerSandbox sandbox;
    std::string program = sandbox.program();
    std::string top = sandbox.root() + "/Program Files";
    std::string target = top + "/Vendor App/GPKI";
    fs::create_directories(target);
    writeFile(top + "/other.txt", "stays");

    WorkerRun run = sandbox.run({"-delete", "\"" + target + "\""});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(top + "/Vendor App"));
    EXPECT_TRUE(exists(top + "/other.txt"));
    EXPECT_TRUE(sandbox.logHas("[Normal] Delete area"));
    EXPECT_TRUE(sandbox.logHas("[Normal] CmdLine: \"" + target + "\"\n"));
    EXPECT_TRUE(sandbox.logHas("] Input: " + target + "\n"));
    EXPECT_TRUE(sandbox.logHas("[Normal] Folder mode"));
    EXPECT_TRUE(sandbox.logHas("[Normal] Delete " + target + " success"));
    EXPECT_TRUE(sandbox.logHas("[Normal] Delete " + top + "/Vendor App success"));
    EXPECT_TRUE(sandbox.logHas("[Normal] Delete " + top + " retry too many times"));
    EXPECT_TRUE(waitFor([&] { return !exists(program); }));
}

// A file goes, then its folder once empty. A name without extension and
// separator is still a file (relative to the current folder); a folder whose
// name has a dot is removed as the folder it is.
TEST(WorkerDelete, FilesAndDottedFolders) {
    WorkerSandbox sandbox;
    std::string base = sandbox.root() + "/work";
    fs::create_directories(base + "/keep");
    writeFile(base + "/keep/x", "x");
    fs::create_directories(base + "/data");
    writeFile(base + "/data/file.txt", "x");
    writeFile(base + "/plainname", "x");
    fs::create_directories(base + "/keep/App.v2");

    EXPECT_EQ(sandbox.run({"-delete", base + "/data/file.txt"}).exitCode, 0);
    EXPECT_FALSE(exists(base + "/data"));
    EXPECT_TRUE(sandbox.logHas("[Normal] File mode"));

    EXPECT_EQ(sandbox.shell("cd '" + base + "' && exec \"$WORKER\" -delete plainname").exitCode, 0);
    EXPECT_FALSE(exists(base + "/plainname"));

    EXPECT_EQ(sandbox.run({"-delete", base + "/keep/App.v2"}).exitCode, 0);
    EXPECT_FALSE(exists(base + "/keep/App.v2"));
    EXPECT_TRUE(exists(base + "/keep/x"));
}

// The byte array of a key file: the RSA form for a "_RSA." name, the EC form
// otherwise, appended to Cert.h of the current folder run after run.
TEST(WorkerKeyToByte, ArraysAppendedToCertH) {
    WorkerSandbox sandbox;
    std::string folder = sandbox.root() + "/keys";
    fs::create_directories(folder);
    writeFile(folder + "/server_RSA.pem", "-----BEGIN\n\xff");
    writeFile(folder + "/server_EC.pem", "AB");

    std::string script = "cd '" + folder + "' && \"$WORKER\" -KeyToByte '" + folder +
                         "/server_RSA.pem' && \"$WORKER\" -KeyToByte server_EC.pem"
                         " && \"$WORKER\" -KeyToByte missing.pem";
    EXPECT_EQ(sandbox.shell(script).exitCode, 0);
    EXPECT_EQ(readFile(folder + "/Cert.h"),
              "byte RSAKey[] = { 0x2D, 0x2D, 0x2D, 0x2D, 0x2D, 0x42, 0x45, 0x47, 0x49, 0x4E, "
              "0xA, 0xFF};"
              "byte ECKey[] = { 0x41, 0x42};");
    EXPECT_TRUE(sandbox.logHas("[Normal] KeyToByte area"));
    EXPECT_TRUE(sandbox.logHas("[Normal] FileName: server_EC.pem"));
}
