// CMS SignedData through GnuTLS's PKCS#7 and EnvelopedData through OpenSSL's
// libcrypto (GnuTLS builds no EnvelopedData). For opening an EnvelopedData the
// token's key is presented to OpenSSL as an RSA key whose private operation is
// gnutls_privkey_decrypt_data: the key-transport decryption happens on the
// token, the content decryption in software.

// The RSA_METHOD hooks are the one way OpenSSL 3.0 lets a foreign key take
// part in CMS_decrypt without writing a provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "component/Cms.h"

#include "common/runtime/Tool.h"

#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// ---------------------------------------------------------------------------
// Owners of the C handles
// ---------------------------------------------------------------------------

struct Pkcs7Free {
    // These deleters let the unique_ptr aliases below free each C handle on every return path.
    void operator()(gnutls_pkcs7_t p) const { gnutls_pkcs7_deinit(p); }
};
using Pkcs7Ptr = std::unique_ptr<std::remove_pointer_t<gnutls_pkcs7_t>, Pkcs7Free>;

struct GnutlsFree {
    void operator()(unsigned char* p) const { gnutls_free(p); }
};

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct CmsFree {
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct X509StackFree {
    // Pops and frees every certificate in the stack, including one whose ownership cmsEncrypt
    // handed over.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Copies a GnuTLS datum into a string. The datum itself is left for the caller to free.
std::string datumToString(const gnutls_datum_t& d) {
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// The datum only borrows s's buffer, so s must outlive any GnuTLS call made with it.
gnutls_datum_t stringDatum(const std::string& s) {
    gnutls_datum_t d;
    d.data = reinterpret_cast<unsigned char*>(const_cast<char*>(s.data()));
    d.size = static_cast<unsigned>(s.size());
    return d;
}

// Errors queued by libcrypto belong to this call only.
void clearOpenSslErrors() {
    // libcrypto queues errors per thread. Each entry point clears them before and after its work,
    // so no stale error is read by a later call.
    ERR_clear_error();
}

// ---------------------------------------------------------------------------
// The token's key as an OpenSSL RSA key
// ---------------------------------------------------------------------------

struct TokenRsaState {
    // Guards the one-time build of method, so concurrent first calls create one shared RSA_METHOD.
    std::once_flag once;
    // Stays null if duplicating the default method failed. Every later call then yields no RSA
    // key.
    RSA_METHOD* method = nullptr;
};
// Process-wide state. The method is built once and is not freed by this code.
TokenRsaState tokenRsa;

// OpenSSL calls this during the CMS key unwrap. The token decrypts the PKCS#1 v1.5 block, and the
// plaintext key is copied to the buffer OpenSSL supplies.
int tokenRsaPrivateDecrypt(int fromLength, const unsigned char* from, unsigned char* to, RSA* rsa,
                           int padding) {
    // Only PKCS#1 v1.5 key transport is done by the token; raw RSA (which
    // OAEP would need) is not offered by every token.
    if (padding != RSA_PKCS1_PADDING || fromLength < 0)
        return -1;
    // The app data was set by tokenRsaKey to the caller's private key. That key is borrowed, so it
    // must outlive the EVP_PKEY.
    auto key = static_cast<gnutls_privkey_t>(RSA_get_app_data(rsa));
    if (key == nullptr)
        return -1;
    gnutls_datum_t cipher{const_cast<unsigned char*>(from), static_cast<unsigned>(fromLength)};
    gnutls_datum_t plain{nullptr, 0};
    if (gnutls_privkey_decrypt_data(key, 0, &cipher, &plain) < 0)
        return -1;
    int result = -1;
    // A result longer than the modulus size is refused with -1 instead of being copied.
    if (plain.size <= static_cast<unsigned>(RSA_size(rsa))) {
        memcpy(to, plain.data, plain.size);
        result = static_cast<int>(plain.size);
    }
    // The unwrapped content key is wiped before GnuTLS frees its buffer, on both the success and
    // the failure path.
    secureWipe(plain.data, plain.size);
    gnutls_free(plain.data);
    return result;
}

// Copies OpenSSL's default RSA method and swaps in only the private decryption. Public operations
// keep the default behaviour.
RSA_METHOD* tokenRsaMethod() {
    std::call_once(tokenRsa.once, [] {
        RSA_METHOD* m = RSA_meth_dup(RSA_get_default_method());
        if (m == nullptr)
            return;
        RSA_meth_set1_name(m, "token key transport");
        RSA_meth_set_priv_dec(m, tokenRsaPrivateDecrypt);
        // The token does not sign through OpenSSL.
        RSA_meth_set_priv_enc(m, nullptr);
        tokenRsa.method = m;
    });
    return tokenRsa.method;
}

// An EVP_PKEY carrying the certificate's public numbers whose private
// decryption goes to key. Null when the certificate is not RSA.
PkeyPtr tokenRsaKey(gnutls_privkey_t key, X509* cert) {
    // The method is shared, but each key gets its own RSA object, so the app data of concurrent
    // calls never mixes.
    RSA_METHOD* method = tokenRsaMethod();
    if (method == nullptr)
        return nullptr;
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
        return nullptr;
    const RSA* pubRsa = EVP_PKEY_get0_RSA(pub);
    if (pubRsa == nullptr)
        return nullptr;
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    RSA_get0_key(pubRsa, &n, &e, nullptr);

    RSA* rsa = RSA_new();
    if (rsa == nullptr)
        return nullptr;
    // The modulus and exponent are copied because RSA_set0_key takes ownership and the certificate
    // keeps its own. On failure, the copies are freed here.
    BIGNUM* nCopy = BN_dup(n);
    BIGNUM* eCopy = BN_dup(e);
    if (nCopy == nullptr || eCopy == nullptr || RSA_set0_key(rsa, nCopy, eCopy, nullptr) != 1) {
        BN_free(nCopy);
        BN_free(eCopy);
        RSA_free(rsa);
        return nullptr;
    }
    RSA_set_method(rsa, method);
    // The EVP_PKEY takes ownership of rsa only after a successful assignment. If the assignment
    // fails, rsa is freed here.
    RSA_set_app_data(rsa, key);
    PkeyPtr pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign_RSA(pkey.get(), rsa) != 1) {
        RSA_free(rsa);
        return nullptr;
    }
    return pkey;
}

// ---------------------------------------------------------------------------
// The token's key as an OpenSSL EC key (key agreement)
// ---------------------------------------------------------------------------

struct TokenEcState {
    // Guards the one-time allocation of the ex_data index and the method.
    std::once_flag once;
    // Stays null if either step of the init failed. tokenEcKey then answers null.
    EC_KEY_METHOD* method = nullptr;
    // The ex_data slot where each EC key stores its borrowed CmsEcdhFunction.
    int dataIndex = -1;
};
TokenEcState tokenEc;

// OpenSSL's compute_key hook. It passes the peer's point, uncompressed, to the caller's function
// and hands the shared secret back in memory from OPENSSL_malloc, which OpenSSL then owns. It
// answers 1 on success and 0 on any failure.
int tokenEcdhCompute(unsigned char** outSecret, size_t* outLength, const EC_POINT* peer,
                     const EC_KEY* ecKey) {
    auto* ecdh = static_cast<const CmsEcdhFunction*>(EC_KEY_get_ex_data(ecKey, tokenEc.dataIndex));
    const EC_GROUP* group = EC_KEY_get0_group(ecKey);
    if (ecdh == nullptr || group == nullptr)
        return 0;
    // The first call only asks for the encoded size; the second call writes the point into a
    // buffer of that size.
    size_t n = EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    if (n == 0)
        return 0;
    std::string point(n, '\0');
    if (EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED,
                           reinterpret_cast<unsigned char*>(point.data()), n, nullptr) != n)
        return 0;
    std::string secret;
    int ok = 0;
    try {
        // An empty secret counts as a failure, just like a result other than kCmsXmlOk.
        if ((*ecdh)(point, secret) == kCmsXmlOk && !secret.empty()) {
            auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(secret.size()));
            if (copy != nullptr) {
                memcpy(copy, secret.data(), secret.size());
                *outSecret = copy;
                *outLength = secret.size();
                ok = 1;
            }
        }
    } catch (...) {
        // OpenSSL is C: nothing may cross it.
        ok = 0;
    }
    // The local copy of the secret is wiped whether or not it was handed to OpenSSL.
    secureWipe(secret.data(), secret.size());
    return ok;
}

// Answers whether the shared EC method is usable. A failed init is not retried, because call_once
// has already run.
bool tokenEcInit() {
    std::call_once(tokenEc.once, [] {
        tokenEc.dataIndex = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_get_default_method());
        if (m == nullptr || tokenEc.dataIndex < 0)
            return;
        EC_KEY_METHOD_set_compute_key(m, tokenEcdhCompute);
        tokenEc.method = m;
    });
    return tokenEc.method != nullptr;
}

// An EVP_PKEY carrying the certificate's EC public key whose ECDH goes to
// ecdh. Null when the certificate is not EC.
PkeyPtr tokenEcKey(const CmsEcdhFunction& ecdh, X509* cert) {
    // Like tokenRsaKey, this wraps the certificate's public key, but the ECDH is routed through
    // ecdh. The ecdh object is stored by address, so it must outlive the returned key.
    if (!tokenEcInit())
        return nullptr;
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC)
        return nullptr;
    const EC_KEY* pubEc = EVP_PKEY_get0_EC_KEY(pub);
    if (pubEc == nullptr)
        return nullptr;
    // A duplicate is used so that the method and ex_data are set on this code's own key, not on
    // the certificate's.
    EC_KEY* ec = EC_KEY_dup(pubEc);
    if (ec == nullptr)
        return nullptr;
    if (EC_KEY_set_method(ec, tokenEc.method) != 1 ||
        EC_KEY_set_ex_data(ec, tokenEc.dataIndex, const_cast<CmsEcdhFunction*>(&ecdh)) != 1) {
        EC_KEY_free(ec);
        return nullptr;
    }
    PkeyPtr pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign_EC_KEY(pkey.get(), ec) != 1) {
        EC_KEY_free(ec);
        return nullptr;
    }
    return pkey;
}

// Moves a GnuTLS certificate into OpenSSL by re-encoding it as DER. The answer is null if export
// or parsing fails.
X509Ptr opensslCertificate(gnutls_x509_crt_t cert) {
    gnutls_datum_t der{nullptr, 0};
    if (gnutls_x509_crt_export2(cert, GNUTLS_X509_FMT_DER, &der) < 0)
        return nullptr;
    const unsigned char* p = der.data;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size)));
    gnutls_free(der.data);
    return x;
}

// Finds cert's RecipientInfo, so that "not for us" and "for us but an
// agreement key the token cannot use" are told apart from a bad cipher.
long recipientMatch(CMS_ContentInfo* cms, X509* x509) {
    // Key transport that names the certificate wins at once. An agreement match is only
    // remembered, and the scan goes on in case a transport entry follows.
    STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
    bool agreement = false;
    for (int i = 0; infos != nullptr && i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        int type = CMS_RecipientInfo_type(ri);
        if (type == CMS_RECIPINFO_TRANS && CMS_RecipientInfo_ktri_cert_cmp(ri, x509) == 0)
            return kCmsXmlOk;
        if (type == CMS_RECIPINFO_AGREE) {
            STACK_OF(CMS_RecipientEncryptedKey)* reks = CMS_RecipientInfo_kari_get0_reks(ri);
            for (int j = 0; reks != nullptr && j < sk_CMS_RecipientEncryptedKey_num(reks); ++j)
                if (CMS_RecipientEncryptedKey_cert_cmp(sk_CMS_RecipientEncryptedKey_value(reks, j),
                                                       x509) == 0)
                    agreement = true;
        }
    }
    // kCmsXmlUnsupportedKey here means the certificate is named only through key agreement.
    // kCmsXmlNotRecipient means it is not named at all.
    return agreement ? kCmsXmlUnsupportedKey : kCmsXmlNotRecipient;
}

// Answers null both for bytes that do not parse and for a CMS of any type other than
// EnvelopedData.
CmsPtr envelopedFromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (cms && OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_enveloped)
        cms.reset();
    clearOpenSslErrors();
    return cms;
}

// Unwraps the content-encryption key with pkey (whose private part is on the
// token) and decrypts the content in software. No pkey: the token's key is
// of a kind that cannot be used.
long decryptWithKey(CMS_ContentInfo* cms, EVP_PKEY* pkey, X509* x509, std::string& outContent) {
    // Null pkey comes from a certificate whose key type the wrapper builders reject. It answers
    // kCmsXmlUnsupportedKey before OpenSSL is asked.
    if (pkey == nullptr) {
        clearOpenSslErrors();
        return kCmsXmlUnsupportedKey;
    }
    // This call performs the key unwrap through the token hooks. The later CMS_decrypt, with no
    // key or cert, uses the key already unwrapped here.
    if (CMS_decrypt_set1_pkey(cms, pkey, x509) != 1) {
        clearOpenSslErrors();
        return kCmsXmlDecryptFailed;
    }
    // A secure-heap buffer: its growth and its release clear what it held.
    BioPtr out(BIO_new(BIO_s_secmem()));
    if (!out)
        return kCmsXmlDecryptFailed;
    long result = kCmsXmlOk;
    // CMS_BINARY keeps the content byte for byte, without line-ending translation. On failure
    // outContent stays as openForDecryption left it, which is empty.
    if (CMS_decrypt(cms, nullptr, nullptr, nullptr, out.get(), CMS_BINARY) != 1) {
        result = kCmsXmlDecryptFailed;
    } else {
        char* data = nullptr;
        long n = BIO_get_mem_data(out.get(), &data);
        outContent.assign(data, static_cast<size_t>(n));
    }
    clearOpenSslErrors();
    return result;
}

// The EnvelopedData of the DER and the certificate as OpenSSL objects.
long openEnveloped(const std::string& der, gnutls_x509_crt_t cert, CmsPtr& outCms,
                   X509Ptr& outX509) {
    // The CMS object and the certificate are returned through the outputs so the caller owns both,
    // since the key wrappers borrow the X509.
    outCms = envelopedFromDer(der);
    if (!outCms)
        return kCmsXmlBadCms;
    outX509 = opensslCertificate(cert);
    if (!outX509)
        return kCmsXmlBadCertificate;
    return kCmsXmlOk;
}

// An envelope to decrypt: the output emptied first, whatever happens (it may
// hold an earlier plaintext), the envelope capped in size (the content's cap
// and room for the recipient infos), opened with no OpenSSL error left from
// earlier calls.
long openForDecryption(bool argumentsGiven, const std::string& der, gnutls_x509_crt_t cert,
                       CmsPtr& outCms, X509Ptr& outX509, std::string& outContent) {
    // The earlier content is wiped before it is cleared, so a failing call never leaves old
    // plaintext behind.
    secureWipe(outContent.data(), outContent.size());
    outContent.clear();
    if (!argumentsGiven)
        return kCmsXmlBadArgument;
    // The envelope may exceed the content cap by up to 64 KiB to leave room for recipient infos.
    if (der.size() > kCmsMaxDataLength + 64u * 1024u)
        return kCmsXmlTooLarge;
    clearOpenSslErrors();
    return openEnveloped(der, cert, outCms, outX509);
}

} // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

bool cmsDigestFromFlag(long hashFlag, gnutls_digest_algorithm_t& outDigest) {
    // Accepts both an index and a bit length. 0, 2 and 256 mean SHA-256; 1 and 160 mean SHA-1; 3
    // and 384 mean SHA-384; 4 and 512 mean SHA-512. Any other value answers false.
    switch (hashFlag) {
    case 0:
    case 2:
    case 256:
        outDigest = GNUTLS_DIG_SHA256;
        return true;
    case 1:
    case 160:
        outDigest = GNUTLS_DIG_SHA1;
        return true;
    case 3:
    case 384:
        outDigest = GNUTLS_DIG_SHA384;
        return true;
    case 4:
    case 512:
        outDigest = GNUTLS_DIG_SHA512;
        return true;
    default:
        return false;
    }
}

std::string cmsBase64Encode(const std::string& bytes) {
    // Empty input gives empty text without calling GnuTLS.
    if (bytes.empty())
        return std::string();
    gnutls_datum_t in = stringDatum(bytes);
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_base64_encode2(&in, &out) < 0)
        return std::string();
    std::string s = datumToString(out);
    gnutls_free(out.data);
    return s;
}

bool cmsBase64Decode(const std::string& text, std::string& outBytes) {
    std::string compact;
    compact.reserve(text.size());
    // Spaces, tabs and line breaks are removed first, so wrapped Base64 decodes. Text made only of
    // those characters decodes to empty bytes and answers true.
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            compact.push_back(c);
    if (compact.empty()) {
        outBytes.clear();
        return true;
    }
    gnutls_datum_t in = stringDatum(compact);
    gnutls_datum_t out{nullptr, 0};
    if (gnutls_base64_decode2(&in, &out) < 0)
        return false;
    outBytes = datumToString(out);
    // The decoded bytes may be key material or plaintext, so the GnuTLS copy is wiped before it is
    // freed.
    secureWipe(out.data, out.size);
    gnutls_free(out.data);
    return true;
}

// Accepts PEM, recognised by "-----BEGIN", or Base64 DER. The caller owns the returned handle and
// must deinit it. Any failure answers null.
gnutls_x509_crt_t cmsCertificateFromText(const std::string& text) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0)
        return nullptr;
    int rc;
    if (text.find("-----BEGIN") != std::string::npos) {
        gnutls_datum_t pem = stringDatum(text);
        rc = gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM);
    } else {
        std::string der;
        // Base64 that decodes to nothing is treated as a failed import.
        rc = cmsBase64Decode(text, der) && !der.empty() ? 0 : -1;
        if (rc == 0) {
            gnutls_datum_t d = stringDatum(der);
            rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
        }
    }
    if (rc < 0) {
        gnutls_x509_crt_deinit(crt);
        return nullptr;
    }
    return crt;
}

// ---------------------------------------------------------------------------
// SignedData
// ---------------------------------------------------------------------------

long cmsSign(gnutls_privkey_t key, gnutls_x509_crt_t cert, const std::string& content, long flags,
             long hashFlag, std::string& outDer) {
    // Checks run in a fixed order: arguments, flags, size, then hash flag. The first failure
    // decides the error code.
    if (key == nullptr || cert == nullptr)
        return kCmsXmlBadArgument;
    // Only the detached and more-parts bits are accepted. Any other bit answers kCmsXmlBadFlags.
    if ((flags & ~(kCmsFlagDetached | kCmsFlagMoreParts)) != 0)
        return kCmsXmlBadFlags;
    if (content.size() > kCmsMaxDataLength)
        return kCmsXmlTooLarge;
    gnutls_digest_algorithm_t digest;
    if (!cmsDigestFromFlag(hashFlag, digest))
        return kCmsXmlBadHashFlag;

    gnutls_pkcs7_t raw = nullptr;
    if (gnutls_pkcs7_init(&raw) < 0)
        return kCmsXmlSignFailed;
    Pkcs7Ptr pkcs7(raw);

    // The signer's certificate and a signing time are always included. The content is embedded
    // unless the detached flag is set.
    unsigned signFlags = GNUTLS_PKCS7_INCLUDE_CERT | GNUTLS_PKCS7_INCLUDE_TIME;
    if ((flags & kCmsFlagDetached) == 0)
        signFlags |= GNUTLS_PKCS7_EMBED_DATA;
    gnutls_datum_t data = stringDatum(content);
    if (gnutls_pkcs7_sign(pkcs7.get(), cert, key, &data, nullptr, nullptr, digest, signFlags) < 0)
        return kCmsXmlSignFailed;

    gnutls_datum_t der{nullptr, 0};
    if (gnutls_pkcs7_export2(pkcs7.get(), GNUTLS_X509_FMT_DER, &der) < 0)
        return kCmsXmlSignFailed;
    outDer = datumToString(der);
    // An attached SignedData carries the page's data.
    secureWipe(der.data, der.size);
    gnutls_free(der.data);
    return kCmsXmlOk;
}

// index selects a signer of the SignedData. flags 0 gives GnuTLS's algorithm name and flags 1
// gives its OID.
long cmsSignatureAlgorithm(const std::string& cmsText, long flags, long index,
                           std::string& outName) {
    if (flags != 0 && flags != 1)
        return kCmsXmlBadFlags;
    if (index < 0)
        return kCmsXmlBadArgument;
    std::string der;
    int fmt = GNUTLS_X509_FMT_DER;
    // PEM is handed to GnuTLS unchanged; any other text must be Base64 of DER.
    if (cmsText.find("-----BEGIN") != std::string::npos) {
        der = cmsText;
        fmt = GNUTLS_X509_FMT_PEM;
    } else if (!cmsBase64Decode(cmsText, der) || der.empty()) {
        return kCmsXmlBadBase64;
    }
    gnutls_pkcs7_t raw = nullptr;
    if (gnutls_pkcs7_init(&raw) < 0)
        return kCmsXmlBadCms;
    Pkcs7Ptr pkcs7(raw);
    gnutls_datum_t d = stringDatum(der);
    if (gnutls_pkcs7_import(pkcs7.get(), &d, static_cast<gnutls_x509_crt_fmt_t>(fmt)) < 0)
        return kCmsXmlBadCms;
    gnutls_pkcs7_signature_info_st info;
    memset(&info, 0, sizeof info);
    if (gnutls_pkcs7_get_signature_info(pkcs7.get(), static_cast<unsigned>(index), &info) < 0)
        return kCmsXmlBadCms;
    const char* name =
        flags == 1 ? gnutls_sign_get_oid(info.algo) : gnutls_sign_get_name(info.algo);
    // The name comes from GnuTLS's static tables, so it stays valid after info is released.
    gnutls_pkcs7_signature_info_deinit(&info);
    if (name == nullptr)
        return kCmsXmlBadCms;
    outName = name;
    return kCmsXmlOk;
}

// ---------------------------------------------------------------------------
// EnvelopedData
// ---------------------------------------------------------------------------

long cmsEncrypt(gnutls_x509_crt_t recipient, const std::string& content, long flags,
                std::string& outDer) {
    // Encrypts for one recipient certificate. The cipher bits choose AES-CBC with a 256-bit key
    // (0), 128-bit key (1) or 192-bit key (2); any other value answers kCmsXmlBadFlags.
    if (recipient == nullptr)
        return kCmsXmlBadArgument;
    if ((flags & ~(kCmsFlagCipherMask | kCmsFlagBinary)) != 0)
        return kCmsXmlBadFlags;
    if (content.size() > kCmsMaxDataLength)
        return kCmsXmlTooLarge;
    const EVP_CIPHER* cipher = nullptr;
    switch (flags & kCmsFlagCipherMask) {
    case 0:
        cipher = EVP_aes_256_cbc();
        break;
    case 1:
        cipher = EVP_aes_128_cbc();
        break;
    case 2:
        cipher = EVP_aes_192_cbc();
        break;
    default:
        return kCmsXmlBadFlags;
    }
    clearOpenSslErrors();
    X509Ptr cert = opensslCertificate(recipient);
    if (!cert)
        return kCmsXmlBadCertificate;
    X509StackPtr certs(sk_X509_new_null());
    if (!certs || sk_X509_push(certs.get(), cert.get()) <= 0)
        return kCmsXmlEncryptFailed;
    // The stack now owns the certificate and frees it through X509StackPtr. Releasing before a
    // successful push would leak it if the push failed.
    cert.release();

    // The memory BIO reads content in place without copying, so content must stay alive until
    // CMS_encrypt returns.
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!in)
        return kCmsXmlEncryptFailed;
    CmsPtr cms(CMS_encrypt(certs.get(), in.get(), cipher, CMS_BINARY));
    if (!cms) {
        clearOpenSslErrors();
        return kCmsXmlEncryptFailed;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
        clearOpenSslErrors();
        return kCmsXmlEncryptFailed;
    }
    char* p = nullptr;
    long n = BIO_get_mem_data(out.get(), &p);
    outDer.assign(p, static_cast<size_t>(n));
    return kCmsXmlOk;
}

// Order: open and size-check, confirm a key-transport RecipientInfo names cert, then wrap the
// token key. A non-RSA certificate ends as kCmsXmlUnsupportedKey.
long cmsDecrypt(gnutls_privkey_t key, gnutls_x509_crt_t cert, const std::string& der,
                std::string& outContent) {
    CmsPtr cms;
    X509Ptr x509;
    long opened =
        openForDecryption(key != nullptr && cert != nullptr, der, cert, cms, x509, outContent);
    if (opened != kCmsXmlOk)
        return opened;
    long match = recipientMatch(cms.get(), x509.get());
    if (match != kCmsXmlOk) {
        clearOpenSslErrors();
        return match;
    }
    PkeyPtr pkey = tokenRsaKey(key, x509.get());
    return decryptWithKey(cms.get(), pkey.get(), x509.get(), outContent);
}

// The key-agreement route. It goes on only when recipientMatch finds an agreement entry for cert;
// a key-transport match is turned into kCmsXmlBadArgument.
long cmsDecryptAgreement(gnutls_x509_crt_t cert, const std::string& der,
                         const CmsEcdhFunction& ecdh, std::string& outContent) {
    CmsPtr cms;
    X509Ptr x509;
    long opened = openForDecryption(cert != nullptr && ecdh, der, cert, cms, x509, outContent);
    if (opened != kCmsXmlOk)
        return opened;
    // recipientMatch says "unsupported" exactly when an agreement
    // RecipientInfo names the certificate.
    long match = recipientMatch(cms.get(), x509.get());
    if (match != kCmsXmlUnsupportedKey) {
        clearOpenSslErrors();
        return match == kCmsXmlOk ? kCmsXmlBadArgument : match;
    }
    PkeyPtr pkey = tokenEcKey(ecdh, x509.get());
    return decryptWithKey(cms.get(), pkey.get(), x509.get(), outContent);
}

// Reports whether the envelope is addressed to cert, using the same codes as the decrypt calls. It
// has no size cap and no output.
long cmsRecipient(const std::string& der, gnutls_x509_crt_t cert) {
    if (cert == nullptr)
        return kCmsXmlBadArgument;
    CmsPtr cms;
    X509Ptr x509;
    long opened = openEnveloped(der, cert, cms, x509);
    if (opened != kCmsXmlOk)
        return opened;
    long rc = recipientMatch(cms.get(), x509.get());
    clearOpenSslErrors();
    return rc;
}

// A linear search of the table. Any code not listed gives "error".
const char* cmsXmlResultText(long result) {
    static const struct {
        long code;
        const char* text;
    } kTexts[] = {
        {kCmsXmlOk, "success"},
        {kCmsXmlBadArgument, "bad argument"},
        {kCmsXmlBadHashFlag, "unknown hash flag"},
        {kCmsXmlBadFlags, "unknown or contradictory flags"},
        {kCmsXmlBadBase64, "bad Base64"},
        {kCmsXmlBadCertificate, "certificate cannot be decoded"},
        {kCmsXmlBadCms, "CMS message cannot be decoded or lacks the signer"},
        {kCmsXmlSignFailed, "signing failed"},
        {kCmsXmlEncryptFailed, "encryption failed"},
        {kCmsXmlNotRecipient, "message not addressed to a key of the token"},
        {kCmsXmlDecryptFailed, "decryption failed"},
        {kCmsXmlUnsupportedKey, "key type not supported"},
        {kCmsXmlNotText, "decrypted data is not text"},
        {kCmsXmlTooLarge, "input too large"},
        {kCmsXmlNoSession, "no signing session (Init first)"},
        {kCmsXmlBadXml, "XML text does not parse"},
        {kCmsXmlNoSignature, "no ds:Signature with the Id"},
        {kCmsXmlBadTemplate, "signature template incomplete"},
        {kCmsXmlDigestFailed, "reference cannot be digested"},
        {kCmsXmlBadAlgorithm, "signature method does not fit the key"},
        {kCmsXmlNoDigest, "template lacks a DigestValue"},
    };
    for (const auto& entry : kTexts) {
        if (entry.code == result)
            return entry.text;
    }
    return "error";
}
