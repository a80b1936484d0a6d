// A GPKI component for the tests: implements the whole interface with canned
// answers and records what it receives, so tests can prove which method the
// adapter called, with which arguments, and whether it was called at all.
// Built in the tree as a real shared library, registered by the tests through
// a registration file in a temporary registry folder; never installed.

#include "common/com/ComText.h"
#include "common/com/GpkiComponent.h"
#include "tests/testcomponent/TestComponentControl.h"
#include "tests/testcomponent/TestDialog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One argument of a recorded call. isText chooses whether text or number holds the value; the
// other field is left as null or 0 by the text and number helpers.
struct Argument {
    bool isText;
    BSTR text;
    LONG number;
};

// Where a received BSTR lay and how many bytes it had, so a test can check the exact buffer that
// arrived. Only the caller's pointer is stored; the text is not copied here.
struct TextArgument {
    const void* address;
    size_t bytes;
};

// State shared by every component object in the library. The call fields and answers are reset by
// testComponentReset, and the mutex guards them. The two object counters are atomics and are read
// without the lock.
struct Recorder {
    std::mutex mutex;
    int calls = 0;
    std::string lastMethod;
    std::string lastArguments;
    std::vector<TextArgument> textArguments;
    HRESULT failure = S_OK;
    bool nullText = false;
    std::string textAnswer;
    bool textAnswerSet = false;
    // Answer of every method with a LONG result unless a test sets another. Reset restores 42.
    LONG numberAnswer = 42;
    int enumMode = kEnumThreeStrings;
    // liveObjects rises in the constructor and falls in the destructor. createdObjects only rises,
    // and reset sets it back to zero while liveObjects is kept, so a leak check can span resets.
    std::atomic<int> liveObjects{0};
    std::atomic<int> createdObjects{0};
};

// With KESTROVA_TEST_COMPONENT_ECHO set, text methods answer
// "<method>(<arguments>)", so a test that only sees answers (through the
// service) can tell what reached the component.
bool echoArguments() {
    // Any non-empty value turns echo on; an unset or empty variable leaves it off.
    const char* echo = getenv("KESTROVA_TEST_COMPONENT_ECHO");
    return echo != nullptr && echo[0] != 0;
}

// Function-local static, built on first use from any thread, so the recorder exists before the
// first object or control call touches it.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// Gives a readable form for the recorded argument text: "<null>" for a null BSTR and "<nomem>"
// when conversion fails. The converted buffer belongs to this function and is released with free
// after copying.
std::string utf8Of(BSTR text) {
    if (text == nullptr)
        return "<null>";
    char* utf8 = nullptr;
    if (FAILED(utf8FromBstr(text, &utf8)))
        return "<nomem>";
    std::string s = utf8;
    free(utf8);
    return s;
}

// The count starts at 1, the creator's own reference; Factory::CreateInstance drops it once the
// caller holds its own.
struct TestComponent final : IGpkiComponent, ISupportErrorInfo {
    std::atomic<ULONG> references{1};

    TestComponent() {
        recorder().liveObjects++;
        recorder().createdObjects++;
    }
    ~TestComponent() { recorder().liveObjects--; }

    // Records the call; S_OK or the forced failure (with an error object).
    HRESULT record(const char* method, std::initializer_list<Argument> arguments) {
        // Called before the recorder lock is taken, so whatever it does cannot block control calls
        // from the test.
        testComponentShowDialogs();
        Recorder& r = recorder();
        std::lock_guard<std::mutex> hold(r.mutex);
        r.calls++;
        r.lastMethod = method;
        // Only the latest call is kept. Arguments are joined with "|" in order, e.g. text "a" then
        // number 7 records "a|7".
        r.lastArguments.clear();
        r.textArguments.clear();
        bool first = true;
        for (const Argument& a : arguments) {
            if (!first)
                r.lastArguments += "|";
            first = false;
            if (a.isText) {
                r.lastArguments += utf8Of(a.text);
                r.textArguments.push_back({a.text, SysStringByteLen(a.text)});
            } else {
                r.lastArguments += std::to_string(a.number);
            }
        }
        // With a forced failure, the error object is set for the thread before returning.
        // SetErrorInfo takes its own reference, so ours is released at once. Every method then
        // fails with the same HRESULT.
        if (r.failure != S_OK) {
            IErrorInfo* info = nullptr;
            if (SUCCEEDED(createErrorInfo(IID_IGpkiComponent, "TestComponent", "forced failure",
                                          &info))) {
                SetErrorInfo(0, info);
                info->Release();
            }
        }
        return r.failure;
    }

    static Argument text(BSTR b) { return Argument{true, b, 0}; }
    static Argument number(LONG n) { return Argument{false, nullptr, n}; }

    // Order of choice: null out pointer, then a failed call (out left null), then the null-text
    // setting (S_OK with null), then a fixed answer, then echo, then "answer:<method>". With echo
    // on, a call Foo("a", 7) answers "Foo(a|7)". The text is chosen under the lock and converted
    // after it is released.
    HRESULT textResult(HRESULT hr, const char* method, BSTR* out) {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (FAILED(hr))
            return hr;
        Recorder& r = recorder();
        std::string answer;
        {
            std::lock_guard<std::mutex> hold(r.mutex);
            if (r.nullText)
                return S_OK;
            if (r.textAnswerSet)
                answer = r.textAnswer;
            else if (echoArguments())
                answer = std::string(method) + "(" + r.lastArguments + ")";
            else
                answer = std::string("answer:") + method;
        }
        return bstrFromUtf8(answer.c_str(), out);
    }

    // The output is zeroed first, so a failed call leaves 0 rather than the caller's old value.
    HRESULT numberResult(HRESULT hr, LONG* out) {
        if (out == nullptr)
            return E_POINTER;
        *out = 0;
        if (FAILED(hr))
            return hr;
        *out = recorder().numberAnswer;
        return S_OK;
    }

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        // IUnknown and IDispatch both map to the IGpkiComponent base, so every query for identity
        // gets the same pointer.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IGpkiComponent) {
            *ppv = static_cast<IGpkiComponent*>(this);
        } else if (riid == IID_ISupportErrorInfo) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return comRelease(this, references); }

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
        // Error objects are promised only for IGpkiComponent, the only interface whose calls set
        // them in record.
        return riid == IID_IGpkiComponent ? S_OK : S_FALSE;
    }

    // IDispatch: the adapter never calls through Invoke.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo != nullptr)
            *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // How each kind of result is answered after the call was recorded.
    HRESULT answer(HRESULT hr, const char*) { return hr; }
    HRESULT answer(HRESULT hr, const char* method, BSTR* pVal) {
        return textResult(hr, method, pVal);
    }
    HRESULT answer(HRESULT hr, const char*, LONG* pVal) { return numberResult(hr, pVal); }
    // VariantInit runs before the failure check, so a failed call still hands back a VT_EMPTY
    // variant.
    HRESULT answer(HRESULT hr, const char*, VARIANT* pVal) {
        if (pVal == nullptr)
            return E_POINTER;
        VariantInit(pVal);
        if (FAILED(hr))
            return hr;
        return makeEnumResult(recorder().enumMode, pVal);
    }

    static Argument argument(BSTR b) { return text(b); }
    static Argument argument(LONG n) { return number(n); }
    // Each parameter goes through the argument overloads, so BSTRs become text and LONGs numbers,
    // in declaration order.
    template <typename... A> HRESULT recordCall(const char* method, A... arguments) {
        return record(method, {argument(arguments)...});
    }

    // The array takes a copy of the variant, so the local BSTR is cleared on success and failure
    // alike. It is only used on VT_VARIANT arrays.
    static HRESULT putString(SAFEARRAY* array, LONG index, const char* text) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        HRESULT hr = bstrFromUtf8(text, &v.bstrVal);
        if (SUCCEEDED(hr))
            hr = SafeArrayPutElement(array, &index, &v);
        VariantClear(&v);
        return hr;
    }

    // vt and parray are set before the elements are filled. If a later put fails, the partly
    // filled array is still owned by the VARIANT for the caller to clear.
    static HRESULT makeEnumResult(int mode, VARIANT* out) {
        switch (mode) {
        case kEnumBoolTrue:
        case kEnumBoolFalse:
            out->vt = VT_BOOL;
            out->boolVal = mode == kEnumBoolTrue ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        case kEnumScalar:
            out->vt = VT_I4;
            out->lVal = 9;
            return S_OK;
        case kEnumStringArray: {
            // Two BSTR slots that are never filled, so both elements stay null strings.
            SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
            if (array == nullptr)
                return E_OUTOFMEMORY;
            out->vt = VT_ARRAY | VT_BSTR;
            out->parray = array;
            return S_OK;
        }
        case kEnumEmptyArray: {
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 0);
            if (array == nullptr)
                return E_OUTOFMEMORY;
            out->vt = VT_ARRAY | VT_VARIANT;
            out->parray = array;
            return S_OK;
        }
        case kEnumMixed: {
            // Five slots: "x", VT_I4 5, VT_INT -7, VT_BOOL true, and an empty last one.
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 5);
            if (array == nullptr)
                return E_OUTOFMEMORY;
            out->vt = VT_ARRAY | VT_VARIANT;
            out->parray = array;
            HRESULT hr = putString(array, 0, "x");
            VARIANT v;
            VariantInit(&v);
            LONG i = 1;
            v.vt = VT_I4;
            v.lVal = 5;
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(array, &i, &v);
            i = 2;
            v.vt = VT_INT;
            v.intVal = -7;
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(array, &i, &v);
            i = 3;
            v.vt = VT_BOOL;
            v.boolVal = VARIANT_TRUE;
            if (SUCCEEDED(hr))
                hr = SafeArrayPutElement(array, &i, &v);
            return hr; // element 4 stays VT_EMPTY
        }
        case kEnumLowerBound: {
            // Lower bound 3 and two elements, so valid indexes are 3 and 4 and a reader that
            // assumes 0 misses both.
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 3, 2);
            if (array == nullptr)
                return E_OUTOFMEMORY;
            out->vt = VT_ARRAY | VT_VARIANT;
            out->parray = array;
            HRESULT hr = putString(array, 3, "p");
            if (SUCCEEDED(hr))
                hr = putString(array, 4, "q");
            return hr;
        }
        default: {
            // Reached for kEnumThreeStrings and for any mode value without its own case.
            SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
            if (array == nullptr)
                return E_OUTOFMEMORY;
            out->vt = VT_ARRAY | VT_VARIANT;
            out->parray = array;
            HRESULT hr = putString(array, 0, "cert-a");
            if (SUCCEEDED(hr))
                hr = putString(array, 1, "cert-b");
            if (SUCCEEDED(hr))
                hr = putString(array, 2, "cert-c");
            return hr;
        }
        }
    }

    // Every method of the list: record the call, then answer by the kind of
    // its result.
#define TEST_METHOD(NAME, RESULT, P)                                                               \
    HRESULT NAME(GPKI_DECLARATION(RESULT, P)) override {                                           \
        return answer(recordCall(#NAME GPKI_ARGUMENTS(P)), #NAME GPKI_RESULT_ARGUMENT_##RESULT);   \
    }
    // Each method of the interface list is expanded by TEST_METHOD. Its name is stringified for
    // recording, and its result parameter picks the answer overload.
    GPKI_COMPONENT_METHODS(TEST_METHOD)
#undef TEST_METHOD
};

// A single static object, so its AddRef and Release return fixed values and nothing is counted or
// deleted.
struct Factory final : IClassFactory {
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // One static factory for the life of the library.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // Aggregation is refused; only stand-alone objects are made.
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        TestComponent* object = new (std::nothrow) TestComponent();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        // QueryInterface adds the caller's reference, and then the constructor's reference is
        // released. The caller's pointer ends up as the one holding the object.
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

Factory factory;

} // namespace

TEST_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // Only the GPKI component class is served; any other class ID leaves the output null.
    if (rclsid != CLSID_GpkiComponent)
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, ppv);
}

// Restores every default, including the number answer 42 and the three-string enum mode.
// liveObjects is left untouched so objects still alive from earlier tests stay visible.
TEST_EXPORT void testComponentReset() noexcept {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.calls = 0;
    r.lastMethod.clear();
    r.lastArguments.clear();
    r.textArguments.clear();
    r.failure = S_OK;
    r.nullText = false;
    r.textAnswer.clear();
    r.textAnswerSet = false;
    r.numberAnswer = 42;
    r.enumMode = kEnumThreeStrings;
    r.createdObjects = 0;
}

TEST_EXPORT int testComponentCallCount() noexcept {
    std::lock_guard<std::mutex> hold(recorder().mutex);
    return recorder().calls;
}

// The pointer refers to the recorder's own string after the lock is released, so it reflects only
// the call recorded before it was read.
TEST_EXPORT const char* testComponentLastMethod() noexcept {
    std::lock_guard<std::mutex> hold(recorder().mutex);
    return recorder().lastMethod.c_str();
}

TEST_EXPORT const char* testComponentLastArguments() noexcept {
    std::lock_guard<std::mutex> hold(recorder().mutex);
    return recorder().lastArguments.c_str();
}

TEST_EXPORT bool testComponentTextArgument(int index, const void** outAddress,
                                           size_t* outBytes) noexcept {
    std::lock_guard<std::mutex> hold(recorder().mutex);
    const std::vector<TextArgument>& list = recorder().textArguments;
    // A negative or too-large index or a null output returns false and writes nothing.
    if (index < 0 || (size_t)index >= list.size() || outAddress == nullptr || outBytes == nullptr)
        return false;
    *outAddress = list[(size_t)index].address;
    *outBytes = list[(size_t)index].bytes;
    return true;
}

TEST_EXPORT void testComponentSetFailure(HRESULT hr) noexcept {
    std::lock_guard<std::mutex> hold(recorder().mutex);
    recorder().failure = hr;
}

// A null text makes text methods answer S_OK with a null BSTR. A non-null text becomes the answer
// of every text method and takes precedence over echo.
TEST_EXPORT void testComponentSetTextAnswer(const char* text) noexcept {
    std::lock_guard<std::mutex> hold(recorder().mutex);
    recorder().nullText = text == nullptr;
    recorder().textAnswerSet = text != nullptr;
    recorder().textAnswer = text != nullptr ? text : "";
}

TEST_EXPORT void testComponentSetNumberAnswer(LONG number) noexcept {
    recorder().numberAnswer = number;
}

TEST_EXPORT void testComponentSetEnumMode(int mode) noexcept {
    recorder().enumMode = mode;
}

// Objects constructed and not yet destroyed; zero after a test means every reference was released.
TEST_EXPORT int testComponentLiveObjects() noexcept {
    return recorder().liveObjects.load();
}

TEST_EXPORT int testComponentCreatedObjects() noexcept {
    return recorder().createdObjects.load();
}
