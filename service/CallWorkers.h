#pragma once
// Worker threads for the page calls that reach the session dispatcher, so that
// a slow card never holds a listener thread (its handshakes and its other
// connections). Calls are grouped in lanes by a key the caller derives from
// the page: the calls of one lane run one after another, in the order they
// were handed in, on one worker at a time; different lanes run side by side.
// The key only groups calls: it names nothing and is never looked up
// anywhere else.

#include <cstddef>

// Worker threads. A card call mostly waits on the card, so a few more than
// the cores keep other pages served while several cards are busy.
inline constexpr unsigned kCallWorkerCount = 8;
// Calls waiting or running, all lanes together: what a flood of calls can
// hold at most, whatever keys it invents.
inline constexpr size_t kCallQueueCap = 256;
// Calls waiting or running in one lane: one page cannot take the whole
// queue behind its own slow call.
inline constexpr size_t kCallLaneCap = 32;
// Bytes of a key that count; the rest is ignored.
inline constexpr size_t kCallKeyCap = 384;

// What the caller hands in. cancelled is false when a worker runs it, true
// when the workers stopped before it ran (then it runs on the thread that
// stops them and must only finish the call without doing its work). Called
// exactly once per accepted call; it owns context from then on.
using CallJob = void (*)(void* context, bool cancelled) noexcept;

enum class CallSubmit {
    kQueued,   // the job will run (or be cancelled) exactly once
    kFull,     // the queue or the key's lane is at its cap (or memory failed)
    kStopped,  // the workers are not running
};

// Starts count workers (at least one). True when all of them run; false
// leaves none running. Calling it while they run changes nothing (true).
bool callWorkersStart(unsigned count = kCallWorkerCount) noexcept;

// Stops the workers: new calls are refused, calls that have not started are
// cancelled (their jobs run with cancelled true, on this thread), running ones
// are waited for, and every thread is joined before it returns. Safe to call
// twice, or when the workers never started.
void callWorkersStop() noexcept;

// Hands a call in under key (only its first kCallKeyCap bytes count). On
// anything but kQueued the job is not called and context stays the caller's.
CallSubmit callWorkersSubmit(const char* key, size_t keyLength, CallJob job,
                             void* context) noexcept;

// Lets the caller run a quick call on its own thread instead: true when no
// call waits or runs (so none of the same page is ahead of it); from then on
// the workers start no call until callWorkersEndInline, so none of them can
// hold up the caller's call. False (nothing changed) when calls are pending
// or the workers are not running: hand the call in instead.
bool callWorkersBeginInline() noexcept;
// Ends what callWorkersBeginInline began (once for each true it returned).
void callWorkersEndInline() noexcept;

// Calls waiting or running (for the tests and the log).
size_t callWorkersPending() noexcept;
