#pragma once
// Shared value store: up to 16 text values that a page leaves under a channel
// name for the sites its domain list admits, each with an optional sliding
// time-out. Values are kept in memory only, encrypted with the store key drawn
// at start-up. Safe to call from several threads at once (one lock inside),
// except sharedValueEntry.

#include <cstddef>
#include <cstdint>

#define KESTROVA_VALUE_ENTRIES 16
// storeSharedValue: the channel belongs to another site until it expires.
#define KESTROVA_RESULT_CHANNEL_TAKEN 61912

struct SharedValueEntry {
    char* channel;             // owned; null: the entry is free
    char* owner;               // owned; the site that stored the channel first
    char* domainList;          // owned; the sites that may read
    int32_t timeout;           // minutes; 0: never times out
    int64_t expiresAt;         // seconds since 1970; 0 when timeout is 0
    unsigned char* cipherText; // owned; aesEncryptValue of the value
    size_t cipherLength;
    uint64_t storedStamp; // order in which channels were first stored (oldest smallest)
};

// Channels a site keeps whatever other sites store: when the store is full, a
// site holding fewer than this may have the oldest channel of the site
// holding the most beyond it cleared for its own.
#define KESTROVA_VALUE_ORIGIN_SHARE 4

// Clears every entry (start-up of the session module).
void initSharedValueStore() noexcept;

// Stores value under channel (case-insensitive) for the site owner,
// replacing an entry of the same channel that owner stored or that has
// expired. Returns 0 when stored; 61005 for a null argument or a negative
// timeout; 61912 when the channel is another site's and has not expired;
// 61019 when all entries are in use and none can go (expired ones go, and
// owner's own entries without time-out; another site's only when owner holds
// fewer than its share and that site more); 61001 when
// the value could not be encrypted (the entry then holds no value).
[[nodiscard]] int storeSharedValue(const char* channel, const char* domainList, int32_t timeout,
                                   const char* value, const char* owner = "") noexcept;

// The value of channel for a page of origin, as a new text (wipe and free it).
// An empty text when there is nothing to give (no such channel, the site is not
// admitted, the value timed out); null when the stored value cannot be
// decrypted. A successful read of a value with a time-out moves its expiry to
// timeout minutes after the read.
[[nodiscard]] char* readSharedValue(const char* channel, const char* origin) noexcept;

// Frees the entry's texts (the cipher text wiped) and zeroes it.
void clearSharedValue(int index) noexcept;

// The clock of the store, in seconds since 1970. Tests replace it; null puts
// the system clock back.
void setSharedValueClock(int64_t (*clock)()) noexcept;

// Read-only view of an entry (tests, one thread); null for an index out of
// range. Not locked: the entry may change under a reader while others store.
const SharedValueEntry* sharedValueEntry(int index) noexcept;
