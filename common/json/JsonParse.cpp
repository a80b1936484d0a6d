// The JSON texts the service reads: a request into a map, and one key of an
// inter-process message.
#include "common/json/Json.h"

#include <cstring>

#include "common/json/JsonInternal.h"
#include "common/json/TextEdit.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

// jsmn is header-only; this is the one translation unit that compiles it, in
// its default non-strict mode and without parent links.
#define JSMN_STATIC
#include <jsmn.h>

namespace {

// jsmn keeps offsets in int and its position in unsigned int: a longer text
// would wrap them. Far above any request the service accepts.
constexpr size_t kMaxJsonText = 1u << 30;

bool tokenize(jsmn_parser* parser, const char* text, jsmntok_t* tokens, unsigned tokenCount,
              int* outCount) noexcept {
    size_t length = strlen(text);
    if (length > kMaxJsonText) {
        *outCount = JSMN_ERROR_NOMEM;
        return false;
    }
    jsmn_init(parser);
    *outCount = jsmn_parse(parser, text, length, tokens, tokenCount);
    return true;
}

// Bytes of token i, checked against the text even though jsmn keeps them
// inside it: the map is filled by position and never trusts a token blindly.
bool tokenSpan(const jsmntok_t& token, size_t textLength, size_t* outStart, size_t* outLength) {
    if (token.start < 0 || token.end < token.start || static_cast<size_t>(token.end) > textLength) {
        return false;
    }
    *outStart = static_cast<size_t>(token.start);
    *outLength = static_cast<size_t>(token.end - token.start);
    return true;
}

// Logs a text that is refused, masked as the parameter dump would mask it:
// the PINs of a broken request must not reach the log either.
void logRefusedText(const char* text) noexcept {
    char* masked = maskedJsonText(text);
    logError("Error json: ", masked != nullptr ? masked : "[not shown]");
    free(masked);
}

// The text of token (a key or a value): a JSON string decoded, anything else
// (a bare word, an object or an array) as written. Null with outFault set.
char* tokenText(const char* text, const jsmntok_t& token, size_t start, size_t length,
                JsonStringFault* outFault) noexcept {
    *outFault = kJsonStringDecoded;
    if (token.type == JSMN_STRING) {
        return decodeJsonString(text + start, length, outFault);
    }
    char* copy = copyBytes(text + start, length);
    if (copy == nullptr) {
        *outFault = kJsonStringNoMemory;
    }
    return copy;
}

} // namespace

JsonMap* parseJsonMap(const char* inputJsonStr) noexcept {
    if (inputJsonStr == nullptr) {
        KESTROVA_NULL_PARAM("inputJsonStr");
        return nullptr;
    }
    jsmn_parser parser;
    jsmntok_t tokens[KESTROVA_JSON_MAP_TOKENS];
    int n = 0;
    tokenize(&parser, inputJsonStr, tokens, KESTROVA_JSON_MAP_TOKENS, &n);
    if (n <= 1) {
        logError("", "jsmn parse error");
        logRefusedText(inputJsonStr);
        return nullptr;
    }
    JsonMap* map = newJsonMap();
    if (map == nullptr) {
        return nullptr;
    }
    size_t textLength = strlen(inputJsonStr);
    // Pairs by position from the end: a nested object or array adds its own
    // inner pairs as entries, exactly as the pages have always seen it.
    for (int i = n - 2; i >= 1; i -= 2) {
        size_t keyStart = 0, keyLength = 0, valueStart = 0, valueLength = 0;
        if (map->count >= KESTROVA_JSON_MAP_CAPACITY ||
            !tokenSpan(tokens[i], textLength, &keyStart, &keyLength) ||
            !tokenSpan(tokens[i + 1], textLength, &valueStart, &valueLength)) {
            break;
        }
        JsonStringFault keyFault = kJsonStringDecoded;
        JsonStringFault valueFault = kJsonStringDecoded;
        char* key = tokenText(inputJsonStr, tokens[i], keyStart, keyLength, &keyFault);
        char* value = key != nullptr ? tokenText(inputJsonStr, tokens[i + 1], valueStart,
                                                 valueLength, &valueFault)
                                     : nullptr;
        if (key == nullptr || value == nullptr) {
            // A map missing some pairs, or holding a value other than the one
            // sent, would be read as if the page had sent that: give none.
            JsonStringFault fault = key == nullptr ? keyFault : valueFault;
            if (fault == kJsonStringNoMemory) {
                KESTROVA_ALLOC_FAIL();
            } else {
                logError("Json string error: ", jsonStringFaultText(fault));
                if (key != nullptr) {
                    logError("Json string error in the value of: ", key);
                } else {
                    logError("Json string error in: ", "a key");
                }
                logRefusedText(inputJsonStr);
            }
            freeSecret(key);
            freeSecret(value);
            freeJsonMap(map);
            return nullptr;
        }
        map->entries[map->count].key = key;
        map->entries[map->count].value = value;
        map->count++;
    }
    sortEntries(map);
    map->text = copyBytes(inputJsonStr, textLength);
    if (map->text == nullptr) {
        freeJsonMap(map);
        return nullptr;
    }
    return map;
}

char* findJsonTextValue(const char* jsonText, const char* key) noexcept {
    if (jsonText == nullptr) {
        KESTROVA_NULL_PARAM("inputJSONObj");
        return nullptr;
    }
    if (key == nullptr) {
        KESTROVA_NULL_PARAM("inputKey");
        return nullptr;
    }
    char* lowerKey = toLowerCopy(key);
    if (lowerKey == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    // Per-call tokenizer state: messages arrive on several channel threads.
    jsmn_parser parser;
    jsmntok_t tokens[KESTROVA_JSON_FIND_TOKENS];
    int n = 0;
    tokenize(&parser, jsonText, tokens, KESTROVA_JSON_FIND_TOKENS, &n);
    size_t textLength = strlen(jsonText);
    size_t lowerKeyLength = strlen(lowerKey);
    char* value = nullptr;
    bool found = false;
    // A key needs a value token after it: a key as the last token pairs with
    // nothing (reading on would take a token jsmn never wrote).
    for (int i = 1; n > 1 && i + 1 < n && !found; i += 2) {
        size_t start = 0, length = 0;
        if (!tokenSpan(tokens[i], textLength, &start, &length) || length == 0 ||
            length != lowerKeyLength) {
            continue;
        }
        bool equal = true;
        for (size_t j = 0; j < length && equal; ++j) {
            unsigned char c = static_cast<unsigned char>(jsonText[start + j]);
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<unsigned char>(c + ('a' - 'A'));
            }
            equal = c == static_cast<unsigned char>(lowerKey[j]);
        }
        if (!equal) {
            continue;
        }
        found = true;
        size_t valueStart = 0, valueLength = 0;
        if (tokenSpan(tokens[i + 1], textLength, &valueStart, &valueLength)) {
            value = copyBytes(jsonText + valueStart, valueLength);
            replaceShrinkingInPlace(value, "\\\"", "\"");
        }
    }
    free(lowerKey);
    return value;
}
