// The component's own cryptographic bodies beside the CMS and XML ones:
// raw RSA decryption and encryption and the plain signature, straight on
// GnuTLS with the token's key, and the check of the XML reference folders.

#include "component/ComponentMethods.h"

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "component/CertFields.h"
#include "component/CodePage.h"
#include "component/FileAccess.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <string>
#include <vector>

namespace {

// Both a small index and a bit size are accepted for each digest: 0, 2 and 256 all give SHA-256, 1
// and 160 give SHA-1. Any other value gives GNUTLS_DIG_UNKNOWN, which componentPureSign turns into
// kTokenBadHashFlag.
gnutls_digest_algorithm_t digestOfFlag(long hashFlag) {
    switch (hashFlag) {
    case 0:
    case 2:
    case 256:
        return GNUTLS_DIG_SHA256;
    case 1:
    case 160:
        return GNUTLS_DIG_SHA1;
    case 3:
    case 384:
        return GNUTLS_DIG_SHA384;
    case 4:
    case 512:
        return GNUTLS_DIG_SHA512;
    default:
        return GNUTLS_DIG_UNKNOWN;
    }
}

// RAII for a token key within one method.
struct KeyHolder {
    TokenKey key;
    // Frees the key on every return path, including when tokenOpenKey failed and left it empty. A
    // key borrowed from the object's cache keeps its handles and only loses its PIN.
    ~KeyHolder() { tokenKeyFree(key); }
};

// Each step runs only while rc is still kTokenOk, so the first failure decides the result. The
// deinit calls at the end then run for every outcome, because a handle that was never created
// stays null.
long rsaEncrypt(const std::string& der, const std::string& plain, std::string& out) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_pubkey_t pub = nullptr;
    long rc = kTokenOk;
    if (gnutls_x509_crt_init(&crt) < 0 || gnutls_pubkey_init(&pub) < 0)
        rc = kTokenNoMemory;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned>(der.size())};
    if (rc == kTokenOk && (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0 ||
                           gnutls_pubkey_import_x509(pub, crt, 0) < 0))
        rc = kTokenBadCertificate;
    // A certificate with a non-RSA key, such as an EC one, is refused before any encryption is
    // tried.
    if (rc == kTokenOk && gnutls_pubkey_get_pk_algorithm(pub, nullptr) != GNUTLS_PK_RSA)
        rc = kTokenUnsupportedKey;
    if (rc == kTokenOk) {
        gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(plain.data())),
                          static_cast<unsigned>(plain.size())};
        gnutls_datum_t cipher{};
        int grc = gnutls_pubkey_encrypt_data(pub, 0, &in, &cipher);
        if (grc < 0) {
            logWarning("RSA encryption failed: ", gnutls_strerror(grc));
            rc = kTokenEncryptFailed;
        } else {
            // The ciphertext is copied out of the GnuTLS buffer before that buffer is freed.
            out.assign(reinterpret_cast<char*>(cipher.data), cipher.size);
            gnutls_free(cipher.data);
        }
    }
    if (pub)
        gnutls_pubkey_deinit(pub);
    if (crt)
        gnutls_x509_crt_deinit(crt);
    return rc;
}

} // namespace

long componentRsaDecrypt(ComponentState& state, const std::string& cipherText,
                         const std::string& pin, long iFlags, std::string& out) {
    std::string cipher, plain;
    long rc = kTokenOk;
    // Only key-usage bits and the binary flag are allowed; any other bit gives kTokenBadArgument.
    // Ciphertext that decodes to nothing is refused as well.
    if (iFlags & ~(kKeyUsageMask | kRawFlagBinary))
        rc = kTokenBadArgument;
    if (rc == kTokenOk && !base64Decode(cipherText, cipher))
        rc = kTokenBadBase64;
    if (rc == kTokenOk && cipher.empty())
        rc = kTokenBadArgument;
    KeyHolder key;
    if (rc == kTokenOk)
        rc = tokenOpenKey(state, (iFlags & kKeyUsageMask) | kKeyKindRsa, kKeyUsageEncrypt,
                          pin, key.key);
    if (rc == kTokenOk) {
        gnutls_datum_t in{reinterpret_cast<unsigned char*>(cipher.data()),
                          static_cast<unsigned>(cipher.size())};
        gnutls_datum_t result{};
        int grc = gnutls_privkey_decrypt_data(key.key.key, 0, &in, &result);
        if (grc < 0) {
            logWarning("Token decryption failed: ", gnutls_strerror(grc));
            rc = kTokenDecryptFailed;
        } else {
            plain.assign(reinterpret_cast<char*>(result.data), result.size);
            // The decrypted bytes are wiped inside the GnuTLS buffer before it is freed. The copy
            // in plain is wiped at the end on every path.
            secureWipe(result.data, result.size);
            gnutls_free(result.data);
        }
    }
    if (rc == kTokenOk) {
        // With the binary flag, the raw bytes come back as Base64. Otherwise they are read as text
        // in the object's code page and converted to UTF-8, and a conversion failure becomes the
        // result.
        if (iFlags & kRawFlagBinary)
            out = base64Encode(plain);
        else
            rc = codePageToUtf8(plain, std::string(), state.codePage, out);
    }
    secureWipe(plain);
    return rc;
}

long componentRsaEncryptByCert(ComponentState& state, const std::string& certText,
                               const std::string& data, long iFlags, std::string& out) {
    std::string der, plain;
    long rc = kTokenOk;
    if (iFlags & ~kRawFlagBinary)
        rc = kTokenBadArgument;
    if (rc == kTokenOk) {
        // A blank or whitespace-only certificate text selects the first encryption-capable RSA
        // certificate of the selected token. Listings are sorted by label, then id. This branch
        // never reaches tokenCertificateFromText's fallback to the cached certificate.
        if (certText.find_first_not_of(" \t\r\n") == std::string::npos) {
            // No certificate given: the selected token's encryption certificate.
            std::vector<TokenCertificate> list;
            rc = tokenListCertificates(state, kKeyUsageEncrypt | kKeyKindRsa, list);
            if (rc == kTokenOk && list.empty())
                rc = kTokenNoCertificate;
            if (rc == kTokenOk)
                der = list.front().der;
        } else {
            rc = tokenCertificateFromText(state, certText, der);
        }
    }
    if (rc == kTokenOk) {
        // The data mirrors the decrypt output: Base64 bytes with the binary flag, otherwise UTF-8
        // text converted into the object's code page before encryption.
        if (iFlags & kRawFlagBinary)
            rc = base64Decode(data, plain) ? kTokenOk : kTokenBadBase64;
        else
            rc = codePageFromUtf8(data, std::string(), state.codePage, plain);
    }
    std::string cipher;
    if (rc == kTokenOk)
        rc = rsaEncrypt(der, plain, cipher);
    if (rc == kTokenOk)
        out = base64Encode(cipher);
    secureWipe(plain);
    return rc;
}

long componentPureSign(ComponentState& state, const std::string& pin, const std::string& data,
                       const std::string& codePage, long iFlags, long iHashFlag,
                       std::string& out) {
    std::string bytes;
    long rc = kTokenOk;
    // Only usage and kind bits are allowed. When no usage bit is given, tokenOpenKey picks the
    // first certificate that is fit for signing.
    if (iFlags & ~(kKeyUsageMask | kKeyKindMask))
        rc = kTokenBadArgument;
    gnutls_digest_algorithm_t digest = digestOfFlag(iHashFlag);
    if (rc == kTokenOk && digest == GNUTLS_DIG_UNKNOWN)
        rc = kTokenBadHashFlag;
    if (rc == kTokenOk)
        rc = dataBytes(state, data, codePage, bytes);
    KeyHolder key;
    if (rc == kTokenOk)
        rc = tokenOpenKey(state, iFlags, kKeyUsageSign, pin, key.key);
    std::string signature;
    if (rc == kTokenOk) {
        int pk = gnutls_privkey_get_pk_algorithm(key.key.key, nullptr);
        // The signature algorithm comes from the key's type and the digest together; for example,
        // an RSA key with hash flag 384 gives RSA-SHA384. A pair with no signature algorithm
        // yields GNUTLS_SIGN_UNKNOWN, and that is reported as kTokenUnsupportedKey, not as a
        // signing failure.
        gnutls_sign_algorithm_t algorithm =
            gnutls_pk_to_sign(static_cast<gnutls_pk_algorithm_t>(pk), digest);
        gnutls_datum_t in{reinterpret_cast<unsigned char*>(bytes.data()),
                          static_cast<unsigned>(bytes.size())};
        gnutls_datum_t sig{};
        int grc = algorithm == GNUTLS_SIGN_UNKNOWN
                      ? GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM
                      : gnutls_privkey_sign_data2(key.key.key, algorithm, 0, &in, &sig);
        if (grc < 0) {
            logWarning("Token signing failed: ", gnutls_strerror(grc));
            rc = grc == GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM ? kTokenUnsupportedKey
                                                                 : kTokenSignFailed;
        } else {
            signature.assign(reinterpret_cast<char*>(sig.data), sig.size);
            gnutls_free(sig.data);
        }
    }
    if (rc == kTokenOk)
        out = base64Encode(signature);
    secureWipe(bytes);
    return rc;
}

// The new list replaces state.xmlReferenceDirs only when every folder resolves. The first refused
// folder returns at once and leaves the old list in place, while an empty or blank string clears
// it.
long componentSetReferenceDirs(ComponentState& state, const std::string& dirs) {
    long rc = kTokenOk;
    // Folders separated by ";" (or "|"); each must lie in an allowed folder.
    std::vector<std::string> checked;
    size_t start = 0;
    // The `<=` test also visits the piece after the last separator. For "a;" the pieces are "a"
    // and "". When end reaches dirs.size(), start becomes size+1 and the loop stops.
    while (start <= dirs.size()) {
        size_t end = dirs.find_first_of(";|", start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Trailing spaces and slashes are stripped together, so "/data/ " becomes "/data". A lone
        // "/" becomes empty and is skipped.
        while (!dir.empty() && (dir.back() == ' ' || dir.back() == '/'))
            dir.pop_back();
        size_t first = dir.find_first_not_of(' ');
        dir = first == std::string::npos ? std::string() : dir.substr(first);
        if (!dir.empty()) {
            std::string resolved;
            // Each resolved form is stored, not the text as given, and any failure code from the
            // resolver is passed through unchanged.
            rc = fileAccessResolveFolder(dir, resolved);
            if (rc != kTokenOk)
                return rc;
            checked.push_back(resolved);
        }
        start = end + 1;
    }
    state.xmlReferenceDirs = checked;
    return kTokenOk;
}
