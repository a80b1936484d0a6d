// The key-sequence watcher.

#include "KestrovaMonitor/KestrovaCheatCode.h"

#include "common/platform/Desktop.h"
#include "common/runtime/Log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// At most 16 keys are kept, enough for the longest sequence of 12; the keys array in onKey relies
// on this bound.
constexpr size_t kHistoryKeys = 16;
constexpr auto kIdleSleep = std::chrono::milliseconds(200);
constexpr auto kScanSleep = std::chrono::milliseconds(50);

// The three sequences, built on the stack at registration with an end mark
// after the codes: 12, 6 and 10 keys (Windows virtual-key codes).
constexpr int32_t kSequenceLong[12] = {'K', 'E', 'S', 'T', 'R', 'O', 'V', 'A', 'L', 'O', 'G', 'S'};
constexpr int32_t kSequenceShort[6] = {0x7B /* F12 */, 'D', 'E', 'B', 'U', 'G'};
constexpr int32_t kSequenceMiddle[10] = {'Q', 'X', 'L', 'O', 'G', '2', '0', '2', '6', 0x0D};

// control serializes start and stop; records, hooks and desktop are set before the watcher starts
// and changed again only after it is joined, so the watcher reads them without the mutex.
struct CheatCodeGlobals {
    std::mutex control;
    CheatCodeHooks hooks;
    std::vector<CheatCodeRecord*> records; // in registration order
    PlatformDesktop* desktop = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
};
CheatCodeGlobals gCheat;

// Forwards to the monitor's hook; without one a match does nothing.
void switchDebugMode() {
    if (gCheat.hooks.switchDebugMode != nullptr)
        gCheat.hooks.switchDebugMode();
}

// Without a hook this is false and the keyboard is never read.
bool aboutOpen() { return gCheat.hooks.aboutOpen != nullptr && gCheat.hooks.aboutOpen(); }

// Sleeps in 10 ms steps so that stopCheatCode's join waits about one step, not the whole length.
void sleepUnlessStopped(std::chrono::milliseconds length) {
    auto end = std::chrono::steady_clock::now() + length;
    while (!gCheat.stop.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// N codes go into N + 1 zeroed slots, the last staying 0 as end mark: kSequenceShort gives 7 slots
// and a record of count 6.
template <size_t N> CheatCodeRecord* registerSequence(const int32_t (&codes)[N]) {
    int32_t slots[N + 1] = {};
    for (size_t i = 0; i < N; i++)
        slots[i] = codes[i];
    return inputCheatCode(slots, static_cast<int>(N + 1));
}

// A key that went down: logged, kept in the history, awaited until it is up
// again, then every sequence compared.
void onKey(int key, std::deque<int32_t>& history) {
    char text[16];
    snprintf(text, sizeof text, "%X", static_cast<unsigned>(key));
    logNormal("User pressed: ", text);
    history.push_back(key);
    // Keeps at most kHistoryKeys entries, so the copy into keys below stays in bounds.
    while (history.size() > kHistoryKeys)
        history.pop_front();
    // A key held down counts once.
    while (!gCheat.stop.load() && platformDesktopKeyDown(gCheat.desktop, key))
        std::this_thread::sleep_for(kScanSleep);

    int32_t keys[kHistoryKeys];
    int length = 0;
    for (int32_t each : history)
        keys[length++] = each;
    // After a match the history and length are cleared, so no later record can match the same
    // keys.
    for (CheatCodeRecord* record : gCheat.records) {
        if (record != nullptr && cheatCodeMatches(*record, keys, length)) {
            history.clear();
            length = 0;
            record->function();
        }
    }
}

// Exceptions are caught here because the function is noexcept; the watcher then reports and ends.
void watch() noexcept {
    try {
        std::deque<int32_t> history;
        for (CheatCodeRecord* record : gCheat.records)
            record->watcher = 0;
        while (!gCheat.stop.load()) {
            while (!gCheat.stop.load() && !aboutOpen())
                std::this_thread::sleep_for(kIdleSleep);
            if (gCheat.stop.load())
                return;
            // One flag per key code; codes 0 and 255 are not scanned.
            bool down[256];
            platformDesktopKeysDown(gCheat.desktop, down);
            for (int key = 1; key <= 254 && !gCheat.stop.load(); key++) {
                if (!down[key])
                    continue;
                onKey(key, history);
                // Waiting for the key took time: read the rest anew.
                platformDesktopKeysDown(gCheat.desktop, down);
            }
            sleepUnlessStopped(kScanSleep);
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

} // namespace

// Reaching the 64th code fails, so at most 63 are kept, with a zero after them; 13 slots with a
// zero at index 12 give count 12.
CheatCodeRecord* inputCheatCode(const int32_t* codes, int slots) {
    if (codes == nullptr) {
        logNullParameter("inputCheatCode", "KestrovaCheatCode", __LINE__);
        return nullptr;
    }
    auto* record = static_cast<CheatCodeRecord*>(calloc(1, sizeof(CheatCodeRecord)));
    if (record == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    int count = 0;
    for (int i = 0; i < slots && codes[i] != 0; i++) {
        record->codes[i] = codes[i];
        count = i + 1;
        if (i == kCheatCodeSlots - 1) {
            logError("", " Init cheat code error, input too long");
            free(record);
            return nullptr;
        }
    }
    // An empty sequence would match after every key.
    if (count == 0) {
        logError("", " Init cheat code error, input empty");
        free(record);
        return nullptr;
    }
    record->count = count;
    record->watcher = 0;
    record->function = switchDebugMode;
    return record;
}

void freeCheatCode(CheatCodeRecord* record) { free(record); }

// Only the tail counts: with 14 keys in history and count 12, recent starts at index 2.
bool cheatCodeMatches(const CheatCodeRecord& record, const int32_t* history, int historyLength) {
    if (history == nullptr || record.count <= 0 || historyLength < record.count)
        return false;
    const int32_t* recent = history + (historyLength - record.count);
    for (int i = 0; i < record.count; i++) {
        if (recent[i] != record.codes[i])
            return false;
    }
    return true;
}

// Records left empty after failed registrations let a later call try again; records kept after a
// missing display or a failed thread make later calls return at once.
void startCheatCode(const CheatCodeHooks& hooks) {
    std::lock_guard<std::mutex> hold(gCheat.control);
    if (!gCheat.records.empty())
        return;
    gCheat.hooks = hooks;
    try {
        // A sequence that fails to register is left out; the others work.
        for (CheatCodeRecord* record : {registerSequence(kSequenceLong),
                                        registerSequence(kSequenceShort),
                                        registerSequence(kSequenceMiddle)}) {
            if (record != nullptr)
                gCheat.records.push_back(record);
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
    if (gCheat.records.empty())
        return;
    gCheat.desktop = platformDesktopOpen();
    if (gCheat.desktop == nullptr) {
        logWarning("Key sequence: ", "No display");
        return;
    }
    // Cleared so that a watcher started after an earlier stop runs.
    gCheat.stop.store(false);
    try {
        // std::thread throws when no thread can be made; the display is then closed and the
        // records stay.
        gCheat.thread = std::thread(watch);
    } catch (...) {
        logError("Key sequence: ", "Cannot start the watcher");
        platformDesktopClose(gCheat.desktop);
        gCheat.desktop = nullptr;
    }
}

// The watcher is joined before the display closes and the records are freed, as it uses both; the
// emptied records let startCheatCode register anew.
void stopCheatCode() {
    std::lock_guard<std::mutex> hold(gCheat.control);
    if (gCheat.thread.joinable()) {
        gCheat.stop.store(true);
        gCheat.thread.join();
    }
    platformDesktopClose(gCheat.desktop);
    gCheat.desktop = nullptr;
    for (CheatCodeRecord* record : gCheat.records)
        freeCheatCode(record);
    gCheat.records.clear();
}
