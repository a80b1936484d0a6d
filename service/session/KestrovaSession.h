#pragma once
// Session table and request dispatch: 32 slots, each with a private copy of
// the adapter library (AdapterCopies.h); built-in functions answered here, the
// rest passed on to the session's copy.
//
// Locking: a short table lock covers the table (finding, taking, giving up and
// freeing slots); each slot has a call lock, held while its adapter copy runs,
// so one session's slow card call holds up no other session. dispatchRequest,
// startSessionModule and releaseAllAdapters take what they need themselves.
// The functions named ...Locked expect the caller to hold the table lock and
// no request to be at work in the slots they release (in tests: one thread).

#include "service/RequestState.h"
#include "service/session/AdapterCopies.h"
#include "service/session/SessionAnswer.h"

#include <cstddef>
#include <cstdint>

struct JsonMap;

#define KESTROVA_SESSION_SLOTS 32
// Use stamp of a free slot.
#define KESTROVA_FREE_STAMP UINT64_MAX

struct SessionSlot {
    char* sessionId;     // owned; null or empty: the slot is free
    AdapterCopy adapter; // the session's adapter; all zero while nothing is loaded
    int32_t browserMode; // 1: "KestrovaClose"/"KestrovaRelease" keep the session
    int64_t initTime;    // seconds since 1970 at which the slot was taken
    char* origin;        // owned; the site that opened the session, the only one it answers
};

// Sessions an origin keeps whatever other sites open: when the table is full,
// a site's sessions within this share are never taken for another site.
#define KESTROVA_SESSION_ORIGIN_SHARE 8
// takeSessionSlotLocked: the table is full of other sites' sessions, none beyond
// their share, and the requesting site has none of its own to give up.
#define KESTROVA_SLOT_REFUSED (-2)
// takeSessionSlotLocked: the table is full, and every session that could go
// for this site has a request at work in it (a call on a slow card): a slot
// a request holds is never given up, so the new session waits for none.
#define KESTROVA_SLOT_BUSY (-3)

// Result codes of the dispatcher's own guards.
#define KESTROVA_RESULT_OTHER_ORIGIN 61910   // the session belongs to another site
#define KESTROVA_RESULT_NO_ROOM 61911        // no session can be opened for this site now
#define KESTROVA_RESULT_PIN_PAUSED 61913     // PIN attempts of this site are paused
#define KESTROVA_RESULT_ORIGIN_REFUSED 61914 // the administrator's policy refuses this site
#define KESTROVA_RESULT_BUSY 61915           // the table is full of sessions in use; try again

// Dispatches one parsed request (state->request, state->origin) and returns
// the new answer map (caller frees with freeJsonMap), or null. Safe to call
// from several threads at once: requests of different sessions run side by
// side, those of one session one after the other (in no promised order).
JsonMap* dispatchRequest(RequestState* state) noexcept;

// Start-up of the session module: removes an old Tempfile tree, recreates
// Session_0 ... Session_31 and the version file; marks all slots free.
// Reads the copy path and the execute path from gService.
void startSessionModule() noexcept;

// Releases every loaded adapter, oldest first (final function of the service).
// A session a request is at work in is released once that call returns.
void releaseAllAdapters() noexcept;

// ---------------------------------------------------------------------------
// Session table (table lock held)
// ---------------------------------------------------------------------------

// The slot at index, or null outside 0 … 31.
SessionSlot* sessionSlotAtLocked(int index) noexcept;
// The use stamp of a slot (KESTROVA_FREE_STAMP when free or out of range).
uint64_t sessionUseStampLocked(int index) noexcept;

// Makes a fresh session identifier (eight of 0-9A-Z, then "_SID") that no slot
// holds, writes it into outSessionId (size bytes, terminated) and adds
// "SessionID" to the answer (when there is one).
void makeNewSessionIdLocked(JsonMap* answer, char* outSessionId, size_t size) noexcept;
// The slot whose identifier equals sessionId exactly; -1 when none. Only
// identifiers the service made are ever held, so nothing a page invents
// names a session.
int findSessionLocked(const char* sessionId) noexcept;
// Takes a free slot for sessionId, opened by origin. When all are in use, one
// session no request is at work in goes: the oldest of origin itself when it
// holds its share or more, else the oldest of the site holding the most beyond
// its share, else the oldest of origin. The session given up leaves the table
// at once, but its adapter copy stays in the slot's record: the caller
// releases it (releaseAdapterCopy) before opening another there.
// Returns the index, -1 (also for an empty identifier or memory failure, the
// table unchanged), KESTROVA_SLOT_REFUSED when only other sites' sessions
// within their share are left, or KESTROVA_SLOT_BUSY when the sessions that
// could go are all in use (the table unchanged in both).
int takeSessionSlotLocked(const char* sessionId, const char* origin = "") noexcept;
// Releases the slot's adapter copy and texts and marks it free, here and now
// (no request may be at work in the slot). A free slot or an index out of
// range is left alone (only the index is logged).
void releaseSessionSlotLocked(int index) noexcept;
// The taken slot with the smallest use stamp; -1 when all are free.
int findOldestSlotLocked() noexcept;
