// Program starts without a window and process scans over /proc.

#include "common/platform/Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

// The current environment is handed to every child, including variables changed at run time.
extern char** environ;

namespace {

// A child starts with no signal blocked and every handler at its default,
// whatever the spawning thread had set; returns the spawn flags that say so.
short cleanSignalsInChild(posix_spawnattr_t* attributes) noexcept {
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot be caught or ignored, so they are left out of the set whose
    // handlers are reset.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(attributes, &empty);
    posix_spawnattr_setsigdefault(attributes, &all);
    return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits at blanks; double quotes group and are removed.
std::vector<std::string> splitCommandLine(const char* command) {
    // Example: a "b c" "" gives the words a, b c and an empty word, because a quote marks a word
    // even when nothing is inside. An unclosed quote joins the rest of the line, blanks included,
    // into the last word.
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char* c = command; *c != '\0'; c++) {
        if (*c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r')) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += *c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

std::string shellQuote(const std::string& text) {
    // Each single quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s' and
    // the shell sees the text literally.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// For a shell command only the first word follows the program-name rule; the
// rest is the shell's business.
std::string rewriteShellCommand(const char* command) {
    std::string text = command;
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return text;
    size_t end;
    std::string first;
    // A quoted first word loses its double quotes and, if rewritten, is single-quoted instead. An
    // unmatched opening quote leaves the command untouched.
    if (text[start] == '"') {
        end = text.find('"', start + 1);
        if (end == std::string::npos)
            return text;
        first = text.substr(start + 1, end - start - 1);
        end++;
    } else {
        end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        first = text.substr(start, end - start);
    }
    // Only a bare name ending in ".exe" is rewritten. Names with a slash, or without ".exe", are
    // left for the shell to find. Example: "  tool.exe -x" with the execute folder /opt/k becomes
    // "  '/opt/k/tool' -x".
    if (!endsWith(first, ".exe") || first.find('/') != std::string::npos)
        return text;
    return text.substr(0, start) + shellQuote(platformResolveProgram(first)) + text.substr(end);
}

// Holds the spawn actions and attributes shared by every start. ready is set only when both were
// initialised, and only then does the destructor destroy them. Copying is deleted because the
// spawn objects must not be duplicated.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool ready = false;

    explicit SpawnSetup(bool newSession) {
        if (posix_spawn_file_actions_init(&actions) != 0)
            return;
        if (posix_spawnattr_init(&attributes) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        // The child's standard input is /dev/null, so a program that reads input gets end of file
        // at once.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // No descriptor of ours (lock files, sockets) may outlive us in a child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        short flags = cleanSignalsInChild(&attributes);
        if (newSession)
            flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attributes, flags);
        ready = true;
    }
    ~SpawnSetup() {
        if (ready) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// words is taken by value so its buffers can back the mutable char* array that posix_spawn needs.
// It must live until the spawn returns.
pid_t spawnWords(std::vector<std::string> words, bool newSession) {
    if (words.empty() || words[0].empty())
        return -1;
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);

    SpawnSetup setup(newSession);
    if (!setup.ready)
        return -1;
    pid_t pid = -1;
    int result;
    // A word with a slash is run as that path. Otherwise posix_spawnp searches PATH.
    if (words[0].find('/') != std::string::npos)
        result = posix_spawn(&pid, words[0].c_str(), &setup.actions, &setup.attributes,
                             arguments.data(), environ);
    else
        result = posix_spawnp(&pid, words[0].c_str(), &setup.actions, &setup.attributes,
                              arguments.data(), environ);
    // posix_spawn returns an error number rather than setting errno, and any failure becomes -1.
    return result == 0 ? pid : -1;
}

pid_t spawnCommand(const char* command, bool throughShell, bool newSession) {
    if (command == nullptr)
        return -1;
    std::vector<std::string> words;
    if (throughShell) {
        words = {"/bin/sh", "-c", rewriteShellCommand(command)};
    } else {
        words = splitCommandLine(command);
        // An empty or all-blank command yields no words and nothing is started.
        if (words.empty())
            return -1;
        words[0] = platformResolveProgram(words[0]);
    }
    return spawnWords(std::move(words), newSession);
}

// A reaper per start keeps the child from lingering as a zombie without
// touching the process-wide SIGCHLD disposition other code may rely on.
void reapInBackground(pid_t pid) {
    try {
        // The detached thread captures only the pid and retries waitpid after EINTR until the
        // child has ended.
        std::thread([pid]() noexcept {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread: reap now rather than leave a zombie.
        int status = 0;
        // Without a thread, the caller blocks here until the detached child ends.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Only a lower-case ".exe" is removed here: "Tool.EXE" stays as it is.
std::string wantedName(const char* name) {
    std::string wanted = name;
    if (endsWith(wanted, ".exe"))
        wanted.resize(wanted.size() - 4);
    return wanted;
}

// Base name of /proc/<pid>/exe; argv[0] when the link cannot be read (another
// user's process). comm is never used: it is cut at 15 characters.
std::string processName(const std::string& pid) {
    std::string root = "/proc/" + pid;
    char buffer[4096];
    // readlink does not terminate the text, so only length bytes are used. One byte is kept spare.
    ssize_t length = readlink((root + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (length > 0) {
        std::string path(buffer, static_cast<size_t>(length));
        // The kernel appends " (deleted)" when the executable file was replaced or removed. It is
        // dropped so the name still matches.
        if (endsWith(path, " (deleted)"))
            path.resize(path.size() - 10);
        return baseName(path);
    }
    std::ifstream cmdline(root + "/cmdline", std::ios::binary);
    std::string first;
    // argv[0] is the first NUL-separated field. A process with an empty cmdline yields an empty
    // name.
    std::getline(cmdline, first, '\0');
    return baseName(first);
}

// The runtime folder of another process, from the environment it was started
// with; empty when that cannot be read.
std::string runtimeFolderOf(const std::string& pid) {
    std::string root = "/proc/" + pid;
    struct stat owner;
    // The owner of /proc/<pid> is taken as the process's user id for the folder rule.
    if (stat(root.c_str(), &owner) != 0)
        return std::string();
    std::ifstream variables(root + "/environ", std::ios::binary);
    if (!variables)
        return std::string();
    std::string kestrova;
    std::string xdg;
    std::string entry;
    size_t total = 0;
    // An environment is at most a few hundred kilobytes (ARG_MAX); stop there.
    while (std::getline(variables, entry, '\0') && total < (4u << 20)) {
        total += entry.size() + 1;
        // 21 and 16 are the lengths of the two prefixes. A later duplicate of a variable overrides
        // an earlier one.
        if (entry.rfind("KESTROVA_RUNTIME_DIR=", 0) == 0)
            kestrova = entry.substr(21);
        else if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0)
            xdg = entry.substr(16);
    }
    // A read error gives empty text, so the process is not counted as one of this runtime folder.
    if (variables.bad())
        return std::string();
    return platformRuntimeFolderFor(kestrova, xdg, owner.st_uid);
}

// The folder this process's own lookups compare with (computed once per
// lookup: tests change the variables between lookups).
std::string ownRuntimeFolder() {
    // The effective user id is used, the same id that runtimeFolderOf compares through the owner
    // of /proc/<pid>.
    const char* kestrova = getenv("KESTROVA_RUNTIME_DIR");
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    return platformRuntimeFolderFor(kestrova != nullptr ? kestrova : "", xdg != nullptr ? xdg : "",
                                    geteuid());
}

template <typename Visit> void forEachProcess(Visit visit) {
    DIR* folder = opendir("/proc");
    if (folder == nullptr)
        return;
    while (struct dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        // Only all-digit entries of /proc are processes. Entries like "self" or "sys" are skipped.
        // A visit that returns false ends the scan.
        if (name[0] < '0' || name[0] > '9')
            continue;
        char* end = nullptr;
        long pid = strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        if (!visit(static_cast<pid_t>(pid), std::string(name)))
            break;
    }
    closedir(folder);
}

} // namespace

std::string platformResolveProgram(const std::string& firstWord) {
    // Example: "tool.exe" with the execute folder /opt/k gives "/opt/k/tool". If the folder is
    // unknown, the result is "tool", which a later spawn looks up on PATH.
    if (firstWord.find('/') != std::string::npos || !endsWith(firstWord, ".exe"))
        return firstWord;
    std::string folder = platformExecutableFolder();
    std::string program = firstWord.substr(0, firstWord.size() - 4);
    if (folder.empty())
        return program;
    if (folder.back() != '/')
        folder += '/';
    return folder + program;
}

pid_t platformStartProgram(const char* command, bool throughShell) {
    return spawnCommand(command, throughShell, false);
}

int platformWaitProgram(pid_t pid) {
    if (pid <= 0)
        return -1;
    int status = 0;
    for (;;) {
        // An error other than EINTR returns -1, for example when pid is not a child of this
        // process or was already reaped.
        pid_t done = waitpid(pid, &status, 0);
        if (done == pid)
            break;
        if (done < 0 && errno == EINTR)
            continue;
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A killed child reports 128 + the signal, so SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int platformRunAndWait(const char* command, bool throughShell) {
    pid_t pid = platformStartProgram(command, throughShell);
    if (pid < 0)
        return 0;
    int code = platformWaitProgram(pid);
    // A start failure and a wait error both give 0, the same value as a clean exit.
    return code < 0 ? 0 : code;
}

bool platformStartDetached(const char* command) {
    // The command is split rather than passed to a shell, and the child gets a new session.
    pid_t pid = spawnCommand(command, false, true);
    if (pid < 0)
        return false;
    reapInBackground(pid);
    return true;
}

bool platformStartDetachedArguments(const std::vector<std::string>& arguments) {
    pid_t pid = spawnWords(arguments, true);
    if (pid < 0)
        return false;
    reapInBackground(pid);
    return true;
}

bool platformProcessExists(const char* name, bool ignoreCase) {
    if (name == nullptr || name[0] == '\0')
        return false;
    std::string wanted = wantedName(name);
    // With ignoreCase, ".EXE" and other mixed-case endings are removed as well, since wantedName
    // strips only the lower-case form.
    if (ignoreCase && endsWith(lowerAscii(wanted), ".exe"))
        wanted.resize(wanted.size() - 4); // ".EXE" and the like
    bool found = false;
    std::string runtime = ownRuntimeFolder();
    forEachProcess([&](pid_t, const std::string& pid) {
        std::string seen = processName(pid);
        // The cheap name test runs first, so a process's environment is read only when its name
        // matches.
        if ((ignoreCase ? lowerAscii(seen) == lowerAscii(wanted) : seen == wanted) &&
            runtimeFolderOf(pid) == runtime)
            found = true;
        // Returning false once found stops the scan at the first match.
        return !found;
    });
    return found;
}

int platformKillByName(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return 0;
    std::string wanted = wantedName(name);
    pid_t self = getpid();
    int killed = 0;
    std::string runtime = ownRuntimeFolder();
    forEachProcess([&](pid_t pid, const std::string& text) {
        // The name is compared with exact case. Processes whose kill fails (another user, already
        // gone) are not counted.
        if (pid != self && processName(text) == wanted && runtimeFolderOf(text) == runtime &&
            kill(pid, SIGKILL) == 0)
            killed++;
        return true;
    });
    return killed;
}

int platformRunCollect(const std::vector<std::string>& arguments, const std::string* input,
                       std::string* outOutput, size_t maxOutput) {
    if (arguments.empty() || arguments[0].empty())
        return -1;
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    // Each closed descriptor is reset to -1, so closing a pair twice, or a pair never opened, does
    // nothing.
    auto closeBoth = [](int pair[2]) {
        for (int i = 0; i < 2; i++)
            if (pair[i] >= 0) {
                close(pair[i]);
                pair[i] = -1;
            }
    };
    // O_CLOEXEC keeps these ends out of any other child spawned meanwhile. The dup2 copies made in
    // the child do not carry the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return -1;
    if (input != nullptr && pipe2(inPipe, O_CLOEXEC) != 0) {
        closeBoth(outPipe);
        return -1;
    }

    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        closeBoth(outPipe);
        closeBoth(inPipe);
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        closeBoth(outPipe);
        closeBoth(inPipe);
        return -1;
    }
    if (input != nullptr)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Standard output and standard error share one pipe, so their text arrives interleaved in one
    // stream.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    // This closes the child's copies of the original pipe ends. Otherwise the child would hold its
    // own output pipe open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attributes, cleanSignalsInChild(&attributes));

    pid_t pid = -1;
    int result = words[0].find('/') != std::string::npos
                     ? posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                     : posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write end must be closed, or the read loop below would never see end of file.
    close(outPipe[1]);
    outPipe[1] = -1;
    if (inPipe[0] >= 0) {
        close(inPipe[0]);
        inPipe[0] = -1;
    }
    if (result != 0) {
        closeBoth(outPipe);
        closeBoth(inPipe);
        return -1;
    }

    // Input first: the programs run here read all their input before they
    // answer (inputs are a few kilobytes, below the pipe's capacity). A child
    // that stops reading early must not kill us with SIGPIPE: it is blocked on
    // this thread for the write and a pending one is taken away afterwards.
    if (input != nullptr) {
        sigset_t pipeOnly;
        sigset_t previous;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        // SIGPIPE is blocked on this thread only, so a write to a child that closed its input
        // fails with EPIPE instead of ending the process.
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        size_t done = 0;
        while (done < input->size()) {
            ssize_t written = write(inPipe[1], input->data() + done, input->size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            // A write error other than EINTR, or a zero write, stops the feed, and the rest of the
            // input is dropped.
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
        // Closing the write end gives the child end of file on its standard input.
        close(inPipe[1]);
        inPipe[1] = -1;
        // Consume a SIGPIPE raised above so it is not delivered later.
        struct timespec zero = {0, 0};
        // A zero time-out takes any pending SIGPIPE without waiting, before the old mask is
        // restored.
        while (sigtimedwait(&pipeOnly, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    char buffer[4096];
    for (;;) {
        ssize_t got = read(outPipe[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // Reading continues after the cap so the child never blocks on a full pipe. For example,
        // with maxOutput 10 and a first read of 4096 bytes, 10 are kept and every later byte is
        // dropped.
        if (outOutput != nullptr && outOutput->size() < maxOutput)
            outOutput->append(buffer, std::min(static_cast<size_t>(got), maxOutput - outOutput->size()));
    }
    closeBoth(outPipe);
    // The child is reaped only after its output reaches end of file.
    return platformWaitProgram(pid);
}

bool platformIsAdministrator() {
    // Only the effective user id counts, so a set-user-id program run by root qualifies.
    return geteuid() == 0;
}
