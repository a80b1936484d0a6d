#pragma once
// The message channel: how the service, the monitor and the worker tell each
// other to start, stop, restart or end. A channel has two ways in and every
// sender uses both:
//   - the window way: a hidden message window named after the channel (a
//     per-user Unix socket, common/platform) that receives signed messages
//     (Message.h) as WM_COPYDATA and the desktop session changes as
//     WM_WTSSESSION_CHANGE;
//   - the lock way: per-user named locks "<channel><instruction>"; a sender
//     that holds one for 100 ms sends that instruction (unsigned, no data).
// A receiving program registers what the instructions do (final, start,
// stop, restart functions and a session switch flag), then opens its
// channels. The registered functions run on whichever channel thread
// received the instruction and must tolerate being called from either.

#include "common/platform/Platform.h"

#include <atomic>
#include <cstdint>

// Channel names (also the stems of the lock names).
inline constexpr const char* kChannelService = "ARDEQKestrova.exe";
inline constexpr const char* kChannelMonitor = "ARDEQKestrovaMonitor.exe";
inline constexpr const char* kChannelKeeper = "ARDEQMonitor";
inline constexpr const char* kChannelWatchdog = "ARDEQKestrovaWatchdog";

// Instructions, compared byte for byte.
inline constexpr const char* kInstructionSuicide = "KestrovaInstruction_Suicide";
inline constexpr const char* kInstructionStart = "KestrovaInstruction_Start";
inline constexpr const char* kInstructionStop = "KestrovaInstruction_Stop";
inline constexpr const char* kInstructionRestart = "KestrovaInstruction_Restart";
// Lock way only; the window way reports it as unknown.
inline constexpr const char* kInstructionMonitorStart = "KestrovaInstruction_MonitorStart";

// Sender names.
inline constexpr const char* kSenderWorker = "KestrovaWorker";
inline constexpr const char* kSenderMonitor = "ARDEQKestrovaMonitor.exe";

// The largest message text a channel window accepts (the text form of a
// message is a few hundred bytes).
inline constexpr size_t kMessageTextLimit = 4096;
// How long a sender waits for the receiver's window procedure to finish (it
// may run the receiver's final function).
inline constexpr unsigned kMessageSendWaitMilliseconds = 30000;

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

typedef void (*MessageFunction)();

// Registration, before startMessageChannel (null: none). Process-wide.
void registerFinalFunction(MessageFunction function);
void registerStartFunction(MessageFunction function);
void registerStopFunction(MessageFunction function);
void registerRestartFunction(MessageFunction function);
// The byte set to 1 when the session is switched out (lock, disconnect) and
// to 0 when it comes back. Without one, a switch-out runs the final function,
// or ends the process with exit code 0 when there is none either.
void registerSessionSwitchFlag(std::atomic<uint8_t>* flag);
// The registered final function, or null.
MessageFunction registeredFinalFunction();

// Starts the window-way and the lock-way thread of the channel (for
// "ARDEQKestrovaMonitor.exe" the lock way only: the monitor's main window is
// its window way), writes the IPC mode line and pauses 500 ms so both are
// listening when the program goes on. False (logged) when a thread could
// not be started or the name is null; the threads run until the process ends
// or stopMessageChannels.
bool startMessageChannel(const char* channel);
// Ends every channel thread of this process and waits for them; clears the
// suicide flag, so channels may be opened again. For an orderly program end
// and for tests.
void stopMessageChannels();

// What a window loop calls for each frame; its result goes back to the
// sender. Must not throw.
typedef int64_t (*MessageWindowProcedure)(PlatformWindow* window,
                                          const PlatformWindowMessage& message, void* context);
// Receives frames on window until it is closed, logging refused peers and
// dropped frames, and hands each frame to procedure. For programs whose own
// window procedure serves a channel's window way (the monitor's main window).
void runMessageWindow(PlatformWindow* window, MessageWindowProcedure procedure, void* context);
// What every message ends with: WM_CLOSE closes the window, everything gives 0.
int64_t defaultWindowProcedure(PlatformWindow* window, const PlatformWindowMessage& message);

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

// Sends the instruction to the channel to by both ways: a signed message to
// its window (waiting, at most kMessageSendWaitMilliseconds, until its window
// procedure has handled it), then its lock held for 100 ms. Always true, even
// when nobody received it: a missing window is logged, and a null argument is
// reported and sends nothing. A receiver that listens on both ways may run
// the instruction twice (the Suicide of a program ends it at the first).
bool sendIPCMsgWin(const char* from, const char* to, const char* instruction);
// sendIPCMsgWin from "KestrovaWorker". False for a null to or a null or
// empty instruction (reported); writes the send-mode and final-result lines.
bool sendInstruction(const char* to, const char* instruction);
