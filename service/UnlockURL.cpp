// Allowed-site list of the shared value store.
//
// A domain list comes from a page, so nothing of it is ever compiled into a
// regular expression: an entry is a host pattern in which "*" stands for any
// run of characters and everything else is itself. Matching one host against
// one entry is linear in the two lengths (a glob with only "*" is matched by
// finding its fixed pieces leftmost-first, each with a linear string search),
// so a hostile list cannot hold the dispatcher.

#include "service/UnlockURL.h"

#include "common/runtime/Log.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <string_view>

namespace {

struct UnlockUrlState {
    // Entries after the dot rules: "*" any run of characters, the rest literal.
    std::vector<std::string> urlCheckList;
    // An entry holds a character that a host pattern has no use for and that
    // would once have changed the meaning of the whole list; such a list
    // admits no site rather than guess what was meant.
    bool urlCheckListRefused = false;
    bool urlCheckPassed = false;
};
UnlockUrlState gl;

// A bare origin is a scheme, a host name of at most 253 characters, an optional
// "/" and a port. Anything longer is not an origin.
constexpr size_t kMaxOriginLength = 512;
constexpr size_t kMaxLabelLength = 63;
constexpr const char* kRefusedCharacters = "\\^$|?+()[]{}";

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

std::string trimBlanks(std::string_view text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && isBlank(text[first])) {
        ++first;
    }
    while (last > first && isBlank(text[last - 1])) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

// "http://" or "https://" in any letter case, then dot-separated labels of 1 to
// 63 letters, digits and inner hyphens, an optional "/", an optional ":" with
// digits, and nothing else. (A dotted IPv4 address is such a host name too.)
bool isBareOrigin(std::string_view origin) {
    size_t at = 0;
    if (startsWithNoCase(origin, "https://")) {
        at = 8;
    } else if (startsWithNoCase(origin, "http://")) {
        at = 7;
    } else {
        return false;
    }
    bool hostSeen = false;
    while (true) {
        const size_t labelStart = at;
        while (at < origin.size() && (isAsciiAlnum(origin[at]) || origin[at] == '-')) {
            ++at;
        }
        const size_t length = at - labelStart;
        if (length == 0 || length > kMaxLabelLength || origin[labelStart] == '-' ||
            origin[at - 1] == '-') {
            return false;
        }
        hostSeen = true;
        if (at < origin.size() && origin[at] == '.') {
            ++at;
            continue;
        }
        break;
    }
    if (!hostSeen) {
        return false;
    }
    if (at < origin.size() && origin[at] == '/') {
        ++at;
    }
    if (at < origin.size() && origin[at] == ':') {
        ++at;
        const size_t digits = at;
        while (at < origin.size() && origin[at] >= '0' && origin[at] <= '9') {
            ++at;
        }
        if (at == digits) {
            return false;
        }
    }
    return at == origin.size();
}

// The host part the list is compared with: the lower-case scheme removed (a
// scheme in capitals stays and so matches nothing), then everything from the
// first ":" on.
std::string_view hostOfOrigin(std::string_view origin) {
    if (origin.rfind("https://", 0) == 0) {
        origin.remove_prefix(8);
    } else if (origin.rfind("http://", 0) == 0) {
        origin.remove_prefix(7);
    }
    const size_t colon = origin.find(':');
    return colon == std::string_view::npos ? origin : origin.substr(0, colon);
}

// First position at or after from where needle occurs in text, or npos.
// Knuth-Morris-Pratt: linear in both lengths whatever the texts are.
size_t findLinear(std::string_view text, std::string_view needle, size_t from,
                  std::vector<size_t>& failure) {
    if (needle.empty()) {
        return from;
    }
    failure.assign(needle.size(), 0);
    for (size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) {
            k = failure[k - 1];
        }
        if (needle[i] == needle[k]) {
            ++k;
        }
        failure[i] = k;
    }
    for (size_t i = from, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k]) {
            k = failure[k - 1];
        }
        if (text[i] == needle[k]) {
            ++k;
        }
        if (k == needle.size()) {
            return i + 1 - needle.size();
        }
    }
    return std::string_view::npos;
}

// Whole-text match of a pattern in which "*" is any run of characters. The
// first and last fixed pieces are anchored; the pieces between are taken
// leftmost-first, which finds a match whenever there is one.
bool globMatches(std::string_view pattern, std::string_view text) {
    const size_t firstStar = pattern.find('*');
    if (firstStar == std::string_view::npos) {
        return pattern == text;
    }
    const size_t lastStar = pattern.rfind('*');
    const std::string_view head = pattern.substr(0, firstStar);
    const std::string_view tail = pattern.substr(lastStar + 1);
    if (head.size() + tail.size() > text.size() || text.substr(0, head.size()) != head ||
        text.substr(text.size() - tail.size()) != tail) {
        return false;
    }
    const std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    std::vector<size_t> failure;
    size_t at = 0;
    size_t pieceStart = firstStar + 1;
    while (pieceStart <= lastStar) {
        size_t pieceEnd = pattern.find('*', pieceStart);
        const std::string_view piece = pattern.substr(pieceStart, pieceEnd - pieceStart);
        if (!piece.empty()) {
            const size_t found = findLinear(middle, piece, at, failure);
            if (found == std::string_view::npos) {
                return false;
            }
            at = found + piece.size();
        }
        pieceStart = pieceEnd + 1;
    }
    return true;
}

// One entry against the host. A "/" that ends the entry is dropped, and the
// host may end in one "/" (an origin written with a final slash).
bool entryAdmits(std::string_view entry, std::string_view host) {
    if (!entry.empty() && entry.back() == '/') {
        entry.remove_suffix(1);
    }
    if (globMatches(entry, host)) {
        return true;
    }
    return !host.empty() && host.back() == '/' && globMatches(entry, host.substr(0, host.size() - 1));
}

void logCaught(const char* label, const std::exception* error) {
    const char* message = error != nullptr ? error->what() : nullptr;
    logWarning(label, message != nullptr && message[0] != '\0' ? message : "Unknown exception");
}

} // namespace

void setUnlockURL(const char* domainList) noexcept {
    // The flag goes down first: whatever happens below, an earlier success
    // must never admit the read that comes with this list.
    gl.urlCheckPassed = false;
    try {
        gl.urlCheckList.clear();
        gl.urlCheckListRefused = false;
        if (domainList == nullptr || domainList[0] == '\0') {
            // An empty list admits no site.
            return;
        }
        logNormal("Enable url check list", "");
        const std::string_view list(domainList);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(';', start);
            if (end == std::string_view::npos) {
                end = list.size();
            }
            std::string piece = trimBlanks(list.substr(start, end - start));
            start = end + 1;
            if (piece.empty()) {
                continue;
            }
            // ".partner.example" and "intranet." reach every name below or
            // after them.
            if (piece.front() == '.') {
                piece.insert(piece.begin(), '*');
            }
            if (piece.back() == '.') {
                piece.push_back('*');
            }
            logNormal("Url check list: ", piece.c_str());
            if (piece.find_first_of(kRefusedCharacters) != std::string::npos) {
                gl.urlCheckListRefused = true;
            }
            gl.urlCheckList.push_back(std::move(piece));
        }
    } catch (const std::exception& error) {
        logCaught("setUnlockURL exception: ", &error);
    } catch (...) {
        logCaught("setUnlockURL exception: ", nullptr);
    }
}

void checkUnlockURL(const char* origin) noexcept {
    try {
        const bool tooLong =
            origin == nullptr || strnlen(origin, kMaxOriginLength + 1) > kMaxOriginLength;
        if (tooLong || !isBareOrigin(origin)) {
            logWarning("[Warning] ", "Input domain is not url");
            return;
        }
        if (gl.urlCheckPassed || gl.urlCheckList.empty()) {
            return;
        }
        logNormal("Unlock original domain input: ", origin);
        if (gl.urlCheckListRefused) {
            logWarning("Url check list refused: ", "an entry is not a host pattern");
            return;
        }
        const std::string_view host = hostOfOrigin(origin);
        for (const std::string& entry : gl.urlCheckList) {
            if (entryAdmits(entry, host)) {
                gl.urlCheckPassed = true;
                break;
            }
        }
    } catch (const std::exception& error) {
        logCaught("unlock exception: ", &error);
    } catch (...) {
        logCaught("unlock exception: ", nullptr);
    }
}

bool isUrlCheckPassed() noexcept {
    return gl.urlCheckPassed;
}

void clearUrlCheckList() noexcept {
    gl.urlCheckList.clear();
    gl.urlCheckListRefused = false;
}

std::vector<std::string> urlCheckListCopy() {
    // Written the way the entries read as patterns: "\S*" for the wildcard
    // and "\." for a literal dot.
    std::vector<std::string> patterns;
    for (const std::string& entry : gl.urlCheckList) {
        std::string pattern;
        for (char c : entry) {
            if (c == '*') {
                pattern += "\\S*";
            } else if (c == '.') {
                pattern += "\\.";
            } else {
                pattern += c;
            }
        }
        patterns.push_back(std::move(pattern));
    }
    return patterns;
}
