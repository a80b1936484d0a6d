// The flat JSON map: parse, lookup, update, answer text, log dump, and the
// one-key lookup in a JSON text.
#include "common/json/Json.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "common/json/TextEdit.h"
#include "common/json/ValueBase64.h"
#include "common/json/ValueCipher.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

// jsmn is header-only; this is the one translation unit that compiles it, in
// its default non-strict mode and without parent links.
#define JSMN_STATIC
#include <jsmn.h>

unsigned char reportMissingKeys = 0;
int32_t missingKeyCode = 0;

namespace {

// jsmn keeps offsets in int and its position in unsigned int: a longer text
// would wrap them. Far above any request the service accepts.
constexpr size_t kMaxJsonText = 1u << 30;

// A dump runs a decoding of each "<key>_KestrovaHide", and the decoding of an
// encrypted value dumps the map: without this guard a request whose hide flag
// is itself flagged as encrypted recursed until the stack ran out.
thread_local bool dumpRunning = false;

int entryCount(const JsonMap* map) noexcept {
    return std::clamp<int32_t>(map->count, 0, KESTROVA_JSON_MAP_CAPACITY);
}

void sortEntries(JsonMap* map) noexcept {
    std::sort(map->entries, map->entries + entryCount(map),
              [](const JsonEntry& a, const JsonEntry& b) {
                  return compareJsonKeys(a.key, b.key) < 0;
              });
}

// Wipes and frees a text that may hold a secret.
void dropText(char*& text) noexcept {
    freeSecret(text);
    text = nullptr;
}

// key + suffix as a new text.
char* joinKey(const char* key, const char* suffix) noexcept {
    size_t keyLength = strlen(key);
    size_t suffixLength = strlen(suffix);
    char* joined = static_cast<char*>(malloc(keyLength + suffixLength + 1));
    if (joined == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    memcpy(joined, key, keyLength);
    memcpy(joined + keyLength, suffix, suffixLength + 1);
    return joined;
}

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

int32_t decimalConversion(const char* text) noexcept {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Saturate instead of overflowing: a page may send any number of digits.
        if (value <= static_cast<long long>(INT32_MAX) + 1) {
            value = value * 10 + (*p - '0');
        }
    }
    if (negative) {
        value = -value;
    }
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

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

// Keys that say how a call runs rather than what it carries: shown in the
// dump even of a call with secret data.
bool isCallSetting(const char* key) noexcept {
    static const char* const kSettings[] = {
        "FunctionName", "SessionId",   "PathID",         "LibDir",      "ComName",
        "minServerVersion", "minLibVersion", "hide_result", "topuidetect", "topuialldetect",
        "AdapterJsonKeyCheck", "iFlags", "lFlags",         "flags",       "flag",
        "iHashFlag",   "iKeyUsage",   "index",          "slot",        "codePage",
        "outCodePage", "signcodepage", "bstrSignId",
    };
    for (const char* setting : kSettings) {
        if (strcasecmp(key, setting) == 0) {
            return true;
        }
    }
    return false;
}

// How the parameter dump shows the value of a key, judged on the key alone.
enum class KeyShow { clear, masked, askHideFlag };

KeyShow keyShow(const char* key) noexcept {
    char* lower = toLowerCopy(key);
    if (lower == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return KeyShow::masked;
    }
    KeyShow show;
    if (strcmp(lower, "kestrova_share_secret") == 0) {
        // The key of encrypted request values: a product key, but never
        // one to leave in a log file.
        show = KeyShow::masked;
    } else if (strstr(lower, "kestrova") != nullptr) {
        show = KeyShow::clear;
    } else if (strstr(lower, "pin") != nullptr || strstr(lower, "pw") != nullptr ||
               strstr(lower, "pass") != nullptr) {
        show = KeyShow::masked;
    } else {
        show = KeyShow::askHideFlag;
    }
    free(lower);
    return show;
}

// ---------------------------------------------------------------------------
// Masking a text that is not (or not quite) a JSON object
// ---------------------------------------------------------------------------

// One lexeme of a JSON-like text: a punctuation byte, or an atom (a string
// with its quotes, or a bare word). start/end span the bytes to mask (the
// inside of a string; a string left open runs to the end of the text).
struct Lexeme {
    char punctuation; // { } [ ] : , or 0 for an atom
    size_t start;
    size_t end;
    bool string;
};

bool isJsonSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isJsonPunctuation(char c) noexcept {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

std::vector<Lexeme> lexJsonText(const char* text, size_t length) {
    std::vector<Lexeme> lexemes;
    size_t i = 0;
    while (i < length) {
        char c = text[i];
        if (isJsonSpace(c)) {
            ++i;
        } else if (isJsonPunctuation(c)) {
            lexemes.push_back({c, i, i + 1, false});
            ++i;
        } else if (c == '"') {
            size_t start = ++i;
            while (i < length && text[i] != '"') {
                i += text[i] == '\\' ? 2 : 1;
            }
            i = std::min(i, length);
            lexemes.push_back({0, start, i, true});
            if (i < length) {
                ++i; // the closing quote
            }
        } else {
            size_t start = i;
            while (i < length && !isJsonSpace(text[i]) && !isJsonPunctuation(text[i]) &&
                   text[i] != '"') {
                ++i;
            }
            lexemes.push_back({0, start, i, false});
        }
    }
    return lexemes;
}

// The decoded text of an atom; empty with outDecoded false when it cannot be.
std::string atomText(const char* text, const Lexeme& atom, bool* outDecoded) {
    *outDecoded = true;
    if (!atom.string) {
        return std::string(text + atom.start, atom.end - atom.start);
    }
    JsonStringFault fault = kJsonStringDecoded;
    char* decoded = decodeJsonString(text + atom.start, atom.end - atom.start, &fault);
    if (decoded == nullptr) {
        *outDecoded = false;
        return std::string();
    }
    std::string result(decoded);
    freeSecret(decoded);
    return result;
}

// True when the text holds a "<key>_KestrovaHide" pair that is "false" (the
// page shows the value of a call that carries secret data).
bool shownInText(const std::vector<std::pair<std::string, std::string>>& pairs,
                 const std::string& key) {
    const std::string hideKey = key + "_KestrovaHide";
    for (const auto& [pairKey, pairValue] : pairs) {
        if (compareJsonKeys(pairKey.c_str(), hideKey.c_str()) == 0 &&
            equalsIgnoreCase(pairValue.c_str(), "false")) {
            return true;
        }
    }
    return false;
}

// True when the text names a function whose data stay out of the log.
bool secretCallInText(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [pairKey, pairValue] : pairs) {
        if (compareJsonKeys(pairKey.c_str(), "FunctionName") == 0 &&
            callCarriesSecretData(pairValue.c_str())) {
            return true;
        }
    }
    return false;
}

// True when the text holds a "<key>_KestrovaHide" pair that is "true", or a
// hide flag with a companion flag of its own (it cannot be judged unread).
bool hiddenInText(const std::vector<std::pair<std::string, std::string>>& pairs,
                  const std::string& key) {
    const std::string hideKey = key + "_KestrovaHide";
    const std::string flaggedHideKey = hideKey + "_";
    for (const auto& [pairKey, pairValue] : pairs) {
        if (compareJsonKeys(pairKey.c_str(), hideKey.c_str()) == 0 &&
            equalsIgnoreCase(pairValue.c_str(), "true")) {
            return true;
        }
        if (pairKey.size() > flaggedHideKey.size() &&
            compareJsonKeys(pairKey.substr(0, flaggedHideKey.size()).c_str(),
                            flaggedHideKey.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

std::string maskedText(const char* text) {
    const size_t length = strlen(text);
    std::string masked(text, length);
    const std::vector<Lexeme> lexemes = lexJsonText(text, length);
    // A key is an atom in a key's place (after "{", "," or at the start) that
    // a ":" follows; its value is the atom or container after that ":".
    auto isKeyAt = [&](size_t i) {
        return lexemes[i].punctuation == 0 &&
               (i == 0 || lexemes[i - 1].punctuation == '{' || lexemes[i - 1].punctuation == ',') &&
               i + 1 < lexemes.size() && lexemes[i + 1].punctuation == ':';
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i + 2 < lexemes.size(); ++i) {
        if (isKeyAt(i) && lexemes[i + 2].punctuation == 0) {
            bool keyDecoded = false, valueDecoded = false;
            std::string key = atomText(text, lexemes[i], &keyDecoded);
            std::string value = atomText(text, lexemes[i + 2], &valueDecoded);
            if (keyDecoded && valueDecoded) {
                pairs.emplace_back(std::move(key), std::move(value));
            }
        }
    }
    const bool secretCall = secretCallInText(pairs);
    // Shown in clear: keys in a key's place, and the values (atoms, or the
    // atoms of an array) of keys the dump shows in clear. Everything else (a
    // secret's value, whole containers under a secret key, stray atoms) is
    // masked.
    enum class Container { plain, secret, clearArray };
    std::vector<Container> open;
    bool clearValueNext = false;
    bool secretValueNext = false;
    for (size_t i = 0; i < lexemes.size(); ++i) {
        const Lexeme& lexeme = lexemes[i];
        const Container inside = open.empty() ? Container::plain : open.back();
        if (lexeme.punctuation == '{' || lexeme.punctuation == '[') {
            Container opened = Container::plain;
            if (inside == Container::secret || secretValueNext) {
                opened = Container::secret;
            } else if (lexeme.punctuation == '[' &&
                       (clearValueNext || inside == Container::clearArray)) {
                opened = Container::clearArray;
            }
            open.push_back(opened);
            clearValueNext = secretValueNext = false;
            continue;
        }
        if (lexeme.punctuation == '}' || lexeme.punctuation == ']') {
            if (!open.empty()) {
                open.pop_back();
            }
            clearValueNext = secretValueNext = false;
            continue;
        }
        if (lexeme.punctuation == ':') {
            continue;
        }
        if (lexeme.punctuation == ',') {
            clearValueNext = secretValueNext = false;
            continue;
        }
        if (inside != Container::secret && isKeyAt(i)) {
            bool decoded = false;
            std::string key = atomText(text, lexeme, &decoded);
            KeyShow show = decoded ? keyShow(key.c_str()) : KeyShow::masked;
            bool asked = secretCall && !isCallSetting(key.c_str()) ? shownInText(pairs, key)
                                                                    : !hiddenInText(pairs, key);
            bool clear = show == KeyShow::clear || (show == KeyShow::askHideFlag && asked);
            clearValueNext = clear;
            secretValueNext = !clear;
            ++i; // the ":"
            continue;
        }
        bool clear = inside == Container::clearArray || (inside != Container::secret && clearValueNext);
        if (!clear) {
            std::fill(masked.begin() + static_cast<std::ptrdiff_t>(lexeme.start),
                      masked.begin() + static_cast<std::ptrdiff_t>(lexeme.end), '*');
        }
        clearValueNext = secretValueNext = false;
    }
    return masked;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared text helpers
// ---------------------------------------------------------------------------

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

bool equalsIgnoreCase(const char* a, const char* b) noexcept {
    return a != nullptr && b != nullptr && compareJsonKeys(a, b) == 0;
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

// ---------------------------------------------------------------------------
// Map
// ---------------------------------------------------------------------------

int compareJsonKeys(const char* a, const char* b) noexcept {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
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

JsonMap* newJsonMap() noexcept {
    JsonMap* map = static_cast<JsonMap*>(calloc(1, sizeof(JsonMap)));
    if (map == nullptr) {
        KESTROVA_ALLOC_FAIL();
    }
    return map;
}

void freeJsonMap(JsonMap* map) noexcept {
    if (map == nullptr) {
        return;
    }
    int count = entryCount(map);
    for (int i = 0; i < count; ++i) {
        dropText(map->entries[i].key);
        dropText(map->entries[i].value);
    }
    dropText(map->text);
    secureWipe(map, sizeof(JsonMap));
    free(map);
}

// Logs a text that is refused, masked as the parameter dump would mask it:
// the PINs of a broken request must not reach the log either.
static void logRefusedText(const char* text) noexcept {
    char* masked = maskedJsonText(text);
    logError("Error json: ", masked != nullptr ? masked : "[not shown]");
    free(masked);
}

// The text of token (a key or a value): a JSON string decoded, anything else
// (a bare word, an object or an array) as written. Null with outFault set.
static char* tokenText(const char* text, const jsmntok_t& token, size_t start, size_t length,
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

char* BinarySearchKestrovaJsonMap(const JsonMap* map, int low, int high, const char* key) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return nullptr;
    }
    if (key == nullptr) {
        KESTROVA_NULL_PARAM("inputKey");
        return nullptr;
    }
    int count = entryCount(map);
    // Out-of-range bounds (an empty map gives high -1) search nothing.
    low = std::max(low, 0);
    high = std::min(high, count - 1);
    while (low <= high) {
        // Both are small non-negative numbers, so this is the floor.
        int mid = low + (high - low) / 2;
        int order = compareJsonKeys(map->entries[mid].key, key);
        if (order == 0) {
            const char* value = map->entries[mid].value;
            if (value == nullptr) {
                return nullptr;
            }
            char* copy = copyString(value);
            if (copy == nullptr) {
                KESTROVA_ALLOC_FAIL();
            }
            return copy;
        }
        if (order < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    if (reportMissingKeys == 1 && strstr(key, "Kestrova") == nullptr &&
        strstr(key, "topui") == nullptr) {
        logWarning("Json map key not found: ", key);
        missingKeyCode = KESTROVA_MISSING_KEY_CODE;
    }
    return nullptr;
}

char* getValue(const JsonMap* map, const char* key) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return nullptr;
    }
    if (key == nullptr) {
        KESTROVA_NULL_PARAM("inputKey");
        return nullptr;
    }
    char* raw = BinarySearchKestrovaJsonMap(map, 0, map->count - 1, key);
    if (raw == nullptr) {
        return nullptr;
    }
    char* value = decodeValue(map, key, raw);
    freeSecret(raw);
    if (value == nullptr) {
        KESTROVA_ALLOC_FAIL();
    }
    return value;
}

int32_t getInteger(const JsonMap* map, const char* key) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return 0;
    }
    char* value = getValue(map, key);
    if (value == nullptr) {
        return 0;
    }
    int32_t result;
    if (equalsIgnoreCase(value, "true")) {
        result = 1;
    } else if (equalsIgnoreCase(value, "false")) {
        result = 0;
    } else {
        result = decimalConversion(value);
    }
    freeSecret(value);
    return result;
}

bool isTrue(const JsonMap* map, const char* key) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return false;
    }
    if (key == nullptr) {
        KESTROVA_NULL_PARAM("inputKey");
        return false;
    }
    char* value = getValue(map, key);
    bool result = equalsIgnoreCase(value, "true");
    freeSecret(value);
    return result;
}

bool setValue(JsonMap* map, const char* key, const char* value) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return false;
    }
    if (key == nullptr) {
        KESTROVA_NULL_PARAM("Key");
        return false;
    }
    char* valueCopy = nullptr;
    if (value != nullptr) {
        valueCopy = copyString(value);
        if (valueCopy == nullptr) {
            KESTROVA_ALLOC_FAIL();
            return false;
        }
    }
    int count = entryCount(map);
    for (int i = 0; i < count; ++i) {
        if (compareJsonKeys(map->entries[i].key, key) == 0) {
            dropText(map->entries[i].value);
            map->entries[i].value = valueCopy;
            return true;
        }
    }
    if (count >= KESTROVA_JSON_MAP_CAPACITY) {
        // The table is full: refuse visibly rather than write past it or lose
        // the pair without a trace.
        logWarning("Json map full, key not added: ", key);
        freeSecret(valueCopy);
        return false;
    }
    char* keyCopy = copyString(key);
    if (keyCopy == nullptr) {
        KESTROVA_ALLOC_FAIL();
        freeSecret(valueCopy);
        return false;
    }
    // The table is sorted: moving the new pair down to its place keeps it so
    // with one pass instead of a whole sort per added key.
    JsonEntry added = {keyCopy, valueCopy, nullptr, 0};
    int at = count;
    while (at > 0 && compareJsonKeys(map->entries[at - 1].key, keyCopy) > 0) {
        map->entries[at] = map->entries[at - 1];
        --at;
    }
    map->entries[at] = added;
    map->count = count + 1;
    return true;
}

bool setResult(JsonMap* map, int number) noexcept {
    char text[16];
    snprintf(text, sizeof text, "%d", number);
    return setValue(map, "result", text);
}

// Answer keys are the service's own names, but the answer must stay JSON
// whatever a key holds: quotes, backslashes and control bytes are escaped.
static size_t escapedKeyLength(const char* key) noexcept {
    size_t length = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        length += (*p == '"' || *p == '\\') ? 2 : (*p < 0x20 ? 6 : 1);
    }
    return length;
}

static size_t putEscapedKey(char* out, const char* key) noexcept {
    static const char kHex[] = "0123456789abcdef";
    size_t at = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        if (*p == '"' || *p == '\\') {
            out[at++] = '\\';
            out[at++] = static_cast<char>(*p);
        } else if (*p < 0x20) {
            memcpy(out + at, "\\u00", 4);
            out[at + 4] = kHex[*p >> 4];
            out[at + 5] = kHex[*p & 0x0f];
            at += 6;
        } else {
            out[at++] = static_cast<char>(*p);
        }
    }
    return at;
}

char* toAnswerText(const JsonMap* map) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return nullptr;
    }
    int count = entryCount(map);
    // Answers carry decrypted data and signatures: the Base64 forms are built
    // once, measured, copied and wiped.
    char* encoded[KESTROVA_JSON_MAP_CAPACITY] = {};
    size_t total = 3; // "{", "}" and the zero byte
    bool failed = false;
    for (int i = 0; i < count && !failed; ++i) {
        if (map->entries[i].value == nullptr || map->entries[i].key == nullptr) {
            continue;
        }
        encoded[i] = encodeValueBase64(map->entries[i].value);
        if (encoded[i] == nullptr) {
            failed = true;
            break;
        }
        // ', "' key '": "' value '"'
        total += 3 + escapedKeyLength(map->entries[i].key) + 4 + strlen(encoded[i]) + 1;
    }
    char* answer = failed ? nullptr : static_cast<char*>(malloc(total));
    if (answer == nullptr) {
        KESTROVA_ALLOC_FAIL();
    } else {
        size_t at = 0;
        auto put = [&](const char* part) {
            size_t length = strlen(part);
            memcpy(answer + at, part, length);
            at += length;
        };
        put("{");
        bool first = true;
        for (int i = 0; i < count; ++i) {
            if (encoded[i] == nullptr) {
                continue;
            }
            put(first ? "\"" : ", \"");
            first = false;
            at += putEscapedKey(answer + at, map->entries[i].key);
            put("\": \"");
            put(encoded[i]);
            put("\"");
        }
        put("}");
        answer[at] = '\0';
    }
    for (int i = 0; i < count; ++i) {
        freeSecret(encoded[i]);
    }
    return answer;
}

bool callCarriesSecretData(const char* functionName) noexcept {
    if (functionName == nullptr) {
        return false;
    }
    static const char* const kWords[] = {"sign", "crypt", "xml", "readfile", "base64"};
    for (const char* word : kWords) {
        if (strcasestr(functionName, word) != nullptr) {
            return true;
        }
    }
    return false;
}

namespace {

// The decoded value of "<key>_KestrovaHide" equals text (any case). Without
// memory for the question the answer is the one that masks.
bool hideFlagIs(const JsonMap* map, const char* key, const char* text) noexcept {
    char* hideKey = joinKey(key, "_KestrovaHide");
    if (hideKey == nullptr) {
        return strcmp(text, "true") == 0;
    }
    char* value = getValue(map, hideKey);
    free(hideKey);
    bool equal = value != nullptr && strcasecmp(value, text) == 0;
    freeSecret(value);
    return equal;
}

} // namespace

void dumpJsonMap(const JsonMap* map) noexcept {
    if (!isLogReady() || dumpRunning) {
        return;
    }
    dumpRunning = true;
    bool secretCall = false;
    if (map != nullptr) {
        char* functionName = getValue(map, "FunctionName");
        secretCall = callCarriesSecretData(functionName);
        freeSecret(functionName);
    }
    logNormal("= DISPLAY PARAMETER", " ===== start =====");
    int count = map != nullptr ? entryCount(map) : 0;
    for (int i = 0; i < count; ++i) {
        const char* key = map->entries[i].key;
        const char* value = map->entries[i].value;
        if (key == nullptr) {
            continue;
        }
        char* label = joinKey(key, ": ");
        if (label == nullptr) {
            break;
        }
        bool masked = false;
        KeyShow show = value != nullptr ? keyShow(key) : KeyShow::clear;
        if (value == nullptr) {
            logNormal(label, "[empty]");
        } else if (show == KeyShow::clear) {
            logNormal(label, value);
        } else if (show == KeyShow::masked) {
            masked = true;
        } else {
            masked = secretCall && !isCallSetting(key) ? !hideFlagIs(map, key, "false")
                                                       : hideFlagIs(map, key, "true");
            if (!masked) {
                logNormal(label, value);
            }
        }
        if (masked) {
            size_t length = strlen(value);
            char* mask = static_cast<char*>(malloc(length + 1));
            if (mask == nullptr) {
                KESTROVA_ALLOC_FAIL();
                free(label);
                break;
            }
            memset(mask, '*', length);
            mask[length] = '\0';
            logNormal(label, mask);
            free(mask);
        }
        free(label);
    }
    logNormal("= DISPLAY PARAMETER", " ===== end =====");
    dumpRunning = false;
}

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

char* maskedJsonText(const char* text) noexcept {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    try {
        std::string masked = maskedText(text);
        return copyBytes(masked.data(), masked.size());
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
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

// ---------------------------------------------------------------------------
// Companion flags: how a page marks a value it encoded
// ---------------------------------------------------------------------------

namespace {

// True when the companion key + suffix of key holds "true" (any case). Only
// its first seven characters count, which for "true" is plain equality.
bool companionIsTrue(const JsonMap* map, const char* key, const char* suffix) noexcept {
    size_t keyLength = strlen(key);
    size_t suffixLength = strlen(suffix);
    char* name = static_cast<char*>(malloc(keyLength + suffixLength + 1));
    if (name == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
    memcpy(name, key, keyLength);
    memcpy(name + keyLength, suffix, suffixLength + 1);
    char* flag = BinarySearchKestrovaJsonMap(map, 0, map->count - 1, name);
    free(name);
    if (flag == nullptr) {
        return false;
    }
    if (strlen(flag) > 7) {
        flag[7] = '\0';
    }
    bool result = equalsIgnoreCase(flag, "true");
    free(flag);
    return result;
}

char* decryptFlaggedValue(const JsonMap* map, const char* rawValue) noexcept {
    dumpJsonMap(map);
    logNormal("find key: ", "Kestrova_share_secret");
    char* secret = BinarySearchKestrovaJsonMap(map, 0, map->count - 1, "Kestrova_share_secret");
    if (secret == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    char* plain = aesDecryptShared(secret, rawValue);
    freeSecret(secret);
    return plain;
}

} // namespace

char* decodeValue(const JsonMap* map, const char* key, const char* rawValue) noexcept {
    if (map == nullptr || key == nullptr || rawValue == nullptr) {
        KESTROVA_NULL_PARAM(map == nullptr ? "inputKestrovaJson"
                            : key == nullptr ? "inputKey"
                                             : "inputValue");
        return copyString(rawValue);
    }
    // At most one decoding applies, in this order.
    char* decoded = nullptr;
    bool flagged = true;
    if (companionIsTrue(map, key, "_KestrovaEncryptFlag")) {
        decoded = decryptFlaggedValue(map, rawValue);
        if (decoded == nullptr) {
            return copyString(rawValue);
        }
        return decoded;
    } else if (companionIsTrue(map, key, "_KestrovaFlag")) {
        decoded = replaceAll(rawValue, "*", "\\");
    } else if (companionIsTrue(map, key, "_KestrovaSlashFlag")) {
        decoded = replaceAll(rawValue, "==KestrovaSlash==", "\\");
    } else if (companionIsTrue(map, key, "_KestrovaBase64Flag")) {
        decoded = decodeUrlBase64(rawValue);
    } else {
        flagged = false;
    }
    if (!flagged) {
        return copyString(rawValue);
    }
    if (decoded == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return copyString(rawValue);
    }
    return decoded;
}
