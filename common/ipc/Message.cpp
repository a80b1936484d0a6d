// The signed message record: time value, text form, hash and the replay check.

#include "common/ipc/Message.h"

#include "common/ipc/MessageKey.h"
#include "common/json/Json.h"
#include "common/runtime/Hex.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// 2015-01-01 00:00:00 UTC: keeps the text at 7 or 8 hexadecimal digits for
// decades, as receivers of the text form expect.
constexpr int64_t kTimeValueEpoch = 1420070400;

// Cut positions of the time value text: 0-2, 3-6, 7-10, 11-15.
constexpr size_t kPartStart[4] = {0, 3, 7, 11};
constexpr size_t kPartEnd[4] = {3, 7, 11, 16};
// A parsed time value keeps at most 19 characters (a 20-byte block).
constexpr size_t kParsedTimeValueLimit = 19;
// The joined parts keep at most 16 characters, read as one 64-bit number.
constexpr size_t kJoinedTimeValueLimit = 16;

constexpr const char* kTextForm =
    "{\"From\":\"%s\", \"To\":\"%s\", \"Instruction\":\"%s\", \"Message\":\"%s\", "
    "\"TimeValue\":\"%s\", \"HashValue\":\"%s\"}";

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

char** partField(KestrovaMessage* record, int index) {
    switch (index) {
    case 0:
        return &record->timeValuePart1;
    case 1:
        return &record->timeValuePart2;
    case 2:
        return &record->timeValuePart3;
    default:
        return &record->timeValuePart4;
    }
}

// Cuts text into the four parts by byte position; positions past the end give
// empty parts. False when memory fails (the fields set so far stay).
bool setTimeValueParts(KestrovaMessage* record, const char* text) {
    size_t length = strlen(text);
    for (int i = 0; i < 4; i++) {
        size_t start = kPartStart[i] < length ? kPartStart[i] : length;
        size_t end = kPartEnd[i] < length ? kPartEnd[i] : length;
        char* part = substring(text, start, end);
        if (part == nullptr)
            return false;
        *partField(record, i) = part;
    }
    return true;
}

// The four parts joined, cut to limit characters.
void joinTimeValueParts(const KestrovaMessage* record, char* buffer, size_t size) {
    snprintf(buffer, size, "%s%s%s%s", orEmpty(record->timeValuePart1),
             orEmpty(record->timeValuePart2), orEmpty(record->timeValuePart3),
             orEmpty(record->timeValuePart4));
}

// A value that could not travel in the text form unescaped.
bool unsafeForTextForm(const char* text) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(orEmpty(text)); *c; c++) {
        if (*c == '"' || *c == '\\' || *c < 0x20)
            return true;
    }
    return false;
}

char* formatHex(int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return copyString(text);
}

} // namespace

// ---------------------------------------------------------------------------
// Time value
// ---------------------------------------------------------------------------

int64_t timeValueAt(int64_t unixSeconds) {
    return unixSeconds > kTimeValueEpoch ? unixSeconds - kTimeValueEpoch : 0;
}

int64_t getTimeValue() {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0;
    return timeValueAt(static_cast<int64_t>(now.tv_sec));
}

char* timeValueText() {
    char* text = formatHex(getTimeValue());
    if (text == nullptr)
        KESTROVA_ALLOC_FAIL();
    return text;
}

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

void destroyMessage(KestrovaMessage* record) {
    if (record == nullptr)
        return;
    free(record->from);
    free(record->to);
    free(record->instruction);
    free(record->message);
    free(record->timeValuePart1);
    free(record->timeValuePart2);
    free(record->timeValuePart3);
    free(record->timeValuePart4);
    free(record->hashValue);
    free(record);
}

KestrovaMessage* createMessage(const char* from, const char* to, const char* instruction) {
    if (from == nullptr) {
        KESTROVA_NULL_PARAM("kcstrInputFrom");
        return nullptr;
    }
    if (to == nullptr) {
        KESTROVA_NULL_PARAM("kcstrInputTo");
        return nullptr;
    }
    auto* record = static_cast<KestrovaMessage*>(calloc(1, sizeof(KestrovaMessage)));
    if (record == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    record->from = copyString(from);
    record->to = copyString(to);
    record->instruction = copyString(instruction);
    record->message = copyString("");
    char* timeText = timeValueText();
    bool complete = record->from != nullptr && record->to != nullptr &&
                    (instruction == nullptr || record->instruction != nullptr) &&
                    record->message != nullptr && timeText != nullptr &&
                    setTimeValueParts(record, timeText);
    free(timeText);
    if (complete)
        record->hashValue = computeMessageHash(record);
    if (!complete || record->hashValue == nullptr) {
        KESTROVA_ALLOC_FAIL();
        destroyMessage(record);
        return nullptr;
    }
    return record;
}

char* messageToJson(const KestrovaMessage* record) {
    if (record == nullptr || record->from == nullptr || record->to == nullptr ||
        record->message == nullptr || record->hashValue == nullptr)
        return nullptr;
    char timeValue[512];
    joinTimeValueParts(record, timeValue, sizeof timeValue);
    const char* values[] = {record->from,    record->to, record->instruction,
                            record->message, timeValue,  record->hashValue};
    for (const char* value : values) {
        if (unsafeForTextForm(value)) {
            logWarning("KestrovaMessage text form: ", "A value holds a quote, backslash or control character");
            return nullptr;
        }
    }
    int length = snprintf(nullptr, 0, kTextForm, record->from, record->to,
                          orEmpty(record->instruction), record->message, timeValue,
                          record->hashValue);
    if (length < 0)
        return nullptr;
    char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    snprintf(text, static_cast<size_t>(length) + 1, kTextForm, record->from, record->to,
             orEmpty(record->instruction), record->message, timeValue, record->hashValue);
    return text;
}

KestrovaMessage* parseMessage(const char* text) {
    auto* record = static_cast<KestrovaMessage*>(calloc(1, sizeof(KestrovaMessage)));
    if (record == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    if (text == nullptr)
        return record;
    record->from = findJsonTextValue(text, "From");
    record->to = findJsonTextValue(text, "To");
    record->instruction = findJsonTextValue(text, "Instruction");
    record->message = findJsonTextValue(text, "Message");
    record->hashValue = findJsonTextValue(text, "HashValue");
    char* timeValue = findJsonTextValue(text, "TimeValue");
    if (timeValue != nullptr) {
        char bounded[kParsedTimeValueLimit + 1] = "";
        takeBounded(bounded, sizeof bounded, timeValue);
        if (!setTimeValueParts(record, bounded))
            KESTROVA_ALLOC_FAIL();
    }
    return record;
}

char* computeMessageHash(const KestrovaMessage* record) {
    if (record == nullptr) {
        KESTROVA_NULL_PARAM("inputMessage");
        return nullptr;
    }
    const char* pieces[] = {orEmpty(record->from),
                            orEmpty(record->to),
                            orEmpty(record->timeValuePart1),
                            orEmpty(record->timeValuePart2),
                            orEmpty(record->timeValuePart3),
                            orEmpty(record->timeValuePart4),
                            reinterpret_cast<const char*>(kestrovaMessageKey),
                            orEmpty(record->instruction),
                            orEmpty(record->message)};
    size_t total = 0;
    for (const char* piece : pieces)
        total += strlen(piece);
    // The block holds the key: wiped before it is freed.
    char* block = static_cast<char*>(calloc(total + 1, 1));
    if (block == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    size_t used = 0;
    for (const char* piece : pieces) {
        size_t length = strlen(piece);
        memcpy(block + used, piece, length);
        used += length;
    }
    struct sha512_ctx context;
    unsigned char digest[SHA512_DIGEST_SIZE];
    sha512_init(&context);
    sha512_update(&context, total, reinterpret_cast<const uint8_t*>(block));
    sha512_digest(&context, sizeof digest, digest);
    secureWipe(&context, sizeof context);
    secureWipe(block, total);
    free(block);
    char* hex = bytesToHex(digest, sizeof digest);
    secureWipe(digest, sizeof digest);
    return hex;
}

int64_t messageTimeValue(const KestrovaMessage* record) {
    if (record == nullptr)
        return 0;
    char joined[kJoinedTimeValueLimit + 1];
    joinTimeValueParts(record, joined, sizeof joined);
    char* padded = padLeft(joined, kJoinedTimeValueLimit, ' ');
    if (padded == nullptr)
        return 0;
    // The pieces 3, 4, 4 and 5 digits wide, as the parts are cut.
    static constexpr size_t kPieceStart[4] = {0, 3, 7, 11};
    static constexpr size_t kPieceEnd[4] = {3, 7, 11, 16};
    static constexpr unsigned kPieceBits[4] = {0, 16, 16, 20};
    uint64_t value = 0;
    for (int i = 0; i < 4; i++) {
        char piece[8] = "";
        memcpy(piece, padded + kPieceStart[i], kPieceEnd[i] - kPieceStart[i]);
        long number = hexToLong(piece);
        value = (value << kPieceBits[i]) + static_cast<uint64_t>(number);
    }
    free(padded);
    return static_cast<int64_t>(value);
}

bool verifyMessageAt(const KestrovaMessage* record, int64_t nowTimeValue) {
    if (record == nullptr)
        return false;
    int64_t messageTime = messageTimeValue(record);
    // Wrapping difference: a value far in the future reads as negative.
    int64_t age = static_cast<int64_t>(static_cast<uint64_t>(nowTimeValue) -
                                       static_cast<uint64_t>(messageTime));
    if (age < 0 || age > kMessageReplayWindowSeconds) {
        char nowText[32], messageText[32];
        snprintf(nowText, sizeof nowText, "%llx", static_cast<unsigned long long>(nowTimeValue));
        snprintf(messageText, sizeof messageText, "%llx",
                 static_cast<unsigned long long>(messageTime));
        logWarning("KestrovaMessage now time value: ", nowText);
        logWarning("KestrovaMessage message time value: ", messageText);
        logWarning("KestrovaMessage verify fail: ", "Replay attack");
        return false;
    }
    char* hash = computeMessageHash(record);
    if (hash == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
    bool equal = record->hashValue != nullptr && strlen(record->hashValue) == strlen(hash) &&
                 memeql_sec(hash, record->hashValue, strlen(hash)) != 0;
    free(hash);
    if (isLogReady()) {
        if (equal)
            logNormal("KestrovaMessage verify state: ", "Success");
        else
            logWarning("KestrovaMessage verify state: ", "Fail");
    }
    return equal;
}

bool verifyMessage(const KestrovaMessage* record) {
    if (record == nullptr)
        return false;
    return verifyMessageAt(record, getTimeValue());
}
