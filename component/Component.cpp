// The GPKI component as a COM class: the object with its 60 methods, its class
// factory and the library's exports, DllGetClassObject and DllCanUnloadNow.
// The methods are made from the component's method list (GpkiComponent.h):
// each one's dispatch takes the token lock, turns the BSTRs into UTF-8,
// hands them to the method's body (ComponentMethods.h, MethodBodies.cpp),
// turns the body's result back, records the outcome as lastError and never
// lets an exception out.

#include "common/com/Com.h"
#include "common/com/ComText.h"
#include "common/com/GpkiComponent.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "component/Cms.h"
#include "component/CodePage.h"
#include "component/ComponentMethods.h"
#include "component/Token.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#define COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

constexpr size_t kMaxTextInput = 64u * 1024u * 1024u;

// HRESULT of an outcome: FACILITY_ITF with the outcome number as code, so
// the number survives in the HRESULT's low 16 bits.
HRESULT hresultOf(long result) {
    if (result == kTokenOk)
        return S_OK;
    if (result == kTokenNoMemory)
        return E_OUTOFMEMORY;
    return static_cast<HRESULT>(0x80040000u | (static_cast<unsigned long>(result) & 0xFFFFu));
}

// A BSTR argument as UTF-8; wiped when it goes, whatever it held.
struct Text {
    std::string s;
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { secureWipe(s.data(), s.size()); }
};

long textOf(BSTR bstr, Text& out) {
    if (SysStringLen(bstr) > kMaxTextInput)
        return kTokenTooLarge;
    char* utf8 = nullptr;
    if (FAILED(utf8FromBstr(bstr, &utf8)) || !utf8)
        return kTokenNoMemory;
    out.s.assign(utf8);
    freeSecret(utf8);
    return kTokenOk;
}

long bstrOut(const std::string& text, BSTR* pVal) {
    if (text.empty()) {
        *pVal = nullptr;
        return kTokenOk;
    }
    return SUCCEEDED(bstrFromUtf8Length(text.data(), text.size(), pVal)) ? kTokenOk
                                                                         : kTokenNoMemory;
}

// How the dispatch holds an argument while the body runs: a BSTR as its
// UTF-8 text (wiped when the call ends), a LONG as a long.
template <typename In> using Held = std::conditional_t<std::is_same_v<In, BSTR>, Text, long>;

long hold(Text& held, BSTR in) {
    return textOf(in, held);
}
long hold(long& held, LONG in) {
    held = in;
    return kTokenOk;
}
const std::string& view(const Text& held) {
    return held.s;
}
long view(long held) {
    return held;
}

// The result of a method without one.
struct NoResult {};

// get_lastError reads the outcome of the method before it.
constexpr bool readsOutcome(std::string_view method) {
    return method == "get_lastError";
}

// Methods that only count or detect tokens: while another object's card call
// holds the token lock they answer from the last listing instead of waiting.
constexpr bool countsTokens(std::string_view method) {
    return method == "GPKI_GetSlotCount" || method == "GPKI_DetectCard";
}

// Methods that touch no token and nothing of the process (the object's own
// settings and conversions of the texts given): they run without the token
// lock, so a page converting a text waits for no other page's card call.
constexpr bool touchesNoToken(std::string_view method) {
    return method == "GetVersion" || method == "GPKI_Base64Encode" ||
           method == "GPKI_Base64Decode" || method == "SetCodePage" || method == "SetDialogString";
}

void clearResult(BSTR* pVal) {
    *pVal = nullptr;
}
void clearResult(LONG* pVal) {
    *pVal = 0;
}
void clearResult(VARIANT* pVal) {
    VariantInit(pVal);
}

} // namespace

// ===========================================================================
// The bodies that answer in COM terms
// ===========================================================================

// The other bodies are in MethodBodies.cpp (ComponentMethods.h).
namespace methodBody {

// The outcome of the method before (the dispatch runs it outside run).
long get_lastError(ComponentState& state, long& out) {
    out = state.lastError;
    return kTokenOk;
}

long GPKI_EnumCerts(ComponentState& state, long iFlags, VARIANT* pVal) {
    std::vector<TokenCertificate> list;
    long rc = certificatesFitting(state, iFlags, list);
    if (rc != kTokenOk)
        return rc;
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(list.size()));
    if (!array)
        return kTokenNoMemory;
    for (size_t i = 0; i < list.size(); ++i) {
        VARIANT item;
        VariantInit(&item);
        item.vt = VT_BSTR;
        std::string b64 = base64Encode(list[i].der);
        if (FAILED(bstrFromUtf8Length(b64.data(), b64.size(), &item.bstrVal))) {
            SafeArrayDestroy(array);
            return kTokenNoMemory;
        }
        LONG index = static_cast<LONG>(i);
        HRESULT hr = SafeArrayPutElement(array, &index, &item);
        VariantClear(&item);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return kTokenNoMemory;
        }
    }
    if (!list.empty())
        state.cachedCert = list.front().der;
    pVal->vt = VT_ARRAY | VT_VARIANT;
    pVal->parray = array;
    return kTokenOk;
}

} // namespace methodBody

// ===========================================================================
// The component object
// ===========================================================================

struct GpkiComponentObject final : IGpkiComponent, ISupportErrorInfo {
    std::atomic<ULONG> references{1};
    ComponentState state;

    GpkiComponentObject() { liveObjects++; }
    ~GpkiComponentObject() {
        componentStateRelease(state);
        liveObjects--;
    }

    // Runs a method body under the token lock (without it for a body that
    // touches no token), records its outcome and turns every exception into a
    // failing HRESULT.
    template <bool Locked = true, typename Body>
    HRESULT run(const char* name, Body&& body) noexcept {
        try {
            std::unique_lock<std::recursive_mutex> guard;
            if constexpr (Locked)
                guard = tokenLock();
            logNormal("Component method: ", name);
            long result = body();
            // A body without the lock has no token state to clear up.
            if constexpr (Locked) {
                if (result != kTokenOk)
                    result = afterFailure(result);
            }
            // No error object (SetErrorInfo): the caller's COM runtime is its
            // own copy with its own thread slot and never takes one set here,
            // so it would stay in this library's slot and leak when the thread
            // ends. The outcome travels in the HRESULT and in lastError.
            componentSetError(state, result,
                              result == kTokenOk ? nullptr : tokenResultText(result));
            return hresultOf(result);
        } catch (const std::bad_alloc&) {
            KESTROVA_ALLOC_FAIL();
            state.lastError = kTokenNoMemory;
            tokenCacheDrop(state);
            return E_OUTOFMEMORY;
        } catch (...) {
            logError("Component method failed: ", name);
            state.lastError = kTokenDeviceError;
            tokenCacheDrop(state);
            return E_FAIL;
        }
    }

    // No key object or listing survives a failure. A token operation that
    // failed because the card has just left its reader says so: "no token"
    // is what the page can act on, not "signing failed".
    long afterFailure(long result) {
        tokenCacheDrop(state);
        switch (result) {
        case kTokenSignFailed:
        case kTokenDecryptFailed:
        case kTokenDeviceError:
        case kTokenNoKey:
        case kCmsXmlSignFailed:
        case kCmsXmlDecryptFailed:
            break;
        default:
            return result;
        }
        bool present = true;
        if (tokenDetect(state, present) == kTokenOk && !present)
            return kTokenNoToken;
        return result;
    }

    // --- IUnknown --------------------------------------------------------

    HRESULT QueryInterface(REFIID riid, void** ppvObject) noexcept override {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IGpkiComponent)
            *ppvObject = static_cast<IGpkiComponent*>(this);
        else if (riid == IID_ISupportErrorInfo)
            *ppvObject = static_cast<ISupportErrorInfo*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() noexcept override { return ++references; }
    ULONG Release() noexcept override { return comRelease(this, references); }

    // --- ISupportErrorInfo -------------------------------------------------

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) noexcept override {
        return riid == IID_IGpkiComponent ? S_OK : S_FALSE;
    }

    // --- IDispatch: the table is the only way in ---------------------------

    HRESULT GetTypeInfoCount(UINT* pctinfo) noexcept override {
        if (!pctinfo)
            return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) noexcept override {
        if (ppTInfo)
            *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) noexcept override {
        return E_NOTIMPL;
    }

    // --- The methods ---------------------------------------------------------

    // Each method of the list hands its arguments to its body
    // (ComponentMethods.h): a null result pointer is refused, the result
    // cleared, then under run the BSTRs become UTF-8 texts in order (the
    // first that fails ends the call) and the body's result is handed back
    // on success. A body that reads the outcome (Outside) runs as it is:
    // it must neither wait for the token lock nor become an outcome.
    template <bool Outside, bool Counts, bool Free, typename Result, typename Body, typename... In>
    HRESULT call(const char* name, Body body, Result pVal, In... in) noexcept {
        if constexpr (!std::is_same_v<Result, NoResult>) {
            if (!pVal)
                return E_POINTER;
            clearResult(pVal);
        }
        if constexpr (Counts) {
            // Held by this thread from here on when free: run takes it again.
            auto probe = tokenTryLock();
            if (!probe.owns_lock() && answeredFromKeptListing(name, pVal))
                return S_OK;
            return call<Outside, false, Free>(name, body, pVal, in...);
        } else if constexpr (Outside) {
            static_assert(sizeof...(In) == 0, "a body outside run takes no arguments");
            return hresultOf(finish(body, pVal));
        } else {
            return run<!Free>(name, [&]() -> long {
                std::tuple<Held<In>...> held;
                long rc = kTokenOk;
                std::apply([&](auto&... h) { ((rc = rc == kTokenOk ? hold(h, in) : rc), ...); },
                           held);
                if (rc != kTokenOk)
                    return rc;
                return std::apply([&](auto&... h) { return finish(body, pVal, view(h)...); }, held);
            });
        }
    }

    // A counting method's answer from the last listing, for when the token
    // lock is busy. False when nothing was listed yet: the caller then waits
    // for the lock and lists.
    bool answeredFromKeptListing(const char* name, LONG* pVal) noexcept {
        long count = 0;
        try {
            if (!tokenCountKept(state, count))
                return false;
        } catch (...) {
            return false;
        }
        logNormal("Component method (last listing): ", name);
        if (std::string_view(name) == "GPKI_DetectCard")
            *pVal = state.slotIndex >= 0 && state.slotIndex < count ? 1 : 0;
        else
            *pVal = count;
        componentSetError(state, kTokenOk);
        return true;
    }
    template <typename Result> bool answeredFromKeptListing(const char*, Result) noexcept {
        return false;
    }

    // The body's text is handed back as *pVal; whatever it held is wiped.
    template <typename Body, typename... V> long finish(Body body, BSTR* pVal, const V&... v) {
        std::string out;
        long rc = body(state, v..., out);
        if (rc == kTokenOk)
            rc = bstrOut(out, pVal);
        secureWipe(out);
        return rc;
    }
    template <typename Body, typename... V> long finish(Body body, LONG* pVal, const V&... v) {
        long number = 0;
        long rc = body(state, v..., number);
        if (rc == kTokenOk)
            *pVal = static_cast<LONG>(number);
        return rc;
    }
    template <typename Body, typename... V> long finish(Body body, VARIANT* pVal, const V&... v) {
        return body(state, v..., pVal);
    }
    template <typename Body, typename... V> long finish(Body body, NoResult, const V&... v) {
        return body(state, v...);
    }

#define KESTROVA_RESULT_Text pVal
#define KESTROVA_RESULT_Number pVal
#define KESTROVA_RESULT_List pVal
#define KESTROVA_RESULT_None                                                                       \
    NoResult {}
#define KESTROVA_COMPONENT_METHOD(NAME, RESULT, P)                                                 \
    HRESULT NAME(GPKI_DECLARATION(RESULT, P)) noexcept override {                                  \
        return call<readsOutcome(#NAME), countsTokens(#NAME), touchesNoToken(#NAME)>(              \
            #NAME, methodBody::NAME, KESTROVA_RESULT_##RESULT GPKI_ARGUMENTS(P));                  \
    }
    GPKI_COMPONENT_METHODS(KESTROVA_COMPONENT_METHOD)
#undef KESTROVA_COMPONENT_METHOD
#undef KESTROVA_RESULT_Text
#undef KESTROVA_RESULT_Number
#undef KESTROVA_RESULT_List
#undef KESTROVA_RESULT_None
};

// ===========================================================================
// Class factory and exports
// ===========================================================================

namespace {

struct ComponentFactory final : IClassFactory {
    HRESULT QueryInterface(REFIID riid, void** ppvObject) noexcept override {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory)
            return E_NOINTERFACE;
        *ppvObject = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The factory is static: it lives as long as the library.
    ULONG AddRef() noexcept override { return 2; }
    ULONG Release() noexcept override { return 1; }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) noexcept override {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter)
            return CLASS_E_NOAGGREGATION;
        try {
            {
                // The component's own log lines join the system's log when it
                // is on. A lock of its own: a new page's component must not
                // wait for the token lock another page's card call holds.
                static std::mutex logSetup;
                std::lock_guard<std::mutex> guard(logSetup);
                if (!isLogReady())
                    setLog("GpkiComponent");
            }
            auto* object = new GpkiComponentObject();
            HRESULT hr = object->QueryInterface(riid, ppvObject);
            object->Release();
            return hr;
        } catch (const std::bad_alloc&) {
            KESTROVA_ALLOC_FAIL();
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }

    HRESULT LockServer(BOOL fLock) noexcept override {
        if (fLock)
            serverLocks++;
        else
            serverLocks--;
        return S_OK;
    }
};

ComponentFactory factory;

} // namespace

COMPONENT_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_GpkiComponent)
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

COMPONENT_EXPORT HRESULT DllCanUnloadNow() noexcept {
    return liveObjects.load() == 0 && serverLocks.load() <= 0 ? S_OK : S_FALSE;
}
