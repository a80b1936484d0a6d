// The administrator's origin policy.
#include "service/session/KestrovaOrigin.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kPolicyFile = "/ARDEQKestrova/allowed-origins";
// A larger file is never opened, and one that grows past this while being read counts as
// unreadable, so it admits no site.
constexpr size_t kMaxPolicySize = 64 * 1024;

// The policy as last read, and what the file looked like then: when none of
// it changed, the file is not read again.
struct OriginPolicy {
    bool present = false;
    bool readable = false;
    std::string text;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
};

struct OriginModule {
    std::mutex lock; // every session's requests ask at once
    OriginPolicy policy;
};
// There is one policy for the whole service, and only refreshPolicy changes it, under the lock.
OriginModule gl;

// Only ASCII A-Z change and other bytes pass unchanged, so letter case is ignored for ASCII names
// only.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Spaces, tabs and carriage returns go at both ends, so a policy file with CRLF line ends reads
// like one with LF.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct OriginParts {
    std::string scheme; // empty when the text names none
    std::string host;
    std::string port; // empty when none
};

// "scheme://host[:port]" (scheme optional when allowed); false for anything else.
bool splitOrigin(std::string_view text, bool schemeOptional, OriginParts& out) {
    const size_t separator = text.find("://");
    if (separator != std::string_view::npos) {
        out.scheme = std::string(text.substr(0, separator));
        text.remove_prefix(separator + 3);
        // Any scheme but http or https fails the whole text.
        if (out.scheme != "http" && out.scheme != "https") {
            return false;
        }
    } else if (!schemeOptional) {
        return false;
    }
    // Any path, even a lone "/", makes the text no origin; callers drop one trailing slash first.
    if (text.find('/') != std::string_view::npos) {
        return false;
    }
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
        out.port = std::string(text.substr(colon + 1));
        text = text.substr(0, colon);
        if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
    }
    out.host = std::string(text);
    return !out.host.empty();
}

bool lineAdmits(std::string_view line, const std::string& origin) {
    std::string entry = lowered(line);
    if (!entry.empty() && entry.back() == '/') {
        entry.pop_back();
    }
    if (entry.find('*') == std::string::npos) {
        return entry == origin;
    }
    OriginParts wanted;
    OriginParts given;
    // The star must open the host as "*." and be its only star; any other star form admits
    // nothing.
    if (!splitOrigin(entry, true, wanted) || wanted.host.rfind("*.", 0) != 0 ||
        wanted.host.find('*', 1) != std::string::npos || wanted.host.size() < 3 ||
        !splitOrigin(origin, false, given)) {
        return false;
    }
    const std::string_view suffix = std::string_view(wanted.host).substr(1); // ".example.org"
    return (wanted.scheme.empty() || wanted.scheme == given.scheme) && wanted.port == given.port &&
           given.host.size() > suffix.size() && endsWith(given.host, suffix);
}

// Reads the policy file again when it appeared, went or changed.
void refreshPolicy() {
    const std::string path = originPolicyPath();
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        // A missing file or folder means no policy, so every site is admitted; any other stat
        // error keeps a present but unreadable policy that admits none.
        if (errno != ENOENT && errno != ENOTDIR) {
            // There but not to be looked at: admit no site rather than all.
            if (!gl.policy.present || gl.policy.readable) {
                logWarning("Origin policy cannot be read: ", path.c_str());
            }
            gl.policy = OriginPolicy();
            gl.policy.present = true;
            return;
        }
        gl.policy = OriginPolicy();
        return;
    }
    // Same device, inode, size and modification time: the text read last is kept and the file is
    // not opened.
    if (gl.policy.present && info.st_dev == gl.policy.device && info.st_ino == gl.policy.inode &&
        info.st_size == gl.policy.size && info.st_mtim.tv_sec == gl.policy.modified.tv_sec &&
        info.st_mtim.tv_nsec == gl.policy.modified.tv_nsec) {
        return;
    }
    OriginPolicy fresh;
    fresh.present = true;
    fresh.device = info.st_dev;
    fresh.inode = info.st_ino;
    fresh.size = info.st_size;
    fresh.modified = info.st_mtim;
    if (static_cast<size_t>(info.st_size) <= kMaxPolicySize) {
        if (FILE* file = fopen(path.c_str(), "rb")) {
            char buffer[4096];
            size_t got = 0;
            // The loop stops once the text passes the limit, which only happens when the file grew
            // after stat.
            while ((got = fread(buffer, 1, sizeof buffer, file)) > 0 &&
                   fresh.text.size() <= kMaxPolicySize) {
                fresh.text.append(buffer, got);
            }
            fresh.readable = ferror(file) == 0 && fresh.text.size() <= kMaxPolicySize;
            fclose(file);
        }
    }
    // An unreadable file leaves present true with empty text, so no site is admitted until the
    // file changes.
    if (!fresh.readable) {
        logWarning("Origin policy cannot be read: ", path.c_str());
        fresh.text.clear();
    } else {
        logNormal("Origin policy read: ", path.c_str());
    }
    gl.policy = std::move(fresh);
}

} // namespace

std::string originPolicyPath() {
    return platformSysconfFolder() + kPolicyFile;
}

bool originPolicyAdmits(const std::string& policyText, const char* origin) noexcept {
    if (origin == nullptr) {
        return false;
    }
    try {
        // The origin is trimmed, lowered and stripped of one trailing slash before any line is
        // compared.
        std::string wanted = lowered(trimmed(origin));
        if (!wanted.empty() && wanted.back() == '/') {
            wanted.pop_back();
        }
        std::string_view rest(policyText);
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string_view line =
                trimmed(rest.substr(0, end == std::string_view::npos ? rest.size() : end));
            // Lines split on '\n' only, and the last line need not end with one.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.empty() || line.front() == '#') {
                continue;
            }
            if (lineAdmits(line, wanted)) {
                return true;
            }
        }
    } catch (...) {
        // An allocation failure while matching admits nothing.
        KESTROVA_ALLOC_FAIL();
    }
    return false;
}

bool isOriginAllowed(const char* origin) noexcept {
    std::lock_guard<std::mutex> guard(gl.lock);
    try {
        refreshPolicy();
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
    // Only a missing file admits every origin; a present but unreadable one falls to the readable
    // test below.
    if (!gl.policy.present) {
        return true;
    }
    return gl.policy.readable && originPolicyAdmits(gl.policy.text, origin);
}
