#pragma once
// PIN guard: wrong PINs from one site pause that site's PIN attempts for a
// growing time, so a hostile page cannot guess a PIN at the speed of the
// token, while other sites (the user's own page) keep trying theirs.
// Safe to call from several threads at once (one lock inside).

#include <cstdint>

struct JsonMap;

// Wrong PINs in a row a site may give before it has to wait.
#define KESTROVA_PIN_FREE_FAILURES 3
// The wait after the last free wrong PIN; each further one doubles it, up to
// the longest wait.
#define KESTROVA_PIN_FIRST_PAUSE_SECONDS 5
#define KESTROVA_PIN_LONGEST_PAUSE_SECONDS 900
// Sites remembered at once; the one left alone longest is forgotten first.
#define KESTROVA_PIN_SITES 256

// True when the request carries a non-empty PIN under one of the keys the
// adapter's functions take a PIN by (bPIN, sOptPIN, bstrPIN, strPinCode,
// strPIN, in any letter case and with any value flag).
[[nodiscard]] bool requestCarriesPin(const JsonMap* request) noexcept;

// True for the functions that log in to the token with the PIN they are
// given, so that their success proves the PIN right.
[[nodiscard]] bool isPinLoginFunction(const char* functionName) noexcept;

// Seconds (rounded up) origin must still wait before its next PIN attempt; 0
// when it may try now.
[[nodiscard]] int64_t pinPauseSeconds(const char* origin) noexcept;

// Asks to send a PIN attempt of origin to a token. 0: it may go, and counts
// as running until endPinAttempt(origin). Otherwise the seconds to wait, and
// nothing is recorded: the pause after wrong PINs, or 1 while another attempt
// of the same site still runs (each attempt must see the outcome of the one
// before, or a site with many sessions would guess in parallel).
[[nodiscard]] int64_t beginPinAttempt(const char* origin) noexcept;
// The attempt started by beginPinAttempt is over (its outcome already noted).
// An origin with no running attempt is ignored.
void endPinAttempt(const char* origin) noexcept;

// A PIN attempt of origin reached the token and the token refused the PIN.
void notePinRefused(const char* origin) noexcept;
// A PIN attempt of origin was accepted: its count starts again.
void notePinAccepted(const char* origin) noexcept;

// The wait that follows the given number of wrong PINs in a row, in seconds.
[[nodiscard]] int64_t pinPauseAfter(int failures) noexcept;

// Forgets every site and every running attempt (start-up of the session
// module, tests).
void resetPinGuard() noexcept;
// The guard's clock in milliseconds of a monotonic time. Tests replace it;
// null puts the system clock back.
void setPinGuardClock(int64_t (*clockMilliseconds)()) noexcept;
