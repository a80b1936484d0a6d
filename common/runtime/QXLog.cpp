// QXLog: settings reader, dated file names with size rotation, and the line
// writer. Every line is composed whole and appended with one write(2) while
// the system-wide log lock is held, so lines of different processes and
// threads never interleave and the size check and the write of one line stay
// together. Lines end with "\n" only (the Linux convention).
//
// Nothing is buffered in the process: a line is in the file when its call
// returns, so a crash loses none and a reader sees it at once. What makes a
// line cheap is what is kept between lines instead: the open file and the
// open lock file (checked against their names, so a removed or replaced file
// is opened again), the local time of the current second and the process and
// thread numbers. Nothing under the locks allocates or throws.

#include "common/runtime/QXLog.h"

#include "common/platform/Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr size_t kFilePathSize = 128;
constexpr size_t kLogFileValueSize = 128;
constexpr size_t kMaxSizeValueSize = 64;
constexpr size_t kLevelValueSize = 16;
// A dated name: the configured path (at most 127 characters) and its date.
constexpr size_t kNameSize = 256;
// Messages up to this size are composed on the stack; longer ones on the heap.
constexpr size_t kStackMessageSize = 1024;
// The head of a line: time stamp, level tag, process and thread numbers.
constexpr size_t kHeadSize = 96;
// A line that leaves the file at least this far below its maximum is written
// without the system-wide lock (see appendLine): far more than any writer
// appends between its size check and its write.
constexpr uint64_t kUnlockedMargin = 1024 * 1024;
constexpr int kNeedsSystemLock = -2;
// A settings line longer than this is read only up to here; the rest of the
// line is skipped so that it can never be taken for a line of its own.
constexpr size_t kMaxSettingLine = 65536;
constexpr const char* kDefaultLogFile = "/tmp/QXLog.log";
// Without a "Log MaxSize" (or with 0 or less) each file is still capped: at
// level 5 every call is written, and a file without a cap fills the disk.
constexpr int kDefaultMaximumSize = 10 * 1024 * 1024;
// Size rotation keeps this many files of one day; the oldest is removed as
// the counter moves on, so a day's log stays within about ten caps.
constexpr int kKeptRotations = 10;

// The file lines go to, kept open between lines. Guarded by the state's mutex.
// Closed when the state goes: an adapter copy that is unloaded takes no
// descriptor of its own log with it.
struct OpenLogFile {
    int descriptor = -1;
    char name[kNameSize] = {};
    time_t checkedSecond = 0;     // when the names were last compared with the files

    OpenLogFile() = default;
    OpenLogFile(const OpenLogFile&) = delete;
    OpenLogFile& operator=(const OpenLogFile&) = delete;
    ~OpenLogFile() {
        if (descriptor >= 0)
            close(descriptor);
        descriptor = -1;
    }
};

struct LogLibraryState {
    std::mutex mutex; // guards every field below but the atomics
    std::atomic<int> enabled{0};
    std::atomic<int> threshold{0};
    int maximumSize = 0;
    int rotationCounter = 0;
    char filePath[kFilePathSize] = {};
    std::atomic<bool> timeFixed{false};
    struct tm fixedTime {};
    std::string defaultFile = kDefaultLogFile;
    OpenLogFile file;
    std::atomic<pid_t> processId{0}; // 0 after a fork: asked again
};

LogLibraryState gl;

const char* levelTag(int level) {
    static const char* const tags[] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};
    if (level <= 0)
        return tags[0];
    if (level > 5)
        return tags[5];
    return tags[level];
}

// Reads one line without its line feed. False at the end of the file.
bool readLine(std::ifstream& file, std::string& line) {
    line.clear();
    char c;
    bool any = false;
    while (file.get(c)) {
        any = true;
        if (c == '\n')
            return true;
        if (line.size() < kMaxSettingLine)
            line += c;
    }
    return any;
}

// "[name]" after leading blanks, "]" the last non-blank; outName is trimmed.
bool sectionHeader(const std::string& line, std::string& outName) {
    size_t start = line.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string::npos || line[start] != '[')
        return false;
    size_t end = line.find_last_not_of(" \t\r\n\f\v");
    if (end == start || line[end] != ']')
        return false;
    std::string name = line.substr(start + 1, end - start - 1);
    size_t first = name.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        outName.clear();
        return true;
    }
    size_t last = name.find_last_not_of(" \t\r\n\f\v");
    outName = name.substr(first, last - first + 1);
    return true;
}

// Decimal as the settings file writes it: leading blanks, sign, digits up to
// the first other character; no digits gives 0. Clamped to the int range.
int decimalValue(const char* text) {
    errno = 0;
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// What a thread keeps between its lines: the local time of the last second it
// logged in (localtime_r per line costs more than the rest of the head) and
// its numbers.
struct ThreadLogCache {
    time_t second = -1;
    struct tm local {};
    char secondText[40];      // "2022-08-29 20:25:58." of that second
    size_t secondTextSize = 0;
    pid_t processId = 0;  // the process idsText was made in
    char idsText[24] = {}; // "[01234-05678] "
};

thread_local ThreadLogCache tl;

void forgetProcessIdInChild() noexcept {
    gl.processId.store(0);
}

// "[01234-05678] ": the process and thread numbers (each modulo 100000),
// read and formatted once per process and thread. A child made by fork()
// asks again (its thread keeps the parent's otherwise).
const char* currentIds() noexcept {
    pid_t process = gl.processId.load();
    if (process == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, forgetProcessIdInChild);
        (void)registered;
        process = getpid();
        gl.processId.store(process);
    }
    if (tl.processId != process) {
        snprintf(tl.idsText, sizeof tl.idsText, "[%05lu-%05lu] ",
                 static_cast<unsigned long>(process) % 100000UL,
                 static_cast<unsigned long>(gettid()) % 100000UL);
        tl.processId = process;
    }
    return tl.idsText;
}

// "2022-08-29 20:25:58." into out (40 bytes); its length.
size_t formatSecond(const struct tm& local, char* out) noexcept {
    int n = snprintf(out, 40, "%d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size_t{39});
}

// "2022-08-29 20:25:58.123 [DEBUG] [01234-05678] " into head (kHeadSize
// bytes); its length. The local time of the second (the day names the file)
// in outLocal. The date and time are formatted once per second and thread.
size_t composeHead(int level, struct tm& outLocal, char* head) noexcept {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long milliseconds = static_cast<unsigned long>(now.tv_nsec / 1000000);
    bool fixed = false;
    if (gl.timeFixed.load()) {
        std::lock_guard<std::mutex> hold(gl.mutex);
        fixed = gl.timeFixed.load();
        if (fixed)
            outLocal = gl.fixedTime;
    }
    char fixedText[40];
    const char* second = fixedText;
    size_t secondSize = 0;
    if (fixed) {
        secondSize = formatSecond(outLocal, fixedText);
    } else {
        if (tl.second != now.tv_sec) {
            time_t seconds = now.tv_sec;
            if (localtime_r(&seconds, &tl.local) == nullptr)
                memset(&tl.local, 0, sizeof tl.local);
            tl.secondTextSize = formatSecond(tl.local, tl.secondText);
            tl.second = now.tv_sec;
        }
        outLocal = tl.local;
        second = tl.secondText;
        secondSize = tl.secondTextSize;
    }
    const char* ids = currentIds();
    const char* tag = levelTag(level);
    char* out = head;
    memcpy(out, second, secondSize);
    out += secondSize;
    *out++ = static_cast<char>('0' + milliseconds / 100 % 10);
    *out++ = static_cast<char>('0' + milliseconds / 10 % 10);
    *out++ = static_cast<char>('0' + milliseconds % 10);
    *out++ = ' ';
    const size_t tagSize = strlen(tag); // seven characters, or none
    memcpy(out, tag, tagSize);
    out += tagSize;
    *out++ = ' ';
    const size_t idsSize = strlen(ids);
    memcpy(out, ids, idsSize);
    out += idsSize;
    return std::min(static_cast<size_t>(out - head), kHeadSize); // at most 74 characters
}

void closeFileLocked() noexcept {
    if (gl.file.descriptor >= 0)
        close(gl.file.descriptor);
    gl.file.descriptor = -1;
    gl.file.name[0] = '\0';
}

// The system-wide lock for one line, given back on every way out of the
// writer. The lock file is opened only for the lines that need it (near the
// file's maximum), so no descriptor of it stays open between lines.
struct SystemLogLock {
    int descriptor = platformLogLockAcquire(); // -1: the line goes on without it
    SystemLogLock() = default;
    ~SystemLogLock() { platformLogLockRelease(descriptor); }
    SystemLogLock(const SystemLogLock&) = delete;
    SystemLogLock& operator=(const SystemLogLock&) = delete;
};

// The log holds what pages send (origins, sessions, data they did not
// mask): only the user may read it.
bool openFileLocked(const char* name) noexcept {
    closeFileLocked();
    int descriptor = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    gl.file.descriptor = descriptor;
    snprintf(gl.file.name, sizeof gl.file.name, "%s", name);
    return true;
}

// Links, size, mode and identity of the open file. Not its times: asking for
// them makes the kernel give the next write a fresh time stamp of its own,
// which costs more than the write.
bool fileState(int descriptor, struct statx& out) noexcept {
    return statx(descriptor, "", AT_EMPTY_PATH, STATX_NLINK | STATX_SIZE | STATX_MODE | STATX_INO,
                 &out) == 0;
}

// The descriptor of the current dated file, open for appending, moving the
// rotation counter past every file that is over the maximum size; -1 when it
// cannot be opened, kNeedsSystemLock when the caller does not hold the
// system-wide lock and a line of lineSize bytes comes near the maximum.
// Called with gl.mutex held. A file removed while open is opened (created)
// again at once; one renamed or replaced, within a second. A file an older
// build left readable by others is narrowed on its next line. A path whose
// name has no full stop rotates with "_counter" appended, so the loop always
// reaches a name not over the maximum.
int currentFileLocked(const struct tm& local, size_t lineSize, bool systemLockHeld) noexcept {
    const int maximum = gl.maximumSize > 0 ? gl.maximumSize : kDefaultMaximumSize;
    const int year = local.tm_year + 1900, month = local.tm_mon + 1, day = local.tm_mday;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const bool checkName = now.tv_sec != gl.file.checkedSecond;
    char name[kNameSize];
    for (;;) {
        if (QXLogComposeFileName(gl.filePath, year, month, day, gl.rotationCounter, name,
                                 sizeof name) < 0)
            return -1;
        if (gl.file.descriptor < 0 || strcmp(name, gl.file.name) != 0) {
            if (!openFileLocked(name))
                return -1;
        }
        struct statx info {};
        if (!fileState(gl.file.descriptor, info))
            return -1;
        bool gone = info.stx_nlink == 0;
        if (!gone && checkName) {
            struct statx named {};
            gone = statx(AT_FDCWD, name, 0, STATX_INO, &named) != 0 ||
                   named.stx_dev_major != info.stx_dev_major ||
                   named.stx_dev_minor != info.stx_dev_minor || named.stx_ino != info.stx_ino;
            gl.file.checkedSecond = now.tv_sec;
        }
        if (gone && (!openFileLocked(name) || !fileState(gl.file.descriptor, info)))
            return -1;
        if ((info.stx_mode & 077) != 0)
            fchmod(gl.file.descriptor, info.stx_mode & 0700);
        if (!systemLockHeld &&
            info.stx_size + lineSize + kUnlockedMargin > static_cast<uint64_t>(maximum))
            return kNeedsSystemLock;
        if (info.stx_size <= static_cast<uint64_t>(maximum) || gl.rotationCounter == INT_MAX)
            return gl.file.descriptor;
        gl.rotationCounter++;
        if (gl.rotationCounter >= kKeptRotations) {
            char oldest[kNameSize];
            if (QXLogComposeFileName(gl.filePath, year, month, day,
                                     gl.rotationCounter - kKeptRotations, oldest,
                                     sizeof oldest) >= 0)
                unlink(oldest);
        }
    }
}

void writeWhole(int descriptor, const char* data, size_t left) noexcept {
    while (left > 0) {
        ssize_t written = write(descriptor, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

// Appends one composed line to the current file under both locks.
void appendLine(const struct tm& local, const char* line, size_t size) noexcept {
    std::lock_guard<std::mutex> hold(gl.mutex);
    if (gl.enabled.load() != 1)
        return; // switched off meanwhile
    // The kernel appends each write(2) whole, so lines never interleave
    // without the system-wide lock; what needs it is the size check and the
    // write staying together near the maximum, where another writer's line
    // could change what the check decides. Far below it, it is not taken.
    int descriptor = currentFileLocked(local, size, false);
    if (descriptor == kNeedsSystemLock) {
        SystemLogLock lock;
        descriptor = currentFileLocked(local, size, true);
        if (descriptor >= 0)
            writeWhole(descriptor, line, size);
        return;
    }
    if (descriptor >= 0)
        writeWhole(descriptor, line, size);
}

bool needsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// A logged value never spans lines and never carries terminal controls: a
// line feed inside a page's value would otherwise forge a line of its own.
// Control characters become \n, \r, \t or \xHH.
size_t escapedSize(const char* text, size_t size) noexcept {
    size_t total = size;
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (needsEscape(c))
            total += c == '\n' || c == '\r' || c == '\t' ? 1 : 3;
    }
    return total;
}

// Copies text escaped to out, which has room for escapedSize(text, size).
char* copyEscaped(char* out, const char* text, size_t size) noexcept {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c)) {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        if (c == '\n') {
            *out++ = 'n';
        } else if (c == '\r') {
            *out++ = 'r';
        } else if (c == '\t') {
            *out++ = 't';
        } else {
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        }
    }
    return out;
}

// The line of one message: head, the message with its control characters
// escaped, line feed; composed in one buffer for one write.
void writeMessage(int level, const char* message, size_t size) noexcept {
    // One final line feed (the HTTP library ends its messages with one) is
    // dropped; any other becomes \n.
    if (size > 0 && message[size - 1] == '\n')
        --size;
    struct tm local {};
    char head[kHeadSize];
    const size_t headSize = composeHead(level, local, head);
    const size_t lineSize = headSize + escapedSize(message, size) + 1;
    char stackLine[kHeadSize + 2 * kStackMessageSize];
    std::unique_ptr<char[]> heapLine;
    char* line = stackLine;
    if (lineSize > sizeof stackLine) {
        heapLine.reset(new (std::nothrow) char[lineSize]);
        if (heapLine == nullptr)
            return; // no memory for the line: dropped, as a file that cannot be opened drops it
        line = heapLine.get();
    }
    memcpy(line, head, headSize);
    char* end = copyEscaped(line + headSize, message, size);
    *end++ = '\n';
    appendLine(local, line, static_cast<size_t>(end - line));
}

bool readSettingIfFound(const char* section, const char* key, char* buffer, size_t size,
                        const std::string& path) {
    return QXLogReadSetting(section, key, buffer, size, path.c_str()) == kQXLogSettingFound;
}

} // namespace

// ---------------------------------------------------------------------------
// Settings reader
// ---------------------------------------------------------------------------

int QXLogReadSetting(const char* section, const char* key, char* buffer, size_t bufferSize,
                     const char* iniPath) {
    if (buffer != nullptr && bufferSize > 0)
        buffer[0] = '\0';
    if (iniPath == nullptr)
        return kQXLogSettingNoFile;
    std::ifstream file(iniPath, std::ios::binary);
    if (!file)
        return kQXLogSettingNoFile;
    if (section == nullptr || key == nullptr || buffer == nullptr || bufferSize == 0)
        return kQXLogSettingNoSection;

    std::string line;
    std::string name;
    bool inSection = false;
    while (readLine(file, line)) {
        if (sectionHeader(line, name) && !name.empty() && strcasecmp(name.c_str(), section) == 0) {
            inSection = true;
            break;
        }
    }
    if (!inSection)
        return kQXLogSettingNoSection;

    const size_t keyLength = strlen(key);
    while (readLine(file, line)) {
        if (sectionHeader(line, name))
            break;
        size_t start = line.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string::npos || line[start] == ';')
            continue;
        size_t equals = line.find('=', start);
        if (equals == std::string::npos || equals - start != keyLength ||
            strncasecmp(line.c_str() + start, key, keyLength) != 0)
            continue;
        std::string value = line.substr(equals + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
            value.pop_back();
        size_t first = value.find_first_not_of(" \t\r\n\f\v");
        if (first != std::string::npos && (value[first] == '"' || value[first] == '\'')) {
            size_t closing = value.rfind(value[first]);
            if (closing > first)
                value = value.substr(first + 1, closing - first - 1);
        }
        bool cut = value.size() > bufferSize - 1;
        size_t copyLength = cut ? bufferSize - 1 : value.size();
        memcpy(buffer, value.data(), copyLength);
        buffer[copyLength] = '\0';
        if (copyLength > 0 && buffer[copyLength - 1] == '\n')
            buffer[copyLength - 1] = '\0';
        return cut ? kQXLogSettingCut : kQXLogSettingFound;
    }
    return kQXLogSettingNoKey;
}

int QXLogComposeFileName(const char* filePath, int year, int month, int day, int counter, char* out,
                         size_t outSize) noexcept {
    if (filePath == nullptr || out == nullptr || outSize == 0)
        return -1;
    // Only a full stop of the file's own name starts the extension: a full
    // stop in a folder name ("/home/u/.local/x") must not move the file into
    // a folder that does not exist.
    const char* slash = strrchr(filePath, '/');
    const char* dot = strrchr(filePath, '.');
    const bool hasExtension = dot != nullptr && (slash == nullptr || dot > slash);
    const size_t stemLength = hasExtension ? static_cast<size_t>(dot - filePath) : strlen(filePath);
    char date[64];
    if (counter > 0)
        snprintf(date, sizeof date, "_%04d%02d%02d_%d", year, month, day, counter);
    else
        snprintf(date, sizeof date, "_%04d%02d%02d", year, month, day);
    size_t length = 0;
    auto append = [&](const char* text, size_t size) {
        const size_t room = outSize - 1 - length;
        const size_t n = size < room ? size : room;
        memcpy(out + length, text, n);
        length += n;
    };
    append(filePath, stemLength);
    append(date, strlen(date));
    if (hasExtension)
        append(dot, strlen(dot));
    out[length] = '\0';
    return static_cast<int>(length);
}

// ---------------------------------------------------------------------------
// Library interface
// ---------------------------------------------------------------------------

int QXLogInit(const char* section, const char* iniPath) {
    {
        std::lock_guard<std::mutex> hold(gl.mutex);
        if (gl.enabled == 1)
            return -1;
    }
    if (section == nullptr)
        section = "";
    std::string path = iniPath != nullptr ? iniPath : "";

    if (path.find('/') == std::string::npos && path.find('\\') == std::string::npos) {
        char probe[kLogFileValueSize];
        std::string bare = path;
        path = platformSysconfFolder() + "/" + bare;
        if (!readSettingIfFound(section, "Log File", probe, sizeof probe, path)) {
            std::string home = platformHomeFolder();
            path = (home.empty() ? std::string("/") : home) + bare;
            if (!readSettingIfFound(section, "Log File", probe, sizeof probe, path))
                path = "/tmp/" + bare;
        }
    }

    char logFile[kLogFileValueSize];
    char maximum[kMaxSizeValueSize];
    char level[kLevelValueSize];
    bool haveFile =
        QXLogReadSetting(section, "Log File", logFile, sizeof logFile, path.c_str()) == 0;
    bool haveMaximum =
        QXLogReadSetting(section, "Log MaxSize", maximum, sizeof maximum, path.c_str()) == 0;
    int levelCode = QXLogReadSetting(section, "Log Level", level, sizeof level, path.c_str());

    int threshold = 0;
    {
        std::lock_guard<std::mutex> hold(gl.mutex);
        snprintf(gl.filePath, sizeof gl.filePath, "%s",
                 haveFile ? logFile : gl.defaultFile.c_str());
        closeFileLocked();
        gl.maximumSize = haveMaximum ? decimalValue(maximum) : 0;
        if (levelCode != 0) {
            gl.threshold.store(0);
        } else {
            threshold = decimalValue(level);
            gl.threshold.store(threshold);
            gl.enabled = 1;
        }
    }
    if (levelCode != 0)
        return levelCode;
    QXLogPrint(threshold, "Log Enable '%s'", path.c_str());
    return 0;
}

int QXLogPrint(int level, const char* format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    int result = QXLogPrintV(level, format, arguments);
    va_end(arguments);
    return result;
}

int QXLogPrintV(int level, const char* format, va_list arguments) noexcept {
    if (level > gl.threshold.load() || gl.enabled.load() != 1)
        return -2; // nothing is written before a settings file switched logging on
    if (format == nullptr)
        format = "";

    // The message, on the stack when it is short, as nearly all are. A long
    // one that cannot be allocated is written cut rather than not at all.
    char small[kStackMessageSize];
    std::unique_ptr<char[]> large;
    const char* message = small;
    size_t size = 0;
    va_list copy;
    va_copy(copy, arguments);
    int length = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length > 0)
        size = static_cast<size_t>(length);
    if (size >= sizeof small) {
        large.reset(new (std::nothrow) char[size + 1]);
        if (large != nullptr) {
            va_list again;
            va_copy(again, arguments);
            vsnprintf(large.get(), size + 1, format, again);
            va_end(again);
            message = large.get();
        } else {
            size = sizeof small - 1;
        }
    }
    writeMessage(level, message, size);
    return 0;
}

int QXLogPrintTexts(int level, const char* const* texts, size_t count) noexcept {
    if (level > gl.threshold.load() || gl.enabled.load() != 1)
        return -2;
    size_t size = 0;
    for (size_t i = 0; i < count; ++i)
        size += texts[i] != nullptr ? strlen(texts[i]) : 0;
    char small[kStackMessageSize];
    small[0] = '\0';
    std::unique_ptr<char[]> large;
    char* message = small;
    if (size > sizeof small) {
        large.reset(new (std::nothrow) char[size]);
        if (large != nullptr)
            message = large.get();
        else
            size = sizeof small; // cut rather than lost
    }
    size_t at = 0;
    for (size_t i = 0; i < count && at < size; ++i) {
        if (texts[i] == nullptr)
            continue;
        const size_t n = std::min(strlen(texts[i]), size - at);
        memcpy(message + at, texts[i], n);
        at += n;
    }
    writeMessage(level, message, at);
    return 0;
}

int QXLogSet(const char* filePath, int level) {
    std::lock_guard<std::mutex> hold(gl.mutex);
    if (level == 0) {
        gl.enabled = 0;
        gl.threshold.store(0);
        closeFileLocked();
    } else if (filePath != nullptr) {
        snprintf(gl.filePath, sizeof gl.filePath, "%s", filePath);
        closeFileLocked();
        gl.threshold.store(level);
        gl.enabled = 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Test seams
// ---------------------------------------------------------------------------

void QXLogSetFixedTimeForTesting(const struct tm* fixedLocalTime) {
    std::lock_guard<std::mutex> hold(gl.mutex);
    gl.timeFixed = fixedLocalTime != nullptr;
    if (fixedLocalTime != nullptr)
        gl.fixedTime = *fixedLocalTime;
}

int QXLogRotationCounterForTesting() {
    std::lock_guard<std::mutex> hold(gl.mutex);
    return gl.rotationCounter;
}

void QXLogFilePathForTesting(char* out, size_t outSize) {
    if (out == nullptr || outSize == 0)
        return;
    std::lock_guard<std::mutex> hold(gl.mutex);
    snprintf(out, outSize, "%s", gl.filePath);
}

void QXLogResetForTesting() {
    std::lock_guard<std::mutex> hold(gl.mutex);
    gl.enabled = 0;
    gl.threshold.store(0);
    gl.maximumSize = 0;
    gl.rotationCounter = 0;
    gl.filePath[0] = '\0';
    gl.timeFixed = false;
    gl.defaultFile = kDefaultLogFile;
    closeFileLocked();
    gl.file.checkedSecond = 0;
}

void QXLogSetDefaultFileForTesting(const char* path) {
    std::lock_guard<std::mutex> hold(gl.mutex);
    gl.defaultFile = path != nullptr ? path : kDefaultLogFile;
}
