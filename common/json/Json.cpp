// The flat JSON map: the key order, the table's lifecycle, lookup and update.
#include "common/json/Json.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/json/JsonInternal.h"
#include "common/json/TextEdit.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

namespace {

// The reader skips leading whitespace, takes an optional sign, then reads digits up to the first
// non-digit. A text with no digits gives 0.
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

// The readers' shared argument check: both given, or the null-parameter line
// for the first one missing.
bool mapAndKeyGiven(const JsonMap* map, const char* key) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return false;
    }
    if (key == nullptr) {
        KESTROVA_NULL_PARAM("inputKey");
        return false;
    }
    return true;
}

} // namespace

// The clamp keeps every loop and search inside the table even if count is negative or too large.
int entryCount(const JsonMap* map) noexcept {
    return std::clamp<int32_t>(map->count, 0, KESTROVA_JSON_MAP_CAPACITY);
}

void sortEntries(JsonMap* map) noexcept {
    // Keys are ordered with the same case-folded comparison the binary search uses, so lookups
    // depend on this order. Null keys sort first.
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
    // Copying suffixLength + 1 bytes also copies the suffix's terminator. The caller owns the
    // malloc'd result.
    memcpy(joined + keyLength, suffix, suffixLength + 1);
    return joined;
}

// ---------------------------------------------------------------------------
// Map
// ---------------------------------------------------------------------------

int compareJsonKeys(const char* a, const char* b) noexcept {
    // A null key sorts before any text, and two nulls compare equal.
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return compareAsciiFolded(a, b);
}

JsonMap* newJsonMap() noexcept {
    // calloc zeroes the map, so it starts with count 0 and no text.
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
    // The whole struct, including the entry pointers, is overwritten before it is freed.
    secureWipe(map, sizeof(JsonMap));
    free(map);
}

// The result is a copy the caller must release. Null means not found, a stored null value, or a
// failed copy; only the first of these sets the missing-key code.
char* BinarySearchKestrovaJsonMap(const JsonMap* map, int low, int high, const char* key,
                                  int32_t* outMissingKeyCode) noexcept {
    if (!mapAndKeyGiven(map, key))
        return nullptr;
    int count = entryCount(map);
    // Out-of-range bounds (an empty map gives high -1) search nothing.
    low = std::max(low, 0);
    // high is clamped to count - 1, so callers may pass the raw count minus one.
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
    // The code is set only when the caller asks for it and the key contains neither marker
    // substring.
    if (outMissingKeyCode != nullptr && strstr(key, "Kestrova") == nullptr &&
        strstr(key, "topui") == nullptr) {
        logWarning("Json map key not found: ", key);
        *outMissingKeyCode = KESTROVA_MISSING_KEY_CODE;
    }
    return nullptr;
}

char* getValue(const JsonMap* map, const char* key, int32_t* outMissingKeyCode) noexcept {
    if (!mapAndKeyGiven(map, key))
        return nullptr;
    // map->count - 1 is passed as it is; the search clamps it to the usable range.
    char* raw = BinarySearchKestrovaJsonMap(map, 0, map->count - 1, key, outMissingKeyCode);
    if (raw == nullptr) {
        return nullptr;
    }
    // The raw copy is freed right after decodeValue, whatever it returns, so only the decoded
    // value reaches the caller.
    char* value = decodeValue(map, key, raw);
    freeSecret(raw);
    if (value == nullptr) {
        KESTROVA_ALLOC_FAIL();
    }
    return value;
}

int32_t getInteger(const JsonMap* map, const char* key, int32_t* outMissingKeyCode) noexcept {
    // A null key is checked and logged inside getValue.
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return 0;
    }
    char* value = getValue(map, key, outMissingKeyCode);
    if (value == nullptr) {
        return 0;
    }
    int32_t result;
    // "true" and "false" in any case map to 1 and 0. A missing key also gives 0, which only
    // outMissingKeyCode tells apart.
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
    if (!mapAndKeyGiven(map, key))
        return false;
    char* value = getValue(map, key);
    // Only a value equal to "true" in any case counts as true; a missing key gives false.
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
    // The value is copied before the table changes, so a failed copy leaves the map as it was.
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
        // A match under the case-folded comparison replaces the value; the stored key keeps its
        // first spelling.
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
    // Entries shift up one place while they sort after the new key; count is below capacity, so
    // entries[count] is free. For example, with "a" and "c" stored, adding "b" moves "c" to index
    // 2 and puts "b" at index 1.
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
    // 16 bytes hold the decimal text of a 32-bit int and its terminator.
    snprintf(text, sizeof text, "%d", number);
    return setValue(map, "result", text);
}
