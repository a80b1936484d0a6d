// Class creation through registration files, the thread's error object and
// the _com_error exception.

#include "common/com/Com.h"
#include "common/com/ComText.h"
#include "common/platform/Platform.h"
#include "common/runtime/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// A registration file holds one path; anything longer is not ours.
static const size_t kMaxRegistrationBytes = 4096;

// Process-wide count of CoInitialize/CoInitializeEx calls not yet matched by CoUninitialize; it is
// atomic so threads can initialise and uninitialise concurrently.
static struct { std::atomic<int> initCount; } gl;

// Never destroyed (trivial type), so the library stays unloadable.
static thread_local IErrorInfo* threadErrorInfo = nullptr;

// ===========================================================================
// Initialisation
// ===========================================================================

HRESULT CoInitialize(void* pvReserved) noexcept {
    // Same as CoInitializeEx with no flags, so it shares the count and its S_OK / S_FALSE answer.
    return CoInitializeEx(pvReserved, 0);
}

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit) noexcept {
    // The answer depends only on the count before the increment: the first call sees 0 and gets
    // S_OK, every later one gets S_FALSE, and neither argument changes that.
    return gl.initCount.fetch_add(1) == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() noexcept {
    // A compare-and-swap loop keeps the count from dropping below zero, so an extra CoUninitialize
    // at 0 leaves it at 0. A failed exchange reloads count and the loop retries with the fresh
    // value.
    int count = gl.initCount.load();
    while (count > 0 && !gl.initCount.compare_exchange_weak(count, count - 1)) {
    }
}

// ===========================================================================
// Class creation
// ===========================================================================

void comRegistryFolder(char* out, size_t outLength) noexcept {
    // Without a buffer there is nowhere to write, not even the empty answer.
    if (out == nullptr || outLength == 0)
        return;
    // Empty is the "no folder" answer, kept when anything below fails or the path does not fit.
    out[0] = 0;
    try {
        std::string folder;
        // A non-empty KESTROVA_COM_REGISTRY names the folder outright; otherwise it is "com"
        // beside the executable, and with no executable folder the answer stays empty.
        const char* overridden = getenv("KESTROVA_COM_REGISTRY");
        if (overridden != nullptr && overridden[0] != 0) {
            folder = overridden;
        } else {
            std::string executeFolder = platformExecutableFolder();
            if (!executeFolder.empty())
                folder = executeFolder + "/com";
        }
        // Trailing slashes go so callers can append "/" and a file name, but a lone "/" is kept:
        // "/opt/app//" becomes "/opt/app", "/" stays "/".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        // The text and its terminator must both fit: with outLength 10, a folder of up to 9
        // characters is copied and a 10-character one leaves out empty.
        if (folder.size() < outLength)
            memcpy(out, folder.c_str(), folder.size() + 1);
    } catch (...) {
        // std::string may throw on allocation; since the function is noexcept, any exception
        // becomes the empty answer.
        out[0] = 0;
    }
}

// The library path of a registration file: its first line, trimmed. Empty
// when the file is missing, unreadable, too long or blank.
static std::string readRegistration(const std::string& path) {
    // Closes the file on every return below; unique_ptr does not call it when fopen gave null.
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file)
        return std::string();
    char buffer[kMaxRegistrationBytes + 1];
    // One byte more than the limit is read so an over-long file shows itself: n reaches
    // kMaxRegistrationBytes + 1 only when the file is longer than the limit.
    size_t n = fread(buffer, 1, sizeof buffer, file.get());
    if (n > kMaxRegistrationBytes)
        return std::string();
    std::string line(buffer, n);
    // Only the first line counts, whether it ends in \n or \r\n; the rest of the file is ignored.
    size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos)
        line.resize(end);
    // Spaces and tabs around the path are trimmed: "  /lib/x.so \r\n" gives "/lib/x.so", and a
    // line of blanks gives the empty result.
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    size_t last = line.find_last_not_of(" \t");
    return line.substr(first, last - first + 1);
}

static HRESULT createInstanceFromRegistry(REFCLSID rclsid, REFIID riid, void** ppv) {
    char folder[4096];
    comRegistryFolder(folder, sizeof folder);
    // With no registry folder at all, every class counts as unregistered.
    if (folder[0] == 0)
        return REGDB_E_CLASSNOTREG;
    // guidToText writes 38 characters plus a terminator, so 40 bytes hold the braced CLSID text.
    char clsidText[40];
    guidToText(rclsid, clsidText, sizeof clsidText);
    // Each class has its own file, <folder>/{CLSID}.component, whose first line names the library
    // that implements it.
    std::string registration = std::string(folder) + "/" + clsidText + ".component";
    std::string libraryPath = readRegistration(registration);
    if (libraryPath.empty()) {
        logWarning("COM class not registered: ", registration.c_str());
        return REGDB_E_CLASSNOTREG;
    }
    // The library stays loaded for the life of the process, as an in-process
    // server does: objects it made may outlive any one caller.
    std::string error;
    void* module = platformModuleLoad(libraryPath.c_str(), &error);
    if (module == nullptr) {
        logError("COM library load fail: ", libraryPath.c_str());
        logError("COM library load error: ", error.c_str());
        return CO_E_DLLNOTFOUND;
    }
    // The library must export KESTROVA_COM_CLASS_OBJECT_EXPORT with the DllGetClassObjectFunction
    // signature; a library without it fails as CO_E_ERRORINDLL.
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(
        platformModuleSymbol(module, KESTROVA_COM_CLASS_OBJECT_EXPORT, &error));
    if (getClassObject == nullptr) {
        logError("COM library has no class object: ", libraryPath.c_str());
        return CO_E_ERRORINDLL;
    }
    IClassFactory* factory = nullptr;
    // A failure from the library's class object is passed back to the caller unchanged.
    HRESULT hr = getClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    // A success that delivers no factory cannot be used, so it is reported as E_UNEXPECTED instead
    // of being dereferenced.
    if (factory == nullptr)
        return E_UNEXPECTED;
    // No outer object is passed because CoCreateInstance already refused aggregation. The factory
    // is released right after, whether or not creation worked.
    hr = factory->CreateInstance(nullptr, riid, ppv);
    factory->Release();
    // Whatever the factory left in *ppv on failure is replaced by null, so callers see null with
    // every failing HRESULT.
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv) noexcept {
    // *ppv is nulled before any other check, so every failure below leaves it null.
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    // Only in-process classes can be created; a context without CLSCTX_INPROC_SERVER or
    // CLSCTX_INPROC_HANDLER is answered as if the class were not registered.
    if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0)
        return REGDB_E_CLASSNOTREG;
    // The string building in createInstanceFromRegistry may throw; this noexcept function maps any
    // exception to E_OUTOFMEMORY with *ppv null.
    try {
        return createInstanceFromRegistry(rclsid, riid, ppv);
    } catch (...) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
}

HRESULT OleRun(IUnknown* pUnknown) noexcept {
    // No server is started: a non-null object counts as running, and a null one gets E_INVALIDARG.
    return pUnknown == nullptr ? E_INVALIDARG : S_OK;
}

// ===========================================================================
// Error objects
// ===========================================================================

namespace {

// The error object built by createErrorInfo holds a fixed GUID, source and description, with no
// help file or context.
struct ErrorInfoObject final : IErrorInfo {
    // Starts at 1, which is the reference handed to createErrorInfo's caller.
    std::atomic<ULONG> references{1};
    GUID guid{};
    BSTR source = nullptr;
    BSTR description = nullptr;

    ~ErrorInfoObject() {
        SysFreeString(source);
        SysFreeString(description);
    }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr)
            return E_POINTER;
        // Answers for IUnknown and IErrorInfo only, adding one reference for each successful
        // query.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo) {
            AddRef();
            *ppvObject = static_cast<IErrorInfo*>(this);
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    // The count goes to comRelease, which is also how createErrorInfo drops a half-built object.
    ULONG Release() override { return comRelease(this, references); }
    // Every getter returns a fresh copy the caller frees with SysFreeString; a null field gives
    // null with S_OK, and a null out-pointer gives E_POINTER.
    static HRESULT copyOut(BSTR from, BSTR* to) {
        if (to == nullptr)
            return E_POINTER;
        *to = nullptr;
        if (from == nullptr)
            return S_OK;
        *to = SysAllocStringLen(from, SysStringLen(from));
        return *to == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    HRESULT GetGUID(GUID* pGUID) override {
        if (pGUID == nullptr)
            return E_POINTER;
        *pGUID = guid;
        return S_OK;
    }
    HRESULT GetSource(BSTR* pBstrSource) override { return copyOut(source, pBstrSource); }
    HRESULT GetDescription(BSTR* pBstrDescription) override {
        return copyOut(description, pBstrDescription);
    }
    // No help file is kept, so the result is always null with S_OK.
    HRESULT GetHelpFile(BSTR* pBstrHelpFile) override { return copyOut(nullptr, pBstrHelpFile); }
    HRESULT GetHelpContext(DWORD* pdwHelpContext) override {
        if (pdwHelpContext == nullptr)
            return E_POINTER;
        *pdwHelpContext = 0;
        return S_OK;
    }
};

} // namespace

HRESULT createErrorInfo(REFGUID guid, const char* source, const char* description,
                        IErrorInfo** out) noexcept {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    // nothrow new turns an allocation failure into E_OUTOFMEMORY instead of an exception.
    ErrorInfoObject* object = new (std::nothrow) ErrorInfoObject();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    object->guid = guid;
    // If the source conversion fails, the description is not tried; either failure drops the
    // object through its one reference.
    if (FAILED(bstrFromUtf8(source, &object->source)) ||
        FAILED(bstrFromUtf8(description, &object->description))) {
        object->Release();
        return E_OUTOFMEMORY;
    }
    *out = object;
    // The caller owns the single reference and must Release it, also after passing it to
    // SetErrorInfo, which takes its own.
    return S_OK;
}

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) noexcept {
    // The new object gains a reference before the old one loses its own, so setting the current
    // object again keeps it alive; a null perrinfo just clears the slot.
    if (perrinfo != nullptr)
        perrinfo->AddRef();
    // Each thread has its own slot, and the reserved argument plays no part.
    IErrorInfo* previous = threadErrorInfo;
    threadErrorInfo = perrinfo;
    if (previous != nullptr)
        previous->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) noexcept {
    if (pperrinfo == nullptr)
        return E_INVALIDARG;
    *pperrinfo = threadErrorInfo;
    // The thread's reference passes to the caller, who must Release it; the emptied slot makes a
    // second call return S_FALSE with null until SetErrorInfo runs again.
    threadErrorInfo = nullptr;
    return *pperrinfo == nullptr ? S_FALSE : S_OK;
}

// ===========================================================================
// _com_error
// ===========================================================================

_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo) noexcept : hr_(hr), errorInfo_(perrinfo) {}

// Copies share the error object and each holds its own reference; the HRESULT constructor takes
// over the reference it is given without adding one.
_com_error::_com_error(const _com_error& that) noexcept
    : hr_(that.hr_), errorInfo_(that.errorInfo_) {
    if (errorInfo_ != nullptr)
        errorInfo_->AddRef();
}

_com_error& _com_error::operator=(const _com_error& that) noexcept {
    if (this != &that) {
        // The new object gains its reference before the old one is released, so two errors sharing
        // one object never let it reach zero in between.
        if (that.errorInfo_ != nullptr)
            that.errorInfo_->AddRef();
        if (errorInfo_ != nullptr)
            errorInfo_->Release();
        hr_ = that.hr_;
        errorInfo_ = that.errorInfo_;
    }
    return *this;
}

// Releases the one reference this error holds, whether it was adopted at construction or added by
// a copy.
_com_error::~_com_error() {
    if (errorInfo_ != nullptr)
        errorInfo_->Release();
}

// Returns fixed text for a short list of HRESULTs and "Unknown error" for all others; the strings
// are static and nothing is freed.
const char* _com_error::ErrorMessage() const noexcept {
    switch (hr_) {
    case S_OK:
        return "No error";
    case E_NOTIMPL:
        return "Not implemented";
    case E_NOINTERFACE:
        return "No such interface supported";
    case E_POINTER:
        return "Invalid pointer";
    case E_ABORT:
        return "Operation aborted";
    case E_FAIL:
        return "Unspecified error";
    case E_UNEXPECTED:
        return "Catastrophic failure";
    case E_ACCESSDENIED:
        return "Access is denied";
    case E_OUTOFMEMORY:
        return "Not enough memory resources are available to complete this operation";
    case E_INVALIDARG:
        return "The parameter is incorrect";
    case CLASS_E_CLASSNOTAVAILABLE:
        return "ClassFactory cannot supply requested class";
    case REGDB_E_CLASSNOTREG:
        return "Class not registered";
    case DISP_E_TYPEMISMATCH:
        return "Type mismatch";
    case DISP_E_EXCEPTION:
        return "Exception occurred";
    default:
        return "Unknown error";
    }
}

void _com_issue_error(HRESULT hr) {
    // Thrown with no error object, so the exception carries only the code.
    throw _com_error(hr);
}

void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid) {
    IErrorInfo* info = nullptr;
    // The thread's error object is taken only when punk reports, through ISupportErrorInfo, that
    // interface riid supports errors; otherwise it stays in the thread slot.
    if (punk != nullptr) {
        ISupportErrorInfo* support = nullptr;
        if (SUCCEEDED(
                punk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) &&
            support != nullptr) {
            // GetErrorInfo hands over its reference, which the thrown _com_error then owns; any
            // answer other than S_OK leaves no error object.
            if (support->InterfaceSupportsErrorInfo(riid) == S_OK && GetErrorInfo(0, &info) != S_OK)
                info = nullptr;
            support->Release();
        }
    }
    throw _com_error(hr, info);
}
