// The 60 component functions: each reads its keys from the request map, calls
// one method of the GPKI component and turns the result into the answer. They
// differ only in keys, kinds and result, all three given by the component's
// method list (GPKI_COMPONENT_METHODS); one runner does the common work so
// every member keeps the same order of reading, refusing, calling, answering
// and wiping.

#include "adapter/AdapterInternal.h"

#include "common/com/ComText.h"
#include "common/json/Json.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

// The name the "Safe in" line gives as the handlers' source.
constexpr const char* kSourceName = "AdapterProject";
constexpr int kComponentError = 61011;
constexpr int kMaxParameters = 5;

// How a method's result becomes the answer, by the kind of its result
// parameter; a method without one (None) answers "0".
enum AnswerKind { kAnswerText, kAnswerNumber, kAnswerList, kAnswerNone };

// Parameter values by their place in the key list; texts are UTF-16 copies
// that are wiped on every path.
struct CallArguments {
    BSTR text[kMaxParameters];
    LONG number[kMaxParameters];
};

struct CallResult {
    BSTR text;
    LONG number;
    VARIANT list;
};

typedef HRESULT (*Invoker)(IGpkiComponent* component, const CallArguments& a, CallResult& r);

struct MethodSpec {
    const char* handlerName;
    const char* methodName;
    AnswerKind answer;
    // False for the one key read without the missing-key report (GetVersion).
    bool checkKeys;
    Invoker invoke;
    GpkiParameter params[kMaxParameters + 1]; // ends with a null name
};

// ===========================================================================
// Results
// ===========================================================================

// Raises the component error when a conversion could not allocate.
void checkConversion(HRESULT hr) {
    if (FAILED(hr))
        _com_issue_error(hr);
}

void answerText(BSTR text) {
    if (SysStringLen(text) == 0) {
        // An empty result leaves no answer; the export then returns "".
        adapterSetAnswer(nullptr);
        return;
    }
    char* utf8 = nullptr;
    checkConversion(utf8FromBstr(text, &utf8));
    adapterTakeAnswer(utf8);
}

// A list element as text: strings as they are, integers in decimal, other
// kinds as nothing (the ";" still follows).
void appendListElement(const VARIANT& element, std::string& out) {
    if (element.vt == VT_BSTR) {
        char* utf8 = nullptr;
        checkConversion(utf8FromBstr(element.bstrVal, &utf8));
        out += utf8;
        freeSecret(utf8);
    } else if (element.vt == VT_I4 || element.vt == VT_INT) {
        VARIANT text;
        VariantInit(&text);
        HRESULT hr = VariantChangeType(&text, &element, 0, VT_BSTR);
        if (FAILED(hr))
            _com_issue_error(hr);
        char* utf8 = nullptr;
        hr = utf8FromBstr(text.bstrVal, &utf8);
        VariantClear(&text);
        checkConversion(hr);
        out += utf8;
        free(utf8);
    }
    out += ";";
}

void answerList(const VARIANT& value) {
    if (value.vt == VT_BOOL) {
        adapterSetAnswer(value.boolVal != VARIANT_FALSE ? "1" : "0");
        return;
    }
    if ((value.vt & VT_ARRAY) == 0 || (value.vt & VT_BYREF) != 0 || value.parray == nullptr) {
        adapterSetAnswer(nullptr);
        return;
    }
    SAFEARRAY* array = value.parray;
    VARTYPE elementType = (VARTYPE)(value.vt & ~VT_ARRAY);
    LONG lower = 0;
    LONG upper = -1;
    HRESULT hr = SafeArrayGetLBound(array, 1, &lower);
    if (SUCCEEDED(hr))
        hr = SafeArrayGetUBound(array, 1, &upper);
    if (FAILED(hr))
        _com_issue_error(hr);
    if (elementType != VT_VARIANT) {
        // Only lists of variants are understood; the others are reported in
        // the log element by element.
        for (int64_t i = lower; i <= upper; i++)
            logWarningNumber("Error!! value->vt & ~VT_ARRAY = ", (long)elementType);
        adapterSetAnswer(nullptr);
        return;
    }
    if (SafeArrayGetDim(array) != 1) {
        // A table is no list of certificates.
        adapterSetAnswer(nullptr);
        return;
    }
    std::string text;
    for (int64_t i = lower; i <= upper; i++) {
        LONG index = (LONG)i;
        VARIANT element;
        VariantInit(&element);
        hr = SafeArrayGetElement(array, &index, &element);
        if (FAILED(hr))
            _com_issue_error(hr);
        try {
            appendListElement(element, text);
        } catch (...) {
            VariantClear(&element);
            throw;
        }
        VariantClear(&element);
    }
    adapterSetAnswer(text.empty() ? nullptr : text.c_str());
}

// ===========================================================================
// The runner
// ===========================================================================

// Reads the keys in their order. A text that cannot be converted for lack of
// memory is remembered: the call then ends as a component error. With
// outMissingKeyCode given, an absent key sets it to 61016 (Json.h).
HRESULT readParameters(const MethodSpec& spec, const JsonMap* map, CallArguments& args,
                       int32_t* outMissingKeyCode) {
    HRESULT conversion = S_OK;
    for (int i = 0; i < kMaxParameters && spec.params[i].name != nullptr; i++) {
        const GpkiParameter& p = spec.params[i];
        if (p.kind == kGpkiNumber) {
            args.number[i] = (LONG)getInteger(map, p.name, outMissingKeyCode);
            continue;
        }
        char* value = getValue(map, p.name, outMissingKeyCode);
        if (value != nullptr) {
            HRESULT hr = bstrFromUtf8(value, &args.text[i]);
            freeSecret(value);
            if (FAILED(hr) && SUCCEEDED(conversion))
                conversion = hr;
        }
    }
    return conversion;
}

void callComponent(const MethodSpec& spec, const CallArguments& args, HRESULT conversion,
                   CallResult& result) {
    try {
        IGpkiComponent* component = adapterComponent();
        logNormal("Ready into component func: ", spec.methodName);
        if (component == nullptr)
            _com_issue_error(E_POINTER);
        checkConversion(conversion);
        HRESULT hr = spec.invoke(component, args, result);
        if (FAILED(hr))
            _com_issue_errorex(hr, component, IID_IGpkiComponent);
        logNormal("Finish component func: ", spec.methodName);
        switch (spec.answer) {
        case kAnswerText:
            answerText(result.text);
            break;
        case kAnswerNumber:
            adapterSetAnswerNumber(result.number);
            break;
        case kAnswerList:
            answerList(result.list);
            break;
        case kAnswerNone:
            adapterSetAnswer("0");
            break;
        }
    } catch (const _com_error& error) {
        logWarning("", "Catch component exception");
        logWarningNumber("Component error code: ", (long)error.Error());
        adapterSetAnswerNumber(kComponentError);
        char line[256];
        snprintf(line, sizeof line, "Safe in %s at %d lines in %s", spec.handlerName, __LINE__,
                 kSourceName);
        logError("[Safe Line] ", line);
    } catch (const std::bad_alloc&) {
        KESTROVA_ALLOC_FAIL();
        adapterSetAnswerNumber(kComponentError);
    }
}

void runComponentMethod(const MethodSpec& spec, const JsonMap* map) {
    logNormal("Into adapter function: ", spec.handlerName);
    CallArguments args;
    memset(&args, 0, sizeof args);
    CallResult result;
    result.text = nullptr;
    result.number = 0;
    VariantInit(&result.list);

    bool refused = false;
    HRESULT conversion = S_OK;
    if (spec.params[0].name != nullptr) {
        int32_t missingKeyCode = 0;
        conversion = readParameters(spec, map, args, spec.checkKeys ? &missingKeyCode : nullptr);
        if (missingKeyCode != 0 && isTrue(map, "AdapterJsonKeyCheck")) {
            adapterSetAnswerNumber(missingKeyCode);
            refused = true;
        }
    }
    if (!refused)
        callComponent(spec, args, conversion, result);

    // PINs and data must not stay behind in freed memory of the library.
    for (BSTR& text : args.text)
        secureFreeBstr(&text);
    secureFreeBstr(&result.text);
    VariantClear(&result.list);
}

} // namespace

// ===========================================================================
// The members
// ===========================================================================

// The value a parameter of type P takes: a text or number read at its place,
// or the field of the result that its kind names.
template <typename P> P argumentAt(const CallArguments& a, CallResult& r, size_t i) {
    if constexpr (std::is_same_v<P, BSTR>)
        return a.text[i];
    else if constexpr (std::is_same_v<P, LONG>)
        return a.number[i];
    else if constexpr (std::is_same_v<P, BSTR*>)
        return &r.text;
    else if constexpr (std::is_same_v<P, LONG*>)
        return &r.number;
    else {
        static_assert(std::is_same_v<P, VARIANT*>, "a component parameter of another type");
        return &r.list;
    }
}

template <typename... P, size_t... I>
HRESULT invokeAt(IGpkiComponent* c, HRESULT (IGpkiComponent::*method)(P...), const CallArguments& a,
                 CallResult& r, std::index_sequence<I...>) {
    return (c->*method)(argumentAt<P>(a, r, I)...);
}

// Calls method with the parameters read for it, in the order of its list.
template <typename... P>
HRESULT invokeMethod(IGpkiComponent* c, HRESULT (IGpkiComponent::*method)(P...),
                     const CallArguments& a, CallResult& r) {
    return invokeAt(c, method, a, r, std::index_sequence_for<P...>{});
}

// "flag" is read without the missing-key report: GetVersion never answers 61016.
constexpr bool checksKeys(std::string_view method) {
    return method != "GetVersion";
}

// One handler a method of the list: the keys are its parameter names.
#define COMPONENT_API(NAME, RESULT, P)                                                             \
    static void ComponentAPI_##NAME(const JsonMap* map) {                                          \
        static constexpr MethodSpec spec = {                                                       \
            "ComponentAPI_" #NAME,                                                                 \
            #NAME,                                                                                 \
            kAnswer##RESULT,                                                                       \
            checksKeys(#NAME),                                                                     \
            [](IGpkiComponent* c, const CallArguments& a, CallResult& r) -> HRESULT {              \
                return invokeMethod(c, &IGpkiComponent::NAME, a, r);                               \
            },                                                                                     \
            {GPKI_SKIP_FIRST(~GPKI_DESCRIPTIONS(P))}};                                             \
        runComponentMethod(spec, map);                                                             \
    }
GPKI_COMPONENT_METHODS(COMPONENT_API)
#undef COMPONENT_API

#define ENTRY(NAME, RESULT, P) {#NAME, ComponentAPI_##NAME},
const AdapterFunction kComponentFunctions[ADAPTER_COMPONENT_FUNCTIONS] = {
    GPKI_COMPONENT_METHODS(ENTRY)};
#undef ENTRY
