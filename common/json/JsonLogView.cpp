// What of a request reaches the log: the parameter dump of a map, and the
// masked form of a text that could not be parsed. Both mask the same values.
#include "common/json/Json.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <strings.h>

#include "common/json/JsonInternal.h"
#include "common/json/TextEdit.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

namespace {

// A dump runs a decoding of each "<key>_KestrovaHide", and the decoding of an
// encrypted value dumps the map: without this guard a request whose hide flag
// is itself flagged as encrypted recursed until the stack ran out.
thread_local bool dumpRunning = false;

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
