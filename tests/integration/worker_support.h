#pragma once
// Black-box support for the worker's tests: a sandbox of folders of its own
// (the environment overrides of the platform layer, a HOME, a system trust
// prefix), the real ARDEQKestrovaWorker started in it, and its log.

#include "tests/helpers/ProcessHelpers.h"
#include "tests/helpers/TestHelpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace worker_test {

using kestrova_test::readFile;
using kestrova_test::ScopedProgram;
using kestrova_test::TempFolder;
using kestrova_test::waitFor;
using kestrova_test::writeFile;

struct WorkerRun {
    int exitCode = -1; // -1: still running when the guard ran out (then killed)
    std::string output;
};

class WorkerSandbox {
  public:
    explicit WorkerSandbox(const char* tag = "kestrova-worker") : root_(tag) {
        for (const char* sub : {"etc", "appdata/ARDEQKestrova", "tmp", "home", "log", "trust"})
            root_.folder(sub);
        logDir_ = root_.path() + "/log";
        runtime_ = root_.folder("runtime");
        chmod(runtime_.c_str(), 0700);
        writeFile(root_.path() + "/etc/ARDEQKestrova.ini",
                  "[ARDEQKestrova]\nLog File=" + root_.path() + "/log/worker.txt\nLog Level=5\n");
        environment_ = {
            {"KESTROVA_SYSCONF_DIR", root_.path() + "/etc"},
            {"KESTROVA_COMMON_APPDATA", root_.path() + "/appdata"},
            {"KESTROVA_RUNTIME_DIR", runtime_},
            {"TMPDIR", root_.path() + "/tmp"},
            {"HOME", root_.path() + "/home"},
            // Never the machine's own trust anchors, even when run as root.
            {"KESTROVA_SYSTEM_TRUST_DIR", root_.path() + "/trust"},
        };
        // Every sandbox runs a copy: a run that deletes itself must never
        // take the build's own program with it.
        copyProgramTo(root_.path() + "/bin");
    }

    const std::string& root() const { return root_.path(); }
    std::string home() const { return root_.path() + "/home"; }
    std::string trust() const { return root_.path() + "/trust"; }
    std::string copyPath() const { return root_.path() + "/appdata/ARDEQKestrova"; }
    const std::string& program() const { return program_; }
    std::map<std::string, std::string>& environment() { return environment_; }

    // Runs the worker in another set of folders (a service's): its runtime
    // folder, settings (and so its log), data, temporary folder and home.
    void adoptFolders(const std::string& runtime, const std::string& sysconf,
                      const std::string& appData, const std::string& temp,
                      const std::string& home, const std::string& logDir) {
        environment_["KESTROVA_RUNTIME_DIR"] = runtime;
        environment_["KESTROVA_SYSCONF_DIR"] = sysconf;
        environment_["KESTROVA_COMMON_APPDATA"] = appData;
        environment_["TMPDIR"] = temp;
        environment_["HOME"] = home;
        logDir_ = logDir;
    }

    // Copies the worker into a folder of the sandbox and runs that copy from
    // now on.
    std::string copyProgramTo(const std::string& folder) {
        std::filesystem::create_directories(folder);
        std::string copy = folder + "/ARDEQKestrovaWorker";
        std::filesystem::copy_file(KESTROVA_WORKER_PROGRAM, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        program_ = copy;
        return copy;
    }

    // Starts the worker with the arguments (each one argv entry).
    std::unique_ptr<ScopedProgram> start(const std::vector<std::string>& arguments,
                                         const std::string& outputFile = "") {
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string output = outputFile.empty() ? nextOutputFile() : outputFile;
        return std::make_unique<ScopedProgram>(argv, environment_, output, output);
    }

    // Runs the worker to its end (a hang is cut off after limit).
    WorkerRun run(const std::vector<std::string>& arguments,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::string output = nextOutputFile();
        auto program = start(arguments, output);
        WorkerRun result;
        if (!program->started())
            return result;
        if (waitFor([&] { return !program->running(); }, limit))
            result.exitCode = program->wait();
        else
            program->kill();
        result.output = readFile(output);
        return result;
    }

    // Runs a shell command line in the sandbox's environment ("$WORKER" is
    // the worker's path).
    WorkerRun shell(const std::string& script) {
        std::string output = nextOutputFile();
        auto environment = environment_;
        environment["WORKER"] = program_;
        ScopedProgram program({"/bin/sh", "-c", script}, environment, output, output);
        WorkerRun result;
        result.exitCode = program.wait();
        result.output = readFile(output);
        return result;
    }

    // Every log line so far (the log files carry dated names).
    std::string log() const {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(logDir_, error))
            files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        std::string text;
        for (const std::string& file : files)
            text += readFile(file);
        return text;
    }

    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }

    int countInLog(const std::string& text) const {
        std::string all = log();
        int count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            count++;
        return count;
    }

    bool waitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return waitFor([&] { return logHas(text); }, limit);
    }

  private:
    std::string nextOutputFile() {
        return root_.path() + "/output-" + std::to_string(++runs_) + ".txt";
    }

    TempFolder root_;
    std::string runtime_;
    std::string logDir_;
    std::string program_;
    std::map<std::string, std::string> environment_;
    int runs_ = 0;
};

} // namespace worker_test
