#pragma once
// The monitor's commands and actions: what the menu, the window's messages
// and the instruction channel ask of it. Callable from any thread.

#include <cstddef>
#include <cstdint>

// Command numbers (the menu's items and WM_COMMAND).
constexpr int kCommandQuitOld = 40002;
constexpr int kCommandQuit = 40003;
constexpr int kCommandStop = 61001;
constexpr int kCommandStart = 61002;
constexpr int kCommandRestart = 61003;
constexpr int kCommandAbout = 61004;
constexpr int kCommandStartLogging = 61005;
constexpr int kCommandStopLogging = 61006;
constexpr int kCommandTradChinese = 61007;
constexpr int kCommandEnglish = 61008;
constexpr int kCommandSimpChinese = 61010;
constexpr int kCommandSystemHint = 61011;
constexpr int kCommandScreenCutter = 61012;
constexpr int kCommandJapanese = 61013;
constexpr int kCommandCheckUpdate = 61017;
constexpr int kCommandAutoCheckUpdate = 61018;

// Runs the command with its log line; unknown numbers do nothing.
void monitorCommand(int command);

// wantedState := running, so that the keeper starts the service.
void monitorStart();
// wantedState := stopped; stops the service.
void monitorStop();
// Stops the service while the keeper is held; the keeper starts it again.
void monitorRestart();
// Stops the service, tells the watchdog to end, removes the icon and ends
// the main loop.
void monitorQuit();
// Switches logging for the whole system on or off.
void monitorDebugMode(bool on);
// Makes language current and says so in a notice.
void monitorSwitchLanguage(int language);
// Starts the update program hidden with "-checkupdate".
void monitorCheckUpdate();

// The monitor's stop routine: asks "ARDEQKestrova.exe" to end, ends it by
// name, forces the kill when it lingers. True when none remains.
bool stopMainProgram();

// The monitor's log prefix ("KestrovaMonitor-<id>"; empty before start-up
// made it). Static storage, valid for the life of the process.
const char* monitorLogPrefix();
