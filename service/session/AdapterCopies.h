#pragma once
// A session's private copy of an adapter library: which library a page may
// name (the path table), copying it into the session's folder and loading it,
// binding its two exports, the unlock call and the version gate, passing calls
// on, and unloading it again.
//
// Nothing here knows the session table. The caller hands in the record of the
// copy and the number of the session's folder, and decides what becomes of
// the session when a step fails. A copy keeps its own state without locks:
// the caller lets one thread at a time into the functions that take a copy.
// The folders and hooks below are set at start-up, before any request.

#include "common/runtime/Version.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct JsonMap;

#define KESTROVA_PATH_FIELD_SIZE 64
#define KESTROVA_PATH_ID_SIZE 512
#define KESTROVA_ADAPTER_PATH_LENGTH 4096

// The service version, answered as "ServerVersion" and gated by "minServerVersion".
#define KESTROVA_SERVER_VERSION KESTROVA_VERSION

// The adapter's two exports. The answer text belongs to the loaded library and
// lives only until its next call: copy it at once.
typedef const char* (*CallMethodEntry)(const char* jsonText);
typedef const char* (*CallJsonMapMethodEntry)(const JsonMap* map, const char* functionName);

// One loaded adapter. All zero: nothing loaded. The texts are malloc'ed and
// owned by the record; releaseAdapterCopy frees them.
struct AdapterCopy {
    char* adapterName;                              // the name the library was loaded under
    char* adapterVersion;                           // the answer to "Kestrova_GetVersion"
    char* installerVersion;                         // the installer's version text, or null
    char adapterPath[KESTROVA_ADAPTER_PATH_LENGTH]; // the file the adapter was loaded from
    void* module;                                   // the loaded library, or null
    CallMethodEntry callMethodEntry;
    CallJsonMapMethodEntry callJsonMapMethodEntry;
    bool adapterIsCopy; // adapterPath is the session's own copy (deleted on release)
};

// ---------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------

// Takes copies of the two folders (at most 4095 bytes each): session copies
// go to "<copyPath>/Tempfile/Session_<n>", installed adapters are found as
// "<executePath>/<folder>/<name>.so". Null counts as empty.
void setAdapterFolders(const char* copyPath, const char* executePath) noexcept;
// The folders as set (empty before start-up). Valid until the next
// setAdapterFolders.
const char* adapterCopyPath() noexcept;
const char* adapterExecutePath() noexcept;

// The path of the installed adapter, and of the session copy in folder number
// index ("" when no copy path is set).
std::string installedAdapterFile(const char* folder, const char* adapterName);
std::string sessionCopyFile(int index, const char* adapterName);

// ---------------------------------------------------------------------------
// Path table
// ---------------------------------------------------------------------------

// The folder (below the execute path) and adapter name a request may load.
struct AdapterPath {
    char folder[KESTROVA_PATH_FIELD_SIZE];
    char adapterName[KESTROVA_PATH_FIELD_SIZE];
};

// Reads "PathID", "LibDir" and "ComName" and decides which library the page
// may load. True with outPath filled (a folder and name that matched a row of
// the table in another letter case take the row's spelling); false when
// refused (*answer reset and holding "result" 61009).
[[nodiscard]] bool resolveAdapterPath(const JsonMap* request, JsonMap** answer,
                                      AdapterPath* outPath) noexcept;
// Drops the characters < > : " / \ | ? * ; & $ in place, zero-fills the rest of
// the buffer up to size, and turns ".." into the empty text.
void cleanFileName(char* buffer, size_t size) noexcept;
// When pathId names a row of the path table (any case), its folder and adapter
// name replace the given ones; otherwise both stay unchanged.
void applyPathId(const char* pathId, char* folder, char* adapterName) noexcept;
// True when folder and adapterName equal a row of the path table (any case).
[[nodiscard]] bool isPathInTable(const char* folder, const char* adapterName) noexcept;

// ---------------------------------------------------------------------------
// Life of a copy
// ---------------------------------------------------------------------------

// Opens path's adapter into *copy, which must be all zero: copies the installed
// library into folder number index (the installed file is loaded when the copy
// fails), loads, binds, unlocks it for origin, reads and gates the versions
// against the request's minimums and reads the installer's version. Adds
// "ServerVersion", "LibVersion" and (when the request names an installer)
// "InstallerVersion" to *answer.
// True when the copy serves. False when the request ends here: *answer is the
// answer to send (it may have been reset, and is null when memory failed), and
// *copy may hold what was loaded on the way, which the caller releases with
// releaseAdapterCopy.
[[nodiscard]] bool openAdapterCopy(AdapterCopy* copy, int index, const AdapterPath& path,
                                   const JsonMap* request, const char* origin,
                                   JsonMap** answer) noexcept;
// Passes the call to the copy's adapter and puts its answer into *answer as
// "result" (logged, masked as the request asks). False when the copy has
// neither export: *answer is then reset to "result" 61906 and the copy is no
// use any more (the caller releases it). Allocation failures leave *answer as
// far as built and count as served.
[[nodiscard]] bool callAdapterCopy(const AdapterCopy& copy, const JsonMap* request,
                                   const char* functionName, JsonMap** answer) noexcept;
// Calls functionName of the copy's adapter with no other key and answers a copy
// of its answer ("" when nothing is loaded or memory failed). For the
// service's own questions, such as the component's outcome of the last call.
std::string askAdapterCopy(const AdapterCopy& copy, const char* functionName);
// Logs and frees the texts, sends the release call, unloads the library and
// deletes the session copy (only a file in folder number index that this
// record loaded; an installed file is never deleted). Leaves *copy all zero.
// The library is unloaded even when the release call could not be made.
void releaseAdapterCopy(AdapterCopy* copy, int index) noexcept;

// The top-window watch run around adapter calls that ask for it
// ("topuidetect", "topuialldetect"). Until the service sets the two hooks such
// calls only log their request.
void setTopWindowHooks(void (*start)(uint32_t processId, int allWindows), void (*stop)()) noexcept;
