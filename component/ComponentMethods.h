#pragma once
// The seam between the COM object (Component.cpp) and the work: the object
// converts the BSTR arguments to UTF-8, holds the token lock and records the
// outcome; the bodies of its methods (below, one a method of the list) and
// the CMS, XML and raw RSA functions they call do the work. Each returns
// kTokenOk or an outcome number (Token.h or Cms.h ranges) and fills out...
// only on success. Texts that held a PIN or data are wiped by the caller.

#include "common/com/GpkiComponent.h"
#include "component/Token.h"

#include <vector>

#include <string>

// "iFlags" bit of the raw RSA methods: the data (or the clear result) is
// Base64 of bytes rather than text in the object's code page.
constexpr long kRawFlagBinary = 0x10;

enum XmlMethod {
    kXmlSignTemplate,
    kXmlSignTemplateFile,
    kXmlCalcTemplateDigest,
    kXmlCalcTemplateFileDigest,
    kXmlSignTemplateDigest,
    kXmlSignTemplateFileUpdate,
    kXmlSignTemplateDigestUpdate,
    kXmlSignTemplateUpdate,
    kXmlSignTemplateFile2File,
    kXmlSignTemplateDigest2File,
};

enum SignStep {
    kSignDataInit,
    kSignDataFinal,
    kSignInit,
    kSignFinal,
    kSignInitLogin,
};

// The data of a method as bytes: the text in the code page, or its Base64
// decoding when the code page says "BASE64". kTokenOk, kTokenBadBase64 or
// kTokenBadCodePage.
[[nodiscard]] long dataBytes(const ComponentState& state, const std::string& text,
                             const std::string& codePage, std::string& out);

// GPKI_SignData: CMS SignedData of data (bytes in codePage), Base64.
[[nodiscard]] long componentSignData(ComponentState& state, const std::string& pin,
                                     const std::string& data, const std::string& codePage,
                                     long flags, long hashFlag, std::string& out);
// GPKI_SignDataUpdate: one part of a multi-part SignedData.
[[nodiscard]] long componentSignDataUpdate(ComponentState& state, const std::string& data,
                                           const std::string& codePage, long flags, long hashFlag,
                                           std::string& out);
// GPKI_SignDataInit / SignDataFinal / SignInit / SignFinal / SignInitLogin.
[[nodiscard]] long componentSignStep(ComponentState& state, SignStep step, const std::string& pin,
                                     long flags, long& outNumber);
// CryptSignatureGetAlgorithm.
[[nodiscard]] long componentSignatureAlgorithm(ComponentState& state, const std::string& cms,
                                               long flags, long index, std::string& out);
// GPKI_EncryptByCert: CMS EnvelopedData for the certificate, Base64.
[[nodiscard]] long componentEncryptByCert(ComponentState& state, const std::string& cert,
                                          const std::string& data, long flags, std::string& out);
// GPKI_Decrypt (pin empty) and GPKI_DecryptEx.
[[nodiscard]] long componentDecrypt(ComponentState& state, const std::string& pin,
                                    const std::string& cipher, long flags, long keyUsage,
                                    std::string& out);
// GPKI_Decrypt2File: the clear bytes written to an allowed file.
[[nodiscard]] long componentDecrypt2File(ComponentState& state, const std::string& cipher,
                                         const std::string& path, long flags, long keyUsage);
// The XML signature methods. first is the XML text or the input file path,
// second the output file path (File2File, Digest2File), id the Signature Id.
[[nodiscard]] long componentXml(ComponentState& state, XmlMethod method, const std::string& pin,
                                const std::string& first, const std::string& second,
                                const std::string& id, long flags, std::string& out);

// GPKI_RSADecrypt: the token key's raw RSA decryption of Base64 cipherText;
// out is the clear text in the object's code page, or Base64 of the bytes
// with kRawFlagBinary. The caller wipes out.
[[nodiscard]] long componentRsaDecrypt(ComponentState& state, const std::string& cipherText,
                                       const std::string& pin, long iFlags, std::string& out);
// GPKI_RSAEncryptByCert: raw RSA encryption for certText (empty: the token's
// encryption certificate), Base64 in out.
[[nodiscard]] long componentRsaEncryptByCert(ComponentState& state, const std::string& certText,
                                             const std::string& data, long iFlags,
                                             std::string& out);
// GPKI_PureSign: the token key's signature of the data's bytes (no CMS),
// Base64 in out.
[[nodiscard]] long componentPureSign(ComponentState& state, const std::string& pin,
                                     const std::string& data, const std::string& codePage,
                                     long iFlags, long iHashFlag, std::string& out);
// SetXMLReferenceDirs: folders separated by ";" or "|", each resolved inside
// the allowed folders; state.xmlReferenceDirs is replaced only when all pass.
[[nodiscard]] long componentSetReferenceDirs(ComponentState& state, const std::string& dirs);

// ---------------------------------------------------------------------------
// The method bodies
// ---------------------------------------------------------------------------

// One body a method of the component's list, named after it, declared from
// the list so that a body and its method cannot drift apart. A body gets the
// object's state, each BSTR parameter as UTF-8 text (const std::string&),
// each LONG as a long, and then its result: std::string& for a text, long&
// for a number (0 on entry), VARIANT* for a list (VT_EMPTY on entry); the
// object hands the result back only when the body returns kTokenOk.
// get_lastError and GPKI_EnumCerts are defined in Component.cpp (the
// outcome and a SAFEARRAY are the object's), the others in MethodBodies.cpp.
#define KESTROVA_BODY_BSTR const std::string&
#define KESTROVA_BODY_LONG long
#define KESTROVA_BODY_PARAMETERS(P) GPKI_END(KESTROVA_BODY_A P)
#define KESTROVA_BODY_A(type, name) , KESTROVA_BODY_##type name KESTROVA_BODY_B
#define KESTROVA_BODY_B(type, name) , KESTROVA_BODY_##type name KESTROVA_BODY_A
#define KESTROVA_BODY_A_END
#define KESTROVA_BODY_B_END
#define KESTROVA_BODY_RESULT_Text , std::string& out
#define KESTROVA_BODY_RESULT_Number , long& out
#define KESTROVA_BODY_RESULT_List , VARIANT* out
#define KESTROVA_BODY_RESULT_None
#define KESTROVA_DECLARE_BODY(NAME, RESULT, P)                                                     \
    [[nodiscard]] long NAME(ComponentState& state KESTROVA_BODY_PARAMETERS(P)                      \
                                KESTROVA_BODY_RESULT_##RESULT);

namespace methodBody {
GPKI_COMPONENT_METHODS(KESTROVA_DECLARE_BODY)
} // namespace methodBody

#undef KESTROVA_DECLARE_BODY

// The token's certificates that fit iFlags (usage and kind bits, nothing
// else: kTokenBadArgument), for GPKI_EnumCerts and GPKI_EnumCertsToString.
[[nodiscard]] long certificatesFitting(ComponentState& state, long iFlags,
                                       std::vector<TokenCertificate>& list);
