// The GPKI component as a COM class: the object with its 60 methods, its class
// factory and the library's one export, DllGetClassObject. Method bodies take
// the token lock, turn BSTRs into UTF-8, do their work through Token, CertFields,
// CodePage and FileAccess (or the CMS and XML family), record the outcome as
// lastError and never let an exception out.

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

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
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

// The BSTR arguments of a method as UTF-8, in order; the first that fails ends it.
template <size_t N> long textsOf(const BSTR (&inputs)[N], Text (&out)[N]) {
    long rc = kTokenOk;
    for (size_t i = 0; i < N && rc == kTokenOk; ++i)
        rc = textOf(inputs[i], out[i]);
    return rc;
}

} // namespace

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

    // The BSTR arguments become UTF-8 texts in order (the first that fails
    // ends the call), then body works on them, under run.
    template <size_t N, typename Body>
    HRESULT withTexts(const char* name, const BSTR (&inputs)[N], Body&& body) noexcept {
        return run(name, [&]() -> long {
            Text texts[N];
            long rc = textsOf(inputs, texts);
            return rc == kTokenOk ? body(texts) : rc;
        });
    }

    // The shape of most methods: body's out text is handed back as *pVal.
    // Whatever out held is wiped.
    template <size_t N, typename Body>
    HRESULT textsToText(const char* name, const BSTR (&inputs)[N], BSTR* pVal,
                        Body&& body) noexcept {
        if (!pVal)
            return E_POINTER;
        *pVal = nullptr;
        return withTexts(name, inputs, [&](Text* in) -> long {
            std::string out;
            long rc = body(in, out);
            if (rc == kTokenOk)
                rc = bstrOut(out, pVal);
            secureWipe(out);
            return rc;
        });
    }

    // The same for methods that answer a number: *pVal is 0 unless body
    // succeeds, then the number body set.
    template <size_t N, typename Body>
    HRESULT textsToNumber(const char* name, const BSTR (&inputs)[N], LONG* pVal,
                          Body&& body) noexcept {
        if (!pVal)
            return E_POINTER;
        *pVal = 0;
        return withTexts(name, inputs, [&](Text* in) -> long {
            long number = 0;
            long rc = body(in, number);
            if (rc == kTokenOk)
                *pVal = static_cast<LONG>(number);
            return rc;
        });
    }

    // A text field of the certificate given as the one argument.
    template <typename Field>
    HRESULT certText(const char* name, BSTR strCert, LONG iFlags, BSTR* pVal,
                     Field field) noexcept {
        return textsToText(name, {strCert}, pVal, [&](Text* in, std::string& out) {
            std::string der;
            long rc = tokenCertificateFromText(state, in[0].s, der);
            return rc == kTokenOk ? field(der, iFlags, out) : rc;
        });
    }

    HRESULT notSupported(const char* name) noexcept {
        return run(name, []() -> long { return kTokenNotSupported; });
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

    // --- 0 .. 9 --------------------------------------------------------------

    HRESULT get_lastError(LONG* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = static_cast<LONG>(state.lastError);
        return S_OK;
    }

    // The certificate text fields: each method reads the certificate given as
    // its one argument and answers one field (CertFields.h).
#define KESTROVA_CERT_FIELD_METHODS(X)                         \
    X(CAPICertGetSerialNumber, certSerialNumber)              \
    X(CAPICertGetIssuer, certIssuer)                          \
    X(CAPICertGetSubject, certSubject)                        \
    X(GPKI_GetTailOfCitizenID, certTailOfCitizenId)           \
    X(GPKI_GetOrganizationID, certOrganizationId)             \
    X(GPKI_GetCardHolderRank, certCardHolderRank)             \
    X(GPKI_GetCertTypeOID, certTypeOid)                       \
    X(GPKI_GetEntityOID, certEntityOid)                       \
    X(CAPICertGetPublicKey, certPublicKey)                    \
    X(CAPICertGetNotBefore, certNotBefore)                    \
    X(CAPICertGetNotAfter, certNotAfter)                      \
    X(CAPICertGetVersion, certVersion)                        \
    X(CryptCertGetSignatureAlgorithm, certSignatureAlgorithm) \
    X(CryptCertGetExtension, certExtensions)
#define KESTROVA_CERT_FIELD_METHOD(method, field)                              \
    HRESULT method(BSTR strCert, LONG iFlags, BSTR* pVal) noexcept override { \
        return certText(#method, strCert, iFlags, pVal, field);               \
    }
    KESTROVA_CERT_FIELD_METHODS(KESTROVA_CERT_FIELD_METHOD)
#undef KESTROVA_CERT_FIELD_METHOD
#undef KESTROVA_CERT_FIELD_METHODS

    HRESULT GPKI_EnumCerts(LONG iFlags, VARIANT* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        VariantInit(pVal);
        return run("GPKI_EnumCerts", [&]() -> long {
            std::vector<TokenCertificate> list;
            if (iFlags & ~(kKeyUsageMask | kKeyKindMask))
                return kTokenBadArgument;
            long rc = tokenListCertificates(state, iFlags, list);
            if (rc != kTokenOk)
                return rc;
            SAFEARRAY* array =
                SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(list.size()));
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
        });
    }

    HRESULT GPKI_GetCertType(BSTR strCert, LONG iFlags, LONG* pVal) noexcept override {
        return textsToNumber("GPKI_GetCertType", {strCert}, pVal, [&](Text* in, long& type) {
            std::string der;
            long rc = tokenCertificateFromText(state, in[0].s, der);
            return rc == kTokenOk ? certType(der, iFlags, type) : rc;
        });
    }

    // --- 10 .. 19 ------------------------------------------------------------


    HRESULT GPKI_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags,
                               BSTR* pVal) noexcept override {
        return textsToText("GPKI_EncryptByCert", {strCert, strData}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentEncryptByCert(state, in[0].s, in[1].s, iFlags, out);
                           });
    }

    HRESULT GPKI_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage,
                         BSTR* pVal) noexcept override {
        return textsToText("GPKI_Decrypt", {strCipher}, pVal, [&](Text* in, std::string& out) {
            return componentDecrypt(state, std::string(), in[0].s, iFlags, iKeyUsage, out);
        });
    }

    HRESULT GPKI_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG iKeyUsage,
                              LONG* pVal) noexcept override {
        return textsToNumber("GPKI_Decrypt2File", {strCipher, strOutFilePath}, pVal,
                             [&](Text* in, long&) {
                                 return componentDecrypt2File(state, in[0].s, in[1].s, iFlags,
                                                              iKeyUsage);
                             });
    }

    HRESULT GPKI_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                 BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLSignTemplate", kXmlSignTemplate, bstrPIN, bstrXML, nullptr,
                       bstrSignId, iFlags, pVal);
    }

    HRESULT GPKI_SetReaderSlot(LONG iFlags, LONG slot, LONG* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = 0;
        return run("GPKI_SetReaderSlot", [&]() -> long {
            long rc = tokenSelectSlot(state, slot);
            if (rc == kTokenOk)
                *pVal = slot;
            return rc;
        });
    }

    // --- 20 .. 29 ------------------------------------------------------------

    HRESULT GPKI_EnumCertsToString(LONG iFlags, BSTR* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = nullptr;
        return run("GPKI_EnumCertsToString", [&]() -> long {
            std::vector<TokenCertificate> list;
            if (iFlags & ~(kKeyUsageMask | kKeyKindMask))
                return kTokenBadArgument;
            long rc = tokenListCertificates(state, iFlags, list);
            if (rc != kTokenOk)
                return rc;
            std::string out;
            for (const TokenCertificate& cert : list)
                out += base64Encode(cert.der) + ";";
            if (!list.empty())
                state.cachedCert = list.front().der;
            return bstrOut(out, pVal);
        });
    }

    HRESULT GPKI_Base64Encode(BSTR srcData, BSTR codePage, BSTR* pVal) noexcept override {
        return textsToText("GPKI_Base64Encode", {srcData, codePage}, pVal,
                           [&](Text* in, std::string& out) {
                               std::string bytes;
                               long rc = codePageFromUtf8(in[0].s, in[1].s, state.codePage, bytes);
                               if (rc == kTokenOk)
                                   out = base64Encode(bytes);
                               secureWipe(bytes);
                               return rc;
                           });
    }

    HRESULT GPKI_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* pVal) noexcept override {
        return textsToText("GPKI_Base64Decode", {base64String, outCodePage}, pVal,
                           [&](Text* in, std::string& out) {
                               std::string bytes;
                               long rc = base64Decode(in[0].s, bytes) ? kTokenOk : kTokenBadBase64;
                               if (rc == kTokenOk)
                                   rc = codePageToUtf8(bytes, in[1].s, state.codePage, out);
                               secureWipe(bytes);
                               return rc;
                           });
    }

    HRESULT GPKI_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG iKeyUsage,
                           BSTR* pVal) noexcept override {
        return textsToText("GPKI_DecryptEx", {sOptPIN, strCipher}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentDecrypt(state, in[0].s, in[1].s, iFlags, iKeyUsage,
                                                       out);
                           });
    }

    HRESULT GPKI_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* pVal) noexcept override {
        return signStep("GPKI_SignDataInit", kSignDataInit, sOptPIN, lFlags, pVal);
    }
    HRESULT GPKI_SignDataFinal(LONG lFlags, LONG* pVal) noexcept override {
        return signStep("GPKI_SignDataFinal", kSignDataFinal, nullptr, lFlags, pVal);
    }

    HRESULT GPKI_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId,
                                     LONG iFlags, BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLSignTemplateFile", kXmlSignTemplateFile, bstrPIN, bstrXMLFilePath,
                       nullptr, bstrSignId, iFlags, pVal);
    }
    HRESULT GPKI_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId,
                                       BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLCalcTemplateDigest", kXmlCalcTemplateDigest, nullptr, bstrXML,
                       nullptr, bstrSignId, 0, pVal);
    }
    HRESULT GPKI_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId,
                                           BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLCalcTemplateFileDigest", kXmlCalcTemplateFileDigest, nullptr,
                       bstrXMLFilePath, nullptr, bstrSignId, 0, pVal);
    }
    HRESULT GPKI_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                       BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLSignTemplateDigest", kXmlSignTemplateDigest, bstrPIN, bstrXML,
                       nullptr, bstrSignId, iFlags, pVal);
    }

    // --- 30 .. 39 ------------------------------------------------------------

    HRESULT GPKI_ReadFile(BSTR strFilepath, LONG flags, BSTR* pVal) noexcept override {
        return textsToText("GPKI_ReadFile", {strFilepath}, pVal, [&](Text* in, std::string& out) {
            if (flags != 0 && flags != 1)
                return static_cast<long>(kTokenBadArgument);
            std::string bytes;
            long rc = fileAccessRead(in[0].s, kFileAccessMaxRead, bytes);
            if (rc == kTokenOk) {
                if (flags == 1)
                    out = base64Encode(bytes);
                else
                    rc = codePageToUtf8(bytes, std::string(), state.codePage, out);
            }
            secureWipe(bytes);
            return rc;
        });
    }

    HRESULT GPKI_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                           BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLSignTemplateFileUpdate", kXmlSignTemplateFileUpdate, nullptr,
                       bstrXMLFilePath, nullptr, bstrSignId, iFlags, pVal);
    }
    HRESULT GPKI_SignInit(BSTR sOptPIN, LONG lFlags, LONG* pVal) noexcept override {
        return signStep("GPKI_SignInit", kSignInit, sOptPIN, lFlags, pVal);
    }
    HRESULT GPKI_SignFinal(LONG lFlags, LONG* pVal) noexcept override {
        return signStep("GPKI_SignFinal", kSignFinal, nullptr, lFlags, pVal);
    }
    HRESULT GPKI_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                             BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLSignTemplateDigestUpdate", kXmlSignTemplateDigestUpdate, nullptr,
                       bstrXML, nullptr, bstrSignId, iFlags, pVal);
    }

    HRESULT GPKI_SetPKCS11Driver(BSTR bPath, LONG* pVal) noexcept override {
        return textsToNumber("GPKI_SetPKCS11Driver", {bPath}, pVal, [&](Text* in, long& count) {
            return tokenSelectModule(state, in[0].s, count);
        });
    }

    HRESULT SetXMLReferenceDirs(BSTR bstrMultiRefDir) noexcept override {
        return run("SetXMLReferenceDirs", [&]() -> long {
            Text dirs;
            long rc = textOf(bstrMultiRefDir, dirs);
            return rc == kTokenOk ? componentSetReferenceDirs(state, dirs.s) : rc;
        });
    }

    HRESULT GPKI_GetSerialNumber(BSTR* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = nullptr;
        return run("GPKI_GetSerialNumber", [&]() -> long {
            std::string serial;
            long rc = tokenSerialNumber(state, serial);
            if (rc == kTokenOk)
                rc = bstrOut(serial, pVal);
            return rc;
        });
    }

    HRESULT GPKI_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags,
                            BSTR* pVal) noexcept override {
        return textsToText("GPKI_RSADecrypt", {strCipher, strPinCode}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentRsaDecrypt(state, in[0].s, in[1].s, iFlags, out);
                           });
    }

    HRESULT GPKI_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags,
                                  BSTR* pVal) noexcept override {
        return textsToText("GPKI_RSAEncryptByCert", {strCert, strData}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentRsaEncryptByCert(state, in[0].s, in[1].s, iFlags,
                                                                out);
                           });
    }

    // --- 40 .. 49 ------------------------------------------------------------

    HRESULT GPKI_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                       BSTR* pVal) noexcept override {
        return xmlText("GPKI_XMLSignTemplateUpdate", kXmlSignTemplateUpdate, nullptr, bstrXML,
                       nullptr, bstrSignId, iFlags, pVal);
    }
    HRESULT GPKI_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath,
                                          BSTR bstrOutXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                          LONG* pVal) noexcept override {
        return xmlNumber("GPKI_XMLSignTemplateFile2File", kXmlSignTemplateFile2File, bstrPIN,
                         bstrInXMLFilePath, bstrOutXMLFilePath, bstrSignId, iFlags, pVal);
    }
    HRESULT GPKI_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath,
                                            BSTR bstrSignId, LONG iFlags,
                                            LONG* pVal) noexcept override {
        return xmlNumber("GPKI_XMLSignTemplateDigest2File", kXmlSignTemplateDigest2File, bstrPIN,
                         bstrXML, bstrOutXMLFilePath, bstrSignId, iFlags, pVal);
    }

    HRESULT GPKI_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG iFlags,
                                  BSTR* pVal) noexcept override {
        return textsToText("GPKI_GetAttributeCert", {strReader, strPIN}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentGetAttributeCert(state, in[0].s, in[1].s, iFlags,
                                                                out);
                           });
    }

    HRESULT SetCodePage(LONG codePage) noexcept override {
        return run("SetCodePage", [&]() -> long {
            if (!codePageKnown(codePage))
                return kTokenBadCodePage;
            state.codePage = codePage;
            return kTokenOk;
        });
    }

    HRESULT GPKI_GetSlotCount(LONG* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = 0;
        return run("GPKI_GetSlotCount", [&]() -> long {
            long count = 0;
            long rc = tokenCount(state, count);
            if (rc == kTokenOk)
                *pVal = static_cast<LONG>(count);
            return rc;
        });
    }

    HRESULT GPKI_VerifyPIN(BSTR bPIN, LONG iFlags, LONG* pVal) noexcept override {
        return textsToNumber("GPKI_VerifyPIN", {bPIN}, pVal, [&](Text* in, long&) {
            return tokenLogin(state, in[0].s);
        });
    }

    HRESULT GPKI_GetErrorPINCount(LONG* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = 0;
        return run("GPKI_GetErrorPINCount", [&]() -> long {
            long tries = 0;
            long rc = tokenPinTriesLeft(state, tries);
            if (rc == kTokenOk)
                *pVal = static_cast<LONG>(tries);
            return rc;
        });
    }

    HRESULT GetVersion(LONG flag, BSTR* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = nullptr;
        return run("GetVersion", [&]() -> long {
            std::string text = flag == 1 ? std::string("ARDEQKestrova GPKI component ") +
                                               KESTROVA_COMPONENT_VERSION + " (GnuTLS " +
                                               gnutls_check_version(nullptr) + ")"
                                         : std::string(KESTROVA_COMPONENT_VERSION);
            return bstrOut(text, pVal);
        });
    }

    HRESULT GPKI_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                          BSTR* pVal) noexcept override {
        return textsToText("GPKI_SignData", {sOptPIN, sData, signcodepage}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentSignData(state, in[0].s, in[1].s, in[2].s, iFlags,
                                                        iHashFlag, out);
                           });
    }

    // --- 50 .. 59 ------------------------------------------------------------

    HRESULT GPKI_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                                BSTR* pVal) noexcept override {
        return textsToText("GPKI_SignDataUpdate", {sData, signcodepage}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentSignDataUpdate(state, in[0].s, in[1].s, iFlags,
                                                              iHashFlag, out);
                           });
    }

    HRESULT GPKI_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                          BSTR* pVal) noexcept override {
        return textsToText("GPKI_PureSign", {sOptPIN, sData, signcodepage}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentPureSign(state, in[0].s, in[1].s, in[2].s, iFlags,
                                                        iHashFlag, out);
                           });
    }


    HRESULT CryptSignatureGetAlgorithm(BSTR strSignature, LONG iFlags, LONG index,
                                       BSTR* pVal) noexcept override {
        return textsToText("CryptSignatureGetAlgorithm", {strSignature}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentSignatureAlgorithm(state, in[0].s, iFlags, index,
                                                                  out);
                           });
    }

    HRESULT GPKI_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG* pVal) noexcept override {
        return signStep("GPKI_SignInitLogin", kSignInitLogin, sOptPIN, lFlags, pVal);
    }

    HRESULT GPKI_DetectCard(LONG iFlags, LONG* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = 0;
        return run("GPKI_DetectCard", [&]() -> long {
            bool present = false;
            long rc = tokenDetect(state, present);
            if (rc == kTokenOk)
                *pVal = present ? 1 : 0;
            return rc;
        });
    }

    HRESULT GPKI_GetCachedCert(BSTR* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = nullptr;
        return run("GPKI_GetCachedCert", [&]() -> long {
            if (state.cachedCert.empty())
                return kTokenNoCertificate;
            return bstrOut(base64Encode(state.cachedCert), pVal);
        });
    }

    HRESULT GPKI_CertGetSubjectDirectoryAttrs(BSTR strCert, BSTR strOID, LONG iFlags,
                                              BSTR* pVal) noexcept override {
        return textsToText("GPKI_CertGetSubjectDirectoryAttrs", {strCert, strOID}, pVal,
                           [&](Text* in, std::string& out) {
                               std::string der;
                               long rc = tokenCertificateFromText(state, in[0].s, der);
                               return rc == kTokenOk
                                          ? certSubjectDirectoryAttrs(der, in[1].s, iFlags, out)
                                          : rc;
                           });
    }


    HRESULT SetDialogString(LONG dlgID, LONG IDS, BSTR value, LONG* pVal) noexcept override {
        if (!pVal)
            return E_POINTER;
        *pVal = 0;
        return run("SetDialogString", [&]() -> long {
            Text text;
            long rc = textOf(value, text);
            if (rc != kTokenOk)
                return rc;
            if (text.s.size() > kMaxDialogStringLength)
                return kTokenTooLarge;
            auto key = std::make_pair(static_cast<long>(dlgID), static_cast<long>(IDS));
            if (!state.dialogStrings.count(key) && state.dialogStrings.size() >= kMaxDialogStrings)
                return kTokenTooLarge;
            state.dialogStrings[key] = text.s;
            return kTokenOk;
        });
    }

  private:
    // The XML methods read the same four texts; they differ in what they hand back.
    HRESULT xmlText(const char* name, XmlMethod method, BSTR pinB, BSTR firstB, BSTR secondB,
                    BSTR idB, LONG iFlags, BSTR* pVal) noexcept {
        return textsToText(name, {pinB, firstB, secondB, idB}, pVal,
                           [&](Text* in, std::string& out) {
                               return componentXml(state, method, in[0].s, in[1].s, in[2].s,
                                                   in[3].s, iFlags, out);
                           });
    }

    HRESULT xmlNumber(const char* name, XmlMethod method, BSTR pinB, BSTR firstB, BSTR secondB,
                      BSTR idB, LONG iFlags, LONG* pVal) noexcept {
        return textsToNumber(name, {pinB, firstB, secondB, idB}, pVal, [&](Text* in, long&) {
            std::string out;
            long rc = componentXml(state, method, in[0].s, in[1].s, in[2].s, in[3].s, iFlags, out);
            secureWipe(out);
            return rc;
        });
    }

    HRESULT signStep(const char* name, SignStep step, BSTR pinB, LONG lFlags, LONG* pVal) noexcept {
        return textsToNumber(name, {pinB}, pVal, [&](Text* in, long& number) {
            return componentSignStep(state, step, in[0].s, lFlags, number);
        });
    }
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
