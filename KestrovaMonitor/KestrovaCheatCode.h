#pragma once
// Hidden key sequences: while the About box is open, typing one of three
// sequences switches debug mode (logging for the whole system) on or off.
// The watcher starts with the first About box and then reads the keyboard
// only while one is open. The monitor hands in what it owns through hooks,
// so the watcher can run and be tested without the rest of the monitor.

#include <cstdint>

// Most codes a sequence may have (one slot stays for the end mark).
constexpr int kCheatCodeSlots = 64;

// One registered sequence: Windows virtual-key codes in typing order.
struct CheatCodeRecord {
    int32_t codes[kCheatCodeSlots];
    int32_t watcher; // cleared when the watcher starts
    int32_t count;
    void (*function)();
};

struct CheatCodeHooks {
    // True while an About box is open.
    bool (*aboutOpen)() = nullptr;
    // Switches debug mode and closes the About box.
    void (*switchDebugMode)() = nullptr;
};

// A record for codes, taken in order until a zero code or slots codes; its
// function switches debug mode. Null when codes is null or empty, when more
// than 63 codes are given (logged), or on allocation failure. Free with
// freeCheatCode.
[[nodiscard]] CheatCodeRecord* inputCheatCode(const int32_t* codes, int slots);
// Frees a record of inputCheatCode. Null is ignored.
void freeCheatCode(CheatCodeRecord* record);

// Called by every About box just before it shows: the first call registers
// the three sequences and starts the watcher; later calls do nothing.
void startCheatCode(const CheatCodeHooks& hooks);
// Ends the watcher (for an orderly end before the display goes) and forgets
// the sequences. Nothing when none runs.
void stopCheatCode();

// The key history (at most 16 keys, oldest first) after a key: true when the
// last keys of history are the record's codes in order.
bool cheatCodeMatches(const CheatCodeRecord& record, const int32_t* history, int historyLength);
