#pragma once
// Session table and request dispatch: 32 slots, each with a private copy of
// the adapter library; built-in functions answered here, the rest passed on.
//
// Locking: dispatchRequest and releaseAllAdapters take the dispatcher lock
// themselves. Every other function below expects it to be held by the caller
// (or, in tests, a single thread).

#include "service/RequestState.h"
#include "common/runtime/Version.h"

#include <cstdint>

struct JsonMap;

#define KESTROVA_SESSION_SLOTS 32
#define KESTROVA_ADAPTER_PATH_LENGTH 4096
// Use stamp of a free slot.
#define KESTROVA_FREE_STAMP UINT64_MAX

// The adapter's two exports. The answer text belongs to the loaded library and
// lives only until its next call: copy it at once.
typedef const char* (*CallMethodEntry)(const char* jsonText);
typedef const char* (*CallJsonMapMethodEntry)(const JsonMap* map, const char* functionName);

struct SessionSlot {
    char* sessionId;                                // owned; null or empty: the slot is free
    char* adapterName;                              // owned
    char* adapterVersion;                           // owned; the answer to "Kestrova_GetVersion"
    char* installerVersion;                         // owned, or null
    char adapterPath[KESTROVA_ADAPTER_PATH_LENGTH]; // the file the adapter was loaded from
    void* module;                                   // the loaded library
    CallMethodEntry callMethodEntry;
    CallJsonMapMethodEntry callJsonMapMethodEntry;
    int32_t browserMode; // 1: "KestrovaClose"/"KestrovaRelease" keep the session
    int64_t initTime;    // seconds since 1970 at which the slot was taken
    bool adapterIsCopy;  // adapterPath is the session's own copy (deleted on release)
    char* origin;        // owned; the site that opened the session, the only one it answers
};

// Sessions an origin keeps whatever other sites open: when the table is full,
// a site's sessions within this share are never taken for another site.
#define KESTROVA_SESSION_ORIGIN_SHARE 8
// takeSessionSlot: the table is full of other sites' sessions, none beyond
// their share, and the requesting site has none of its own to give up.
#define KESTROVA_SLOT_REFUSED (-2)

// Result codes of the dispatcher's own guards.
#define KESTROVA_RESULT_OTHER_ORIGIN 61910    // the session belongs to another site
#define KESTROVA_RESULT_NO_ROOM 61911         // no session can be opened for this site now
#define KESTROVA_RESULT_PIN_PAUSED 61913      // PIN attempts of this site are paused
#define KESTROVA_RESULT_ORIGIN_REFUSED 61914  // the administrator's policy refuses this site

// The service version, answered as "ServerVersion" and gated by "minServerVersion".
#define KESTROVA_SERVER_VERSION KESTROVA_VERSION

// Dispatches one parsed request (state->request, state->origin) and returns
// the new answer map (caller frees with freeJsonMap), or null. Takes the
// dispatcher lock itself: the session table and every adapter call are
// serialised.
JsonMap* dispatchRequest(RequestState* state) noexcept;

// Start-up of the session module: removes an old Tempfile tree, recreates
// Session_0 ... Session_31 and the version file; marks all slots free.
// Reads the copy path and the execute path from gService.
void startSessionModule() noexcept;

// Releases every loaded adapter, oldest first (final function of the service).
void releaseAllAdapters() noexcept;

// ---------------------------------------------------------------------------
// Session table (dispatcher lock held)
// ---------------------------------------------------------------------------

// The slot at index, or null outside 0 … 31.
SessionSlot* sessionSlotAt(int index) noexcept;
// The use stamp of a slot (KESTROVA_FREE_STAMP when free or out of range).
uint64_t sessionUseStamp(int index) noexcept;

// Makes a fresh session identifier (eight of 0-9A-Z, then "_SID") that no slot
// holds, writes it into outSessionId (size bytes) and adds "SessionID" to the
// answer.
void makeNewSessionId(JsonMap* answer, char* outSessionId, size_t size) noexcept;
// The slot whose identifier equals sessionId exactly; -1 when none. Only
// identifiers the service made are ever held, so nothing a page invents
// names a session.
int findSession(const char* sessionId) noexcept;
// Takes a free slot for sessionId, opened by origin. When all are in use, one
// session goes: the oldest of origin itself when it holds its share or more,
// else the oldest of the site holding the most beyond its share, else the
// oldest of origin. Returns the index, -1 (also for an empty identifier), or
// KESTROVA_SLOT_REFUSED when only other sites' sessions within their share
// are left.
int takeSessionSlot(const char* sessionId, const char* origin = "") noexcept;
// Releases the slot's adapter and texts and marks it free.
void releaseSessionSlot(int index) noexcept;
// The taken slot with the smallest use stamp; -1 when all are free.
int findOldestSlot() noexcept;
// Frees *answer and replaces it with a new empty map (null when memory fails).
// site tells the call sites apart in the log.
void resetAnswer(JsonMap** answer, int site) noexcept;

// The module's copies of the copy path and execute path (empty before start-up).
const char* sessionCopyPath() noexcept;
const char* sessionExecutePath() noexcept;
