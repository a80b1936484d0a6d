#pragma once
// The monitor's process-wide state, shared by the user-interface thread, the
// keeper and the channel threads. Each field is a single word written whole,
// so atomics without ordering beyond their own are all it takes.

#include <atomic>
#include <cstdint>
#include <string>

// wantedState values.
constexpr int kWantRunning = 1;
constexpr int kWantStopped = 2;
constexpr int kWantRestart = 3;

struct MonitorGlobals {
    std::atomic<int> wantedState{kWantRunning};
    // False while a restart is stopping the service: the keeper starts nothing.
    std::atomic<bool> keeperGate{true};
    // From the keeper's start of the service until it has ended.
    std::atomic<bool> mainProgramRunning{false};
    // The next start notice says "already restarted"; no stop notice meanwhile.
    std::atomic<bool> restartNotice{false};
    // Logging was switched on from this monitor: the long About text.
    std::atomic<bool> debugMode{false};
    // Whether the log settings file exists: the Log submenu's check marks.
    std::atomic<bool> loggingOn{false};
    std::atomic<bool> isScreenShot{false};
    std::atomic<bool> silentmode{false};
    std::atomic<bool> autocheckupdate{true};
    std::atomic<int> currentLanguage{2};
    // False while the About box is open.
    std::atomic<bool> aboutClosed{true};
    // Counts the stops asked for by the user (Stop, Restart, Quit). An attempt
    // during which it changed ended on request even when a Start followed
    // before the keeper looked at wantedState.
    std::atomic<unsigned> stopRequests{0};
    // 1 while the user's session is locked or disconnected (the keeper's;
    // the message channel's window sets and clears it).
    std::atomic<uint8_t> switchedOut{0};

    // Written once at start-up, read afterwards.
    std::string copyFolder;   // getCopyPath("ARDEQKestrova")
    std::string settingsPath; // copyFolder + "/ARDEQKestrovaConfig"
    std::string executeFolder;
};

extern MonitorGlobals gMonitor;
