// The bodies of the component's methods (ComponentMethods.h) on UTF-8 texts
// and plain numbers: the token, certificate, code page and file work, and the
// hand-over to the CMS, XML and raw RSA family. The COM object
// (Component.cpp) converts the arguments, holds the token lock and records
// the outcome.

#include "component/ComponentMethods.h"

#include "common/runtime/Tool.h"
#include "component/CertFields.h"
#include "component/CmsMethods.h"
#include "component/CodePage.h"
#include "component/FileAccess.h"

#include <gnutls/gnutls.h>

#include <string>
#include <utility>
#include <vector>

#ifndef KESTROVA_COMPONENT_VERSION
// The version GetVersion reports when the build defines none.
#define KESTROVA_COMPONENT_VERSION "0.0.0"
#endif

namespace {

// SetDialogString limits: at most 256 distinct (dlgID, IDS) keys and 4096 bytes per value, which
// bounds what state.dialogStrings can hold.
constexpr size_t kMaxDialogStrings = 256;
constexpr size_t kMaxDialogStringLength = 4096;

} // namespace

long certificatesFitting(ComponentState& state, long iFlags, std::vector<TokenCertificate>& list) {
    // Any bit outside the usage and kind masks refuses the call before the token is touched.
    if (iFlags & ~(kKeyUsageMask | kKeyKindMask))
        return kTokenBadArgument;
    return tokenListCertificates(state, iFlags, list);
}

namespace methodBody {

// The certificate text fields: each reads the certificate given as its first
// argument and answers one field (CertFields.h).
template <typename Field>
long certField(ComponentState& state, const std::string& cert, long iFlags, std::string& out,
               Field field) {
    std::string der;
    // The certificate text becomes DER first; if that fails, its code is returned and the field
    // function never runs.
    long rc = tokenCertificateFromText(state, cert, der);
    return rc == kTokenOk ? field(der, iFlags, out) : rc;
}
// Each entry pairs a method of the list with a CertFields function of the form (der, iFlags, out);
// fields that take another argument or give a number, such as GPKI_GetCertType, are written by
// hand below.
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
// Expands into one body per entry, each with the list's (cert, iFlags, out) signature.
KESTROVA_CERT_FIELD_METHODS(KESTROVA_CERT_FIELD_METHOD)
#undef KESTROVA_CERT_FIELD_METHOD
#undef KESTROVA_CERT_FIELD_METHODS

long GPKI_GetCertType(ComponentState& state, const std::string& strCert, long iFlags, long& type) {
    std::string der;
    long rc = tokenCertificateFromText(state, strCert, der);
    // Same as certField, but the answer is a number.
    return rc == kTokenOk ? certType(der, iFlags, type) : rc;
}

long GPKI_CertGetSubjectDirectoryAttrs(ComponentState& state, const std::string& strCert,
                                       const std::string& strOID, long iFlags, std::string& out) {
    std::string der;
    long rc = tokenCertificateFromText(state, strCert, der);
    // Like certField, with the OID passed on to select the attribute.
    return rc == kTokenOk ? certSubjectDirectoryAttrs(der, strOID, iFlags, out) : rc;
}

// The XML methods: componentXml with the texts each one takes; an absent
// text is empty, an absent flag 0.
// (pin, xml, id, flags)
#define KESTROVA_XML_SIGN_METHODS(X)                                                               \
    X(GPKI_XMLSignTemplate, kXmlSignTemplate)                                                      \
    X(GPKI_XMLSignTemplateFile, kXmlSignTemplateFile)                                              \
    X(GPKI_XMLSignTemplateDigest, kXmlSignTemplateDigest)
// These methods write no file, so the output-path argument is empty.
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
    // A final step carries no PIN; only the steps that start a signature take one.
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
    // An empty PIN is what selects GPKI_Decrypt's behaviour in componentDecrypt.
    return componentDecrypt(state, std::string(), strCipher, iFlags, iKeyUsage, out);
}

long GPKI_DecryptEx(ComponentState& state, const std::string& sOptPIN, const std::string& strCipher,
                    long iFlags, long iKeyUsage, std::string& out) {
    // The same body with the page's PIN passed on.
    return componentDecrypt(state, sOptPIN, strCipher, iFlags, iKeyUsage, out);
}

long GPKI_Decrypt2File(ComponentState& state, const std::string& strCipher,
                       const std::string& strOutFilePath, long iFlags, long iKeyUsage, long&) {
    // The numeric result stays at 0; the clear bytes go only to the file.
    return componentDecrypt2File(state, strCipher, strOutFilePath, iFlags, iKeyUsage);
}

long GPKI_RSADecrypt(ComponentState& state, const std::string& strCipher,
                     const std::string& strPinCode, long iFlags, std::string& out) {
    return componentRsaDecrypt(state, strCipher, strPinCode, iFlags, out);
}

long GPKI_RSAEncryptByCert(ComponentState& state, const std::string& strCert,
                           const std::string& strData, long iFlags, std::string& out) {
    // An empty strCert selects the token's encryption certificate.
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
    // An update takes no PIN.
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
    // The first argument is ignored; chosen echoes the slot only when the token accepted it.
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
    // UTF-8 text is converted into the named code page, with state.codePage passed as well, and
    // only then Base64-encoded; the intermediate bytes are wiped because they may hold page data.
    long rc = codePageFromUtf8(srcData, codePage, state.codePage, bytes);
    if (rc == kTokenOk)
        out = base64Encode(bytes);
    secureWipe(bytes);
    return rc;
}

long GPKI_Base64Decode(ComponentState& state, const std::string& base64String,
                       const std::string& outCodePage, std::string& out) {
    std::string bytes;
    // Invalid Base64 gives kTokenBadBase64 before any code-page conversion is tried.
    long rc = base64Decode(base64String, bytes) ? kTokenOk : kTokenBadBase64;
    if (rc == kTokenOk)
        rc = codePageToUtf8(bytes, outCodePage, state.codePage, out);
    secureWipe(bytes);
    return rc;
}

long GPKI_ReadFile(ComponentState& state, const std::string& strFilepath, long flags,
                   std::string& out) {
    // Flag 1 answers Base64 of the raw bytes; flag 0 converts the bytes to UTF-8 with no code-page
    // name, only state.codePage; any other value is refused.
    if (flags != 0 && flags != 1)
        return kTokenBadArgument;
    std::string bytes;
    // The read goes through the allowed-folder check and the size cap of FileAccess.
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
    // An unknown code page leaves state.codePage unchanged.
    if (!codePageKnown(codePage))
        return kTokenBadCodePage;
    state.codePage = codePage;
    return kTokenOk;
}

long GPKI_GetSlotCount(ComponentState& state, long& count) {
    return tokenCount(state, count);
}

long GPKI_VerifyPIN(ComponentState& state, const std::string& bPIN, long, long&) {
    // The second argument is ignored, and the numeric result stays at 0.
    return tokenLogin(state, bPIN);
}

long GPKI_GetErrorPINCount(ComponentState& state, long& tries) {
    return tokenPinTriesLeft(state, tries);
}

long GetVersion(ComponentState&, long flag, std::string& out) {
    // Flag 1 gives the long form, e.g. "ARDEQKestrova GPKI component 0.0.0 (GnuTLS x.y.z)", where
    // gnutls_check_version(nullptr) returns the linked library's version; any other flag gives the
    // bare version.
    out = flag == 1 ? std::string("ARDEQKestrova GPKI component ") + KESTROVA_COMPONENT_VERSION +
                          " (GnuTLS " + gnutls_check_version(nullptr) + ")"
                    : std::string(KESTROVA_COMPONENT_VERSION);
    return kTokenOk;
}

long GPKI_DetectCard(ComponentState& state, long, long& present) {
    bool found = false;
    long rc = tokenDetect(state, found);
    // present is set to 1 or 0 only when detection itself succeeded.
    if (rc == kTokenOk)
        present = found ? 1 : 0;
    return rc;
}

long GPKI_GetCachedCert(ComponentState& state, std::string& out) {
    // In this file only GPKI_EnumCertsToString fills the cache; until then the answer is
    // kTokenNoCertificate.
    if (state.cachedCert.empty())
        return kTokenNoCertificate;
    out = base64Encode(state.cachedCert);
    return kTokenOk;
}

long SetDialogString(ComponentState& state, long dlgID, long IDS, const std::string& value, long&) {
    if (value.size() > kMaxDialogStringLength)
        return kTokenTooLarge;
    auto key = std::make_pair(dlgID, IDS);
    // Replacing an existing key is allowed even when the table is full; only a new key beyond
    // kMaxDialogStrings is refused.
    if (!state.dialogStrings.count(key) && state.dialogStrings.size() >= kMaxDialogStrings)
        return kTokenTooLarge;
    state.dialogStrings[key] = value;
    return kTokenOk;
}

} // namespace methodBody
