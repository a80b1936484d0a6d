// Shared value store.
#include "service/session/KestrovaValue.h"

#include "common/json/AES.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "service/UnlockURL.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Result codes of the store; 61001 also stands for a failed copy of a text, not only a failed
// encryption.
constexpr int kResultStored = 0;
constexpr int kResultMissing = 61005;
constexpr int kResultFull = 61019;
constexpr int kResultCipherFail = 61001;

int64_t systemClock() {
    return static_cast<int64_t>(time(nullptr));
}

// The one store of the process: sixteen entries, the clock that expiry reads, and a counter that
// dates each newly stored channel.
struct ValueStore {
    // Every session's requests reach the store at once. The lock also covers
    // the site check of a read (UnlockURL keeps its list process-wide).
    std::mutex lock;
    SharedValueEntry entries[KESTROVA_VALUE_ENTRIES];
    int64_t (*clock)() = systemClock;
    // Rises by one for each new channel and is never reset, so a smaller storedStamp always means
    // an earlier first store.
    uint64_t nextStamp = 0;
};
ValueStore gl;

int64_t nowSeconds() {
    return gl.clock();
}

// Caller holds gl.lock. Channel names compare without case, so "Login" and "LOGIN" name the same
// entry; the first match wins.
int findChannel(const char* channel) {
    for (int i = 0; i < KESTROVA_VALUE_ENTRIES; ++i) {
        if (gl.entries[i].channel != nullptr && strcasecmp(gl.entries[i].channel, channel) == 0) {
            return i;
        }
    }
    return -1;
}

int findFreeEntry() {
    for (int i = 0; i < KESTROVA_VALUE_ENTRIES; ++i) {
        if (gl.entries[i].channel == nullptr) {
            return i;
        }
    }
    return -1;
}

// An entry without owner counts as owned by the empty site "".
bool isOwnedBy(const SharedValueEntry& entry, const char* owner) {
    return strcmp(entry.owner != nullptr ? entry.owner : "", owner) == 0;
}

// A timeout of 0 never expires. The comparison is strict: with expiresAt 1300 and now 1300 the
// entry still lives, the same edge that readSharedValue uses.
bool hasExpired(const SharedValueEntry& entry, int64_t now) {
    return entry.expiresAt != 0 && entry.expiresAt < now;
}

void freeCipher(SharedValueEntry& entry) {
    if (entry.cipherText != nullptr) {
        secureWipe(entry.cipherText, entry.cipherLength);
        free(entry.cipherText);
    }
    entry.cipherText = nullptr;
    entry.cipherLength = 0;
}

// Zeroing the record sets channel to null, which is what marks the entry free for findFreeEntry.
void clearEntryLocked(int index) {
    if (index < 0 || index >= KESTROVA_VALUE_ENTRIES) {
        return;
    }
    SharedValueEntry& entry = gl.entries[index];
    free(entry.channel);
    free(entry.owner);
    free(entry.domainList);
    freeCipher(entry);
    memset(&entry, 0, sizeof(entry));
}

int countEntriesOf(const char* owner) {
    int count = 0;
    for (const SharedValueEntry& entry : gl.entries) {
        if (entry.channel != nullptr && isOwnedBy(entry, owner)) {
            ++count;
        }
    }
    return count;
}

// When owner holds fewer channels than its share: clears the oldest channel
// of the site holding the most beyond its share and returns its index, or -1.
// So one site storing channel after channel cannot keep every other site out.
int clearBeyondShare(const char* owner) {
    // A site already at its share of four channels may take none from others.
    if (countEntriesOf(owner) >= KESTROVA_VALUE_ORIGIN_SHARE) {
        return -1;
    }
    int victim = -1;
    // Starting the count at the share means only sites above it qualify. With A holding 6 and B
    // holding 5, A's first entry sets the count to 6 and B never beats it. Among A's six, the one
    // with the smallest storedStamp wins the tie. The victim >= 0 test stops a site holding
    // exactly four from being chosen.
    int victimCount = KESTROVA_VALUE_ORIGIN_SHARE;
    for (int i = 0; i < KESTROVA_VALUE_ENTRIES; ++i) {
        const SharedValueEntry& entry = gl.entries[i];
        if (entry.channel == nullptr) {
            continue;
        }
        const int count = countEntriesOf(entry.owner != nullptr ? entry.owner : "");
        if (count > victimCount || (count == victimCount && victim >= 0 &&
                                    entry.storedStamp < gl.entries[victim].storedStamp)) {
            victim = i;
            victimCount = count;
        }
    }
    if (victim >= 0) {
        logWarning("KestrovaValue clear beyond share: ", gl.entries[victim].channel);
        clearEntryLocked(victim);
    }
    return victim;
}

// Clears every entry whose expiry lies in the past and returns the last one
// cleared, or -1.
int clearExpiredEntries() {
    // Every expired entry is cleared, not just one, so a single full store frees all stale room at
    // once.
    const int64_t now = nowSeconds();
    int cleared = -1;
    for (int i = 0; i < KESTROVA_VALUE_ENTRIES; ++i) {
        if (gl.entries[i].channel != nullptr && hasExpired(gl.entries[i], now)) {
            clearEntryLocked(i);
            cleared = i;
        }
    }
    return cleared;
}

// Clears owner's own entries without time-out and returns the last one
// cleared, or -1. Another site's stay: clearing them would hand their
// channels to whoever stores next.
int clearLastingEntriesOf(const char* owner) {
    // Only entries with expiresAt 0 are taken. Expiring ones of the owner are left to
    // clearExpiredEntries.
    int cleared = -1;
    for (int i = 0; i < KESTROVA_VALUE_ENTRIES; ++i) {
        const SharedValueEntry& entry = gl.entries[i];
        if (entry.channel != nullptr && entry.expiresAt == 0 && isOwnedBy(entry, owner)) {
            clearEntryLocked(i);
            cleared = i;
        }
    }
    return cleared;
}

} // namespace

void initSharedValueStore() noexcept {
    std::lock_guard<std::mutex> guard(gl.lock);
    for (int i = 0; i < KESTROVA_VALUE_ENTRIES; ++i) {
        clearEntryLocked(i);
    }
}

void clearSharedValue(int index) noexcept {
    std::lock_guard<std::mutex> guard(gl.lock);
    clearEntryLocked(index);
}

int storeSharedValue(const char* channel, const char* domainList, int32_t timeout,
                     const char* value, const char* owner) noexcept {
    // All checks run before the lock is taken. A negative timeout returns 61005 without a log
    // line.
    if (channel == nullptr) {
        KESTROVA_NULL_PARAM("channel");
        return kResultMissing;
    }
    if (domainList == nullptr) {
        KESTROVA_NULL_PARAM("domain_list");
        return kResultMissing;
    }
    if (value == nullptr) {
        KESTROVA_NULL_PARAM("value");
        return kResultMissing;
    }
    if (timeout < 0) {
        return kResultMissing;
    }
    if (owner == nullptr) {
        owner = "";
    }

    std::lock_guard<std::mutex> guard(gl.lock);
    // A match owned by another site blocks the store until it expires. After that it is cleared
    // and taken over, and gets a new owner and stamp.
    int index = findChannel(channel);
    bool isNew = false;
    if (index >= 0 && !isOwnedBy(gl.entries[index], owner)) {
        if (!hasExpired(gl.entries[index], nowSeconds())) {
            logWarning("KestrovaValue channel of another origin: ", channel);
            return KESTROVA_RESULT_CHANNEL_TAKEN;
        }
        // Expired: the channel is free for whoever stores next.
        clearEntryLocked(index);
        isNew = true;
    }
    // The room chain runs only when no entry is free, and each later step runs only if the one
    // before it freed nothing.
    if (index < 0) {
        index = findFreeEntry();
        if (index < 0) {
            // Room, in this order: values that timed out, a channel of a
            // site beyond its share, the storing site's own lasting values.
            index = clearExpiredEntries();
            if (index < 0) {
                index = clearBeyondShare(owner);
            }
            if (index < 0) {
                index = clearLastingEntriesOf(owner);
            }
            if (index < 0) {
                logWarning("KestrovaValue: ", "Full");
                return kResultFull;
            }
        }
        isNew = true;
    }

    SharedValueEntry& entry = gl.entries[index];
    // All copies are made before the entry is touched. On memory failure an existing entry keeps
    // its old list and value, while a reclaimed one stays zeroed and free.
    char* newDomainList = copyString(domainList);
    char* newChannel = isNew ? copyString(channel) : nullptr;
    char* newOwner = isNew ? copyString(owner) : nullptr;
    if (newDomainList == nullptr || (isNew && (newChannel == nullptr || newOwner == nullptr))) {
        KESTROVA_ALLOC_FAIL();
        free(newDomainList);
        free(newChannel);
        free(newOwner);
        return kResultCipherFail;
    }
    if (isNew) {
        entry.channel = newChannel;
        entry.owner = newOwner;
        // A replace by the same owner keeps the old stamp, so a channel's age for clearBeyondShare
        // counts from its first store.
        entry.storedStamp = gl.nextStamp++;
    }
    free(entry.domainList);
    entry.domainList = newDomainList;
    entry.timeout = timeout;
    // Minutes are widened before multiplying so a large timeout cannot overflow 32 bits. Timeout 5
    // stored at 1000 gives expiresAt 1300.
    entry.expiresAt = timeout != 0 ? nowSeconds() + static_cast<int64_t>(timeout) * 60 : 0;

    // The old value goes whatever happens: a failed store must not leave the
    // previous value readable under the new domain list.
    freeCipher(entry);
    size_t cipherLength = 0;
    // When this fails, the entry keeps its channel and new domain list but no cipher text. A later
    // read of it then returns null.
    unsigned char* cipherText = aesEncryptValue(value, &cipherLength);
    if (cipherText == nullptr || cipherLength == 0) {
        KESTROVA_ALLOC_FAIL();
        free(cipherText);
        return kResultCipherFail;
    }
    entry.cipherText = cipherText;
    entry.cipherLength = cipherLength;
    return kResultStored;
}

char* readSharedValue(const char* channel, const char* origin) noexcept {
    // Starting from an empty text means every refusal path (unknown channel, site not admitted,
    // timed out) returns "" without further work.
    char* result = copyString("");
    if (result == nullptr) {
        KESTROVA_ALLOC_FAIL();
    } else if (channel == nullptr) {
        KESTROVA_NULL_PARAM("channel");
    } else if (origin == nullptr) {
        KESTROVA_NULL_PARAM("domain");
    } else {
        std::lock_guard<std::mutex> guard(gl.lock);
        const int index = findChannel(channel);
        if (index < 0) {
            logWarning("KestrovaValue no current channel", channel);
        } else {
            SharedValueEntry& entry = gl.entries[index];
            // The process-wide unlock list is loaded with this entry's domains, checked against
            // origin and emptied again, all under gl.lock, so concurrent reads never mix lists.
            setUnlockURL(entry.domainList);
            checkUnlockURL(origin);
            bool readable = true;
            if (!isUrlCheckPassed()) {
                logWarning("KestrovaValue url check fail", origin);
                readable = false;
            } else if (entry.expiresAt == 0) {
                logNormal("KestrovaValue: ", "No expired time");
            } else {
                const int64_t now = nowSeconds();
                logNormalNumber("KestrovaValue current_time: ",
                                static_cast<long>(static_cast<int32_t>(now)));
                // An expired entry is only refused here, not cleared. It stays in the table until
                // a store reclaims it.
                if (now > entry.expiresAt) {
                    logWarning("KestrovaValue: ", "Timeout");
                    logWarningNumber("KestrovaValue expired_time: ",
                                     static_cast<long>(static_cast<int32_t>(entry.expiresAt)));
                    readable = false;
                } else {
                    // The time-out slides. With a timeout of 10 read at 2000, expiresAt becomes
                    // 2600, whatever it was before.
                    entry.expiresAt = now + static_cast<int64_t>(entry.timeout) * 60;
                    logNormalNumber("KestrovaValue update expired_time: ",
                                    static_cast<long>(static_cast<int32_t>(entry.expiresAt)));
                }
            }
            clearUrlCheckList();
            if (readable) {
                // The empty placeholder is dropped. A missing cipher text or a failed decryption
                // leaves result null.
                free(result);
                result = nullptr;
                if (entry.cipherText != nullptr) {
                    result = aesDecryptValue(entry.cipherText, entry.cipherLength, aesStoreKey(),
                                             aesStoreVector());
                }
                if (result == nullptr) {
                    KESTROVA_ALLOC_FAIL();
                }
            }
        }
    }
    return result;
}

void setSharedValueClock(int64_t (*clock)()) noexcept {
    std::lock_guard<std::mutex> guard(gl.lock);
    // A null clock restores the system clock, so tests can put the store back without keeping a
    // pointer to systemClock.
    gl.clock = clock != nullptr ? clock : systemClock;
}

// The pointer aims into the static table and stays valid for the whole process; only the entry's
// contents change.
const SharedValueEntry* sharedValueEntry(int index) noexcept {
    if (index < 0 || index >= KESTROVA_VALUE_ENTRIES) {
        return nullptr;
    }
    return &gl.entries[index];
}
