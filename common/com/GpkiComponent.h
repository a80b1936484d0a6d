#pragma once
// The GPKI cryptographic component as the adapter sees it: its class and
// interface identifiers, the one list of its 60 methods, and the dual
// interface made from that list, whose methods follow the IDispatch methods in
// the list's order. The adapter calls them through the table, never through
// Invoke; the component library implements them. The interface, the
// component's dispatch, the adapter's table and the test component are all
// expanded from GPKI_COMPONENT_METHODS, so a method is added, renamed or
// reordered in one place (and the vtable order is the list's order: a
// loaded component built against another order would answer the wrong
// method).
//
// Conventions of every method: BSTR arguments are owned by the caller (a null
// BSTR is an empty text); a BSTR result belongs to the caller (SysFreeString),
// a VARIANT result too (VariantClear); out-parameters are set to null / 0 /
// VT_EMPTY on failure. "long" parameters are 32-bit (LONG). A failing HRESULT
// may come with an error object (ISupportErrorInfo answers S_OK for
// IID_IGpkiComponent).

#include "common/com/Com.h"

// {4B91F9EF-F244-622E-CE84-9671A85BDFE5}
extern const CLSID CLSID_GpkiComponent;
// {DBB2E4AE-442A-44C6-95D9-02DAB038E474}
extern const IID IID_IGpkiComponent;

// ---------------------------------------------------------------------------
// The method list
// ---------------------------------------------------------------------------

// X(NAME, RESULT, PARAMETERS) for each method in vtable order:
//   RESULT      the last parameter, "pVal": Text (BSTR*), Number (LONG*),
//               List (VARIANT*), or None (the method has no result parameter);
//   PARAMETERS  the parameters before it as a sequence (TYPE, name)(TYPE, name)
//               with TYPE BSTR or LONG; the names are also the request keys
//               the adapter reads.
// clang-format off
#define GPKI_COMPONENT_METHODS(X)                                                                  \
    /* 0 .. 9 */                                                                                   \
    X(get_lastError, Number, )                                                                     \
    X(GPKI_EnumCerts, List, (LONG, iFlags))                                                        \
    X(CAPICertGetSerialNumber, Text, (BSTR, strCert)(LONG, iFlags))                                \
    X(CAPICertGetIssuer, Text, (BSTR, strCert)(LONG, iFlags))                                      \
    X(CAPICertGetSubject, Text, (BSTR, strCert)(LONG, iFlags))                                     \
    X(GPKI_GetTailOfCitizenID, Text, (BSTR, strCert)(LONG, iFlags))                                \
    X(GPKI_GetCertType, Number, (BSTR, strCert)(LONG, iFlags))                                     \
    X(GPKI_GetOrganizationID, Text, (BSTR, strCert)(LONG, iFlags))                                 \
    X(GPKI_GetCardHolderRank, Text, (BSTR, strCert)(LONG, iFlags))                                 \
    X(GPKI_GetCertTypeOID, Text, (BSTR, strCert)(LONG, iFlags))                                    \
    /* 10 .. 19 */                                                                                 \
    X(GPKI_GetEntityOID, Text, (BSTR, cert)(LONG, iFlags))                                         \
    X(CAPICertGetPublicKey, Text, (BSTR, strCert)(LONG, iFlags))                                   \
    X(CAPICertGetNotBefore, Text, (BSTR, strCert)(LONG, iFlags))                                   \
    X(CAPICertGetNotAfter, Text, (BSTR, strCert)(LONG, iFlags))                                    \
    X(CAPICertGetVersion, Text, (BSTR, strCert)(LONG, iFlags))                                     \
    X(GPKI_EncryptByCert, Text, (BSTR, strCert)(BSTR, strData)(LONG, iFlags))                      \
    X(GPKI_Decrypt, Text, (BSTR, strCipher)(LONG, iFlags)(LONG, iKeyUsage))                        \
    X(GPKI_Decrypt2File, Number,                                                                   \
      (BSTR, strCipher)(BSTR, strOutFilePath)(LONG, iFlags)(LONG, iKeyUsage))                      \
    X(GPKI_XMLSignTemplate, Text, (BSTR, bstrPIN)(BSTR, bstrXML)(BSTR, bstrSignId)(LONG, iFlags))  \
    X(GPKI_SetReaderSlot, Number, (LONG, iFlags)(LONG, slot))                                      \
    /* 20 .. 29 */                                                                                 \
    X(GPKI_EnumCertsToString, Text, (LONG, iFlags))                                                \
    X(GPKI_Base64Encode, Text, (BSTR, srcData)(BSTR, codePage))                                    \
    X(GPKI_Base64Decode, Text, (BSTR, base64String)(BSTR, outCodePage))                            \
    X(GPKI_DecryptEx, Text, (BSTR, sOptPIN)(BSTR, strCipher)(LONG, iFlags)(LONG, iKeyUsage))       \
    X(GPKI_SignDataInit, Number, (BSTR, sOptPIN)(LONG, lFlags))                                    \
    X(GPKI_SignDataFinal, Number, (LONG, lFlags))                                                  \
    X(GPKI_XMLSignTemplateFile, Text,                                                              \
      (BSTR, bstrPIN)(BSTR, bstrXMLFilePath)(BSTR, bstrSignId)(LONG, iFlags))                      \
    X(GPKI_XMLCalcTemplateDigest, Text, (BSTR, bstrXML)(BSTR, bstrSignId))                         \
    X(GPKI_XMLCalcTemplateFileDigest, Text, (BSTR, bstrXMLFilePath)(BSTR, bstrSignId))             \
    X(GPKI_XMLSignTemplateDigest, Text,                                                            \
      (BSTR, bstrPIN)(BSTR, bstrXML)(BSTR, bstrSignId)(LONG, iFlags))                              \
    /* 30 .. 39 */                                                                                 \
    X(GPKI_ReadFile, Text, (BSTR, strFilepath)(LONG, flags))                                       \
    X(GPKI_XMLSignTemplateFileUpdate, Text,                                                        \
      (BSTR, bstrXMLFilePath)(BSTR, bstrSignId)(LONG, iFlags))                                     \
    X(GPKI_SignInit, Number, (BSTR, sOptPIN)(LONG, lFlags))                                        \
    X(GPKI_SignFinal, Number, (LONG, lFlags))                                                      \
    X(GPKI_XMLSignTemplateDigestUpdate, Text, (BSTR, bstrXML)(BSTR, bstrSignId)(LONG, iFlags))     \
    X(GPKI_SetPKCS11Driver, Number, (BSTR, bPath))                                                 \
    X(SetXMLReferenceDirs, None, (BSTR, bstrMultiRefDir))                                          \
    X(GPKI_GetSerialNumber, Text, )                                                                \
    X(GPKI_RSADecrypt, Text, (BSTR, strCipher)(BSTR, strPinCode)(LONG, iFlags))                    \
    X(GPKI_RSAEncryptByCert, Text, (BSTR, strCert)(BSTR, strData)(LONG, iFlags))                   \
    /* 40 .. 49 */                                                                                 \
    X(GPKI_XMLSignTemplateUpdate, Text, (BSTR, bstrXML)(BSTR, bstrSignId)(LONG, iFlags))           \
    X(GPKI_XMLSignTemplateFile2File, Number,                                                       \
      (BSTR, bstrPIN)(BSTR, bstrInXMLFilePath)(BSTR, bstrOutXMLFilePath)(BSTR, bstrSignId)         \
      (LONG, iFlags))                                                                              \
    X(GPKI_XMLSignTemplateDigest2File, Number,                                                     \
      (BSTR, bstrPIN)(BSTR, bstrXML)(BSTR, bstrOutXMLFilePath)(BSTR, bstrSignId)(LONG, iFlags))    \
    X(GPKI_GetAttributeCert, Text, (BSTR, strReader)(BSTR, strPIN)(LONG, iFlags))                  \
    X(SetCodePage, None, (LONG, codePage))                                                         \
    X(GPKI_GetSlotCount, Number, )                                                                 \
    X(GPKI_VerifyPIN, Number, (BSTR, bPIN)(LONG, iFlags))                                          \
    X(GPKI_GetErrorPINCount, Number, )                                                             \
    X(GetVersion, Text, (LONG, flag))                                                              \
    X(GPKI_SignData, Text,                                                                         \
      (BSTR, sOptPIN)(BSTR, sData)(BSTR, signcodepage)(LONG, iFlags)(LONG, iHashFlag))             \
    /* 50 .. 59 */                                                                                 \
    X(GPKI_SignDataUpdate, Text, (BSTR, sData)(BSTR, signcodepage)(LONG, iFlags)(LONG, iHashFlag)) \
    X(GPKI_PureSign, Text,                                                                         \
      (BSTR, sOptPIN)(BSTR, sData)(BSTR, signcodepage)(LONG, iFlags)(LONG, iHashFlag))             \
    X(CryptCertGetSignatureAlgorithm, Text, (BSTR, strCert)(LONG, iFlags))                         \
    X(CryptSignatureGetAlgorithm, Text, (BSTR, strSignature)(LONG, iFlags)(LONG, index))           \
    X(GPKI_SignInitLogin, Number, (BSTR, sOptPIN)(LONG, lFlags))                                   \
    X(GPKI_DetectCard, Number, (LONG, iFlags))                                                     \
    X(GPKI_GetCachedCert, Text, )                                                                  \
    X(GPKI_CertGetSubjectDirectoryAttrs, Text, (BSTR, strCert)(BSTR, strOID)(LONG, iFlags))        \
    X(CryptCertGetExtension, Text, (BSTR, strCert)(LONG, iFlags))                                  \
    X(SetDialogString, Number, (LONG, dlgID)(LONG, IDS)(BSTR, value))
// clang-format on

// Number of the component's own methods (after the IDispatch ones).
#define GPKI_COMPONENT_METHOD_COUNT 60

// ---------------------------------------------------------------------------
// Expanding a PARAMETERS sequence. Each helper yields its items with a
// leading comma, so they follow a first argument directly:
//   f(self GPKI_ARGUMENTS(P))  ->  f(self, strCert, iFlags)
// ---------------------------------------------------------------------------

// Pastes _END to the last token: ends the walk of a sequence below.
#define GPKI_END_(...) __VA_ARGS__##_END
#define GPKI_END(...) GPKI_END_(__VA_ARGS__)
// Drops the first of a comma-separated list: GPKI_SKIP_FIRST(~, a, b) -> a, b.
#define GPKI_SKIP_FIRST_(first, ...) __VA_ARGS__
#define GPKI_SKIP_FIRST(...) GPKI_SKIP_FIRST_(__VA_ARGS__)

// ", BSTR strCert, LONG iFlags"
#define GPKI_PARAMETERS(P) GPKI_END(GPKI_PARAMETERS_A P)
#define GPKI_PARAMETERS_A(type, name) , type name GPKI_PARAMETERS_B
#define GPKI_PARAMETERS_B(type, name) , type name GPKI_PARAMETERS_A
#define GPKI_PARAMETERS_A_END
#define GPKI_PARAMETERS_B_END

// ", strCert, iFlags"
#define GPKI_ARGUMENTS(P) GPKI_END(GPKI_ARGUMENTS_A P)
#define GPKI_ARGUMENTS_A(type, name) , name GPKI_ARGUMENTS_B
#define GPKI_ARGUMENTS_B(type, name) , name GPKI_ARGUMENTS_A
#define GPKI_ARGUMENTS_A_END
#define GPKI_ARGUMENTS_B_END

// ", {"strCert", kGpkiText}, {"iFlags", kGpkiNumber}"
enum GpkiParameterKind { kGpkiText, kGpkiNumber };
struct GpkiParameter {
    const char* name;
    GpkiParameterKind kind;
};
#define GPKI_KIND_BSTR kGpkiText
#define GPKI_KIND_LONG kGpkiNumber
#define GPKI_DESCRIPTIONS(P) GPKI_END(GPKI_DESCRIPTIONS_A P)
#define GPKI_DESCRIPTIONS_A(type, name) , GpkiParameter{#name, GPKI_KIND_##type} GPKI_DESCRIPTIONS_B
#define GPKI_DESCRIPTIONS_B(type, name) , GpkiParameter{#name, GPKI_KIND_##type} GPKI_DESCRIPTIONS_A
#define GPKI_DESCRIPTIONS_A_END
#define GPKI_DESCRIPTIONS_B_END

// The result parameter of each RESULT kind, and its name as an argument.
#define GPKI_RESULT_PARAMETER_Text , BSTR* pVal
#define GPKI_RESULT_PARAMETER_Number , LONG* pVal
#define GPKI_RESULT_PARAMETER_List , VARIANT* pVal
#define GPKI_RESULT_PARAMETER_None
#define GPKI_RESULT_ARGUMENT_Text , pVal
#define GPKI_RESULT_ARGUMENT_Number , pVal
#define GPKI_RESULT_ARGUMENT_List , pVal
#define GPKI_RESULT_ARGUMENT_None

// The whole parameter list of a method: "BSTR strCert, LONG iFlags, BSTR* pVal".
#define GPKI_DECLARATION(RESULT, P)                                                                \
    GPKI_SKIP_FIRST(~GPKI_PARAMETERS(P) GPKI_RESULT_PARAMETER_##RESULT)

// ---------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------

#define GPKI_INTERFACE_METHOD(NAME, RESULT, P)                                                     \
    virtual HRESULT NAME(GPKI_DECLARATION(RESULT, P)) = 0;

struct IGpkiComponent : IDispatch {
    GPKI_COMPONENT_METHODS(GPKI_INTERFACE_METHOD)
};

#undef GPKI_INTERFACE_METHOD

#define GPKI_COUNT_METHOD(NAME, RESULT, P) +1
static_assert(0 GPKI_COMPONENT_METHODS(GPKI_COUNT_METHOD) == GPKI_COMPONENT_METHOD_COUNT,
              "the method list and its count disagree");
#undef GPKI_COUNT_METHOD
