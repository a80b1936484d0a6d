// Hexadecimal texts: the one digit reader and the byte codecs of the tree.
#include "common/runtime/Hex.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/Log.h"

// Reads the digit by character range, so 'b' gives 11 and 'G' gives -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

unsigned char* hexToBytes(const char* hexText, size_t* outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    if (hexText == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    // An odd last character is dropped: "ABC" gives count 1 and the single byte 0xAB.
    size_t count = strlen(hexText) / 2;
    // The extra zeroed byte ends the buffer, and an empty text still gets a one-byte block.
    unsigned char* bytes = static_cast<unsigned char*>(calloc(count + 1, 1));
    if (bytes == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    // The lenient reading callers rely on: a non-hex character counts as 0.
    auto digit = [](char c) { return hexDigit(c) < 0 ? 0 : hexDigit(c); };
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<unsigned char>(digit(hexText[2 * i]) * 16 + digit(hexText[2 * i + 1]));
    if (outLength != nullptr)
        *outLength = count;
    return bytes;
}

char* bytesToHex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    if (bytes == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    // Zero filling puts the terminator in place, so length 0 returns an empty text.
    char* text = static_cast<char*>(calloc(2 * length + 1, 1));
    if (text == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    for (size_t i = 0; i < length; i++) {
        // The high nibble goes first, so 0x3C becomes "3C".
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}
