#pragma once
// The flat JSON map in which every call and every answer lives: one fixed table
// of key/value texts kept sorted by a case-insensitive key compare, its text
// forms (request parse, answer text, log dump) and a one-key lookup in a JSON
// text for the inter-process messages.
//
// JsonMap crosses the dlopen boundary between the service (which builds, owns
// and frees it) and the adapter library (which only reads it), so it is a plain
// C layout with no C++ types inside. Both sides must be built from this header.

#include <cstddef>
#include <cstdint>

#define KESTROVA_JSON_MAP_CAPACITY 128
// Tokens for a request map: one object and 128 key/value pairs.
#define KESTROVA_JSON_MAP_TOKENS 257
// Tokens for findJsonTextValue.
#define KESTROVA_JSON_FIND_TOKENS 64
// Result code a lookup that reports missing keys gives an absent key.
#define KESTROVA_MISSING_KEY_CODE 61016

struct JsonEntry {
    char* key;             // owned, as written in the JSON text (quotes removed)
    char* value;           // owned; null only when setValue received a null value
    void* binaryData;      // reserved: always null
    uint32_t binaryLength; // reserved: always 0
};

struct JsonMap {
    JsonEntry entries[KESTROVA_JSON_MAP_CAPACITY]; // 0 … count-1 in use, the rest zero
    char* text;    // owned copy of the parsed text; null for a map built with setValue
    int32_t count; // entries in use, never above KESTROVA_JSON_MAP_CAPACITY
};

// Key compare: bytes as unsigned after mapping A-Z to a-z (locale-independent);
// a prefix sorts first. Returns -1, 0 or 1. Null sorts before everything.
int compareJsonKeys(const char* a, const char* b) noexcept;

// A new empty map (zeroed, count 0, no text), for maps built with setValue.
// Null (with the allocation-failure lines) when memory fails. Free with freeJsonMap.
JsonMap* newJsonMap() noexcept;

// Parses a JSON object text into a new map (at most 128 pairs, 257 tokens);
// null (with "jsmn parse error" lines) for a text the tokenizer refuses, one
// with more than 257 tokens, or fewer than two tokens. Pairs are taken by
// position from the end, so nested values add their inner pairs as entries.
// Keys and values written as JSON strings are decoded (decodeJsonString); bare
// words, objects and arrays are kept as written. A string that cannot be
// decoded refuses the whole text (null, with a line naming its key). The text
// of a refused request is logged masked (maskedJsonText). Free with freeJsonMap.
JsonMap* parseJsonMap(const char* inputJsonStr) noexcept;

// Releases a map and everything it owns; every text is wiped first since
// request maps carry PINs and secrets. Null is ignored.
void freeJsonMap(JsonMap* map) noexcept;

// Binary search over entries low … high for key. Returns a new copy of the raw
// (undecoded) value, or null when the key is absent or its value is null.
// Missing-key report: with outMissingKeyCode given, an absent key that
// contains neither "Kestrova" nor "topui" is logged and sets
// *outMissingKeyCode to 61016; any other lookup leaves it unchanged.
char* BinarySearchKestrovaJsonMap(const JsonMap* map, int low, int high, const char* key,
                                  int32_t* outMissingKeyCode = nullptr) noexcept;

// The value of key as the page meant it, decoded by the first of its companion
// flags that is "true" (any case, first seven characters): "<key>_KestrovaEncryptFlag"
// (hex AES-256-CBC under "Kestrova_share_secret", which is zero-padded to 32
// bytes when shorter), "<key>_KestrovaFlag" ("*" is a backslash),
// "<key>_KestrovaSlashFlag" ("==KestrovaSlash==" is a backslash),
// "<key>_KestrovaBase64Flag" (URL-escaped Base64). New text; a copy of
// rawValue when no flag applies or the decoding fails; null only for a null
// rawValue or memory failure.
char* decodeValue(const JsonMap* map, const char* key, const char* rawValue) noexcept;

// The value of key after the companion-flag decoding (decodeValue above),
// as a new text, or null when the key is absent. May hold a secret: wipe it.
// outMissingKeyCode: the missing-key report of BinarySearchKestrovaJsonMap
// for key (its companion flags are never reported).
char* getValue(const JsonMap* map, const char* key, int32_t* outMissingKeyCode = nullptr) noexcept;

// "true"/"false" (any case) give 1/0, other values their decimal conversion
// (leading blanks, sign, digits up to the first other character, saturated to
// 32 bits), an absent key 0. outMissingKeyCode as for getValue.
int32_t getInteger(const JsonMap* map, const char* key,
                   int32_t* outMissingKeyCode = nullptr) noexcept;

// True only when the decoded value equals "true" without regard to case.
bool isTrue(const JsonMap* map, const char* key) noexcept;

// Adds the pair, or replaces the value of the first entry whose key compares
// equal (that entry keeps its own letter case). value may be null. False when
// nothing changed: a null argument, memory failure, or a new key for a map that
// already holds 128 entries (refused with a warning line, the map unchanged).
bool setValue(JsonMap* map, const char* key, const char* value) noexcept;

// setValue(map, "result", decimal text of number).
bool setResult(JsonMap* map, int number) noexcept;

// The answer text: {"key": "Base64 of value", ...} in map order, entries with a
// null value skipped, {} for none; a key's quotes, backslashes and control
// bytes are escaped, so the text is always JSON. New text (free), or null on a null map or
// memory failure.
char* toAnswerText(const JsonMap* map) noexcept;

// Writes every pair to the log when logging is ready. Values of keys holding
// "pin", "pw" or "pass" (any case), or whose "<key>_KestrovaHide" is true, are
// masked with "*"; keys holding "kestrova" (any case) are always in clear.
// In a call whose "FunctionName" carries secret data (callCarriesSecretData),
// every value but the call's own settings (names, session, flags, code pages)
// is masked unless its "<key>_KestrovaHide" is "false".
void dumpJsonMap(const JsonMap* map) noexcept;

// True for the functions whose data and answers are clear texts, data to
// sign or signatures: names holding "sign", "crypt", "xml", "readfile" or
// "base64" (any case). Their data and answers stay out of the log unless the
// page asks to show them.
bool callCarriesSecretData(const char* functionName) noexcept;

// Why the text of a JSON string could not be decoded.
enum JsonStringFault : int {
    kJsonStringDecoded = 0,
    kJsonStringBadEscape = 1,     // a backslash not followed by " \ / b f n r t or u and 4 hex digits
    kJsonStringLoneSurrogate = 2, // \uD800-\uDFFF without its other half
    kJsonStringZero = 3,          // \u0000: every text of the map ends at its first zero byte
    kJsonStringNoMemory = 4,
};

// Decodes length bytes of the inside of a JSON string (its quotes removed) as
// JSON defines it: \" \\ \/ \b \f \n \r \t, and \uXXXX (surrogate pairs
// joined) to UTF-8; every other byte stays as it is. New text, or null with
// outFault (when given) telling why: a text that cannot be decoded whole is
// refused, never kept half-decoded.
char* decodeJsonString(const char* text, size_t length, JsonStringFault* outFault) noexcept;

// A short English phrase for a fault, for the log.
const char* jsonStringFaultText(JsonStringFault fault) noexcept;

// decodeJsonString over a whole zero-terminated text. Null for a null text, a
// text that cannot be decoded, or memory failure.
char* unescapeJsonValue(const char* text) noexcept;

// The text with every value the parameter dump would mask (PINs, passwords,
// the shared secret, values whose "<key>_KestrovaHide" is true) overwritten
// with "*", for logging a request that cannot be parsed. Works on any text,
// however broken: what cannot be placed as a key's value is masked as well.
// New text (free), or null when memory fails.
char* maskedJsonText(const char* text) noexcept;

// The value of the first key equal to key without regard to case, pairing
// tokens from the front, with \" turned into ". At most 64 tokens: a longer
// text gives null. New text, or null when absent. Safe to call from several
// threads (the tokenizer state is per call).
char* findJsonTextValue(const char* jsonText, const char* key) noexcept;
