// In-place text edits shared by the JSON map and the codecs.
#include "common/json/TextEdit.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

void replaceShrinkingInPlace(char* text, const char* from, const char* to) noexcept {
    if (text == nullptr || from == nullptr || to == nullptr) {
        return;
    }
    size_t fromLength = strlen(from);
    size_t toLength = strlen(to);
    if (fromLength == 0 || toLength > fromLength) {
        return;
    }
    char* read = text;
    char* write = text;
    while (*read != '\0') {
        if (strncmp(read, from, fromLength) == 0) {
            memmove(write, to, toLength);
            write += toLength;
            read += fromLength;
        } else {
            *write++ = *read++;
        }
    }
    // Wipe the tail the shortening left behind: it is a stale part of the text.
    size_t tail = static_cast<size_t>(read - write);
    if (tail > 0) {
        secureWipe(write, tail);
    }
    *write = '\0';
}

int compareAsciiFolded(const char* a, const char* b) noexcept {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') {
            ca = static_cast<unsigned char>(ca + ('a' - 'A'));
        }
        if (cb >= 'A' && cb <= 'Z') {
            cb = static_cast<unsigned char>(cb + ('a' - 'A'));
        }
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == '\0') {
            return 0;
        }
    }
}

bool equalsIgnoreCase(const char* a, const char* b) noexcept {
    return a != nullptr && b != nullptr && compareAsciiFolded(a, b) == 0;
}

char* copyBytes(const char* text, size_t length) noexcept {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}
