// Session table and request dispatch.
//
// Two kinds of lock. The table lock is short: it covers finding, taking,
// giving up and freeing slots (identifiers, sites, use stamps, browser mode,
// and how many requests hold each slot) and is never held across an adapter
// call. Each slot's call lock is held while that session's adapter copy runs
// (opening, calls, release), so a copy is called by one thread at a time
// while the other sessions go on. A slot that a request holds is neither
// given up for another session nor taken again; a request that waited for the
// call lock of a session that was released meanwhile starts again, as if it
// had come after the release. Lock order: a slot's call lock, then the table
// lock, never the other way round.
#include "service/session/KestrovaSession.h"

#include "common/json/AES.h"
#include "common/json/Json.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "service/ServiceState.h"
#include "service/session/CopyFolder.h"
#include "service/session/KestrovaOrigin.h"
#include "service/session/KestrovaPin.h"
#include "service/session/KestrovaValue.h"
#include "service/session/SessionAnswer.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

namespace {

constexpr size_t kSessionIdSize = 64;
constexpr size_t kFunctionNameSize = 512;
constexpr int kSessionIdAttempts = 64;

// Call sites of resetAnswer, told apart in the log.
enum ResetSite {
    kResetSetMissing = 1,
    kResetSetStored = 2,
    kResetGetMissing = 3,
    kResetGetRead = 4,
    kResetOtherOrigin = 5,
    kResetPinPaused = 6,
    kResetOriginRefused = 7,
    kResetNoRoom = 20,
    kResetBusy = 21,
};

// The component's outcome of a refused PIN ("get_lastError").
constexpr const char* kWrongPinOutcome = "63008";
constexpr const char* kComponentFailed = "61011";

struct SlotControl {
    std::mutex call; // held while the slot's adapter copy runs
    int holders = 0; // requests holding the slot (table lock)
};

struct SessionModule {
    std::mutex table;
    SessionSlot slots[KESTROVA_SESSION_SLOTS];
    uint64_t useStamps[KESTROVA_SESSION_SLOTS];
    uint64_t nextUseStamp = 0;
    SlotControl control[KESTROVA_SESSION_SLOTS];

    SessionModule() {
        // Free until start-up, so that a table that was never started holds
        // nothing to release.
        for (uint64_t& stamp : useStamps) {
            stamp = KESTROVA_FREE_STAMP;
        }
    }
};
SessionModule gl;

bool isSlotFree(const SessionSlot& slot) {
    return slot.sessionId == nullptr || slot.sessionId[0] == '\0';
}

// Free for a new session: no session, and no request still at work in it
// (one that is releasing its adapter copy, for example).
bool isSlotTakeable(int index) {
    return isSlotFree(gl.slots[index]) && gl.control[index].holders == 0;
}

bool isOriginOf(const SessionSlot& slot, const char* origin) {
    return strcmp(slot.origin != nullptr ? slot.origin : "", origin != nullptr ? origin : "") == 0;
}

// A taken slot that may be given up: with idleOnly, only one no request holds.
bool isEvictable(int index, bool idleOnly) {
    return gl.useStamps[index] != KESTROVA_FREE_STAMP &&
           (!idleOnly || gl.control[index].holders == 0);
}

// Taken slots opened by origin.
int countSessionsOf(const char* origin) {
    int count = 0;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        if (gl.useStamps[i] != KESTROVA_FREE_STAMP && isOriginOf(gl.slots[i], origin)) {
            ++count;
        }
    }
    return count;
}

// The oldest evictable slot opened by origin; -1 when it holds none.
int findOldestSlotOf(const char* origin, bool idleOnly) {
    int oldest = -1;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        if (isEvictable(i, idleOnly) && isOriginOf(gl.slots[i], origin) &&
            (oldest < 0 || gl.useStamps[i] < gl.useStamps[oldest])) {
            oldest = i;
        }
    }
    return oldest;
}

// The slot to give up when the table is full and origin asks for one more.
// A site beyond its share pays first (origin itself when it is one of them),
// so that one site opening session after session only ever pushes out its
// own; a site within its share loses nothing to another. With idleOnly a
// session a request is inside never goes: its site's other sessions may, and
// when none of the sessions the rule allows is idle, none goes at all.
int chooseEvictionFor(const char* origin, bool idleOnly) {
    if (countSessionsOf(origin) >= KESTROVA_SESSION_ORIGIN_SHARE) {
        return findOldestSlotOf(origin, idleOnly);
    }
    int victim = -1;
    int victimCount = KESTROVA_SESSION_ORIGIN_SHARE;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        if (!isEvictable(i, idleOnly)) {
            continue;
        }
        const int count = countSessionsOf(gl.slots[i].origin);
        if (count > victimCount ||
            (count == victimCount && victim >= 0 && gl.useStamps[i] < gl.useStamps[victim])) {
            victim = i;
            victimCount = count;
        }
    }
    if (victim >= 0) {
        return victim;
    }
    return findOldestSlotOf(origin, idleOnly);
}

// A slot whose session is gone while a request still releases its copy.
bool anySlotInRelease() {
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        if (gl.useStamps[i] == KESTROVA_FREE_STAMP && gl.control[i].holders > 0) {
            return true;
        }
    }
    return false;
}

// Ends the session of slot index in the table: its texts go, nothing finds it
// any more and it no longer counts as taken. Its adapter copy stays in the
// record: releasing that calls the adapter, which is left to a caller holding
// the slot's call lock (or, in tests, a single thread).
void detachSessionLocked(int index) {
    logNormalNumber("Release session index: ", index);
    SessionSlot& slot = gl.slots[index];
    if (slot.sessionId != nullptr) {
        slot.browserMode = 0;
        logNormal("Release Session id: ", slot.sessionId);
        free(slot.sessionId);
        slot.sessionId = nullptr;
        free(slot.origin);
        slot.origin = nullptr;
        slot.initTime = 0;
    }
    gl.useStamps[index] = KESTROVA_FREE_STAMP;
}

bool holdsAdapter(const AdapterCopy& copy) {
    return copy.module != nullptr || copy.adapterName != nullptr ||
           copy.adapterVersion != nullptr || copy.installerVersion != nullptr ||
           copy.adapterPath[0] != '\0';
}

// A request's hold on a slot: while it lasts the slot is neither given up for
// another session nor taken again. Dropping it lets the call lock go first.
struct SlotHold {
    int index = -1;
    uint64_t stamp = KESTROVA_FREE_STAMP; // the session the request found
    std::unique_lock<std::mutex> call;

    SlotHold() = default;
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() { drop(); }

    void drop() noexcept {
        if (call.owns_lock()) {
            call.unlock();
        }
        if (index >= 0) {
            std::lock_guard<std::mutex> guard(gl.table);
            --gl.control[index].holders;
            index = -1;
        }
    }
};

void holdSlotLocked(SlotHold& hold, int index) {
    hold.index = index;
    hold.stamp = gl.useStamps[index];
    ++gl.control[index].holders;
}

// Waits until the held session's adapter copy is free. False (the hold
// dropped) when the session was released meanwhile.
bool enterSlot(SlotHold& hold) {
    hold.call = std::unique_lock<std::mutex>(gl.control[hold.index].call);
    bool same = false;
    {
        std::lock_guard<std::mutex> guard(gl.table);
        same = gl.useStamps[hold.index] == hold.stamp;
    }
    if (!same) {
        hold.drop();
    }
    return same;
}

// Ends the held session, whose call lock the request holds: out of the table
// first, then its adapter copy is released.
void endHeldSession(SlotHold& hold) {
    {
        std::lock_guard<std::mutex> guard(gl.table);
        if (gl.useStamps[hold.index] == hold.stamp) {
            detachSessionLocked(hold.index);
        }
    }
    AdapterCopy& copy = gl.slots[hold.index].adapter;
    if (holdsAdapter(copy)) {
        releaseAdapterCopy(&copy, hold.index);
    }
}

// PIN attempts of one site reach the tokens one after the other; the attempt
// ends when the request does, after its outcome was noted.
struct PinAttempt {
    const char* origin = nullptr;
    PinAttempt() = default;
    PinAttempt(const PinAttempt&) = delete;
    PinAttempt& operator=(const PinAttempt&) = delete;
    ~PinAttempt() {
        if (origin != nullptr) {
            endPinAttempt(origin);
        }
    }
};

bool isReleaseName(const char* name) {
    return strcasecmp(name, "KestrovaClose") == 0 ||
           strcasecmp(name, "KestrovaForceRelease") == 0 ||
           strcasecmp(name, "KestrovaRelease") == 0;
}

bool isEchoName(const char* name) {
    return strcasecmp(name, "KestrovaEcho") == 0 || strcasecmp(name, "Echo") == 0;
}

// The shared value functions of an existing session touch no adapter copy.
bool isValueName(const char* name) {
    return strcasecmp(name, "setKestrovaValue") == 0 || strcasecmp(name, "getKestrovaValue") == 0;
}

void markAllSlotsFree() {
    for (uint64_t& stamp : gl.useStamps) {
        stamp = KESTROVA_FREE_STAMP;
    }
}

// "setKestrovaValue" on an existing session of origin.
void storeValueRequest(const JsonMap* request, const char* origin, JsonMap** answer) {
    char* channel = getValue(request, "channel");
    char* domainList = channel != nullptr ? getValue(request, "domain_list") : nullptr;
    char* value = domainList != nullptr ? getValue(request, "value") : nullptr;
    if (channel == nullptr || domainList == nullptr || value == nullptr) {
        resetAnswer(answer, kResetSetMissing);
        setResult(*answer, 61005);
    } else {
        const int32_t timeout = getInteger(request, "timeout");
        const int code = storeSharedValue(channel, domainList, timeout, value, origin);
        resetAnswer(answer, kResetSetStored);
        setResult(*answer, code);
    }
    free(channel);
    free(domainList);
    freeSecret(value);
}

// "getKestrovaValue" on an existing session.
void readValueRequest(const JsonMap* request, const char* origin, JsonMap** answer) {
    char* channel = getValue(request, "channel");
    if (channel == nullptr) {
        resetAnswer(answer, kResetGetMissing);
        setResult(*answer, 61005);
        return;
    }
    char* value = readSharedValue(channel, origin);
    free(channel);
    resetAnswer(answer, kResetGetRead);
    if (value == nullptr) {
        setResult(*answer, 61001);
    } else {
        const bool stored = setValue(*answer, "result", value);
        freeSecret(value);
        failIncompleteAnswer(stored, answer);
    }
}

// True for a result code of the service or the adapter (61000 ... 61999)
// rather than a function's own answer.
bool isServiceCode(const char* result) {
    if (result == nullptr || strlen(result) != 5 || strncmp(result, "61", 2) != 0) {
        return false;
    }
    for (int i = 2; i < 5; ++i) {
        if (result[i] < '0' || result[i] > '9') {
            return false;
        }
    }
    return true;
}

// What a PIN attempt that went to the adapter tells the PIN guard: a refusal
// when the component failed with a wrong PIN, a success when a function that
// logs in with its PIN answered without an error. Anything else (an error
// with another cause, a function that does not use the PIN) changes nothing.
// The copy's call lock is held.
void notePinOutcome(const AdapterCopy& copy, const char* origin, const char* name,
                    const JsonMap* answer) {
    char* result = answer != nullptr ? getValue(answer, "result") : nullptr;
    if (result == nullptr) {
        return;
    }
    if (strcmp(result, kComponentFailed) == 0) {
        if (askAdapterCopy(copy, "get_lastError") == kWrongPinOutcome) {
            notePinRefused(origin);
        }
    } else if (isPinLoginFunction(name) && !isServiceCode(result)) {
        notePinAccepted(origin);
    }
    freeSecret(result);
}

// Opens a session for sessionId: resolves the adapter path, takes a slot,
// which the request then holds with its call lock, and opens the adapter copy
// in it. False when the request ends here (*answer is the answer to send; a
// slot taken on the way is free again once the hold goes).
bool openSession(const JsonMap* request, const char* origin, const char* sessionId,
                 JsonMap** answer, SlotHold& hold) {
    AdapterPath path;
    if (!resolveAdapterPath(request, answer, &path)) {
        return false;
    }
    int index = -1;
    {
        std::lock_guard<std::mutex> guard(gl.table);
        index = takeSessionSlotLocked(sessionId, origin);
        if (index >= 0) {
            holdSlotLocked(hold, index);
        }
    }
    if (index == KESTROVA_SLOT_REFUSED || index == KESTROVA_SLOT_BUSY) {
        const bool busy = index == KESTROVA_SLOT_BUSY;
        resetAnswer(answer, busy ? kResetBusy : kResetNoRoom);
        setResult(*answer, busy ? KESTROVA_RESULT_BUSY : KESTROVA_RESULT_NO_ROOM);
        return false;
    }
    if (index < 0) {
        return false;
    }
    // No one else waits for it: the slot had no holder when it was taken.
    hold.call = std::unique_lock<std::mutex>(gl.control[index].call);
    AdapterCopy& copy = gl.slots[index].adapter;
    if (holdsAdapter(copy)) {
        // The copy of the session given up for this one.
        releaseAdapterCopy(&copy, index);
    }
    if (!openAdapterCopy(&copy, index, path, request, origin, answer)) {
        endHeldSession(hold);
        return false;
    }
    return true;
}

// Serves the request once its session is settled: hold.index is the held
// session (its call lock taken unless the call is a shared value function),
// or -1 when there is none and sessionId is the one to open.
JsonMap* serveRequest(const JsonMap* request, const char* origin, const char* sessionId,
                      const char* name, SlotHold& hold, JsonMap* answer) {
    logNormal("Session id: ", sessionId);

    // A site that gave wrong PINs waits before its next PIN reaches a token.
    const bool carriesPin = !isReleaseName(name) && requestCarriesPin(request);
    PinAttempt attempt;
    if (carriesPin) {
        const int64_t wait = beginPinAttempt(origin);
        if (wait > 0) {
            logWarning("PIN attempt refused, origin paused: ", origin);
            logWarningNumber("PIN pause seconds left: ", static_cast<long>(wait));
            resetAnswer(&answer, kResetPinPaused);
            setResult(answer, KESTROVA_RESULT_PIN_PAUSED);
            return answer;
        }
        attempt.origin = origin;
    }

    if (hold.index < 0) {
        if (isReleaseName(name)) {
            logNormal("No specific adapter to release", "");
            return answer;
        }
        if (!openSession(request, origin, sessionId, &answer, hold)) {
            return answer;
        }
        if (isEchoName(name)) {
            {
                std::lock_guard<std::mutex> guard(gl.table);
                gl.slots[hold.index].browserMode = getInteger(request, "KestrovaMode") == 1 ? 1 : 0;
            }
            failIncompleteAnswer(setResult(answer, 0), &answer);
            return answer;
        }
    } else {
        logNormal("Find the loaded adapter", "");
        if (strcasecmp(name, "KestrovaForceRelease") == 0) {
            logNormal("Force release: ", "Active");
            endHeldSession(hold);
            return answer;
        }
        if (strcasecmp(name, "KestrovaClose") == 0 || strcasecmp(name, "KestrovaRelease") == 0) {
            int32_t browserMode = 0;
            {
                std::lock_guard<std::mutex> guard(gl.table);
                browserMode = gl.slots[hold.index].browserMode;
            }
            if (browserMode == 0) {
                endHeldSession(hold);
            } else {
                logNormal("[Browser mode] Skip release process", "");
            }
            return answer;
        }
        if (strcasecmp(name, "setKestrovaValue") == 0) {
            storeValueRequest(request, origin, &answer);
            return answer;
        }
        if (strcasecmp(name, "getKestrovaValue") == 0) {
            readValueRequest(request, origin, &answer);
            return answer;
        }
        if (isEchoName(name)) {
            const AdapterCopy& found = gl.slots[hold.index].adapter;
            logNormal("Browser mode: ", "Active");
            const bool stored = setValue(answer, "ServerVersion", KESTROVA_SERVER_VERSION) &&
                                setValue(answer, "LibVersion", found.adapterVersion) &&
                                setValue(answer, "InstallerVersion", found.installerVersion) &&
                                setResult(answer, 0);
            failIncompleteAnswer(stored, &answer);
            return answer;
        }
    }
    const AdapterCopy& copy = gl.slots[hold.index].adapter;
    if (!callAdapterCopy(copy, request, name, &answer)) {
        endHeldSession(hold);
        return answer;
    }
    if (carriesPin) {
        notePinOutcome(copy, origin, name, answer);
    }
    return answer;
}

JsonMap* dispatchOne(const JsonMap* request, const char* origin) {
    JsonMap* answer = newJsonMap();
    if (answer == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    dumpJsonMap(request);

    // The administrator's list of sites: any other one is turned away before
    // a session or an adapter is looked at.
    if (!isOriginAllowed(origin)) {
        logWarning("Origin not allowed by the policy: ", origin);
        resetAnswer(&answer, kResetOriginRefused);
        setResult(answer, KESTROVA_RESULT_ORIGIN_REFUSED);
        return answer;
    }

    char sessionId[kSessionIdSize] = {};
    takeBounded(sessionId, sizeof(sessionId), getValue(request, "SessionId"));
    char name[kFunctionNameSize] = {};
    takeBounded(name, sizeof(name), getValue(request, "FunctionName"));

    for (;;) {
        SlotHold hold;
        bool otherOrigin = false;
        {
            std::lock_guard<std::mutex> guard(gl.table);
            if (sessionId[0] == '\0') {
                makeNewSessionIdLocked(answer, sessionId, sizeof(sessionId));
            } else {
                const int slot = findSessionLocked(sessionId);
                if (slot >= 0 && !isOriginOf(gl.slots[slot], origin)) {
                    otherOrigin = true;
                } else if (slot >= 0) {
                    holdSlotLocked(hold, slot);
                } else if (!isReleaseName(name)) {
                    logWarning("Unknown session id, new one made: ", sessionId);
                    makeNewSessionIdLocked(answer, sessionId, sizeof(sessionId));
                }
            }
        }
        if (otherOrigin) {
            // Another site's session: it is neither served, released nor
            // told anything about.
            logWarning("Session of another origin: ", origin);
            resetAnswer(&answer, kResetOtherOrigin);
            setResult(answer, KESTROVA_RESULT_OTHER_ORIGIN);
            return answer;
        }
        if (hold.index >= 0 && !isValueName(name) && !enterSlot(hold)) {
            // Released while this request waited: it finds no session now.
            continue;
        }
        return serveRequest(request, origin, sessionId, name, hold, answer);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Dispatcher
// ---------------------------------------------------------------------------

JsonMap* dispatchRequest(RequestState* state) noexcept {
    if (state == nullptr || state->request == nullptr) {
        KESTROVA_NULL_PARAM("JsonMap");
        return nullptr;
    }
    if (state->origin == nullptr) {
        KESTROVA_NULL_PARAM("Origin");
        return nullptr;
    }
    try {
        return dispatchOne(state->request, state->origin);
    } catch (...) {
        // Only allocation can throw here (paths and logs); the request ends
        // without an answer like any other allocation failure.
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Session table
// ---------------------------------------------------------------------------

SessionSlot* sessionSlotAtLocked(int index) noexcept {
    if (index < 0 || index >= KESTROVA_SESSION_SLOTS) {
        return nullptr;
    }
    return &gl.slots[index];
}

uint64_t sessionUseStampLocked(int index) noexcept {
    if (index < 0 || index >= KESTROVA_SESSION_SLOTS) {
        return KESTROVA_FREE_STAMP;
    }
    return gl.useStamps[index];
}

void makeNewSessionIdLocked(JsonMap* answer, char* outSessionId, size_t size) noexcept {
    if (outSessionId == nullptr || size == 0) {
        KESTROVA_NULL_PARAM("SessionId");
        return;
    }
    logNormal("Generate new session id", "");
    // A generator that keeps failing yields the same identifier every time;
    // the attempts are bounded so that it cannot hold the dispatcher forever.
    for (int attempt = 0; attempt < kSessionIdAttempts; ++attempt) {
        char* id = makeSessionId();
        if (id != nullptr) {
            copyBounded(outSessionId, size, id);
            freeSecret(id);
        }
        int collision = -1;
        for (int i = 0; i < KESTROVA_SESSION_SLOTS && collision < 0; ++i) {
            if (!isSlotFree(gl.slots[i]) && strcmp(gl.slots[i].sessionId, outSessionId) == 0) {
                collision = i;
            }
        }
        if (collision < 0) {
            break;
        }
        logNormalNumber("Session id collision index: ", collision);
    }
    if (!setValue(answer, "SessionID", outSessionId)) {
        // The page learns no identifier and opens a new session next time;
        // this one is given up like any other unused session.
        KESTROVA_ALLOC_FAIL();
    }
}

int findSessionLocked(const char* sessionId) noexcept {
    if (sessionId == nullptr) {
        KESTROVA_NULL_PARAM("SessionId");
        return -1;
    }
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        if (!isSlotFree(gl.slots[i]) && strcmp(sessionId, gl.slots[i].sessionId) == 0) {
            return i;
        }
    }
    return -1;
}

int takeSessionSlotLocked(const char* sessionId, const char* origin) noexcept {
    // An empty identifier would leave the slot looking free while in use.
    if (sessionId == nullptr || sessionId[0] == '\0') {
        KESTROVA_NULL_PARAM("SessionId");
        return -1;
    }
    if (origin == nullptr) {
        origin = "";
    }
    // The texts first: a session is only given up for one that can be held.
    char* id = copyString(sessionId);
    char* owner = copyString(origin);
    if (id == nullptr || owner == nullptr) {
        KESTROVA_ALLOC_FAIL();
        free(id);
        free(owner);
        return -1;
    }
    int index = -1;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS && index < 0; ++i) {
        if (isSlotTakeable(i)) {
            index = i;
        }
    }
    if (index < 0) {
        index = chooseEvictionFor(origin, true);
        if (index < 0) {
            int outcome = KESTROVA_SLOT_REFUSED;
            if (chooseEvictionFor(origin, false) >= 0 || anySlotInRelease()) {
                // The sessions that could go are busy: a moment later one may.
                logWarning("", "Kestrova slot is full of sessions in use");
                outcome = KESTROVA_SLOT_BUSY;
            } else if (findOldestSlotLocked() < 0) {
                logWarning("", "Get the oldest SessionIndex fail");
                outcome = -1;
            } else {
                logWarning("", "Kestrova slot is full of other sites' sessions");
            }
            free(id);
            free(owner);
            return outcome;
        }
        logWarning("", "Kestrova slot is full, release the oldest one");
        detachSessionLocked(index);
    }
    SessionSlot& slot = gl.slots[index];
    // A slot that was free without ever being released may still hold an
    // empty identifier text.
    free(slot.sessionId);
    free(slot.origin);
    gl.useStamps[index] = gl.nextUseStamp;
    ++gl.nextUseStamp;
    logNormalNumber("Session index: ", index);
    slot.sessionId = id;
    slot.origin = owner;
    slot.initTime = static_cast<int64_t>(time(nullptr));
    logNormalNumber("Init time: ", static_cast<long>(static_cast<int32_t>(slot.initTime)));
    return index;
}

void releaseSessionSlotLocked(int index) noexcept {
    if (index < 0 || index >= KESTROVA_SESSION_SLOTS) {
        logNormalNumber("Release session index: ", index);
        return;
    }
    const bool hadSession = !isSlotFree(gl.slots[index]);
    detachSessionLocked(index);
    AdapterCopy& copy = gl.slots[index].adapter;
    if (hadSession || holdsAdapter(copy)) {
        releaseAdapterCopy(&copy, index);
    }
}

int findOldestSlotLocked() noexcept {
    int oldest = -1;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        if (gl.useStamps[i] != KESTROVA_FREE_STAMP &&
            (oldest < 0 || gl.useStamps[i] < gl.useStamps[oldest])) {
            oldest = i;
        }
    }
    return oldest;
}

// ---------------------------------------------------------------------------
// Module life
// ---------------------------------------------------------------------------

void startSessionModule() noexcept {
    try {
        std::lock_guard<std::mutex> guard(gl.table);
        setLog("KestrovaSession");
        for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
            SessionSlot& slot = gl.slots[i];
            free(slot.sessionId);
            free(slot.adapter.adapterName);
            free(slot.adapter.adapterVersion);
            free(slot.adapter.installerVersion);
            free(slot.origin);
            memset(&slot, 0, sizeof(slot));
        }
        setAdapterFolders(gService.copyPath.c_str(), gService.executePath.c_str());
        if (adapterCopyPath()[0] != '\0') {
            std::error_code error;
            std::filesystem::create_directories(adapterCopyPath(), error);
        }
        if (!aesDrawStoreKey()) {
            logError("Shared value key: ", "Random source fail");
        }
        initSharedValueStore();
        resetPinGuard();
        writeVersionFile();
        if (adapterCopyPath()[0] != '\0') {
            prepareTempfileTree(KESTROVA_SESSION_SLOTS);
        }
        markAllSlotsFree();
        gl.nextUseStamp = 0;
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

void releaseAllAdapters() noexcept {
    try {
        logNormal("[KestrovaFinal] ", "Start release all adapters");
        for (;;) {
            SlotHold hold;
            {
                std::lock_guard<std::mutex> guard(gl.table);
                const int index = findOldestSlotLocked();
                if (index < 0) {
                    break;
                }
                holdSlotLocked(hold, index);
                // From here on no request finds it; one inside it ends first.
                detachSessionLocked(index);
            }
            hold.call = std::unique_lock<std::mutex>(gl.control[hold.index].call);
            AdapterCopy& copy = gl.slots[hold.index].adapter;
            if (holdsAdapter(copy)) {
                releaseAdapterCopy(&copy, hold.index);
            }
        }
        deleteStrayLibraries();
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}
