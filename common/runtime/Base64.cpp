// Base64: one alphabet table, one encoder, one decoding loop for both readings.
#include "common/runtime/Base64.h"

#include <cstdint>
#include <utility>

#include "common/runtime/Log.h"

namespace {

constexpr signed char kBase64Values[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x00
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x10
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, // 0x20 + /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1, // 0x30 0-9
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, // 0x40 A-O
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1, // 0x50 P-Z
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, // 0x60 a-o
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, // 0x70 p-z
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
};
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks the whole reading's refusal in decodeInto's result.
constexpr size_t kRefused = SIZE_MAX;

enum class Reading {
    leadingRun, // every character is of the standard alphabet (the caller cut the text)
    whole,      // anything may come; what is not Base64 refuses the text
};

size_t alphabetRun(const char* text) noexcept {
    size_t n = 0;
    while (kBase64Values[static_cast<unsigned char>(text[n])] >= 0) {
        ++n;
    }
    return n;
}

// The one decoding loop. out has room for length / 4 * 3 + 3 bytes (no group
// of four characters gives more than three). Returns the number of bytes
// written, or kRefused.
size_t decodeInto(const char* text, size_t length, Reading reading, unsigned char* out) noexcept {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    uint32_t buffer = 0;
    int bits = 0;
    size_t padding = 0;
    size_t at = 0;
    for (size_t i = 0; i < length; ++i) {
        // Whole groups of four alphabet characters, the bulk of any text,
        // go three bytes at a time.
        while (bits == 0 && padding == 0 && length - i >= 4) {
            int v0 = kBase64Values[in[i]], v1 = kBase64Values[in[i + 1]];
            int v2 = kBase64Values[in[i + 2]], v3 = kBase64Values[in[i + 3]];
            if ((v0 | v1 | v2 | v3) < 0) {
                break;
            }
            uint32_t group = (uint32_t(v0) << 18) | (uint32_t(v1) << 12) | (uint32_t(v2) << 6) |
                             uint32_t(v3);
            out[at++] = static_cast<unsigned char>(group >> 16);
            out[at++] = static_cast<unsigned char>(group >> 8);
            out[at++] = static_cast<unsigned char>(group);
            i += 4;
        }
        if (i == length) {
            break;
        }
        unsigned char c = in[i];
        int value = kBase64Values[c];
        if (value < 0 && reading == Reading::whole) {
            if (c == '-' || c == '_') {
                // The URL form of the alphabet: pages and tokens send either.
                value = c == '-' ? 62 : 63;
            } else if (c == '=') {
                padding++;
                continue;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                continue;
            } else {
                return kRefused;
            }
        }
        if (padding != 0) {
            return kRefused; // data after padding
        }
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[at++] = static_cast<unsigned char>(buffer >> bits);
        }
    }
    // Six bits left mean one character alone in its group: no byte can come
    // of it. The leading-run reading drops it, the whole reading refuses.
    if (reading == Reading::whole && (bits >= 6 || padding > 2)) {
        return kRefused;
    }
    return at;
}

} // namespace

size_t base64EncodedSize(size_t length) noexcept {
    if (length > (SIZE_MAX / 4) * 3 - 3) {
        return 0;
    }
    return (length + 2) / 3 * 4 + 1;
}

size_t base64Encode(const unsigned char* bytes, size_t length, char* out,
                    size_t outCapacity) noexcept {
    if ((bytes == nullptr && length != 0) || out == nullptr) {
        KESTROVA_NULL_PARAM(out == nullptr ? "out" : "input");
        return 0;
    }
    size_t needed = base64EncodedSize(length);
    if (needed == 0 || outCapacity < needed) {
        return 0;
    }
    size_t at = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[at++] = kBase64Alphabet[(group >> 18) & 63];
        out[at++] = kBase64Alphabet[(group >> 12) & 63];
        out[at++] = kBase64Alphabet[(group >> 6) & 63];
        out[at++] = kBase64Alphabet[group & 63];
    }
    size_t rest = length - i;
    if (rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= uint32_t{bytes[i + 1]} << 8;
        }
        out[at++] = kBase64Alphabet[(group >> 18) & 63];
        out[at++] = kBase64Alphabet[(group >> 12) & 63];
        out[at++] = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out[at++] = '=';
    }
    out[at++] = '\0';
    return at;
}

std::string base64EncodeText(const std::string& bytes) {
    std::string out(base64EncodedSize(bytes.size()), '\0');
    size_t written = base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  out.data(), out.size());
    out.resize(written != 0 ? written - 1 : 0);
    return out;
}

size_t base64DecodedSize(const char* text) noexcept {
    if (text == nullptr) {
        return 0;
    }
    return alphabetRun(text) / 4 * 3 + 3 + 1;
}

size_t base64Decode(unsigned char* out, size_t outCapacity, const char* text) noexcept {
    if (out == nullptr || text == nullptr) {
        KESTROVA_NULL_PARAM(out == nullptr ? "out" : "input");
        return 0;
    }
    if (outCapacity < base64DecodedSize(text)) {
        return 0;
    }
    size_t at = decodeInto(text, alphabetRun(text), Reading::leadingRun, out);
    out[at] = '\0';
    return at;
}

bool base64DecodeWhole(const std::string& text, std::string& outBytes) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t at = decodeInto(text.data(), text.size(), Reading::whole,
                           reinterpret_cast<unsigned char*>(out.data()));
    if (at == kRefused) {
        return false;
    }
    out.resize(at);
    outBytes = std::move(out);
    return true;
}
