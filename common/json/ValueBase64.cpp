// Base64 forms of map values: every answer value, and the URL-escaped form in
// which a page sends its request body and flagged values.
#include "common/json/ValueBase64.h"

#include <cstdlib>
#include <cstring>

#include "common/json/TextEdit.h"
#include "common/runtime/Base64.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

char* encodeValueBase64(const char* text) noexcept {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    size_t length = strlen(text);
    size_t size = base64EncodedSize(length);
    char* out = size != 0 ? static_cast<char*>(malloc(size)) : nullptr;
    if (out == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    base64Encode(reinterpret_cast<const unsigned char*>(text), length, out, size);
    return out;
}

char* decodeUrlBase64(const char* text, size_t* outLength) noexcept {
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (text == nullptr) {
        return nullptr;
    }
    // The request body is a secret-bearing text: edit a copy in place rather
    // than leave intermediate copies behind.
    char* unescaped = copyString(text);
    if (unescaped == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    replaceShrinkingInPlace(unescaped, "%2B", "+");
    replaceShrinkingInPlace(unescaped, "%2F", "/");
    replaceShrinkingInPlace(unescaped, "%3D", "=");
    size_t size = base64DecodedSize(unescaped);
    unsigned char* out = static_cast<unsigned char*>(calloc(size, 1));
    if (out == nullptr) {
        KESTROVA_ALLOC_FAIL();
        freeSecret(unescaped);
        return nullptr;
    }
    size_t decoded = base64Decode(out, size, unescaped);
    freeSecret(unescaped);
    if (outLength != nullptr) {
        *outLength = decoded;
    }
    return reinterpret_cast<char*>(out);
}
