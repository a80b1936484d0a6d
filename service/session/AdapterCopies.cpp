// Adapter copies: path table, copying and loading, unlock, version gate, calls
// and release.
#include "service/session/AdapterCopies.h"

#include "common/json/Json.h"
#include "common/json/JsonEscape.h"
#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "service/ServiceState.h"
#include "service/session/SessionAnswer.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

struct PathRow {
    const char* pathId;
    const char* libDir;
    const char* comName;
};

// The libraries a page may name by folder and name.
constexpr PathRow kPathTable[] = {
    {"5D21A7C94E3B4F08A6C2917E0B4D3F65", "ARDEQ", "GpkiCardAdapter"},
};

constexpr const char* kLibrarySuffix = ".so";
// Sizes the buffer that openAdapterCopy hands to readAdapterVersion, so the version an adapter
// reports is held in at most this many bytes, terminator included.
constexpr size_t kVersionSize = 64;
constexpr size_t kInstallerNameSize = 512;
constexpr size_t kInstallerVersionSize = 64;
// An adapter keeps its last answer until its next call. Above this size the
// service has it let go at once, so idle sessions hold no big answers.
constexpr size_t kKeptAnswerLimit = 64 * 1024;

// Call sites of resetAnswer in this file, told apart in the log.
enum ResetSite {
    // These numbers only tell the log which check called resetAnswer. The result code the page
    // sees is the 61xxx value that setResult writes right after.
    kResetOutOfTable = 11,
    kResetNoPath = 12,
    kResetLoadFail = 13,
    kResetNoEntry = 14,
    kResetUnlock = 15,
    kResetVersionCode = 16,
    kResetServerVersion = 17,
    kResetAdapterVersion = 18,
    kResetCallNoEntry = 19,
};

// Set at start-up, read by every request afterwards.
struct AdapterModule {
    // copyPath is the root of the per-slot copy folders Tempfile/Session_<index>. When it is
    // empty, sessionCopyFile returns an empty path and isCopyFileOf is false, so no copy is made
    // and none is deleted.
    char copyPath[KESTROVA_ADAPTER_PATH_LENGTH] = {};
    // executePath is the root of the installed adapters; installedAdapterFile joins it with the
    // folder and the adapter name.
    char executePath[KESTROVA_ADAPTER_PATH_LENGTH] = {};
    // The hooks are installed by setTopWindowHooks. While they are null, callAdapterCopy logs the
    // request for a watch but starts none and stops none.
    void (*startTopWindow)(uint32_t processId, int allWindows) = nullptr;
    void (*stopTopWindow)() = nullptr;
};
// There is one instance for the whole service. Only setAdapterFolders and setTopWindowHooks write
// it; path building and release read it.
AdapterModule gl;

// The answer text of an adapter belongs to the library: it is copied at once,
// and wiped when the copy goes since it may carry decrypted data.
struct AdapterAnswer {
    // The copy is owned by this object, so the adapter may reuse or free its own buffer on its
    // next call without touching it.
    std::string text;
    explicit AdapterAnswer(const char* answer) : text(answer != nullptr ? answer : "") {}
    // Only size() bytes are wiped, which is the characters of the answer, just before the string
    // frees its buffer.
    ~AdapterAnswer() { secureWipe(text.data(), text.size()); }
    // Copying is deleted so each answer object is the single holder whose destructor wipes it.
    AdapterAnswer(const AdapterAnswer&) = delete;
    AdapterAnswer& operator=(const AdapterAnswer&) = delete;
};

// The JSON text of a map built with setValue, for an adapter that only takes
// text (callMethod).
std::string mapToJsonText(const JsonMap* map) {
    std::string text = "{";
    // The loop stops at the smaller of count and the map's capacity, so it never indexes past the
    // entries array.
    for (int i = 0; i < map->count && i < KESTROVA_JSON_MAP_CAPACITY; ++i) {
        // An entry whose value is null is left out of the text entirely rather than written as an
        // empty string.
        if (map->entries[i].value == nullptr) {
            continue;
        }
        // A size above 1 means a pair already follows the "{", so the comma goes only between
        // pairs. For example, two pairs give {"a":"1","b":"2"}.
        if (text.size() > 1) {
            text += ",";
        }
        text += "\"";
        // The key and the value are both escaped, so a quote inside either cannot end its JSON
        // string early.
        appendJsonEscaped(text, map->entries[i].key);
        text += "\":\"";
        appendJsonEscaped(text, map->entries[i].value);
        text += "\"";
    }
    text += "}";
    return text;
}

// A system function map: "functionname", the extra pair (if any),
// "AdapterJsonKeyCheck" "true" and "KestrovaFunctionIndex". Null when memory fails.
JsonMap* systemCallMap(const char* functionName, const char* index, const char* extraKey,
                       const char* extraValue) {
    JsonMap* map = newJsonMap();
    if (map == nullptr) {
        return nullptr;
    }
    // built collects every outcome, and each later setValue stands on the left of its &&. So every
    // pair is still attempted after a failure, and the map is freed only at the end.
    bool built = setValue(map, "functionname", functionName);
    if (extraKey != nullptr) {
        built = setValue(map, extraKey, extraValue != nullptr ? extraValue : "") && built;
    }
    built = setValue(map, "AdapterJsonKeyCheck", "true") && built;
    built = setValue(map, "KestrovaFunctionIndex", index) && built;
    // A partly built map is freed. The caller sees null, exactly as when newJsonMap itself failed.
    if (!built) {
        freeJsonMap(map);
        return nullptr;
    }
    return map;
}

// Calls a system function of the slot's adapter: through callJsonMapMethod
// when it has it, else through callMethod with the map as JSON text.
const char* callSystemFunction(const AdapterCopy& slot, const JsonMap* map,
                               const char* functionName) {
    // The map entry wins when the adapter exports both, which is the same order loadAdapter logs
    // and callAdapterCopy uses.
    if (slot.callJsonMapMethodEntry != nullptr) {
        return slot.callJsonMapMethodEntry(map, functionName);
    }
    if (slot.callMethodEntry != nullptr) {
        const std::string text = mapToJsonText(map);
        return slot.callMethodEntry(text.c_str());
    }
    // Null here means the adapter has no entry point. Callers wrap the result in AdapterAnswer,
    // which turns null into an empty text.
    return nullptr;
}

// Has the adapter free the answer it keeps until its next call: the version
// call is the cheapest call every adapter answers, and its short answer takes
// the place of the big one (the service has copied that already).
void dropAdapterAnswer(const AdapterCopy& slot) {
    // Index "-1" marks the version call; the unlock call uses "-2" and release "-3". The answer is
    // ignored because the call is made only so the adapter replaces the big answer it keeps.
    JsonMap* map = systemCallMap("Kestrova_GetVersion", "-1", nullptr, nullptr);
    if (map == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return;
    }
    callSystemFunction(slot, map, "Kestrova_GetVersion");
    freeJsonMap(map);
}

// The row whose folder and adapter name equal the given ones without regard to case.
const PathRow* findPathRow(const char* folder, const char* adapterName) {
    // The comparison ignores case, so "ardeq" finds the row. resolveAdapterPath then takes the
    // row's own spelling for the file names.
    for (const PathRow& row : kPathTable) {
        if (strcasecmp(folder, row.libDir) == 0 && strcasecmp(adapterName, row.comName) == 0) {
            return &row;
        }
    }
    return nullptr;
}

bool isCopyFileOf(const std::string& path, int index) {
    // The prefix ends in "/", so slot 1's folder ".../Session_1/" does not match a file in
    // ".../Session_12/". An empty copyPath never matches at all.
    const std::string folder =
        std::string(gl.copyPath) + "/Tempfile/Session_" + std::to_string(index) + "/";
    return gl.copyPath[0] != '\0' && path.compare(0, folder.size(), folder) == 0;
}

// Loads path; logs the loader's reason when it fails.
void* loadLibraryLogged(const std::string& path, std::string& outError, int& outErrno) {
    // errno is cleared first so that the value read back after the load belongs to this load and
    // not to an earlier failure.
    errno = 0;
    void* module = platformModuleLoad(path.c_str(), &outError);
    outErrno = errno;
    return module;
}

// Copies, loads and binds the adapter into slot (folder number index). False
// (with the answer set) when the request ends here.
bool loadAdapter(AdapterCopy& slot, int index, const AdapterPath& path, JsonMap** answer) {
    namespace fs = std::filesystem;
    // copy is empty when no copy folder is set. In that case the copy step below is skipped and
    // the installed file is loaded directly.
    const std::string installed = installedAdapterFile(path.folder, path.adapterName);
    const std::string copy = sessionCopyFile(index, path.adapterName);
    logNormal("Original adapter: ", installed.c_str());
    logNormal("Copy adapter: ", copy.c_str());

    std::string loadError;
    int loadErrno = 0;
    void* module = nullptr;
    bool loadedCopy = false;
    std::error_code copyError;
    // The copy must be new: an existing file may still be mapped by a library
    // that is not unloaded yet.
    if (!copy.empty() && fs::copy_file(installed, copy, fs::copy_options::none, copyError)) {
        // copy_file with copy_options::none fails when the target already exists, which is what
        // makes the copy necessarily a fresh file.
        logNormal("Copy adapter state: ", "Success");
        module = loadLibraryLogged(copy, loadError, loadErrno);
        if (module != nullptr) {
            logNormal("Copied adapter: ", "Active");
            // loadedCopy is later stored as adapterIsCopy, and releaseAdapterCopy deletes the file
            // only when that is true.
            loadedCopy = true;
        } else {
            logWarning("Copied adapter: ", "Inactive");
            logWarning("Copied adapter error: ", loadError.c_str());
            // A copy that cannot be loaded is of no use, and left in place it
            // would turn every later session of this slot away from copying.
            std::error_code removeError;
            // A failure to remove the file is not acted on; loading falls through to the installed
            // file all the same.
            fs::remove(copy, removeError);
        }
    } else {
        logWarning("Copy adapter state: ", "Fail");
        if (copyError) {
            logWarning("Copy adapter error: ", copyError.message().c_str());
        }
    }
    // The installed file is loaded whenever no copy was made, the copy failed, or the copy would
    // not load. loadError and loadErrno are overwritten, so the logs below describe the installed
    // file.
    if (module == nullptr) {
        module = loadLibraryLogged(installed, loadError, loadErrno);
        if (module != nullptr) {
            logNormal("Origin adapter: ", "Active");
        } else {
            logWarning("Origin adapter: ", "Inactive");
            logExistence("Origin adpater: ", fileExists(installed.c_str()));
            logExistence("Copied adpater: ", fileExists(copy.c_str()));
            logErrorNumber("Adapter load error reason: ", loadErrno);
            logError("Adapter load error reason: ", loadError.c_str());
            // 61902 is the result for an adapter that no file of either kind could load.
            resetAnswer(answer, kResetLoadFail);
            setResult(*answer, 61902);
            return false;
        }
    }

    // The reference points to one of the two local strings and is used only while they still
    // exist.
    const std::string& loadedPath = loadedCopy ? copy : installed;
    copyBounded(slot.adapterPath, sizeof(slot.adapterPath), loadedPath.c_str());
    slot.adapterIsCopy = loadedCopy;
    slot.module = module;
    // The slot may hold a name from an earlier open, so that name is freed before the new copy
    // replaces it.
    free(slot.adapterName);
    slot.adapterName = copyString(path.adapterName);
    // Both entry points are looked up; an adapter may export either one or both.
    slot.callMethodEntry =
        reinterpret_cast<CallMethodEntry>(platformModuleSymbol(module, "callMethod"));
    slot.callJsonMapMethodEntry =
        reinterpret_cast<CallJsonMapMethodEntry>(platformModuleSymbol(module, "callJsonMapMethod"));
    logChoice("Json string callMethod: ", slot.callMethodEntry != nullptr, "Active", "Inactive");
    logChoice("Json map callMethod: ", slot.callJsonMapMethodEntry != nullptr, "Active",
              "Inactive");
    // The map entry counts first, matching callSystemFunction, so a library with both is always
    // called through callJsonMapMethod.
    if (slot.callJsonMapMethodEntry != nullptr) {
        logNormal("Json map init: ", "Active");
    } else if (slot.callMethodEntry != nullptr) {
        logNormal("Json string init: ", "Active");
    } else {
        logWarning("", "All callMethod load fail");
        // slot.module is already set at this point, so the release still unloads a library that
        // exported no entry point.
        resetAnswer(answer, kResetNoEntry);
        setResult(*answer, 61906);
        return false;
    }
    return true;
}

// The unlock call; false (with the answer set) when the adapter refuses.
bool unlockAdapter(const AdapterCopy& slot, const char* origin, JsonMap** answer) {
    // The page's origin travels to the adapter under the key "url" with index "-2".
    JsonMap* map = systemCallMap("Kestrova_Unlock", "-2", "url", origin);
    if (map == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
    // The answer is copied before the map is freed and before any other call can replace it.
    const AdapterAnswer unlock(callSystemFunction(slot, map, "Kestrova_Unlock"));
    freeJsonMap(map);
    // Only the text "0" counts as success. An empty answer, such as null from an adapter without
    // an entry point, counts as a refusal too.
    if (strcasecmp(unlock.text.c_str(), "0") != 0) {
        logWarning("Unlock result: ", unlock.text.c_str());
        resetAnswer(answer, kResetUnlock);
        // The adapter's refusal text itself becomes the "result" the page receives.
        failIncompleteAnswer(setValue(*answer, "result", unlock.text.c_str()), answer);
        return false;
    }
    logNormal("Unlock: ", "Success");
    return true;
}

// The version call; false when the request ends here (answer set as needed).
bool readAdapterVersion(AdapterCopy& slot, char* outVersion, size_t size, JsonMap** answer) {
    JsonMap* map = systemCallMap("Kestrova_GetVersion", "-1", nullptr, nullptr);
    if (map == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
    copyBounded(outVersion, size, callSystemFunction(slot, map, "Kestrova_GetVersion"));
    freeJsonMap(map);
    // An empty version ends the request without touching the answer, unlike the error paths that
    // follow.
    if (outVersion[0] == '\0') {
        logWarning("Init adapter: ", "Fail");
        return false;
    }
    free(slot.adapterVersion);
    slot.adapterVersion = copyString(outVersion);
    // A version that reads as a number from 61000 to 61999 is an error code the adapter reports,
    // and it becomes the request's result. For example, "61902" becomes result 61902, while a
    // dotted version passes on.
    const long code = stringToLong(outVersion, false);
    if (!lastConversionFailed() && code >= 61000 && code <= 61999) {
        logWarningNumber("Parse component version error: ", code);
        resetAnswer(answer, kResetVersionCode);
        setResult(*answer, static_cast<int>(code));
        return false;
    }
    logNormal("Extract component version: ", "Success");
    return true;
}

// The minimum passes when it is equal to or older than the real version.
bool versionAtLeast(const char* minimum, const char* real) {
    if (minimum == nullptr || minimum[0] == '\0') {
        return false;
    }
    const int order = compareVersion(minimum, real);
    return order == 0 || order == -1;
}

bool gateVersions(const JsonMap* request, const char* version, JsonMap** answer) {
    char minServerVersion[KESTROVA_PATH_FIELD_SIZE] = {};
    char minLibVersion[KESTROVA_PATH_FIELD_SIZE] = {};
    // Both minimums come from the request and are cut to the field size.
    takeBounded(minServerVersion, sizeof(minServerVersion), getValue(request, "minServerVersion"));
    takeBounded(minLibVersion, sizeof(minLibVersion), getValue(request, "minLibVersion"));
    if (minLibVersion[0] == '\0') {
        copyBounded(minLibVersion, sizeof(minLibVersion), "0.0.0.0");
    }

    const bool serverPassed = versionAtLeast(minServerVersion, KESTROVA_SERVER_VERSION);
    // Both versions are written into the answer before either gate is judged.
    if (!setValue(*answer, "ServerVersion", KESTROVA_SERVER_VERSION) ||
        !setValue(*answer, "LibVersion", version)) {
        failIncompleteAnswer(false, answer);
        return false;
    }
    logWarning("Mini server version: ", minServerVersion);
    logWarning("Real server version: ", KESTROVA_SERVER_VERSION);
    if (!serverPassed) {
        logWarning("Verify server version: ", "Fail");
        resetAnswer(answer, kResetServerVersion);
        // 61203 means the server is older than the page asks for; 61204 below means the adapter
        // is.
        setResult(*answer, 61203);
        return false;
    }
    logNormal("Verify server version: ", "Pass");

    const bool adapterPassed = versionAtLeast(minLibVersion, version);
    logWarning("Mini adapter version: ", minLibVersion);
    logWarning("Real adapter version: ", version);
    if (!adapterPassed) {
        logWarning("Verify adapter version: ", "Fail");
        resetAnswer(answer, kResetAdapterVersion);
        setResult(*answer, 61204);
        return false;
    }
    logNormal("Verify adapter version: ", "Pass");
    return true;
}

void readInstallerVersion(AdapterCopy& slot, const char* installerName, JsonMap** answer) {
    // installerName has already been cleaned by openAdapterCopy, so it holds no path separator.
    if (installerName[0] == '\0') {
        return;
    }
    logNormal("InstallerName: ", installerName);
    // The version file is looked for in the copy root as "<InstallerName>Version.txt", and the
    // path then passes through stripExeSuffix.
    const std::string raw = std::string(gl.copyPath) + "/" + installerName + "Version.txt";
    char* path = stripExeSuffix(raw.c_str());
    if (path == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return;
    }
    logNormal("InstallerVersionFile: ", path);
    char text[kInstallerVersionSize] = {};
    // The file read is capped at 64 KiB and then cut again to the 64-byte buffer.
    char* content = readTextFile(path, 64u * 1024u);
    copyBounded(text, sizeof(text), content);
    free(content);
    free(path);
    logNormal("InstallerVersion: ", text);
    // The installer's version is a courtesy of the answer: without memory for
    // it the answer goes on without it.
    if (!setValue(*answer, "InstallerVersion", text)) {
        KESTROVA_ALLOC_FAIL();
    }
    free(slot.installerVersion);
    slot.installerVersion = copyString(text);
}

} // namespace

// ---------------------------------------------------------------------------
// Path table
// ---------------------------------------------------------------------------

void cleanFileName(char* buffer, size_t size) noexcept {
    if (buffer == nullptr) {
        KESTROVA_NULL_PARAM("fileName");
        return;
    }
    if (size == 0) {
        return;
    }
    // "/" and "\\" are dropped so a name cannot reach another folder. "." is kept, which is why a
    // bare ".." is emptied further down.
    static const char kDropped[] = "<>:\"/\\|?*;&$";
    size_t write = 0;
    // Reading stops at the terminator or at size, whichever comes first, so an unterminated buffer
    // is still bounded.
    for (size_t read = 0; read < size && buffer[read] != '\0'; ++read) {
        if (strchr(kDropped, buffer[read]) == nullptr) {
            buffer[write++] = buffer[read];
        }
    }
    // The tail is zeroed so that no bytes of the longer original name remain behind the shortened
    // one.
    memset(buffer + write, 0, size - write);
    // A buffer that was full to the last byte still ends terminated.
    buffer[size - 1] = '\0';
    // Only the exact ".." is emptied. For example, "a/../b" has already become "a..b", which is
    // harmless as a single name.
    if (strcmp(buffer, "..") == 0) {
        buffer[0] = '\0';
        buffer[1] = '\0';
    }
}

// No match leaves folder and adapterName exactly as they were.
void applyPathId(const char* pathId, char* folder, char* adapterName) noexcept {
    if (pathId == nullptr || folder == nullptr || adapterName == nullptr) {
        KESTROVA_NULL_PARAM(pathId == nullptr   ? "PathID"
                            : folder == nullptr ? "LibDir"
                                                : "ComName");
        return;
    }
    for (const PathRow& row : kPathTable) {
        if (strcasecmp(pathId, row.pathId) == 0) {
            // Both buffers must be at least KESTROVA_PATH_FIELD_SIZE long, since that many bytes
            // are cleared in each.
            memset(folder, 0, KESTROVA_PATH_FIELD_SIZE);
            memset(adapterName, 0, KESTROVA_PATH_FIELD_SIZE);
            copyBounded(folder, KESTROVA_PATH_FIELD_SIZE, row.libDir);
            copyBounded(adapterName, KESTROVA_PATH_FIELD_SIZE, row.comName);
            return;
        }
    }
}

bool isPathInTable(const char* folder, const char* adapterName) noexcept {
    if (folder == nullptr || adapterName == nullptr) {
        KESTROVA_NULL_PARAM(folder == nullptr ? "LibDir" : "ComName");
        return false;
    }
    const bool found = findPathRow(folder, adapterName) != nullptr;
    logWarning("Path table compare: ", found ? "Success" : "Fail");
    // The log shows the first table row as the expected pair.
    logWarning("Lib: ", kPathTable[0].libDir);
    logWarning("Component: ", kPathTable[0].comName);
    return found;
}

bool resolveAdapterPath(const JsonMap* request, JsonMap** answer, AdapterPath* outPath) noexcept {
    if (request == nullptr || answer == nullptr || outPath == nullptr) {
        KESTROVA_NULL_PARAM(request == nullptr  ? "JsonMap"
                            : answer == nullptr ? "Answer"
                                                : "AdapterPath");
        return false;
    }
    char pathId[KESTROVA_PATH_ID_SIZE] = {};
    // outPath is cleared so that every field starts empty and terminated before the bounded
    // copies.
    memset(outPath, 0, sizeof(*outPath));
    takeBounded(pathId, sizeof(pathId), getValue(request, "PathID"));
    takeBounded(outPath->folder, sizeof(outPath->folder), getValue(request, "LibDir"));
    takeBounded(outPath->adapterName, sizeof(outPath->adapterName), getValue(request, "ComName"));
    cleanFileName(outPath->folder, sizeof(outPath->folder));
    cleanFileName(outPath->adapterName, sizeof(outPath->adapterName));
    logNormal("Adapter folder: ", outPath->folder);
    logNormal("Adapter name: ", outPath->adapterName);

    // A PathID selects the path id mode, and in that mode the table is not searched by folder and
    // name.
    if (pathId[0] != '\0') {
        logNormal("Path id mode: ", "Active");
        applyPathId(pathId, outPath->folder, outPath->adapterName);
    } else {
        logNormal("Path id check location mode: ", "Active");
        if (!isPathInTable(outPath->folder, outPath->adapterName)) {
            logNormal("Out of path table connection: ", "Reject");
            resetAnswer(answer, kResetOutOfTable);
            setResult(*answer, 61009);
            return false;
        }
        // The table's own spelling names the files: file names are case
        // sensitive here, so "ardeq" would name a folder that does not exist.
        const PathRow* row = findPathRow(outPath->folder, outPath->adapterName);
        // row cannot be null here, because isPathInTable just succeeded with the same search on
        // the same strings.
        memset(outPath, 0, sizeof(*outPath));
        copyBounded(outPath->folder, sizeof(outPath->folder), row->libDir);
        copyBounded(outPath->adapterName, sizeof(outPath->adapterName), row->comName);
    }
    // This check catches fields emptied by cleanFileName, such as ".." or names made only of
    // dropped characters.
    if (outPath->folder[0] == '\0' || outPath->adapterName[0] == '\0') {
        logNormal("No path information connection: ", "Reject");
        resetAnswer(answer, kResetNoPath);
        setResult(*answer, 61009);
        return false;
    }
    return true;
}

std::string installedAdapterFile(const char* folder, const char* adapterName) {
    // The result has the form "<executePath>/<folder>/<name>.so".
    return std::string(gl.executePath) + "/" + folder + "/" + adapterName + kLibrarySuffix;
}

std::string sessionCopyFile(int index, const char* adapterName) {
    // The empty path tells loadAdapter to skip copying.
    if (gl.copyPath[0] == '\0') {
        return std::string();
    }
    // Each slot index has its own folder, so concurrent sessions never copy to the same file.
    return std::string(gl.copyPath) + "/Tempfile/Session_" + std::to_string(index) + "/" +
           adapterName + kLibrarySuffix;
}

// ---------------------------------------------------------------------------
// Folders
// ---------------------------------------------------------------------------

void setAdapterFolders(const char* copyPath, const char* executePath) noexcept {
    // The fields are cleared before the bounded copy, and a null argument leaves the field empty.
    memset(gl.copyPath, 0, sizeof(gl.copyPath));
    memset(gl.executePath, 0, sizeof(gl.executePath));
    copyBounded(gl.copyPath, sizeof(gl.copyPath), copyPath != nullptr ? copyPath : "");
    copyBounded(gl.executePath, sizeof(gl.executePath), executePath != nullptr ? executePath : "");
}

const char* adapterCopyPath() noexcept {
    return gl.copyPath;
}

const char* adapterExecutePath() noexcept {
    return gl.executePath;
}

// ---------------------------------------------------------------------------
// Opening, calling and releasing an adapter
// ---------------------------------------------------------------------------

bool openAdapterCopy(AdapterCopy* copy, int index, const AdapterPath& path, const JsonMap* request,
                     const char* origin, JsonMap** answer) noexcept {
    // Each helper below sets the answer itself when it ends the request.
    if (copy == nullptr || request == nullptr || origin == nullptr || answer == nullptr) {
        KESTROVA_NULL_PARAM(copy == nullptr      ? "AdapterCopy"
                            : request == nullptr ? "JsonMap"
                                                 : "Origin");
        return false;
    }
    try {
        // The order matters: the version is asked only of an unlocked adapter, and the gates judge
        // that version.
        if (!loadAdapter(*copy, index, path, answer) || !unlockAdapter(*copy, origin, answer)) {
            return false;
        }
        char version[kVersionSize] = {};
        if (!readAdapterVersion(*copy, version, sizeof(version), answer)) {
            return false;
        }
        char installerName[kInstallerNameSize] = {};
        // The installer name is read and cleaned before the gates but is used only after they
        // pass.
        takeBounded(installerName, sizeof(installerName), getValue(request, "InstallerName"));
        cleanFileName(installerName, sizeof(installerName));
        if (!gateVersions(request, version, answer)) {
            return false;
        }
        readInstallerVersion(*copy, installerName, answer);
        return true;
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
}

bool callAdapterCopy(const AdapterCopy& copy, const JsonMap* request, const char* functionName,
                     JsonMap** answer) noexcept {
    if (request == nullptr || functionName == nullptr || answer == nullptr) {
        KESTROVA_NULL_PARAM(request == nullptr ? "JsonMap" : "FunctionName");
        return true;
    }
    try {
        bool watching = false;
        // "topuidetect" takes precedence when both flags are set. A value of 0 asks for the
        // windows of the service's process, and 1 asks for every process.
        if (isTrue(request, "topuidetect")) {
            logNormal("Set top component UI: ", "Enable");
            if (gl.startTopWindow != nullptr) {
                gl.startTopWindow(gService.processId, 0);
                watching = true;
            }
        } else if (isTrue(request, "topuialldetect")) {
            logNormal("Set top all system UI: ", "Enable");
            if (gl.startTopWindow != nullptr) {
                gl.startTopWindow(gService.processId, 1);
                watching = true;
            }
        }

        const char* raw = nullptr;
        if (copy.callJsonMapMethodEntry != nullptr) {
            raw = copy.callJsonMapMethodEntry(request, functionName);
        } else if (copy.callMethodEntry != nullptr) {
            // callMethod receives the request's own text, not a rebuilt mapToJsonText.
            raw = copy.callMethodEntry(request->text != nullptr ? request->text : "");
        } else {
            // The watch is stopped before the early return so that it never outlives the call it
            // was started for.
            if (watching && gl.stopTopWindow != nullptr) {
                gl.stopTopWindow();
            }
            resetAnswer(answer, kResetCallNoEntry);
            setResult(*answer, 61906);
            return false;
        }
        const AdapterAnswer result(raw);
        // The answer is copied first and the watch is stopped right after, so the watch covers
        // exactly the adapter call.
        if (watching && gl.stopTopWindow != nullptr) {
            gl.stopTopWindow();
        }
        // The large answer is already copied into result, so the adapter may drop its own.
        if (result.text.size() > kKeptAnswerLimit) {
            dropAdapterAnswer(copy);
        }

        // An answer with a line break starts on its own line in the log.
        const char* label = result.text.find('\n') != std::string::npos ? " Component result:\n"
                                                                        : " Component result: ";
        // Clear texts and signatures stay out of the log unless the page
        // says "hide_result": "false"; other answers show unless it says "true".
        bool hide = isTrue(request, "hide_result");
        // For calls with secret data, only an explicit "false" shows the answer; a missing flag
        // hides it.
        if (!hide && callCarriesSecretData(functionName)) {
            char* flag = getValue(request, "hide_result");
            hide = flag == nullptr || strcasecmp(flag, "false") != 0;
            freeSecret(flag);
        }
        if (hide) {
            // The stars have the same length as the answer, so only the length reaches the log.
            std::string stars(result.text.size(), '*');
            logPlain(label, stars.c_str());
        } else {
            logPlain(label, result.text.c_str());
        }
        failIncompleteAnswer(setValue(*answer, "result", result.text.c_str()), answer);
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
    // The function reports false only when the adapter has no entry point; an exception is logged
    // and still returns true.
    return true;
}

// The map holds only "FunctionName", not the keys systemCallMap adds. An unloaded slot gets an
// empty answer without any call.
std::string askAdapterCopy(const AdapterCopy& copy, const char* functionName) {
    if (functionName == nullptr || copy.module == nullptr) {
        return std::string();
    }
    JsonMap* map = newJsonMap();
    if (map == nullptr || !setValue(map, "FunctionName", functionName)) {
        KESTROVA_ALLOC_FAIL();
        freeJsonMap(map);
        return std::string();
    }
    const AdapterAnswer answer(callSystemFunction(copy, map, functionName));
    freeJsonMap(map);
    return answer.text;
}

void releaseAdapterCopy(AdapterCopy* slot, int index) noexcept {
    if (slot == nullptr) {
        return;
    }
    // Each string is logged before it is freed, and its pointer is nulled so a second release
    // frees nothing twice.
    logNormal("Release AdapterName: ", slot->adapterName);
    free(slot->adapterName);
    slot->adapterName = nullptr;
    logNormal("Release Adapter Version: ", slot->adapterVersion);
    free(slot->adapterVersion);
    slot->adapterVersion = nullptr;
    logNormal("Release Installer Version: ", slot->installerVersion);
    free(slot->installerVersion);
    slot->installerVersion = nullptr;

    // Only an adapter with callJsonMapMethod is told of its release; one with only callMethod is
    // unloaded without a call.
    if (slot->callJsonMapMethodEntry != nullptr) {
        JsonMap* map = systemCallMap("Kestrova_Release", "-3", nullptr, nullptr);
        if (map != nullptr) {
            slot->callJsonMapMethodEntry(map, "Kestrova_Release");
            freeJsonMap(map);
        } else {
            // The adapter is not told, but it is unloaded all the same: a copy
            // left loaded would stay mapped for the life of the service, and
            // its file would turn the slot's next session away from copying.
            KESTROVA_ALLOC_FAIL();
        }
    }

    // The slot's pointers are cleared before unloading, so the slot never keeps a pointer into a
    // library that is gone.
    void* module = slot->module;
    slot->module = nullptr;
    slot->callMethodEntry = nullptr;
    slot->callJsonMapMethodEntry = nullptr;

    // A slot with no module counts as released.
    bool unloaded = true;
    if (module == nullptr) {
        logWarning("FreeLibrary: ", "NULL");
    } else {
        std::string error;
        unloaded = platformModuleFree(module, &error);
        if (!unloaded) {
            logWarning("Free library error code: ", error.c_str());
        }
    }
    if (isLogReady()) {
        if (unloaded) {
            logNormal("Release adapter state: ", "Success");
        } else {
            logWarning("Release adapter state: ", "Fail");
        }
    }

    if (slot->adapterPath[0] != '\0') {
        // Only the session's own copy goes; the installed file, loaded when the
        // copy failed, is the installation itself.
        if (slot->adapterIsCopy && isCopyFileOf(slot->adapterPath, index)) {
            std::error_code error;
            const bool deleted = std::filesystem::remove(slot->adapterPath, error);
            if (isLogReady()) {
                if (deleted) {
                    logNormal("Delete adapter state: ", "Success");
                } else {
                    logWarning("Delete adapter state: ", "Fail");
                }
            }
        } else if (isLogReady()) {
            logNormal("Delete adapter state: ", "Installed adapter kept");
        }
    }
    // The slot is left empty whatever happened above, ready for the next open.
    memset(slot->adapterPath, 0, sizeof(slot->adapterPath));
    slot->adapterIsCopy = false;
}

// Passing null for either hook turns that step off in callAdapterCopy.
void setTopWindowHooks(void (*start)(uint32_t processId, int allWindows), void (*stop)()) noexcept {
    gl.startTopWindow = start;
    gl.stopTopWindow = stop;
}
