// The GPKI component as a COM class: the object with its 60 methods, its class
// factory and the library's exports, DllGetClassObject and DllCanUnloadNow.
// The methods are made from the component's method list (GpkiComponent.h):
// each one's dispatch takes the token lock, turns the BSTRs into UTF-8,
// hands them to the method's body, turns the body's result back, records the
// outcome as lastError and never lets an exception out. The bodies do their
// work through Token, CertFields, CodePage and FileAccess (or the CMS and XML
// family behind ComponentMethods.h and CmsMethods.h).

#include "common/com/Com.h"
#include "common/com/ComText.h"
#include "common/com/GpkiComponent.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "component/CertFields.h"
#include "component/Cms.h"
#include "component/CmsMethods.h"
#include "component/CodePage.h"
#include "component/ComponentMethods.h"
#include "component/FileAccess.h"
#include "component/Token.h"

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#ifndef KESTROVA_COMPONENT_VERSION
#define KESTROVA_COMPONENT_VERSION "0.0.0"
#endif

#define COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

constexpr size_t kMaxDialogStrings = 256;
constexpr size_t kMaxDialogStringLength = 4096;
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
// The method bodies
// ===========================================================================

// One body a method, named after it, in the list's order. A body gets the
// object's state, each BSTR argument as UTF-8 text (wiped after the call),
// each LONG as a long, and then its result: std::string& for a text, long&
// for a number (0 unless the body sets it), VARIANT* for a list (VT_EMPTY on
// entry); it returns the outcome. The dispatch (GpkiComponentObject::call)
// hands the result back only on success.
namespace body {

// The one body that answers the HRESULT itself: no lock, and no outcome of
// its own, so it reads the outcome of the method before it.
HRESULT get_lastError(const ComponentState& state, LONG* pVal) {
    if (!pVal)
        return E_POINTER;
    *pVal = static_cast<LONG>(state.lastError);
    return S_OK;
}

// The token's certificates that fit iFlags (usage and kind bits, nothing else).
long certificatesFitting(ComponentState& state, long iFlags, std::vector<TokenCertificate>& list) {
    if (iFlags & ~(kKeyUsageMask | kKeyKindMask))
        return kTokenBadArgument;
    return tokenListCertificates(state, iFlags, list);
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

// The certificate text fields: each reads the certificate given as its first
// argument and answers one field (CertFields.h).
template <typename Field>
long certField(ComponentState& state, const std::string& cert, long iFlags, std::string& out,
               Field field) {
    std::string der;
    long rc = tokenCertificateFromText(state, cert, der);
    return rc == kTokenOk ? field(der, iFlags, out) : rc;
}
#define KESTROVA_CERT_FIELD_METHODS(X)                                                             \
    X(CAPICertGetSerialNumber, certSerialNumber)                                                   \
    X(CAPICertGetIssuer, certIssuer)                                                               \
    X(CAPICertGetSubject, certSubject)                                                             \
    X(GPKI_GetTailOfCitizenID, certTailOfCitizenId)                                                \
    X(GPKI_GetOrganizationID, certOrganizationId)                                                  \
    X(GPKI_GetCardHolderRank, certCardHolderRank)                                                  \
    X(GPKI_GetCertTypeOID, certTypeOid)                                                            \
    X(GPKI_GetEntityOID, certEntityOid)                                                            \
    X(CAPICertGetPublicKey, certPublicKey)                                                         \
    X(CAPICertGetNotBefore, certNotBefore)                                                         \
    X(CAPICertGetNotAfter, certNotAfter)                                                           \
    X(CAPICertGetVersion, certVersion)                                                             \
    X(CryptCertGetSignatureAlgorithm, certSignatureAlgorithm)                                      \
    X(CryptCertGetExtension, certExtensions)
#define KESTROVA_CERT_FIELD_METHOD(method, field)                                                  \
    long method(ComponentState& state, const std::string& cert, long iFlags, std::string& out) {   \
        return certField(state, cert, iFlags, out, field);                                         \
    }
KESTROVA_CERT_FIELD_METHODS(KESTROVA_CERT_FIELD_METHOD)
#undef KESTROVA_CERT_FIELD_METHOD
#undef KESTROVA_CERT_FIELD_METHODS

long GPKI_GetCertType(ComponentState& state, const std::string& strCert, long iFlags, long& type) {
    std::string der;
    long rc = tokenCertificateFromText(state, strCert, der);
    return rc == kTokenOk ? certType(der, iFlags, type) : rc;
}

long GPKI_CertGetSubjectDirectoryAttrs(ComponentState& state, const std::string& strCert,
                                       const std::string& strOID, long iFlags, std::string& out) {
    std::string der;
    long rc = tokenCertificateFromText(state, strCert, der);
    return rc == kTokenOk ? certSubjectDirectoryAttrs(der, strOID, iFlags, out) : rc;
}

// The XML methods: componentXml with the texts each one takes; an absent
// text is empty, an absent flag 0.
// (pin, xml, id, flags)
#define KESTROVA_XML_SIGN_METHODS(X)                                                               \
    X(GPKI_XMLSignTemplate, kXmlSignTemplate)                                                      \
    X(GPKI_XMLSignTemplateFile, kXmlSignTemplateFile)                                              \
    X(GPKI_XMLSignTemplateDigest, kXmlSignTemplateDigest)
#define KESTROVA_XML_SIGN_METHOD(NAME, METHOD)                                                     \
    long NAME(ComponentState& state, const std::string& pin, const std::string& xml,               \
              const std::string& id, long iFlags, std::string& out) {                              \
        return componentXml(state, METHOD, pin, xml, std::string(), id, iFlags, out);              \
    }
KESTROVA_XML_SIGN_METHODS(KESTROVA_XML_SIGN_METHOD)
#undef KESTROVA_XML_SIGN_METHOD
#undef KESTROVA_XML_SIGN_METHODS

// (xml, id)
#define KESTROVA_XML_DIGEST_METHODS(X)                                                             \
    X(GPKI_XMLCalcTemplateDigest, kXmlCalcTemplateDigest)                                          \
    X(GPKI_XMLCalcTemplateFileDigest, kXmlCalcTemplateFileDigest)
#define KESTROVA_XML_DIGEST_METHOD(NAME, METHOD)                                                   \
    long NAME(ComponentState& state, const std::string& xml, const std::string& id,                \
              std::string& out) {                                                                  \
        return componentXml(state, METHOD, std::string(), xml, std::string(), id, 0, out);         \
    }
KESTROVA_XML_DIGEST_METHODS(KESTROVA_XML_DIGEST_METHOD)
#undef KESTROVA_XML_DIGEST_METHOD
#undef KESTROVA_XML_DIGEST_METHODS

// (xml, id, flags)
#define KESTROVA_XML_UPDATE_METHODS(X)                                                             \
    X(GPKI_XMLSignTemplateFileUpdate, kXmlSignTemplateFileUpdate)                                  \
    X(GPKI_XMLSignTemplateDigestUpdate, kXmlSignTemplateDigestUpdate)                              \
    X(GPKI_XMLSignTemplateUpdate, kXmlSignTemplateUpdate)
#define KESTROVA_XML_UPDATE_METHOD(NAME, METHOD)                                                   \
    long NAME(ComponentState& state, const std::string& xml, const std::string& id, long iFlags,   \
              std::string& out) {                                                                  \
        return componentXml(state, METHOD, std::string(), xml, std::string(), id, iFlags, out);    \
    }
KESTROVA_XML_UPDATE_METHODS(KESTROVA_XML_UPDATE_METHOD)
#undef KESTROVA_XML_UPDATE_METHOD
#undef KESTROVA_XML_UPDATE_METHODS

// (pin, in, out file, id, flags): the signed document goes to a file, the
// answer is 0.
#define KESTROVA_XML_FILE_METHODS(X)                                                               \
    X(GPKI_XMLSignTemplateFile2File, kXmlSignTemplateFile2File)                                    \
    X(GPKI_XMLSignTemplateDigest2File, kXmlSignTemplateDigest2File)
#define KESTROVA_XML_FILE_METHOD(NAME, METHOD)                                                     \
    long NAME(ComponentState& state, const std::string& pin, const std::string& in,                \
              const std::string& outFile, const std::string& id, long iFlags, long&) {             \
        std::string out;                                                                           \
        long rc = componentXml(state, METHOD, pin, in, outFile, id, iFlags, out);                  \
        secureWipe(out);                                                                           \
        return rc;                                                                                 \
    }
KESTROVA_XML_FILE_METHODS(KESTROVA_XML_FILE_METHOD)
#undef KESTROVA_XML_FILE_METHOD
#undef KESTROVA_XML_FILE_METHODS

// The steps of a signature over several calls: the ones that start take a PIN.
#define KESTROVA_SIGN_START_METHODS(X)                                                             \
    X(GPKI_SignDataInit, kSignDataInit)                                                            \
    X(GPKI_SignInit, kSignInit)                                                                    \
    X(GPKI_SignInitLogin, kSignInitLogin)
#define KESTROVA_SIGN_START_METHOD(NAME, STEP)                                                     \
    long NAME(ComponentState& state, const std::string& pin, long lFlags, long& number) {          \
        return componentSignStep(state, STEP, pin, lFlags, number);                                \
    }
KESTROVA_SIGN_START_METHODS(KESTROVA_SIGN_START_METHOD)
#undef KESTROVA_SIGN_START_METHOD
#undef KESTROVA_SIGN_START_METHODS

long GPKI_SignDataFinal(ComponentState& state, long lFlags, long& number) {
    return componentSignStep(state, kSignDataFinal, std::string(), lFlags, number);
}

long GPKI_SignFinal(ComponentState& state, long lFlags, long& number) {
    return componentSignStep(state, kSignFinal, std::string(), lFlags, number);
}

long GPKI_EncryptByCert(ComponentState& state, const std::string& strCert,
                        const std::string& strData, long iFlags, std::string& out) {
    return componentEncryptByCert(state, strCert, strData, iFlags, out);
}

long GPKI_Decrypt(ComponentState& state, const std::string& strCipher, long iFlags, long iKeyUsage,
                  std::string& out) {
    return componentDecrypt(state, std::string(), strCipher, iFlags, iKeyUsage, out);
}

long GPKI_DecryptEx(ComponentState& state, const std::string& sOptPIN, const std::string& strCipher,
                    long iFlags, long iKeyUsage, std::string& out) {
    return componentDecrypt(state, sOptPIN, strCipher, iFlags, iKeyUsage, out);
}

long GPKI_Decrypt2File(ComponentState& state, const std::string& strCipher,
                       const std::string& strOutFilePath, long iFlags, long iKeyUsage, long&) {
    return componentDecrypt2File(state, strCipher, strOutFilePath, iFlags, iKeyUsage);
}

long GPKI_RSADecrypt(ComponentState& state, const std::string& strCipher,
                     const std::string& strPinCode, long iFlags, std::string& out) {
    return componentRsaDecrypt(state, strCipher, strPinCode, iFlags, out);
}

long GPKI_RSAEncryptByCert(ComponentState& state, const std::string& strCert,
                           const std::string& strData, long iFlags, std::string& out) {
    return componentRsaEncryptByCert(state, strCert, strData, iFlags, out);
}

long GPKI_GetAttributeCert(ComponentState& state, const std::string& strReader,
                           const std::string& strPIN, long iFlags, std::string& out) {
    return componentGetAttributeCert(state, strReader, strPIN, iFlags, out);
}

long GPKI_SignData(ComponentState& state, const std::string& sOptPIN, const std::string& sData,
                   const std::string& signcodepage, long iFlags, long iHashFlag, std::string& out) {
    return componentSignData(state, sOptPIN, sData, signcodepage, iFlags, iHashFlag, out);
}

long GPKI_SignDataUpdate(ComponentState& state, const std::string& sData,
                         const std::string& signcodepage, long iFlags, long iHashFlag,
                         std::string& out) {
    return componentSignDataUpdate(state, sData, signcodepage, iFlags, iHashFlag, out);
}

long GPKI_PureSign(ComponentState& state, const std::string& sOptPIN, const std::string& sData,
                   const std::string& signcodepage, long iFlags, long iHashFlag, std::string& out) {
    return componentPureSign(state, sOptPIN, sData, signcodepage, iFlags, iHashFlag, out);
}

long CryptSignatureGetAlgorithm(ComponentState& state, const std::string& strSignature, long iFlags,
                                long index, std::string& out) {
    return componentSignatureAlgorithm(state, strSignature, iFlags, index, out);
}

long GPKI_SetReaderSlot(ComponentState& state, long, long slot, long& chosen) {
    long rc = tokenSelectSlot(state, slot);
    if (rc == kTokenOk)
        chosen = slot;
    return rc;
}

long GPKI_EnumCertsToString(ComponentState& state, long iFlags, std::string& out) {
    std::vector<TokenCertificate> list;
    long rc = certificatesFitting(state, iFlags, list);
    if (rc != kTokenOk)
        return rc;
    for (const TokenCertificate& cert : list)
        out += base64Encode(cert.der) + ";";
    if (!list.empty())
        state.cachedCert = list.front().der;
    return kTokenOk;
}

long GPKI_Base64Encode(ComponentState& state, const std::string& srcData,
                       const std::string& codePage, std::string& out) {
    std::string bytes;
    long rc = codePageFromUtf8(srcData, codePage, state.codePage, bytes);
    if (rc == kTokenOk)
        out = base64Encode(bytes);
    secureWipe(bytes);
    return rc;
}

long GPKI_Base64Decode(ComponentState& state, const std::string& base64String,
                       const std::string& outCodePage, std::string& out) {
    std::string bytes;
    long rc = base64Decode(base64String, bytes) ? kTokenOk : kTokenBadBase64;
    if (rc == kTokenOk)
        rc = codePageToUtf8(bytes, outCodePage, state.codePage, out);
    secureWipe(bytes);
    return rc;
}

long GPKI_ReadFile(ComponentState& state, const std::string& strFilepath, long flags,
                   std::string& out) {
    if (flags != 0 && flags != 1)
        return kTokenBadArgument;
    std::string bytes;
    long rc = fileAccessRead(strFilepath, kFileAccessMaxRead, bytes);
    if (rc == kTokenOk) {
        if (flags == 1)
            out = base64Encode(bytes);
        else
            rc = codePageToUtf8(bytes, std::string(), state.codePage, out);
    }
    secureWipe(bytes);
    return rc;
}

long GPKI_SetPKCS11Driver(ComponentState& state, const std::string& bPath, long& count) {
    return tokenSelectModule(state, bPath, count);
}

long SetXMLReferenceDirs(ComponentState& state, const std::string& bstrMultiRefDir) {
    return componentSetReferenceDirs(state, bstrMultiRefDir);
}

long GPKI_GetSerialNumber(ComponentState& state, std::string& serial) {
    return tokenSerialNumber(state, serial);
}

long SetCodePage(ComponentState& state, long codePage) {
    if (!codePageKnown(codePage))
        return kTokenBadCodePage;
    state.codePage = codePage;
    return kTokenOk;
}

long GPKI_GetSlotCount(ComponentState& state, long& count) {
    return tokenCount(state, count);
}

long GPKI_VerifyPIN(ComponentState& state, const std::string& bPIN, long, long&) {
    return tokenLogin(state, bPIN);
}

long GPKI_GetErrorPINCount(ComponentState& state, long& tries) {
    return tokenPinTriesLeft(state, tries);
}

long GetVersion(ComponentState&, long flag, std::string& out) {
    out = flag == 1 ? std::string("ARDEQKestrova GPKI component ") + KESTROVA_COMPONENT_VERSION +
                          " (GnuTLS " + gnutls_check_version(nullptr) + ")"
                    : std::string(KESTROVA_COMPONENT_VERSION);
    return kTokenOk;
}

long GPKI_DetectCard(ComponentState& state, long, long& present) {
    bool found = false;
    long rc = tokenDetect(state, found);
    if (rc == kTokenOk)
        present = found ? 1 : 0;
    return rc;
}

long GPKI_GetCachedCert(ComponentState& state, std::string& out) {
    if (state.cachedCert.empty())
        return kTokenNoCertificate;
    out = base64Encode(state.cachedCert);
    return kTokenOk;
}

long SetDialogString(ComponentState& state, long dlgID, long IDS, const std::string& value, long&) {
    if (value.size() > kMaxDialogStringLength)
        return kTokenTooLarge;
    auto key = std::make_pair(dlgID, IDS);
    if (!state.dialogStrings.count(key) && state.dialogStrings.size() >= kMaxDialogStrings)
        return kTokenTooLarge;
    state.dialogStrings[key] = value;
    return kTokenOk;
}

} // namespace body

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

    // Runs a method body under the token lock, records its outcome and turns
    // every exception into a failing HRESULT.
    template <typename Body> HRESULT run(const char* name, Body&& body) noexcept {
        try {
            auto guard = tokenLock();
            logNormal("Component method: ", name);
            long result = body();
            if (result != kTokenOk)
                result = afterFailure(result);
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
    ULONG Release() noexcept override {
        ULONG left = --references;
        if (left == 0)
            delete this;
        return left;
    }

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

    // Each method of the list hands its arguments to its body (namespace
    // body): a null result pointer is refused, the result cleared, then
    // under run the BSTRs become UTF-8 texts in order (the first that fails
    // ends the call) and the body's result is handed back on success.
    template <typename Result, typename Body, typename... In>
    HRESULT call(const char* name, Body body, Result pVal, In... in) noexcept {
        if constexpr (!std::is_same_v<Result, NoResult>) {
            if (!pVal)
                return E_POINTER;
            clearResult(pVal);
        }
        return run(name, [&]() -> long {
            std::tuple<Held<In>...> held;
            long rc = kTokenOk;
            std::apply([&](auto&... h) { ((rc = rc == kTokenOk ? hold(h, in) : rc), ...); }, held);
            if (rc != kTokenOk)
                return rc;
            return std::apply([&](auto&... h) { return finish(body, pVal, view(h)...); }, held);
        });
    }

    // get_lastError's body answers for itself, outside run: reading the
    // outcome must neither wait for the token lock nor become an outcome.
    HRESULT call(const char*, HRESULT (*body)(const ComponentState&, LONG*), LONG* pVal) noexcept {
        return body(state, pVal);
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
        return call(#NAME, body::NAME, KESTROVA_RESULT_##RESULT GPKI_ARGUMENTS(P));                \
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
                // The component's own log lines join the system's log when it is on.
                auto guard = tokenLock();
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
