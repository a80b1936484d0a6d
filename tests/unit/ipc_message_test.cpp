// The message record: time value text cut and rebuilt, the replay window,
// the whole-date time value, the hash over every field (checked against
// OpenSSL's SHA-512), the text form and keys read in any case.

#include "common/ipc/Message.h"
#include "common/ipc/MessageKey.h"
#include "common/runtime/Tool.h"
#include "tests/unit/json_testlog.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Owns a record for one scope and destroys it with destroyMessage on exit; get() and -> hand the
// raw record to the code under test.
struct MessagePtr {
    KestrovaMessage* record;
    explicit MessagePtr(KestrovaMessage* r) : record(r) {}
    ~MessagePtr() { destroyMessage(record); }
    KestrovaMessage* operator->() const { return record; }
    KestrovaMessage* get() const { return record; }
};

// Renders a null field as "(null)", so comparisons and string building never read through a null
// pointer.
std::string text(const char* value) {
    return value != nullptr ? value : "(null)";
}

// Copies a malloc'd string returned by the code under test and then frees it, rendering null as
// "(null)" in the same way.
std::string takeText(char* value) {
    std::string copy = value != nullptr ? value : "(null)";
    free(value);
    return copy;
}

// Each field is its own allocated string, so the old one is freed before a copy of the new text
// takes its place.
void replaceField(char*& field, const std::string& value) {
    free(field);
    field = copyString(value.c_str());
}

// Redates a record to the time value and signs it again with the real key.
void redate(KestrovaMessage* record, int64_t timeValue) {
    // Writes the time value in lower-case hex without leading zeros; for example, 0x16a2b3c4 gives
    // "16a2b3c4". Thirty-two bytes hold any 64-bit value.
    char hex[32];
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(timeValue));
    std::string all = hex;
    // Cuts at 3, 7 and 11 into parts of 3, 4, 4 and 5 characters. A start past the end gives an
    // empty part, and substr shortens a part that runs past the end, so "16a2b3c4" becomes "16a",
    // "2b3c", "4" and "".
    auto part = [&](size_t from, size_t to) {
        return from >= all.size() ? std::string() : all.substr(from, to - from);
    };
    replaceField(record->timeValuePart1, part(0, 3));
    replaceField(record->timeValuePart2, part(3, 7));
    replaceField(record->timeValuePart3, part(7, 11));
    replaceField(record->timeValuePart4, part(11, 16));
    free(record->hashValue);
    // The parts enter the hash, so the hash is recomputed after them; otherwise the redated record
    // would fail verification.
    record->hashValue = computeMessageHash(record);
}

// Sender, receiver and instruction are fixed, so records signed at the same time value differ only
// in what a test changes afterwards.
KestrovaMessage* signedAt(int64_t timeValue) {
    KestrovaMessage* record = createMessage("KestrovaWorker", "ARDEQKestrova.exe",
                                            "KestrovaInstruction_Suicide");
    if (record != nullptr)
        redate(record, timeValue);
    return record;
}

// timegm reads the fields as UTC, so the result does not move with TZ; for example, utc(2026, 2,
// 1, 0, 0, 0) minus utc(2026, 1, 31, 23, 59, 59) is 1.
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm date {};
    date.tm_year = year - 1900;
    date.tm_mon = month - 1;
    date.tm_mday = day;
    date.tm_hour = hour;
    date.tm_min = minute;
    date.tm_sec = second;
    return static_cast<int64_t>(timegm(&date));
}

std::string openSslHash(const KestrovaMessage* record) {
    // Joins the fields in the order the hash covers them, with the 71 key bytes placed between the
    // fourth time part and the instruction.
    std::string joined = text(record->from) + text(record->to) + text(record->timeValuePart1) +
                         text(record->timeValuePart2) + text(record->timeValuePart3) +
                         text(record->timeValuePart4) +
                         std::string(reinterpret_cast<const char*>(kestrovaMessageKey),
                                     kMessageKeyLength) +
                         text(record->instruction) + text(record->message);
    unsigned char digest[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // Each digest byte becomes two upper-case hex digits, high nibble first, so the 64-byte digest
    // gives 128 characters.
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

} // namespace

TEST(MessageKey, SeventyOneNonZeroBytesAndATerminator) {
    EXPECT_EQ(kMessageKeyLength, 71u);
    // strlen equalling the length shows that none of the 71 bytes is zero, so the key can be
    // handled as a C string.
    EXPECT_EQ(strlen(reinterpret_cast<const char*>(kestrovaMessageKey)), kMessageKeyLength);
    EXPECT_EQ(kestrovaMessageKey[kMessageKeyLength], 0);
}

// A time value text is cut into 3, 4, 4 and 5 characters as it is; the
// receiver pads the joined parts to 16 and reads them back as one number.
TEST(MessageTimeValue, TextIsCutIntoFourPartsAndRebuilt) {
    struct Case {
        const char* timeValue;
        const char* parts[4];
        uint64_t rebuilt;
    };
    // Each row gives the text sent as TimeValue, the four parts the parser must store, and the
    // number rebuilt from them. For example, "16a2b3c4" is stored as "16a", "2b3c", "4", "" and
    // read back as 0x16a2b3c4.
    const Case cases[] = {
        {"d2a1b3c", {"d2a", "1b3c", "", ""}, 0xd2a1b3cull},
        {"16a2b3c4", {"16a", "2b3c", "4", ""}, 0x16a2b3c4ull},
        {"7", {"7", "", "", ""}, 0x7ull},
        {"", {"", "", "", ""}, 0},
        {"123456789abcdef0", {"123", "4567", "89ab", "cdef0"}, 0x123456789abcdef0ull},
        // A parsed value keeps 19 characters; only 16 are read back.
        {"123456789abcdef0ABC", {"123", "4567", "89ab", "cdef0"}, 0x123456789abcdef0ull},
        {"123456789abcdef0ABCDEFGH", {"123", "4567", "89ab", "cdef0"}, 0x123456789abcdef0ull},
        // Upper-case digits read alike.
        {"D2A1B3C", {"D2A", "1B3C", "", ""}, 0xd2a1b3cull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeValue);
        std::string form = std::string("{\"TimeValue\":\"") + c.timeValue + "\"}";
        // Only TimeValue is present; the other fields of the parsed record stay null.
        MessagePtr record(parseMessage(form.c_str()));
        ASSERT_NE(record.get(), nullptr);
        EXPECT_EQ(text(record->timeValuePart1), c.parts[0]);
        EXPECT_EQ(text(record->timeValuePart2), c.parts[1]);
        EXPECT_EQ(text(record->timeValuePart3), c.parts[2]);
        EXPECT_EQ(text(record->timeValuePart4), c.parts[3]);
        // The empty text rebuilds to 0, and the 19- and 24-character texts rebuild to the same
        // value as their first 16 characters.
        EXPECT_EQ(static_cast<uint64_t>(messageTimeValue(record.get())), c.rebuilt);
    }
}

TEST(MessageTimeValue, CreatedMessageCarriesTheTimeValueOfNow) {
    // The readings taken before and after creation bracket the record's time value, so the test
    // holds however the clock ticks in between.
    int64_t before = getTimeValue();
    MessagePtr record(createMessage("KestrovaWorker", "ARDEQKestrova.exe", "x"));
    int64_t after = getTimeValue();
    ASSERT_NE(record.get(), nullptr);
    EXPECT_GE(messageTimeValue(record.get()), before);
    EXPECT_LE(messageTimeValue(record.get()), after);
    std::string now = takeText(timeValueText());
    // The current text is 7 or 8 lower-case hex digits, the same form redate writes.
    EXPECT_GE(now.size(), 7u);
    EXPECT_LE(now.size(), 8u);
    EXPECT_EQ(now.find_first_not_of("0123456789abcdef"), std::string::npos) << now;
}

// The time value counts the whole date: the month and the year move it, and
// consecutive seconds stay consecutive across every boundary.
TEST(MessageTimeValue, CountsTheWholeDate) {
    struct Case {
        const char* name;
        int64_t earlier;
        int64_t later;
        int64_t difference;
    };
    // Each row is a pair of instants and the expected difference of their time values. Across
    // month, leap-day and year ends, one second stays one. From 5 March to 5 April at noon is 31
    // days, 31 × 86400 = 2,678,400.
    const Case cases[] = {
        {"last of January to first of February", utc(2026, 1, 31, 23, 59, 59),
         utc(2026, 2, 1, 0, 0, 0), 1},
        {"end of a leap February", utc(2028, 2, 29, 23, 59, 59), utc(2028, 3, 1, 0, 0, 0), 1},
        {"into a leap day", utc(2028, 2, 28, 23, 59, 59), utc(2028, 2, 29, 0, 0, 0), 1},
        {"end of a year", utc(2026, 12, 31, 23, 59, 59), utc(2027, 1, 1, 0, 0, 0), 1},
        {"end of a leap year", utc(2028, 12, 31, 23, 59, 59), utc(2029, 1, 1, 0, 0, 0), 1},
        {"into a leap year", utc(2027, 12, 31, 23, 59, 59), utc(2028, 1, 1, 0, 0, 0), 1},
        {"the 5th at noon, a month later", utc(2026, 3, 5, 12, 0, 0), utc(2026, 4, 5, 12, 0, 0),
         31 * 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeValueAt(c.later) - timeValueAt(c.earlier), c.difference);
    }
    // Both the start of 2015 and the Unix epoch map to 0.
    EXPECT_EQ(timeValueAt(utc(2015, 1, 1, 0, 0, 0)), 0);
    EXPECT_EQ(timeValueAt(0), 0);

    // A message dated at the end of a month is accepted a second later, at
    // the start of the next; one dated on the 5th is refused a month later.
    jsontest::ScopedLog log;
    // Signed at 23:59:59 on 31 January and checked at midnight on 1 February, the message is 1
    // second old and inside the replay window. The 5 March message is 2,678,400 seconds old a
    // month later and is refused.
    int64_t monthEnd = timeValueAt(utc(2026, 1, 31, 23, 59, 59));
    MessagePtr atMonthEnd(signedAt(monthEnd));
    EXPECT_TRUE(verifyMessageAt(atMonthEnd.get(), timeValueAt(utc(2026, 2, 1, 0, 0, 0))));
    MessagePtr onThe5th(signedAt(timeValueAt(utc(2026, 3, 5, 12, 0, 0))));
    EXPECT_FALSE(verifyMessageAt(onThe5th.get(), timeValueAt(utc(2026, 4, 5, 12, 0, 0))));
}

TEST(MessageTimeValue, DoesNotDependOnTheTimeZone) {
    // TZ is saved and restored afterwards, so the zone changes do not reach later tests.
    const char* saved = getenv("TZ");
    std::string previous = saved != nullptr ? saved : "";
    int64_t values[3];
    const char* zones[] = {"UTC0", "KST-9", "PST8PDT"};
    for (int i = 0; i < 3; i++) {
        setenv("TZ", zones[i], 1);
        // tzset makes each new TZ take effect before the reading.
        tzset();
        values[i] = getTimeValue();
    }
    if (saved != nullptr)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    // The readings may differ by one because the clock can tick between them.
    EXPECT_LE(values[2] - values[0], 1);
    EXPECT_LE(values[1] - values[0], 1);
}

TEST(MessageVerify, ReplayWindowIsZeroToTwoSeconds) {
    jsontest::ScopedLog log;
    const int64_t dated = 0x16a2b3c4;
    struct Case {
        int64_t age; // receiver's clock minus the message's date
        bool passes;
    };
    // The ages 0, 1 and 2 pass; 3, any negative age and very large ages fail.
    const Case cases[] = {{0, true},   {1, true},     {2, true},         {3, false},
                          {-1, false}, {60, false},   {-3600, false},    {INT64_MAX / 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        jsontest::clearLog();
        // A fresh record for each row keeps one row's check from touching the next.
        MessagePtr record(signedAt(dated));
        ASSERT_NE(record.get(), nullptr);
        EXPECT_EQ(verifyMessageAt(record.get(), dated + c.age), c.passes);
        std::string lines = log.text();
        if (c.passes) {
            EXPECT_NE(lines.find("KestrovaMessage verify state: Success"), std::string::npos);
        } else {
            char now[32];
            // The failure lines print both time values in lower-case hex, the same form the record
            // carries.
            snprintf(now, sizeof now, "%llx", static_cast<unsigned long long>(dated + c.age));
            EXPECT_NE(lines.find(std::string("[Warning] KestrovaMessage now time value: ") + now),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find("[Warning] KestrovaMessage message time value: 16a2b3c4"),
                      std::string::npos);
            EXPECT_NE(lines.find("[Warning] KestrovaMessage verify fail: Replay attack"),
                      std::string::npos);
        }
    }
    // The clock itself: a fresh message passes.
    MessagePtr fresh(createMessage("KestrovaWorker", "ARDEQKestrova.exe", "x"));
    EXPECT_TRUE(verifyMessage(fresh.get()));
    // A null record is refused.
    EXPECT_FALSE(verifyMessage(nullptr));
}

// The hash is SHA-512 over From, To, the four parts, the key, Instruction
// and Message, in upper-case hexadecimal; OpenSSL computes the same.
TEST(MessageHash, MatchesAnIndependentSha512) {
    MessagePtr record(createMessage("KestrovaWorker", "ARDEQKestrova.exe",
                                    "KestrovaInstruction_Start"));
    ASSERT_NE(record.get(), nullptr);
    // The hash is computed when the record is created; it matches an independent SHA-512 of the
    // same fields and is 128 characters long.
    EXPECT_EQ(text(record->hashValue), openSslHash(record.get()));
    EXPECT_EQ(strlen(record->hashValue), 128u);
    // After Message changes, the recomputed hash still matches, so Message takes part in the hash.
    replaceField(record->message, "free text");
    EXPECT_EQ(takeText(computeMessageHash(record.get())), openSslHash(record.get()));
}

TEST(MessageHash, EveryFieldChangesTheHashAndFailsTheCheck) {
    jsontest::ScopedLog log;
    const int64_t dated = 0x16a2b3c4;
    struct Case {
        const char* name;
        char* KestrovaMessage::*field;
        const char* value;
    };
    // Each change is a single character, or one added character as when the empty fourth part
    // becomes "0", so even the smallest change to any field must alter the hash.
    const Case cases[] = {
        {"From", &KestrovaMessage::from, "KestrovaWorkes"},
        {"To", &KestrovaMessage::to, "ARDEQKestrova.exf"},
        {"Instruction", &KestrovaMessage::instruction, "KestrovaInstruction_Suicidf"},
        {"Message", &KestrovaMessage::message, " "},
        {"TimeValue part 1", &KestrovaMessage::timeValuePart1, "16A"},
        {"TimeValue part 2", &KestrovaMessage::timeValuePart2, "2b3C"},
        {"TimeValue part 3", &KestrovaMessage::timeValuePart3, "4 "},
        {"TimeValue part 4", &KestrovaMessage::timeValuePart4, "0"},
    };
    MessagePtr original(signedAt(dated));
    ASSERT_NE(original.get(), nullptr);
    // The untouched record passes at age 0, so any later failure comes from the change alone.
    ASSERT_TRUE(verifyMessageAt(original.get(), dated));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr changed(signedAt(dated));
        std::string originalHash = changed->hashValue;
        // A pointer-to-member picks the field to replace. The stored hash is kept, so verification
        // compares it against the changed fields.
        replaceField(changed.get()->*c.field, c.value);
        EXPECT_NE(takeText(computeMessageHash(changed.get())), originalHash);
        EXPECT_FALSE(verifyMessageAt(changed.get(), dated));
    }

    // The time value text is hashed as one run of characters: the same text
    // cut elsewhere carries the same date and the same hash.
    MessagePtr recut(signedAt(dated));
    // "16a2" + "b3c" joins to "16a2b3c", the same as "16a" + "2b3c", and with "4" the text is
    // still "16a2b3c4".
    replaceField(recut->timeValuePart1, "16a2");
    replaceField(recut->timeValuePart2, "b3c");
    EXPECT_EQ(messageTimeValue(recut.get()), dated);
    EXPECT_TRUE(verifyMessageAt(recut.get(), dated));

    // Only the exact upper-case text is accepted.
    MessagePtr lower(signedAt(dated));
    // Lower-casing the stored hash changes only its letters, yet the record is refused.
    for (char* c = lower->hashValue; *c; c++)
        *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    EXPECT_FALSE(verifyMessageAt(lower.get(), dated));
    MessagePtr missing(signedAt(dated));
    free(missing->hashValue);
    missing->hashValue = nullptr;
    EXPECT_FALSE(verifyMessageAt(missing.get(), dated));
    MessagePtr shortened(signedAt(dated));
    // A hash cut from 128 to 127 characters is refused too.
    shortened->hashValue[127] = '\0';
    EXPECT_FALSE(verifyMessageAt(shortened.get(), dated));
    EXPECT_NE(log.text().find("[Warning] KestrovaMessage verify state: Fail"), std::string::npos);
}

TEST(MessageText, FormRoundTripsAndKeysReadInAnyCase) {
    jsontest::ScopedLog log;
    MessagePtr record(createMessage("KestrovaWorker", "ARDEQKestrovaMonitor.exe",
                                    "KestrovaInstruction_Stop"));
    ASSERT_NE(record.get(), nullptr);
    std::string form = takeText(messageToJson(record.get()));
    std::string timeValue = text(record->timeValuePart1) + text(record->timeValuePart2) +
                            text(record->timeValuePart3) + text(record->timeValuePart4);
    // The exact text form has the keys in this order, each pair separated by a comma and a space,
    // Message as an empty string, and the time value as the four parts joined.
    EXPECT_EQ(form, "{\"From\":\"KestrovaWorker\", \"To\":\"ARDEQKestrovaMonitor.exe\", "
                    "\"Instruction\":\"KestrovaInstruction_Stop\", \"Message\":\"\", "
                    "\"TimeValue\":\"" + timeValue + "\", \"HashValue\":\"" +
                        text(record->hashValue) + "\"}");

    // Four rows of key spellings in different casings. Each must parse into the same fields, keep
    // the hash text unchanged and verify at the original record's time value.
    const std::string keys[][6] = {
        {"From", "To", "Instruction", "Message", "TimeValue", "HashValue"},
        {"from", "to", "instruction", "message", "timevalue", "hashvalue"},
        {"FROM", "TO", "INSTRUCTION", "MESSAGE", "TIMEVALUE", "HASHVALUE"},
        {"fRoM", "tO", "iNsTrUcTiOn", "mEsSaGe", "tImEvAlUe", "hAsHvAlUe"},
    };
    for (const auto& names : keys) {
        SCOPED_TRACE(names[0]);
        std::string other = "{\"" + names[0] + "\":\"KestrovaWorker\", \"" + names[1] +
                            "\":\"ARDEQKestrovaMonitor.exe\", \"" + names[2] +
                            "\":\"KestrovaInstruction_Stop\", \"" + names[3] + "\":\"\", \"" +
                            names[4] + "\":\"" + timeValue + "\", \"" + names[5] + "\":\"" +
                            text(record->hashValue) + "\"}";
        MessagePtr parsed(parseMessage(other.c_str()));
        ASSERT_NE(parsed.get(), nullptr);
        EXPECT_EQ(text(parsed->from), "KestrovaWorker");
        EXPECT_EQ(text(parsed->to), "ARDEQKestrovaMonitor.exe");
        EXPECT_EQ(text(parsed->instruction), "KestrovaInstruction_Stop");
        EXPECT_EQ(text(parsed->message), "");
        EXPECT_EQ(text(parsed->hashValue), text(record->hashValue));
        EXPECT_TRUE(verifyMessageAt(parsed.get(), messageTimeValue(record.get())));
    }
}

TEST(MessageText, MissingKeysStayNullAndBadInputIsRefused) {
    jsontest::ScopedLog log;
    // A null text still yields a record, with every field null, and verifying it fails.
    MessagePtr empty(parseMessage(nullptr));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(empty->from, nullptr);
    EXPECT_EQ(empty->hashValue, nullptr);
    EXPECT_EQ(empty->timeValuePart1, nullptr);
    EXPECT_FALSE(verifyMessage(empty.get()));

    MessagePtr partial(parseMessage("{\"From\":\"a\", \"Instruction\":\"b\"}"));
    EXPECT_EQ(text(partial->from), "a");
    EXPECT_EQ(partial->to, nullptr);
    EXPECT_EQ(partial->message, nullptr);
    // With To and Message missing, no text form is produced.
    char* form = messageToJson(partial.get());
    EXPECT_EQ(form, nullptr);
    free(form);

    // Text that is not a message still yields a record, and that record fails verification.
    MessagePtr garbage(parseMessage("not a message \x01\x02"));
    ASSERT_NE(garbage.get(), nullptr);
    EXPECT_FALSE(verifyMessage(garbage.get()));

    // A null sender or receiver gives no record, and the null sender is named in the log.
    EXPECT_EQ(createMessage(nullptr, "to", "i"), nullptr);
    EXPECT_EQ(createMessage("from", nullptr, "i"), nullptr);
    EXPECT_NE(log.text().find("Parameter kcstrInputFrom is null"), std::string::npos);

    // A value that would break the text form is refused rather than sent.
    for (const char* bad : {"a\"b", "a\\b", "a\nb"}) {
        SCOPED_TRACE(bad);
        // A quote, a backslash or a newline is stored when the record is created, but
        // messageToJson then returns null.
        MessagePtr record(createMessage(bad, "ARDEQKestrova.exe", "x"));
        ASSERT_NE(record.get(), nullptr);
        char* refused = messageToJson(record.get());
        EXPECT_EQ(refused, nullptr);
        free(refused);
    }
    // destroyMessage accepts a null record.
    destroyMessage(nullptr);
}
