// JSON string bodies decoded as JSON defines them, refused whole when they
// cannot be.
#include "common/json/Json.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

namespace {

// Four hex digits at text, or -1.
long hexQuad(const char* text, size_t available) noexcept {
    if (available < 4) {
        return -1;
    }
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

size_t putUtf8(char* out, unsigned long codePoint) noexcept {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

// Decodes into out, which has room for length bytes: no escape decodes to
// more bytes than it is written with ("\\uXXXX" six to at most three, a pair
// twelve to four). Returns the decoded length, or sets outFault.
size_t decodeJsonStringInto(const char* text, size_t length, char* out,
                            JsonStringFault* outFault) noexcept {
    size_t written = 0;
    size_t i = 0;
    *outFault = kJsonStringDecoded;
    while (i < length) {
        char c = text[i];
        if (c != '\\') {
            out[written++] = c;
            ++i;
            continue;
        }
        if (i + 1 >= length) {
            *outFault = kJsonStringBadEscape;
            return 0;
        }
        char kind = text[i + 1];
        i += 2;
        switch (kind) {
        case '"': out[written++] = '"'; break;
        case '\\': out[written++] = '\\'; break;
        case '/': out[written++] = '/'; break;
        case 'b': out[written++] = '\b'; break;
        case 'f': out[written++] = '\f'; break;
        case 'n': out[written++] = '\n'; break;
        case 'r': out[written++] = '\r'; break;
        case 't': out[written++] = '\t'; break;
        case 'u': {
            long unit = hexQuad(text + i, length - i);
            if (unit < 0) {
                *outFault = kJsonStringBadEscape;
                return 0;
            }
            i += 4;
            unsigned long codePoint = static_cast<unsigned long>(unit);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                *outFault = kJsonStringLoneSurrogate;
                return 0;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                long low = (i + 1 < length && text[i] == '\\' && text[i + 1] == 'u')
                               ? hexQuad(text + i + 2, length - i - 2)
                               : -1;
                if (low < 0xDC00 || low > 0xDFFF) {
                    *outFault = kJsonStringLoneSurrogate;
                    return 0;
                }
                i += 6;
                codePoint = 0x10000 + ((codePoint - 0xD800) << 10) +
                            (static_cast<unsigned long>(low) - 0xDC00);
            }
            if (codePoint == 0) {
                *outFault = kJsonStringZero;
                return 0;
            }
            written += putUtf8(out + written, codePoint);
            break;
        }
        default:
            *outFault = kJsonStringBadEscape;
            return 0;
        }
    }
    return written;
}

} // namespace

char* decodeJsonString(const char* text, size_t length, JsonStringFault* outFault) noexcept {
    JsonStringFault fault = kJsonStringDecoded;
    char* decoded = nullptr;
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        fault = kJsonStringBadEscape;
    } else if ((decoded = static_cast<char*>(malloc(length + 1))) == nullptr) {
        KESTROVA_ALLOC_FAIL();
        fault = kJsonStringNoMemory;
    } else {
        size_t decodedLength = decodeJsonStringInto(text, length, decoded, &fault);
        if (fault != kJsonStringDecoded) {
            // What was decoded so far may be a part of a secret.
            secureWipe(decoded, length + 1);
            free(decoded);
            decoded = nullptr;
        } else {
            decoded[decodedLength] = '\0';
        }
    }
    if (outFault != nullptr) {
        *outFault = fault;
    }
    return decoded;
}

const char* jsonStringFaultText(JsonStringFault fault) noexcept {
    switch (fault) {
    case kJsonStringDecoded: return "decoded";
    case kJsonStringBadEscape: return "invalid escape (a backslash not followed by one of \" \\ / b f n r t uXXXX)";
    case kJsonStringLoneSurrogate: return "lone surrogate (a \\u escape of D800-DFFF without its other half)";
    case kJsonStringZero: return "zero character (\\u0000 cannot be kept in a text)";
    case kJsonStringNoMemory: return "out of memory";
    }
    return "unknown";
}

char* unescapeJsonValue(const char* text) noexcept {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    return decodeJsonString(text, strlen(text), nullptr);
}
