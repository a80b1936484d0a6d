// Utility library: secrets and bounded copies, versions, identifiers,
// per-user locks, program starts and the port probe. Strings, numbers, hex
// and files have files of their own.

#include "common/runtime/Tool.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kIdentifierAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kVersionBufferSize = 512;

void versionMismatchWarnings(const char* partA, const char* partB) {
    logWarning("Version check: ", "String compare mode");
    logWarning(" - Version A: ", partA);
    logWarning(" - Version B: ", partB);
}

// Copy cut at 511 characters, blanks removed, "." made ",", split at ",".
char** versionParts(const char* version) {
    // Versions longer than 511 characters are cut here, before cleaning.
    char buffer[kVersionBufferSize];
    copyBounded(buffer, sizeof buffer, version);
    std::string cleaned;
    for (const char* c = buffer; *c != '\0'; c++) {
        if (*c == ' ' || *c == '\t')
            continue;
        // Blanks and tabs are dropped and full stops become commas, so "1. 2" and "1,2" both split
        // into "1" and "2".
        cleaned += *c == '.' ? ',' : *c;
    }
    return splitString(cleaned.c_str(), ",");
}

} // namespace

// ---------------------------------------------------------------------------
// Secrets and bounded copies
// ---------------------------------------------------------------------------

void secureWipe(void* p, size_t n) {
    if (p != nullptr && n > 0)
        explicit_bzero(p, n);
}

void secureWipe(std::string& text) {
    // The current contents are wiped first, because clear() alone leaves the old bytes in the
    // string's buffer.
    secureWipe(text.data(), text.size());
    text.clear();
}

void freeSecret(char* text) {
    if (text == nullptr)
        return;
    explicit_bzero(text, strlen(text));
    free(text);
}

void copyBounded(char* buffer, size_t size, const char* text) {
    if (buffer == nullptr || size == 0 || text == nullptr)
        return;
    // strnlen never reads more than size - 1 bytes: with size 4, "abcdef" gives length 3 and the
    // buffer holds "abc". memmove also copes with text overlapping buffer.
    size_t length = strnlen(text, size - 1);
    memmove(buffer, text, length);
    buffer[length] = '\0';
    buffer[size - 1] = '\0';
}

void takeBounded(char* buffer, size_t size, char* heapText) {
    // A null heapText leaves the buffer unchanged, and freeSecret then ignores it.
    copyBounded(buffer, size, heapText);
    freeSecret(heapText);
}

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------

int compareVersion(const char* versionA, const char* versionB) {
    if (versionA == nullptr) {
        KESTROVA_NULL_PARAM("inputVersionA");
        return kResultBadInput;
    }
    if (versionB == nullptr) {
        KESTROVA_NULL_PARAM("inputVersionB");
        return kResultBadInput;
    }
    // Both lists are freed by freeStringList on every return path. A null list means splitString
    // ran out of memory.
    std::unique_ptr<char*, void (*)(char**)> partsA(versionParts(versionA), freeStringList);
    std::unique_ptr<char*, void (*)(char**)> partsB(versionParts(versionB), freeStringList);
    if (!partsA || !partsB)
        return kResultBadInput;
    size_t count = stringListLength(partsA.get());
    // Part counts are checked first: "1.2" against "1.2.3" gives 3 even though the shared parts
    // match.
    if (count != stringListLength(partsB.get()))
        return 3;
    for (size_t i = 0; i < count; i++) {
        // All parts are checked for emptiness before any comparison, so "1..2" against "1.0.2"
        // gives the empty-part code.
        if (partsA.get()[i][0] == '\0' || partsB.get()[i][0] == '\0')
            return kResultEmptyPart;
    }
    for (size_t i = 0; i < count; i++) {
        const char* a = partsA.get()[i];
        const char* b = partsB.get()[i];
        // lastConversionFailed reports the latest stringToLong call, so it is read right after
        // each conversion, before the next one.
        long numberA = stringToLong(a, true);
        if (lastConversionFailed()) {
            // When A's part is not a number, the warnings are logged even if the two parts then
            // prove identical and the loop continues.
            versionMismatchWarnings(a, b);
            if (strcmp(a, b) != 0)
                return 2;
            continue;
        }
        long numberB = stringToLong(b, true);
        if (lastConversionFailed()) {
            // Equal non-numeric parts move on to the next part without warnings; only differing
            // ones log and give 2.
            if (strcmp(a, b) == 0)
                continue;
            versionMismatchWarnings(a, b);
            return 2;
        }
        // Parts compare as numbers, so "1.2" is older than "1,10" (2 < 10), and the first
        // differing part decides.
        if (numberA < numberB)
            return -1;
        if (numberA > numberB)
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Identifiers and randomness
// ---------------------------------------------------------------------------

bool randomBytes(void* buffer, size_t length) {
    if (buffer == nullptr) {
        KESTROVA_NULL_PARAM("buffer");
        return false;
    }
    return platformRandomBytes(buffer, length);
}

char* makeSessionId() {
    unsigned char bytes[8] = {};
    // With a failed generator every byte is zero, so each character is the alphabet's first, '0'.
    if (!randomBytes(bytes, sizeof bytes))
        memset(bytes, 0, sizeof bytes);
    char identifier[9] = {};
    for (size_t i = 0; i < sizeof bytes; i++)
        identifier[i] = kIdentifierAlphabet[bytes[i] % 36];
    char text[512];
    snprintf(text, sizeof text, "%s_SID", identifier);
    return copyString(text);
}

// ---------------------------------------------------------------------------
// Per-user named locks
// ---------------------------------------------------------------------------

MutexLock* getMutexLock(const char* name, unsigned waitMilliseconds, int* outError) {
    if (outError != nullptr)
        *outError = 0;
    if (name == nullptr) {
        KESTROVA_NULL_PARAM("inputMutexLock");
        if (outError != nullptr)
            *outError = EINVAL;
        return nullptr;
    }
    std::string user = platformUserName();
    if (user.empty()) {
        // With outError, an empty user name gives ENOENT and nothing is logged; without it, the
        // case is logged as an allocation failure.
        if (outError != nullptr)
            *outError = ENOENT;
        else
            KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    // The lock name is scoped to the current user: user "svc" asking for "sync" acquires
    // "svc_sync".
    std::string full = user + "_" + name;
    int error = 0;
    MutexLock* lock = platformLockAcquire(full.c_str(), waitMilliseconds, &error);
    // outError receives the platform error only when no lock came back. Without outError, a
    // failure is logged only for a nonzero platform error, so a lock held elsewhere stays silent.
    if (outError != nullptr)
        *outError = lock == nullptr ? error : 0;
    else if (lock == nullptr && error != 0)
        KESTROVA_ALLOC_FAIL();
    return lock;
}

void releaseMutexLock(MutexLock* lock) {
    platformLockRelease(lock);
}

// ---------------------------------------------------------------------------
// Programs and ports
// ---------------------------------------------------------------------------

int runHiddenAndWait(const char* command, bool throughShell) {
    // A null command returns 1 without the null-parameter warning.
    if (command == nullptr)
        return 1;
    return platformRunAndWait(command, throughShell);
}

bool hideNOWaitCommand(const char* command) {
    if (command == nullptr) {
        KESTROVA_NULL_PARAM("inputCommand");
        return false;
    }
    // The command is logged before the start is attempted, so it appears in the log even when the
    // start fails.
    logNormal("hideNOWaitCommand: ", command);
    return platformStartDetached(command);
}

bool isLocalPortInUse(int port, bool ipv6) {
    return platformLocalPortInUse(port, ipv6);
}
