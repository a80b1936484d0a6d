// Texts of the token layer's outcomes.

#include "component/TokenResult.h"

// Maps a TokenResult outcome to a short English text for messages. Each text is a string literal,
// so the pointer stays valid for the whole program and the caller must not free it.
const char* tokenResultText(long result) {
    switch (result) {
    case kTokenOk:
        return "success";
    case kTokenNotSupported:
        return "method not supported";
    case kTokenBadArgument:
        return "bad argument";
    // Refused and failed are kept apart: 63003 means the module path is not among the allowed
    // ones, while 63004 means loading or initialising it failed.
    case kTokenModuleRefused:
        return "PKCS#11 module not allowed";
    case kTokenModuleFailed:
        return "PKCS#11 module cannot be loaded";
    case kTokenNoToken:
        return "no token present";
    case kTokenBadSlot:
        return "slot index out of range";
    case kTokenPinRequired:
        return "PIN required";
    case kTokenPinIncorrect:
        return "PIN incorrect";
    case kTokenPinLocked:
        return "PIN locked";
    case kTokenPinBad:
        return "PIN empty or malformed";
    case kTokenNoCertificate:
        return "no matching certificate";
    case kTokenNoKey:
        return "no private key for the certificate";
    case kTokenBadCertificate:
        return "certificate cannot be decoded";
    case kTokenNoField:
        return "certificate lacks the field";
    case kTokenBadBase64:
        return "bad Base64";
    case kTokenBadCodePage:
        return "unknown code page or unconvertible text";
    case kTokenBadHashFlag:
        return "unknown hash flag";
    case kTokenUnsupportedKey:
        return "key type not supported";
    case kTokenSignFailed:
        return "signing failed";
    case kTokenEncryptFailed:
        return "encryption failed";
    case kTokenDecryptFailed:
        return "decryption failed";
    case kTokenTooLarge:
        return "input too large";
    case kTokenPathRefused:
        return "path outside the allowed folders";
    case kTokenFileFailed:
        return "file cannot be read or written";
    case kTokenDeviceError:
        return "token error";
    case kTokenNoMemory:
        return "out of memory";
    // Any value outside the enumeration lands here, for example 62001 from the CMS and XML
    // family's range or a negative number. It gets the generic "error", so the result is never
    // null.
    default:
        return "error";
    }
}
