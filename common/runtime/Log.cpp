// Program-level log layer over QXLog: finding the settings file and the
// tagged line writers. Safe to call from any thread: the ready flag is atomic
// and the prefix is copied under a lock.

#include "common/runtime/Log.h"

#include "common/platform/Platform.h"
#include "common/runtime/QXLog.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr size_t kPrefixSize = 64;
constexpr const char* kSettingsSection = "ARDEQKestrova";

struct ProgramLogState {
    std::atomic<bool> ready{false};
    std::mutex prefixMutex;
    char prefix[kPrefixSize] = {};
};

ProgramLogState gs;

const char* orEmpty(const char* text) noexcept {
    return text != nullptr ? text : "";
}

// As fileExists of Tool.cpp: a path that exists and is not a folder, or one
// whose state cannot be read for another reason than its absence.
bool settingsFileMayExist(const char* path) {
    struct stat info {};
    if (stat(path, &info) == 0)
        return !S_ISDIR(info.st_mode);
    return errno != ENOENT && errno != ENOTDIR;
}

const char* sourceName(const char* file) noexcept {
    if (file == nullptr)
        return "";
    const char* slash = strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

void writeTagged(const char* tag, const char* label, const char* value) noexcept {
    if (!gs.ready.load())
        return;
    char prefix[kPrefixSize];
    {
        std::lock_guard<std::mutex> hold(gs.prefixMutex);
        memcpy(prefix, gs.prefix, sizeof prefix);
    }
    // "[prefix]Tag label" followed by the value, put together once by the
    // library (no format to parse, no line buffer of our own).
    const char* const texts[] = {"[", prefix, "]", tag, " ", label, value};
    QXLogPrintTexts(5, texts, sizeof texts / sizeof texts[0]);
}

void writeTaggedNumber(const char* tag, const char* label, long number) noexcept {
    char value[32];
    snprintf(value, sizeof value, "%ld", number);
    writeTagged(tag, label, value);
}

// The first ARDEQKestrova.ini of the candidate folders, or the bare name (the
// library then searches its own folders). The folders are asked of the
// platform layer directly: the helpers of Tool.cpp log through this file, and
// setting the log up must not need them.
std::string settingsFilePath() {
    const std::string fileName = std::string(kSettingsSection) + ".ini";
    std::string candidates[3];
    candidates[0] = platformExecutableFolder() + "/" + fileName;
    const std::string sysconf = platformSysconfFolder();
    if (!sysconf.empty())
        candidates[1] = sysconf + "/" + fileName;
    std::string temp = platformUserTempFolder();
    if (!temp.empty()) {
        if (temp.back() != '/')
            temp += '/';
        candidates[2] = temp + fileName;
    }
    for (const std::string& candidate : candidates) {
        if (!candidate.empty() && settingsFileMayExist(candidate.c_str()))
            return candidate;
    }
    return fileName;
}

} // namespace

bool setLog(const char* prefixName) noexcept {
    if (gs.ready.load())
        return true;
    if (prefixName == nullptr) {
        gs.ready.store(false);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(gs.prefixMutex);
        snprintf(gs.prefix, sizeof gs.prefix, "%s", prefixName);
    }

    int result = -1;
    try {
        result = QXLogInit(kSettingsSection, settingsFilePath().c_str());
    } catch (const std::exception&) {
        return gs.ready.load(); // no memory for the paths: logging stays as it is
    }
    QXLogPrint(5, "%s %d %s Compile Time : %s %s", sourceName(__FILE__), __LINE__, "setLog",
               __DATE__, __TIME__);
    gs.ready.exchange(result == 0);
    bool ready = gs.ready.load();
    if (ready)
        logNormal("Log state: ", "Enable");
    return ready;
}

bool isLogReady() noexcept {
    return gs.ready.load();
}

bool exchangeLogReady(bool ready) noexcept {
    return gs.ready.exchange(ready);
}

void logNormal(const char* label, const char* text) noexcept {
    writeTagged("[Normal]", label, text);
}

void logNormalNumber(const char* label, long number) noexcept {
    writeTaggedNumber("[Normal]", label, number);
}

void logError(const char* label, const char* text) noexcept {
    writeTagged("[Error]", label, text);
}

void logErrorNumber(const char* label, long number) noexcept {
    writeTaggedNumber("[Error]", label, number);
}

void logWarning(const char* label, const char* text) noexcept {
    writeTagged("[Warning]", label, text);
}

void logWarningNumber(const char* label, long number) noexcept {
    writeTaggedNumber("[Warning]", label, number);
}

void logPlain(const char* text, const char* value) noexcept {
    const char* const texts[] = {text, value};
    QXLogPrintTexts(5, texts, 2);
}

void logExistence(const char* label, bool exists) noexcept {
    if (!gs.ready.load())
        return;
    if (exists)
        logNormal(label, "Exist");
    else
        logError(label, "Not Exist");
}

void logChoice(const char* label, bool flag, const char* textIfTrue, const char* textIfFalse) noexcept {
    if (!gs.ready.load())
        return;
    logNormal(label, flag ? textIfTrue : textIfFalse);
}

void logNullParameter(const char* name, const char* file, int line) noexcept {
    char value[512];
    snprintf(value, sizeof value, "Parameter %s is null at %s %d", orEmpty(name), sourceName(file),
             line);
    logWarning("", value);
}

void logAllocationFailure(const char* file, int line) noexcept {
    logError("Memory allocate fail at file: ", sourceName(file));
    logErrorNumber("Memory allocate fail at line: ", line);
}

void logSeparator() noexcept {
    if (!gs.ready.load())
        return;
    char line[80];
    memset(line, '=', 79);
    line[79] = '\0';
    const char* const texts[] = {line};
    QXLogPrintTexts(5, texts, 1);
}
