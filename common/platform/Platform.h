#pragma once
// Platform layer: the Linux means behind every Windows facility the programs
// rely on (folders, per-user locks, the log lock, named events, program
// starts, process scans, random bytes, port probes, module loading). It knows
// nothing of HTTP, sessions or JSON and never logs: failures come back as
// results (and errno-style codes where a caller logs a system error code).
// Folders honour the environment overrides so tests run isolated.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Folders. Empty text when the folder cannot be determined.
// ---------------------------------------------------------------------------

// All-users application data: $KESTROVA_COMMON_APPDATA, else "/var/lib".
std::string platformCommonAppDataFolder();
// A folder every user may write to, shared like /tmp (sticky bit, writable by
// all, as the package makes /var/lib/ARDEQKestrova): the user's own folder in
// it, "<folder>/<uid>", created 0700 and refused (empty text, outError set)
// when it is not a real folder owned by the user, so nobody can plant files
// (session copies of a library) where another user's programs load them. Any
// other folder is given back as it is.
std::string platformUserShareFolder(const std::string& folder, int* outError = nullptr);
// The "Windows folder": $KESTROVA_SYSCONF_DIR, else "/etc".
std::string platformSysconfFolder();
// User's temporary folder: $TMPDIR, else "/tmp"; always ends with "/".
std::string platformUserTempFolder();
// $XDG_DESKTOP_DIR, else DESKTOP of ~/.config/user-dirs.dirs, else ~/Desktop.
std::string platformDesktopFolder();
// $HOME (else the password database's home), with a final "/".
std::string platformHomeFolder();
// Per-user runtime folder: $KESTROVA_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/ARDEQKestrova, else /tmp/ARDEQKestrova-<uid>. Created with
// mode 0700 when missing. False (outFolder empty) when it cannot be created or
// is not a folder owned by the current user; outError gets the errno value.
bool platformRuntimeFolder(std::string& outFolder, int* outError = nullptr);
// The runtime folder a process with these variables and user id uses (the
// rule above, nothing created).
std::string platformRuntimeFolderFor(const std::string& kestrovaRuntimeDir,
                                     const std::string& xdgRuntimeDir, uid_t uid);
// The runtime folder joined with sub ("locks", "events", "windows"), created
// 0700 when missing. Empty text on failure.
std::string platformRuntimeSubfolder(const char* sub, int* outError = nullptr);

// Prefix of the system's trust anchor paths: $KESTROVA_SYSTEM_TRUST_DIR, else
// empty (the real /usr/local/share/ca-certificates and /etc/ssl/certs).
std::string platformSystemTrustPrefix();

// Full path of the running executable (/proc/self/exe); empty on failure.
std::string platformExecutablePath();
// Its folder, without the final "/" (the execute path).
std::string platformExecutableFolder();
// Name of the current user (password database, else $USER, else the uid).
std::string platformUserName();

// ---------------------------------------------------------------------------
// Per-user named locks: <runtime>/locks/<name>, flock(LOCK_EX|LOCK_NB) retried
// every few milliseconds until the wait has elapsed (0 tries once). Each
// acquisition opens its own descriptor, so two holders in one process exclude
// each other too. A holder that dies releases its lock.
// ---------------------------------------------------------------------------

struct PlatformLock;

// Acquires the lock named name (already "<user>_<lock>"). Returns a record the
// caller hands to platformLockRelease, or null when not acquired in time or on
// error (outError: 0 when simply busy, else the errno value).
[[nodiscard]] PlatformLock* platformLockAcquire(const char* name, unsigned waitMilliseconds,
                                                int* outError = nullptr);
// Unlocks, closes and frees. Null is ignored.
void platformLockRelease(PlatformLock* lock);

// Lock activity: a watch (inotify) on named per-user lock files that sees
// other programs open them, so a receiver that tests locks need not wake
// every few milliseconds to find one held. The files are created when
// missing. A record the caller hands to platformLockActivityClose, or null on
// error (outError: the errno value).
struct PlatformLockActivity;
[[nodiscard]] PlatformLockActivity* platformLockActivityOpen(const char* const* names, size_t count,
                                                             int* outError = nullptr);
// Waits up to timeoutMilliseconds (0: only what is queued) for opens of the
// files and returns how many were read (a lost queue or a file removed counts
// as many), 0 on time-out, -1 on error.
int platformLockActivityWait(PlatformLockActivity* activity, int timeoutMilliseconds);
// Ends the watch and frees the record. Null is ignored.
void platformLockActivityClose(PlatformLockActivity* activity);

// System-wide log lock: /tmp/.QXLog.lock, mode 0666 whatever the umask, taken
// with a blocking flock. Returns the descriptor to hand back, or -1 when the
// lock file cannot be opened (the caller goes on without it).
int platformLogLockAcquire();
// Unlocks and closes what platformLogLockAcquire gave; -1 is ignored.
void platformLogLockRelease(int descriptor);

// ---------------------------------------------------------------------------
// Named events: the file <runtime>/events/<name>. Creating makes the file,
// opening fails (outError = errno) when it is absent. A waiter watches the
// file with inotify (IN_CLOSE_WRITE); a pulse opens it for writing and closes
// it, which wakes every waiter once. The watch is set up when the handle is
// made, so a pulse that comes while the waiter is busy is kept for its next
// wait rather than lost.
// ---------------------------------------------------------------------------

struct PlatformEvent;

// Both return a handle the caller hands to platformEventClose, or null with
// outError the errno value (EINVAL for a name that is no file name).
// Create makes the file when missing (an existing one is kept, with no pulse).
[[nodiscard]] PlatformEvent* platformEventCreate(const char* name, int* outError = nullptr);
[[nodiscard]] PlatformEvent* platformEventOpen(const char* name, int* outError = nullptr);
// Waits for a pulse. timeoutMilliseconds < 0 waits without time-out.
// Returns 1 when pulsed, 0 on time-out, -1 on error (the file was removed).
int platformEventWait(PlatformEvent* event, int timeoutMilliseconds);
// Pulses the event (set, then reset at once). False when the file is absent
// (or event is null).
bool platformEventPulse(PlatformEvent* event);
// The same through the event's name, with no handle kept.
bool platformEventPulseByName(const char* name);
// Ends the watch and frees the handle. Null is ignored.
void platformEventClose(PlatformEvent* event);

// ---------------------------------------------------------------------------
// Programs. A command line "X.exe args" starts the executable X of the execute
// folder; other first words are found on PATH (or used as given with a "/").
// Arguments are split at blanks, double quotes group. Standard input is
// /dev/null.
// ---------------------------------------------------------------------------

// Starts the command (through /bin/sh -c when throughShell) and returns the
// child's pid, or -1 when it cannot be started. The caller must
// platformWaitProgram it.
[[nodiscard]] pid_t platformStartProgram(const char* command, bool throughShell);
// Waits for a child started above: its exit code, 128 + the signal number when
// killed, -1 on error.
int platformWaitProgram(pid_t pid);
// Start and wait: the exit code, 128 + signal for a killed child, 0 when the
// program cannot be started.
int platformRunAndWait(const char* command, bool throughShell);
// Starts the command detached (new session), does not wait and leaves no
// zombie behind. False when it cannot be started.
bool platformStartDetached(const char* command);

// Runs arguments[0] (a path, or a name found on PATH) with the rest as its
// arguments, exactly as given (no splitting, no shell), feeds it input on
// standard input (null: /dev/null) and collects at most maxOutput bytes of its
// standard output and error together into outOutput (null: discarded; the rest
// is read and dropped so the child never blocks). Returns the exit code, 128 +
// the signal number when killed, -1 when it cannot be started.
int platformRunCollect(const std::vector<std::string>& arguments, const std::string* input,
                       std::string* outOutput, size_t maxOutput);

// True when the process runs with the rights of the system's administrator
// (effective user id 0).
bool platformIsAdministrator();

// platformStartDetached for an argument vector taken as given (no splitting,
// no program-name rule): arguments[0] is a path or a name found on PATH.
bool platformStartDetachedArguments(const std::vector<std::string>& arguments);

// Resolves the first word of a command line by the program-name rule. Exposed
// for the tests and for callers that need the path.
std::string platformResolveProgram(const std::string& firstWord);

// Process names: a final ".exe" is removed and the rest compared with the base
// name of /proc/<pid>/exe (falling back to argv[0]; never comm). ignoreCase
// compares without regard to the case of ASCII letters. Only processes of
// this runtime folder count (read from /proc/<pid>/environ): the programs of
// one user's session, never those of another installation or of a test run
// beside it, which share the user but not the folder.
bool platformProcessExists(const char* name, bool ignoreCase = false);
// Sends SIGKILL to every matching process the user may signal (never to the
// calling process). Returns how many were signalled.
int platformKillByName(const char* name);

// ---------------------------------------------------------------------------
// Miscellany.
// ---------------------------------------------------------------------------

// Fills buffer with length cryptographic random bytes (getrandom). False
// for a null buffer or on failure; the buffer's content then is not to be
// used (part of it may be filled).
[[nodiscard]] bool platformRandomBytes(void* buffer, size_t length);

// True when /proc/net/tcp (tcp6 for ipv6) has a LISTEN or ESTABLISHED entry
// whose local or foreign address is 127.0.0.1:port ([::1]:port).
bool platformLocalPortInUse(int port, bool ipv6);

// Raises the soft limit of open descriptors of the process to its hard
// limit. Returns the soft limit now in force (unchanged when it could not be
// raised), or -1 when it cannot be read.
long platformRaiseDescriptorLimit();

// Module loading: dlopen(RTLD_NOW | RTLD_LOCAL), dlsym, dlclose. outError gets
// the dlerror text on failure and is cleared on success.
// The module's handle, to hand to platformModuleFree; null on failure.
[[nodiscard]] void* platformModuleLoad(const char* path, std::string* outError = nullptr);
// The address of the symbol (owned by the module: valid until it is freed);
// null when absent or when module or name is null.
[[nodiscard]] void* platformModuleSymbol(void* module, const char* name,
                                         std::string* outError = nullptr);
// True when unloaded without error. Null is ignored (true).
bool platformModuleFree(void* module, std::string* outError = nullptr);

// ---------------------------------------------------------------------------
// Message windows: the hidden window of class C is the listening Unix socket
// <runtime>/windows/C (SOCK_SEQPACKET, mode 0600 in the 0700 runtime folder).
// Each connection carries one frame (message number, wParam, lParam, data)
// and gets the 64-bit result back, so a send is synchronous. The receiver
// checks the peer's user (SO_PEERCRED) before it reads anything. A class name
// is a file name: not empty, no "/", not "." or "..", at most 200 bytes.
// ---------------------------------------------------------------------------

// Message numbers that travel through message windows.
inline constexpr uint32_t kPlatformWmClose = 0x0010;
inline constexpr uint32_t kPlatformWmCopyData = 0x004A;
inline constexpr uint32_t kPlatformWmWtsSessionChange = 0x02B1;
inline constexpr uint32_t kPlatformWmUser = 0x0400;

// Hard cap of a frame's data whatever a window asks for.
inline constexpr size_t kPlatformWindowDataLimit = 65536;

struct PlatformWindow;

// One received frame. data points to dataLength bytes followed by one zero
// byte (null when dataLength is 0), owned by the window until the next
// platformWindowReceive or platformWindowReply.
struct PlatformWindowMessage {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
    const unsigned char* data;
    size_t dataLength;
};

enum class PlatformWindowEvent {
    Message,     // outMessage holds a frame: answer it with platformWindowReply
    Closed,      // the window was closed (platformWindowClose): end the loop
    PeerRefused, // another user connected; nothing was read (detail: its uid)
    Malformed,   // a frame of the wrong size or shape was dropped (detail: bytes)
    TimedOut,    // a peer connected but sent no frame in time; dropped
    Error,       // accepting failed (detail: errno); the window still works
};

// True when a window of that class exists (someone accepts on its socket).
bool platformWindowExists(const char* className);
// Creates the window: null when one of that class exists already (outError
// EEXIST) or on error (outError the errno value). A socket file nobody
// listens on is removed first. maxData caps the frames this window accepts
// (at most kPlatformWindowDataLimit); a bigger frame is dropped as Malformed.
[[nodiscard]] PlatformWindow* platformWindowCreate(const char* className, size_t maxData,
                                                   int* outError = nullptr);
// Waits for the next frame. Peers that connect and leave without a frame (a
// platformWindowExists probe) are skipped silently. outDetail may be null.
PlatformWindowEvent platformWindowReceive(PlatformWindow* window, PlatformWindowMessage* outMessage,
                                          long* outDetail);
// Sends the result of the frame last received and ends that connection.
void platformWindowReply(PlatformWindow* window, int64_t result);
// Makes a waiting or later platformWindowReceive return Closed and removes
// the socket file, so the class no longer exists. Any thread; idempotent.
void platformWindowClose(PlatformWindow* window);
// Closes (if not yet) and frees. Null is ignored. Not while another thread
// is still inside platformWindowReceive on it.
void platformWindowDestroy(PlatformWindow* window);

// Hands a frame to the window of that class and waits (at most
// waitMilliseconds) for its result. False with outError ENOENT when no such
// window exists (or no window can have that class name), ETIMEDOUT when it
// did not answer in time or let nobody in for 5 s (a hung receiver),
// ECONNRESET when it ended the connection without a result, else the errno
// value.
bool platformWindowSend(const char* className, uint32_t message, uint64_t wParam, int64_t lParam,
                        const void* data, size_t dataLength, int64_t* outResult,
                        unsigned waitMilliseconds, int* outError = nullptr);
// Hands a frame over without waiting for the result (PostMessage). True when
// the frame was written; false with outError the errno value (ENOENT: no
// such window; EMSGSIZE: data over kPlatformWindowDataLimit, or not written
// whole).
bool platformWindowPost(const char* className, uint32_t message, uint64_t wParam, int64_t lParam,
                        const void* data, size_t dataLength, int* outError = nullptr);

// ---------------------------------------------------------------------------
// Session changes (the desktop's lock, unlock, connect and disconnect), as
// the event codes of WM_WTSSESSION_CHANGE. Watched on the system bus through
// systemd-logind (the current session's Lock and Unlock signals, its
// LockedHint and Active properties) and on the session bus through
// ActiveChanged of the org.freedesktop, org.gnome, org.mate and
// org.cinnamon ScreenSaver interfaces, since desktops report their lock in
// different places. A lock reported by several of them is delivered once.
// Built as the separate library kestrova_platform_session (sd-bus).
// ---------------------------------------------------------------------------

inline constexpr int kPlatformWtsConsoleConnect = 1;
inline constexpr int kPlatformWtsConsoleDisconnect = 2;
inline constexpr int kPlatformWtsRemoteConnect = 3;
inline constexpr int kPlatformWtsRemoteDisconnect = 4;
inline constexpr int kPlatformWtsSessionLock = 7;
inline constexpr int kPlatformWtsSessionUnlock = 8;

// Which buses a watcher listens to.
inline constexpr unsigned kPlatformSessionLogind = 1;      // a logind session on the system bus
inline constexpr unsigned kPlatformSessionScreenSaver = 2; // the session bus

struct PlatformSessionWatch;

// Called on the watcher's own thread for each change. Must not throw.
typedef void (*PlatformSessionCallback)(int code, void* context);

// Connects to the buses and subscribes before it returns, so a change that
// happens afterwards is delivered; then watches on a thread of its own.
// outSources tells what is watched. Null when neither bus could be used
// (nothing runs then).
PlatformSessionWatch* platformSessionWatchStart(PlatformSessionCallback callback, void* context,
                                                unsigned* outSources);
// Ends the watcher thread and closes the buses. Null is ignored. Not from
// inside the callback.
void platformSessionWatchStop(PlatformSessionWatch* watch);
