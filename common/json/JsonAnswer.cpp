// The answer text: every value of the map in Base64 under its escaped key.
#include "common/json/Json.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/json/JsonEscape.h"
#include "common/json/JsonInternal.h"
#include "common/json/ValueBase64.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

char* toAnswerText(const JsonMap* map) noexcept {
    if (map == nullptr) {
        KESTROVA_NULL_PARAM("inputKestrovaJson");
        return nullptr;
    }
    int count = entryCount(map);
    // Answers carry decrypted data and signatures: the Base64 forms are built
    // once, measured, copied and wiped.
    char* encoded[KESTROVA_JSON_MAP_CAPACITY] = {};
    // Answer keys are the service's own names, but the answer must stay JSON
    // whatever a key holds.
    std::string keys[KESTROVA_JSON_MAP_CAPACITY];
    size_t total = 3; // "{", "}" and the zero byte
    bool failed = false;
    for (int i = 0; i < count && !failed; ++i) {
        if (map->entries[i].value == nullptr || map->entries[i].key == nullptr) {
            continue;
        }
        try {
            appendJsonEscaped(keys[i], map->entries[i].key);
        } catch (const std::bad_alloc&) {
            failed = true;
            break;
        }
        encoded[i] = encodeValueBase64(map->entries[i].value);
        if (encoded[i] == nullptr) {
            failed = true;
            break;
        }
        // ', "' key '": "' value '"'
        total += 3 + keys[i].size() + 4 + strlen(encoded[i]) + 1;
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
            put(keys[i].c_str());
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
