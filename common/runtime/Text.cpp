// Strings and string lists as fresh heap texts. The C++ strings used inside
// never let std::bad_alloc out: callers include noexcept code (the JSON map's
// value decoding), where it would end the process instead of one request.
#include "common/runtime/Text.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/runtime/Log.h"

// Allocates size() + 1 zeroed bytes, so the terminator is already in place. memcpy takes size()
// bytes, so a zero byte inside the string ends the C text early.
char* heapCopy(const std::string& text) {
    char* copy = static_cast<char*>(calloc(text.size() + 1, 1));
    if (copy == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    memcpy(copy, text.data(), text.size());
    return copy;
}


// Unlike the other helpers, a null text gives null with no null-parameter warning.
char* copyString(const char* text) {
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    char* copy = static_cast<char*>(calloc(length + 1, 1));
    if (copy == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    memcpy(copy, text, length);
    return copy;
}

void* allocZeroed(size_t size) {
    // A zero or oversized request gives null without any report; only a failed calloc logs the
    // allocation failure.
    if (size == 0 || size > 2147483647u)
        return nullptr;
    void* block = calloc(size, 1);
    if (block == nullptr)
        KESTROVA_ALLOC_FAIL();
    return block;
}

char* replaceAll(const char* text, const char* from, const char* to) {
    if (text == nullptr)
        return nullptr;
    if (from == nullptr)
        from = "";
    if (to == nullptr)
        to = "";
    size_t fromLength = strlen(from);
    // An empty from would match at every position, and strstr would never move past it, so a plain
    // copy is returned instead.
    if (fromLength == 0)
        return copyString(text);
    try {
        std::string result;
        const char* rest = text;
        // Each search resumes after the previous match, so matches never overlap: "aaa" with from
        // "aa" and to "b" gives "ba".
        while (const char* found = strstr(rest, from)) {
            result.append(rest, static_cast<size_t>(found - rest));
            result += to;
            rest = found + fromLength;
        }
        result += rest;
        return heapCopy(result);
    } catch (const std::bad_alloc&) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
}

char* stripExeSuffix(const char* path) {
    if (path == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    // Every occurrence is removed, not only a final one: "a.exe.exe" gives "a" and "run.exec"
    // gives "runc".
    return replaceAll(path, ".exe", "");
}

bool startsWith(const char* prefix, const char* mainString) {
    if (prefix == nullptr)
        return true;
    if (mainString == nullptr) {
        KESTROVA_NULL_PARAM("inputMainString");
        return false;
    }
    // Only strlen(prefix) bytes are compared, so an empty prefix is always true. A prefix longer
    // than mainString fails at mainString's terminator.
    return strncmp(prefix, mainString, strlen(prefix)) == 0;
}

char* substring(const char* text, size_t from, size_t to) {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    size_t length = strlen(text);
    // A from equal to the length is accepted and yields an empty text. For "hello", (1, 3) gives
    // "el" and (1, 99) is clamped to "ello".
    if (to < from || from > length)
        return nullptr;
    if (to > length)
        to = length;
    try {
        return heapCopy(std::string(text + from, to - from));
    } catch (const std::bad_alloc&) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
}

char* toLowerCopy(const char* text) {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    char* copy = copyString(text);
    if (copy == nullptr)
        return nullptr;
    // Only ASCII A-Z are changed; every other byte, UTF-8 sequences included, is kept as it is.
    for (char* c = copy; *c != '\0'; c++) {
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    }
    return copy;
}

char* padLeft(const char* text, size_t width, char fill) {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    size_t length = strlen(text);
    // A longer text is kept whole: cutting it would change a number's value.
    if (length >= width)
        return copyString(text);
    try {
        // For "7" with width 3 and fill '0', two fill characters are prepended, giving "007".
        return heapCopy(std::string(width - length, fill) + text);
    } catch (const std::bad_alloc&) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
}

char** splitString(const char* text, const char* delimiter) {
    std::vector<std::string> pieces;
    // An empty text yields an empty list rather than a list holding one empty string.
    if (text != nullptr && text[0] != '\0' && delimiter != nullptr && delimiter[0] != '\0') {
        size_t delimiterLength = strlen(delimiter);
        const char* rest = text;
        try {
            while (const char* found = strstr(rest, delimiter)) {
                // Adjacent delimiters give empty pieces: "a,,b" split at "," gives "a", "" and
                // "b".
                pieces.emplace_back(rest, static_cast<size_t>(found - rest));
                rest = found + delimiterLength;
            }
            // The rest after the last delimiter, empty when the text ends with it.
            pieces.emplace_back(rest);
        } catch (const std::bad_alloc&) {
            KESTROVA_ALLOC_FAIL();
            return nullptr;
        }
    }
    // There is one slot more than there are pieces, and calloc zeroes it, so the list stays
    // null-terminated while the copies are stored.
    char** list = static_cast<char**>(calloc(pieces.size() + 1, sizeof(char*)));
    if (list == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        list[i] = heapCopy(pieces[i]);
        // The failed slot is still null, so freeStringList stops there and frees just the copies
        // made so far.
        if (list[i] == nullptr) {
            freeStringList(list);
            return nullptr;
        }
    }
    return list;
}

size_t stringListLength(char** list) {
    size_t count = 0;
    if (list != nullptr) {
        while (list[count] != nullptr)
            count++;
    }
    return count;
}

void freeStringList(char** list) {
    if (list == nullptr)
        return;
    for (char** item = list; *item != nullptr; item++)
        free(*item);
    free(list);
}

