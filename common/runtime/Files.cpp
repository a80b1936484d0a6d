// The folders the programs use, whole-file reads and writes, and the local
// time text of file names.
#include "common/runtime/Files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/Text.h"

namespace {

// Holds the folder from the last successful getCopyPath call, so that storedCopyPath can return it
// on any thread; the mutex is held only while the string is read or replaced.
struct ToolState {
    std::mutex mutex;
    std::string copyPath;
};

ToolState gt;

} // namespace

char* getModuleFolder() {
    return heapCopy(platformExecutableFolder());
}

char* getWindowsFolder() {
    std::string folder = platformSysconfFolder();
    // An empty platform answer gives nullptr rather than an empty string, unlike getModuleFolder,
    // which copies whatever it gets.
    if (folder.empty())
        return nullptr;
    return heapCopy(folder);
}

char* getUserTempPath() {
    return heapCopy(platformUserTempFolder());
}

char* currentUserName() {
    std::string name = platformUserName();
    if (name.empty())
        return nullptr;
    return heapCopy(name);
}

// On either failure this returns a copy of "" (not nullptr) and leaves the stored path as it was.
char* getCopyPath(const char* subPath) {
    std::string folder = platformCommonAppDataFolder();
    if (folder.empty()) {
        logError("Get copy path: ", "Fail");
        return heapCopy("");
    }
    if (subPath != nullptr) {
        // A slash is added only when missing, so "/srv/" and "/srv" with subPath "k" both give
        // "/srv/k".
        if (folder.back() != '/')
            folder += '/';
        folder += subPath;
    }
    int error = 0;
    folder = platformUserShareFolder(folder, &error);
    if (folder.empty()) {
        logErrorNumber("Get copy path: ", error);
        return heapCopy("");
    }
    {
        std::lock_guard<std::mutex> hold(gt.mutex);
        // Stored only after success, so storedCopyPath returns an empty copy until a call
        // succeeds.
        gt.copyPath = folder;
    }
    return heapCopy(folder);
}

char* storedCopyPath() {
    std::lock_guard<std::mutex> hold(gt.mutex);
    return heapCopy(gt.copyPath);
}

char* getDesktopFolder() {
    std::string folder = platformDesktopFolder();
    if (folder.empty())
        return nullptr;
    return heapCopy(folder);
}

bool fileExists(const char* path) {
    if (path == nullptr) {
        KESTROVA_NULL_PARAM("inputFileName");
        return false;
    }
    struct stat info {};
    if (stat(path, &info) == 0)
        return !S_ISDIR(info.st_mode);
    // A stat failure other than "no such entry" (for example, no permission) counts as existing; a
    // directory never does.
    return errno != ENOENT && errno != ENOTDIR;
}

char* readTextFile(const char* path, size_t maxBytes) {
    if (path == nullptr) {
        logWarning("inputPath is null", "");
        return nullptr;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rb"), fclose);
    if (!file) {
        logWarning("Read file pointer is null", "");
        return nullptr;
    }
    std::string text;
    char chunk[8192];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        // The limit is checked before each chunk is appended, so a file of exactly maxBytes is
        // read and one byte more gives nullptr.
        if (text.size() + got > maxBytes) {
            logWarning("Read file too large: ", path);
            return nullptr;
        }
        text.append(chunk, got);
    }
    if (ferror(file.get()))
        return nullptr;
    // Text mode: a carriage return before a line feed is dropped.
    std::string lines;
    lines.reserve(text.size());
    // Only a CR directly before an LF is dropped: "a\r\r\nb" becomes "a\r\nb".
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        lines += text[i];
    }
    // An empty file gives nullptr, the same as a failed read.
    if (lines.empty())
        return nullptr;
    return heapCopy(lines);
}

bool writeTextFile(const char* path, const char* text) {
    if (path == nullptr || path[0] == '\0' || text == nullptr)
        return false;
    // Mode "w" truncates the file first; empty text leaves an empty file and returns true.
    FILE* file = fopen(path, "w");
    if (file == nullptr)
        return false;
    size_t length = strlen(text);
    bool written = fwrite(text, 1, length, file) == length;
    if (fclose(file) != 0)
        written = false;
    return written;
}

bool createFoldersAlongPath(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return true;
    bool made = true;
    // The scan starts at the second character, so a leading "/" is never tried as an empty name.
    // Only prefixes that end at a separator are made: "a/b/c" creates "a" and "a/b", but not "c".
    for (const char* c = path + 1; *c != '\0'; c++) {
        if (*c != '/' && *c != '\\')
            continue;
        std::string prefix(path, static_cast<size_t>(c - path));
        // A folder that already exists counts as made. A failure does not stop the loop; it only
        // makes the result false.
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            made = false;
    }
    return made;
}

char* localTimeText() {
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr)
        return copyString("Unknow time");
    int fields[5] = {local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
    std::string padded[5];
    for (int i = 0; i < 5; i++) {
        char number[16];
        snprintf(number, sizeof number, "%d", fields[i]);
        char* two = padLeft(number, 2, '0');
        if (two == nullptr)
            return nullptr;
        padded[i] = two;
        free(two);
    }
    char text[64];
    // This gives "YYYY-MM-DD HH-MM-SS", with dashes in the time. Each field is padded to two
    // digits, so month 3 at 9:05:07 gives "03" and "09-05-07".
    snprintf(text, sizeof text, "%d-%s-%s %s-%s-%s", local.tm_year + 1900, padded[0].c_str(),
             padded[1].c_str(), padded[2].c_str(), padded[3].c_str(), padded[4].c_str());
    return copyString(text);
}

