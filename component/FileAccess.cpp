// The allowed-folder check of every path a page hands to the component.

#include "component/FileAccess.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "component/TokenResult.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

constexpr size_t kMaxConfigLines = 1000;

// Strips trailing slashes so that appending "/.config" or "/ARDEQKestrova" yields a single
// separator; the loop keeps at least one character, so a home of "/" stays "/".
std::string homeFolder() {
    std::string home = platformHomeFolder();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

std::string configFile() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is set and absolute; an empty or relative value falls
    // back to the home folder's ".config".
    std::string base = xdg && *xdg == '/' ? std::string(xdg) : homeFolder() + "/.config";
    return base + "/ARDEQKestrova/component.conf";
}

// An all-whitespace line gives an empty string; otherwise the text between the first and last
// non-blank characters, e.g. "  folder = a \r" becomes "folder = a".
std::string trim(const std::string& text) {
    size_t a = text.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return std::string();
    size_t b = text.find_last_not_of(" \t\r\n");
    return text.substr(a, b - a + 1);
}

// Only "~" and a leading "~/" are expanded; any other form stays as written, so a "~name" folder
// later fails the absolute-path test in fileAccessAllowedFolders.
std::string expandHome(const std::string& path) {
    if (path == "~")
        return homeFolder();
    if (path.compare(0, 2, "~/") == 0)
        return homeFolder() + path.substr(1);
    return path;
}

// Values of "key = value" lines of the configuration file.
std::vector<std::string> configValues(const char* key) {
    std::vector<std::string> out;
    std::ifstream in(configFile());
    std::string line;
    size_t lines = 0;
    // The counter rises before getline runs, so at most kMaxConfigLines lines are examined and a
    // key set only beyond them is ignored; a missing file fails the first getline and gives an
    // empty list.
    while (lines++ < kMaxConfigLines && std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // The split is at the first '=', so "folder = a=b" yields "a=b"; a key given on several
        // lines contributes every non-empty value, in file order.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        if (trim(line.substr(0, eq)) != key)
            continue;
        std::string value = expandHome(trim(line.substr(eq + 1)));
        if (!value.empty())
            out.push_back(value);
    }
    return out;
}

// realpath with a null buffer allocates the result, which is freed here; an empty return means the
// path does not exist or cannot be resolved, and every caller treats empty as a refusal.
std::string realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::string();
    std::string out(resolved);
    free(resolved);
    return out;
}

// True only when path lies strictly below a folder: the '/' test keeps "/h/K2/f" from matching
// folder "/h/K", and a path equal to the folder fails, which is why the folder checks append "/x".
// Folder "/" needs its own case because path[1] would have to be '/'.
bool inside(const std::string& path, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        if (folder == "/")
            return true;
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/')
            return true;
    }
    return false;
}

// Where a descriptor really leads, as the kernel sees it now.
std::string descriptorPath(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the length n bounds the string; a failure gives an
    // empty string, which every caller refuses.
    ssize_t n = readlink(link, target, PATH_MAX);
    if (n <= 0)
        return std::string();
    return std::string(target, static_cast<size_t>(n));
}

// A relative path is taken from the first allowed folder, e.g. "a/b.xml" with {"/h/K"} becomes
// "/h/K/a/b.xml"; with no allowed folder the result is empty and callers refuse it.
std::string absoluteOf(const std::string& path, const std::vector<std::string>& folders) {
    if (!path.empty() && path[0] == '/')
        return path;
    if (folders.empty())
        return std::string();
    return folders.front() + "/" + path;
}

} // namespace

// The configuration file is read again on every call. Each folder must be absolute, resolve and be
// a directory, or it is dropped without notice; if none survive, the list is empty and inside()
// refuses every path. folder[0] is safe because configValues drops empty values.
std::vector<std::string> fileAccessAllowedFolders() {
    std::vector<std::string> configured = configValues("folder");
    if (configured.empty())
        configured.push_back(homeFolder() + "/ARDEQKestrova");
    std::vector<std::string> out;
    for (const std::string& folder : configured) {
        if (folder[0] != '/')
            continue; // relative folders would depend on the service's cwd
        std::string resolved = realPath(folder);
        struct stat st {};
        if (resolved.empty() || stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        out.push_back(resolved);
    }
    return out;
}

std::vector<std::string> fileAccessConfiguredModules() {
    return configValues("module");
}

long fileAccessResolve(const std::string& path, bool forWriting, std::string& outResolved) {
    outResolved.clear();
    if (path.empty() || path.size() > PATH_MAX || path.find('\0') != std::string::npos)
        return kTokenBadArgument;
    std::vector<std::string> folders = fileAccessAllowedFolders();
    std::string absolute = absoluteOf(path, folders);
    if (absolute.empty())
        return kTokenPathRefused;
    std::string resolved;
    // A path for reading must already exist as a whole. A file to be written may not exist yet, so
    // only its parent is resolved and the name is appended, e.g. "/h/K/out/../sig.xml" gives
    // parent "/h/K" and "/h/K/sig.xml".
    if (!forWriting) {
        resolved = realPath(absolute);
    } else {
        // absolute always starts with '/', so slash is never npos.
        size_t slash = absolute.find_last_of('/');
        std::string name = absolute.substr(slash + 1);
        // An empty, "." or ".." name (a trailing slash, say) would name a folder rather than a
        // file.
        if (name.empty() || name == "." || name == "..")
            return kTokenBadArgument;
        std::string parent = realPath(slash == 0 ? std::string("/") : absolute.substr(0, slash));
        if (!parent.empty())
            resolved = (parent == "/" ? std::string() : parent) + "/" + name;
        // An existing link at the final name would lead elsewhere.
        struct stat st {};
        // lstat does not follow links, so a link, folder or device at the final name is refused; a
        // name that does not exist yet fails lstat and is accepted as a new file.
        if (!resolved.empty() && lstat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            logWarning("Refused path: ", path.c_str());
            return kTokenPathRefused;
        }
    }
    // This also covers a write whose parent could not be resolved.
    if (resolved.empty() || !inside(resolved, folders)) {
        logWarning("Refused path: ", path.c_str());
        return kTokenPathRefused;
    }
    outResolved = resolved;
    return kTokenOk;
}

long fileAccessResolveFolder(const std::string& path, std::string& outResolved) {
    outResolved.clear();
    if (path.empty() || path.size() > PATH_MAX || path.find('\0') != std::string::npos)
        return kTokenBadArgument;
    std::vector<std::string> folders = fileAccessAllowedFolders();
    std::string absolute = absoluteOf(path, folders);
    // A missing folder leaves resolved empty and ends as kTokenPathRefused; an existing path that
    // is not a folder gives kTokenBadArgument.
    std::string resolved = absolute.empty() ? std::string() : realPath(absolute);
    struct stat st {};
    if (!resolved.empty() && (stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return kTokenBadArgument;
    // "/x" lets an allowed folder itself pass inside(), which needs the path to lie strictly
    // below.
    bool allowed = !resolved.empty() && inside(resolved + "/x", folders);
    if (!allowed) {
        logWarning("Refused path: ", path.c_str());
        return kTokenPathRefused;
    }
    outResolved = resolved;
    return kTokenOk;
}

long fileAccessRead(const std::string& path, size_t cap, std::string& outBytes) {
    outBytes.clear();
    std::string resolved;
    long rc = fileAccessResolve(path, false, resolved);
    if (rc != kTokenOk)
        return rc;
    // O_NOFOLLOW refuses a link put at the final name after the check; O_NONBLOCK keeps open from
    // waiting on a FIFO, which then fails S_ISREG below.
    int fd = open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return kTokenFileFailed;
    struct stat st {};
    std::string opened = descriptorPath(fd);
    // The descriptor's real target is checked again against freshly read folders, so a parent
    // folder swapped between resolving and opening is still caught.
    if (opened.empty() || !inside(opened, fileAccessAllowedFolders())) {
        close(fd);
        logWarning("Refused path: ", path.c_str());
        return kTokenPathRefused;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kTokenBadArgument;
    }
    // The size is checked before reading and again inside the loop, since the file can grow
    // meanwhile; on any failure outBytes stays empty.
    if (static_cast<unsigned long long>(st.st_size) > cap) {
        close(fd);
        return kTokenTooLarge;
    }
    std::string bytes;
    char buf[65536];
    rc = kTokenOk;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = kTokenFileFailed;
            break;
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > cap) { // grew while we read
            rc = kTokenTooLarge;
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (rc == kTokenOk)
        outBytes = std::move(bytes);
    return rc;
}

long fileAccessWrite(const std::string& path, const std::string& bytes) {
    std::string resolved;
    long rc = fileAccessResolve(path, true, resolved);
    if (rc != kTokenOk)
        return rc;
    size_t slash = resolved.find_last_of('/');
    std::string folder = slash == 0 ? std::string("/") : resolved.substr(0, slash);
    std::string name = resolved.substr(slash + 1);
    // Later steps use dirFd with openat and renameat, so they all act on the folder that was
    // checked here even if its path is renamed in the meantime.
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dirFd < 0)
        return kTokenFileFailed;
    std::string opened = descriptorPath(dirFd);
    std::vector<std::string> folders = fileAccessAllowedFolders();
    if (opened.empty() || !(inside(opened + "/x", folders))) {
        close(dirFd);
        logWarning("Refused path: ", path.c_str());
        return kTokenPathRefused;
    }
    // A hidden file beside the target, e.g. ".sig.xml.kestrova-1234.tmp"; O_EXCL fails when such a
    // file already exists, and the call then returns kTokenFileFailed.
    std::string temp = "." + name + ".kestrova-" + std::to_string(getpid()) + ".tmp";
    int fd =
        openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        close(dirFd);
        return kTokenFileFailed;
    }
    size_t done = 0;
    rc = kTokenOk;
    // The loop handles partial writes and retries EINTR; a write of 0 bytes counts as a failure,
    // so the loop cannot spin forever.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = kTokenFileFailed;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data reaches the disk before the rename, so the target shows either its old content or
    // the complete new bytes.
    if (rc == kTokenOk && fsync(fd) != 0)
        rc = kTokenFileFailed;
    if (close(fd) != 0)
        rc = kTokenFileFailed;
    if (rc == kTokenOk && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
        rc = kTokenFileFailed;
    // The temporary file is removed on any failure; on success the rename has already consumed it.
    if (rc != kTokenOk)
        unlinkat(dirFd, temp.c_str(), 0);
    close(dirFd);
    return rc;
}
