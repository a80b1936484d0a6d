// Certificates and key objects of the selected token: the certificates
// GnuTLS lists, the CKA_IDs of the key pairs that make an authority
// certificate the holder's own, and private keys imported by URL with a PIN
// callback for keys that want one per operation.

#include "component/TokenInternal.h"

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "component/CodePage.h"

#include <gnutls/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Every byte becomes "%" plus two uppercase hex digits, printable or not, so a binary CKA_ID fits
// in a PKCS#11 URL: the bytes 0x01 0xAB give "%01%AB".
std::string percentEncode(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Hands a PIN to GnuTLS only for keys that want one per operation
// (CKA_ALWAYS_AUTHENTICATE); never twice, never after a refusal.
struct PinHolder {
    std::string pin;
    // How many times the callback has handed out the PIN; it refuses once this is above zero, and
    // reusing or freeing a borrowed key puts it back to zero.
    int uses = 0;
    ~PinHolder() { secureWipe(pin.data(), pin.size()); }
};

// Refuses with GNUTLS_E_PKCS11_PIN_ERROR when there is no holder or PIN, when GnuTLS says the last
// PIN was wrong, when the PIN was already given, or when the PIN and its terminating NUL do not
// fit: an 8-character PIN needs pinMax of at least 9.
int keyPinCallback(void* userdata, int, const char*, const char*, unsigned flags, char* pin,
                   size_t pinMax) {
    auto* holder = static_cast<PinHolder*>(userdata);
    if (!holder || holder->pin.empty() || (flags & GNUTLS_PIN_WRONG) || holder->uses > 0 ||
        holder->pin.size() + 1 > pinMax)
        return GNUTLS_E_PKCS11_PIN_ERROR;
    holder->uses++;
    memcpy(pin, holder->pin.c_str(), holder->pin.size() + 1);
    return 0;
}

// Kept behind a unique_ptr in keyExtras so the PinHolder's address, which is registered as the
// callback's userdata, stays fixed while the map changes.
struct TokenKeyExtra {
    PinHolder pin;
};

// Maps each private key handle to its PIN holder; an entry is made when a key is opened and erased
// only when tokenKeyFree deinitialises that handle.
std::map<gnutls_privkey_t, std::unique_ptr<TokenKeyExtra>>& keyExtras() {
    static std::map<gnutls_privkey_t, std::unique_ptr<TokenKeyExtra>> extras;
    return extras;
}

// Makes sure of the login first (logging in when optionalPin is given), then returns the cached
// key or imports a new one. The cache key joins id, a NUL and the DER, so two certificates sharing
// an id keep separate entries.
long openKeyByIdLocked(ComponentState& state, const TokenRef& token, const TokenCertificate& cert,
                       const std::string& optionalPin, TokenKey& outKey) {
    long rc = tokenEnsureLogin(state, optionalPin);
    if (rc != kTokenOk)
        return rc;
    TokenCache* cache = cacheOfLocked(state, token);
    std::string cacheKey = cert.id + '\0' + cert.der;
    // Keys cached under another login generation are all freed and the cache restamped, so a key
    // handle is reused only while the generation it was opened under still stands.
    if (cache && cache->keysLoginGeneration != tokenGl.loginGeneration) {
        freeCachedKeysLocked(*cache);
        cache->keysLoginGeneration = tokenGl.loginGeneration;
    }
    if (cache) {
        auto cached = cache->keys.find(cacheKey);
        if (cached != cache->keys.end()) {
            auto extra = keyExtras().find(cached->second.key);
            if (extra != keyExtras().end()) {
                // This call's PIN replaces the cached key's PIN and the use count restarts, so the
                // callback can give it once more.
                extra->second->pin.pin = optionalPin;
                extra->second->pin.uses = 0;
            }
            outKey = cached->second;
            // Borrowed: tokenKeyFree on the caller's copy only wipes the PIN, and the handles stay
            // with the cache until freeCachedKeysLocked.
            outKey.borrowed = true;
            // Remembered so that tokenCertificateFromText with blank text returns this
            // certificate.
            state.cachedCert = cert.der;
            return kTokenOk;
        }
    }
    TokenKey key;
    if (gnutls_x509_crt_init(&key.crt) < 0)
        return kTokenNoMemory;
    gnutls_datum_t der{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.der.data())),
                       static_cast<unsigned>(cert.der.size())};
    if (gnutls_x509_crt_import(key.crt, &der, GNUTLS_X509_FMT_DER) < 0) {
        tokenKeyFree(key);
        return kTokenBadCertificate;
    }
    if (gnutls_privkey_init(&key.key) < 0) {
        tokenKeyFree(key);
        return kTokenNoMemory;
    }
    // Registered before the import so the callback has its PIN during it; on failure tokenKeyFree,
    // with the key not borrowed, deinitialises the handle and erases this entry.
    auto extra = std::make_unique<TokenKeyExtra>();
    extra->pin.pin = optionalPin;
    gnutls_privkey_set_pin_function(key.key, keyPinCallback, &extra->pin);
    keyExtras()[key.key] = std::move(extra);
    // For an id of 0x01 0xAB this is the token URL followed by ";id=%01%AB;type=private".
    std::string url = token.url + ";id=" + percentEncode(cert.id) + ";type=private";
    int grc = gnutls_privkey_import_url(key.key, url.c_str(), 0);
    if (grc < 0) {
        logWarning("Private key import failed: ", gnutls_strerror(grc));
        tokenKeyFree(key);
        // A PIN or user error means the key needs a login or PIN the caller has not given; any
        // other import failure counts as no key.
        if (grc == GNUTLS_E_PKCS11_PIN_ERROR || grc == GNUTLS_E_PKCS11_USER_ERROR)
            return kTokenPinRequired;
        return kTokenNoKey;
    }
    key.certDer = cert.der;
    key.kind = cert.kind;
    state.cachedCert = cert.der;
    outKey = key;
    // With no cache (no watch session could be opened) the caller owns the key and tokenKeyFree
    // really deinitialises it.
    if (cache) {
        cache->keys[cacheKey] = key;
        outKey.borrowed = true;
    }
    return kTokenOk;
}

// Caps the key objects read per listing: a token is small, a broken one
// must not keep the listing going.
constexpr size_t kMaxKeyObjects = 4096;

// CKA_IDs of the key objects of one class that a fresh session sees.
void keyIdsOfClass(const TokenRef& token, CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass,
                   std::set<std::string>& out) {
    CK_ATTRIBUTE pattern{CKA_CLASS, &keyClass, sizeof keyClass};
    if (token.module->C_FindObjectsInit(session, &pattern, 1) != CKR_OK)
        return;
    CK_OBJECT_HANDLE handles[64];
    CK_ULONG found = 0;
    size_t seen = 0;
    // The cap is checked before each batch of 64, so up to 63 objects past 4096 can be read; the
    // loop also ends when a batch is empty or C_FindObjects fails.
    while (seen < kMaxKeyObjects &&
           token.module->C_FindObjects(session, handles, 64, &found) == CKR_OK && found > 0) {
        seen += found;
        for (CK_ULONG i = 0; i < found; ++i) {
            // An id longer than this buffer makes C_GetAttributeValue fail or report a larger
            // length, and that object is skipped.
            unsigned char id[256];
            CK_ATTRIBUTE attribute{CKA_ID, id, sizeof id};
            if (token.module->C_GetAttributeValue(session, handles[i], &attribute, 1) == CKR_OK &&
                attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
                attribute.ulValueLen <= sizeof id)
                out.insert(std::string(reinterpret_cast<char*>(id), attribute.ulValueLen));
        }
    }
    // Runs whenever C_FindObjectsInit succeeded, whether the loop ended on the cap, an error or an
    // empty batch.
    token.module->C_FindObjectsFinal(session);
}

// CKA_IDs of the token's key pairs. A private key is the proof, but a token
// shows its private objects only after a login; until then a public key of
// the same id (a pair imported or generated on the token has both) stands
// for it, so a certificate is not listed before the PIN and hidden after it.
std::set<std::string> keyPairIdsLocked(const TokenRef& token) {
    std::set<std::string> ids;
    CK_SESSION_HANDLE session = 0;
    // If no session opens, the set is empty and every authority certificate with an id is dropped
    // from the listing.
    if (token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return ids;
    keyIdsOfClass(token, session, CKO_PRIVATE_KEY, ids);
    CK_SESSION_INFO info{};
    // Sessions of one application share the token's login state, so a login held by any session
    // shows private keys here; public key ids are added only when private keys may be hidden.
    bool privateVisible =
        !loginRequired(token) ||
        (token.module->C_GetSessionInfo(session, &info) == CKR_OK &&
         (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS));
    if (!privateVisible)
        keyIdsOfClass(token, session, CKO_PUBLIC_KEY, ids);
    token.module->C_CloseSession(session);
    return ids;
}

// outFollowsLogin: set when the list depends on the key objects the token
// shows, which a login or logout changes.
long listCertificatesLocked(const TokenRef& token, std::vector<TokenCertificate>& out,
                            bool* outFollowsLogin) {
    out.clear();
    *outFollowsLogin = false;
    // Read only when an authority certificate asks for it.
    std::set<std::string> keyIds;
    bool keyIdsRead = false;
    gnutls_pkcs11_obj_t* objs = nullptr;
    unsigned count = 0;
    int rc = gnutls_pkcs11_obj_list_import_url4(&objs, &count, token.url.c_str(),
                                                GNUTLS_PKCS11_OBJ_FLAG_CRT);
    if (rc < 0) {
        logWarning("Certificate listing failed: ", gnutls_strerror(rc));
        // A token error from the listing is reported as no token; any other failure as a device
        // error.
        return rc == GNUTLS_E_PKCS11_TOKEN_ERROR ? kTokenNoToken : kTokenDeviceError;
    }
    for (unsigned i = 0; i < count; ++i) {
        gnutls_datum_t der{};
        // A certificate object whose DER cannot be exported is skipped without failing the
        // listing.
        if (gnutls_pkcs11_obj_export3(objs[i], GNUTLS_X509_FMT_DER, &der) >= 0) {
            TokenCertificate cert;
            cert.der.assign(reinterpret_cast<char*>(der.data), der.size);
            gnutls_free(der.data);
            char buf[512];
            size_t size = sizeof buf;
            // The id keeps every byte GnuTLS returned, NULs included; the label stops at its first
            // NUL.
            if (gnutls_pkcs11_obj_get_info(objs[i], GNUTLS_PKCS11_OBJ_ID, buf, &size) >= 0)
                cert.id.assign(buf, size);
            size = sizeof buf;
            if (gnutls_pkcs11_obj_get_info(objs[i], GNUTLS_PKCS11_OBJ_LABEL, buf, &size) >= 0)
                cert.label.assign(buf, strnlen(buf, size));
            gnutls_x509_crt_t crt = nullptr;
            bool keep = false;
            if (gnutls_x509_crt_init(&crt) >= 0) {
                gnutls_datum_t d{reinterpret_cast<unsigned char*>(cert.der.data()),
                                 static_cast<unsigned>(cert.der.size())};
                if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) >= 0) {
                    unsigned critical = 0;
                    // Authority certificates a card may carry are not the
                    // holder's, unless the token holds their key: then it is
                    // the user's own (a self-signed one says CA:TRUE).
                    keep = gnutls_x509_crt_get_ca_status(crt, &critical) <= 0;
                    if (!keep && !cert.id.empty()) {
                        // The key ids are read at most once per listing, and only when needed;
                        // from then on the result depends on the login, which the caller learns
                        // through outFollowsLogin.
                        if (!keyIdsRead) {
                            keyIds = keyPairIdsLocked(token);
                            keyIdsRead = true;
                            *outFollowsLogin = true;
                        }
                        keep = keyIds.count(cert.id) > 0;
                    }
                    tokenCertificateClass(crt, cert.usage, cert.kind);
                }
                gnutls_x509_crt_deinit(crt);
            }
            if (keep)
                out.push_back(std::move(cert));
        }
        gnutls_pkcs11_obj_deinit(objs[i]);
    }
    gnutls_free(objs);
    // Sorted by label, then id; certificates equal in both keep GnuTLS's order, so the first fit
    // chosen later is stable.
    std::stable_sort(out.begin(), out.end(),
                     [](const TokenCertificate& a, const TokenCertificate& b) {
                         return a.label != b.label ? a.label < b.label : a.id < b.id;
                     });
    return kTokenOk;
}

// A zero usage or kind in flags places no restriction; otherwise the certificate must share at
// least one bit. Sign|Rsa passes an RSA certificate that can sign and encrypt, but not an EC one.
bool fitsFlags(const TokenCertificate& cert, long flags) {
    long usage = flags & kKeyUsageMask;
    long kind = flags & kKeyKindMask;
    if (usage && !(cert.usage & usage))
        return false;
    if (kind && !(cert.kind & kind))
        return false;
    return true;
}

// The selected token and the certificates it holds.
long selectedCertificatesLocked(ComponentState& state, TokenRef& token,
                                std::vector<TokenCertificate>& out) {
    long rc = selectedTokenLocked(state, token);
    if (rc != kTokenOk)
        return rc;
    TokenCache* cache = cacheOfLocked(state, token);
    // The cached list is reused when it did not depend on key visibility, or when no login or
    // logout has changed the generation since it was read.
    if (cache && cache->certsKnown &&
        (!cache->certsFollowLogin || cache->certsLoginGeneration == tokenGl.loginGeneration)) {
        out = cache->certs;
        return kTokenOk;
    }
    bool followsLogin = false;
    rc = listCertificatesLocked(token, out, &followsLogin);
    // Only a successful listing is cached; without a cache the token is read on every call.
    if (rc == kTokenOk && cache) {
        cache->certs = out;
        cache->certsKnown = true;
        cache->certsFollowLogin = followsLogin;
        cache->certsLoginGeneration = tokenGl.loginGeneration;
    }
    return rc;
}

// Opens the key of the selected token's first certificate that fits
// (kTokenNoCertificate when none does).
template <typename Fits>
long openFirstKeyLocked(ComponentState& state, const std::string& optionalPin, TokenKey& outKey,
                        Fits fits) {
    TokenRef token;
    std::vector<TokenCertificate> all;
    long rc = selectedCertificatesLocked(state, token, all);
    if (rc != kTokenOk)
        return rc;
    // The first fitting certificate in label-then-id order wins, even if a later one's key would
    // open where this one fails.
    for (const TokenCertificate& cert : all)
        if (fits(cert))
            return openKeyByIdLocked(state, token, cert, optionalPin, outKey);
    return kTokenNoCertificate;
}

} // namespace

void freeCachedKeysLocked(TokenCache& cache) {
    for (auto& entry : cache.keys) {
        // Cleared so tokenKeyFree really deinitialises the handles instead of only wiping the PIN.
        entry.second.borrowed = false;
        tokenKeyFree(entry.second);
    }
    cache.keys.clear();
}

// ---------------------------------------------------------------------------
// Certificates and keys
// ---------------------------------------------------------------------------

void tokenCertificateClass(gnutls_x509_crt_t crt, long& outUsage, long& outKind) {
    outUsage = 0;
    outKind = 0;
    unsigned usage = 0, critical = 0;
    // A certificate with no keyUsage extension counts as fit for both signing and encryption.
    if (gnutls_x509_crt_get_key_usage(crt, &usage, &critical) < 0) {
        outUsage = kKeyUsageSign | kKeyUsageEncrypt;
    } else {
        if (usage & (GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION))
            outUsage |= kKeyUsageSign;
        if (usage &
            (GNUTLS_KEY_KEY_ENCIPHERMENT | GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_AGREEMENT))
            outUsage |= kKeyUsageEncrypt;
    }
    // Algorithms other than RSA, RSA-PSS and ECDSA leave kind zero, so such a certificate passes
    // only filters that ask for no kind.
    int pk = gnutls_x509_crt_get_pk_algorithm(crt, nullptr);
    if (pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS)
        outKind = kKeyKindRsa;
    else if (pk == GNUTLS_PK_ECDSA)
        outKind = kKeyKindEc;
}

long tokenListCertificates(ComponentState& state, long flags,
                           std::vector<TokenCertificate>& outList) {
    outList.clear();
    TokenRef token;
    std::vector<TokenCertificate> all;
    long rc = selectedCertificatesLocked(state, token, all);
    if (rc != kTokenOk)
        return rc;
    for (TokenCertificate& cert : all)
        if (fitsFlags(cert, flags))
            outList.push_back(std::move(cert));
    return kTokenOk;
}

void tokenKeyFree(TokenKey& key) {
    // The borrowed copy is reset to an empty TokenKey so the caller holds no handle the cache may
    // free later.
    if (key.borrowed) {
        // The cache keeps the handles; only the PIN of this use goes.
        auto extra = keyExtras().find(key.key);
        if (extra != keyExtras().end()) {
            PinHolder& holder = extra->second->pin;
            secureWipe(holder.pin.data(), holder.pin.size());
            holder.pin.clear();
            holder.uses = 0;
        }
        key = TokenKey{};
        return;
    }
    if (key.key) {
        gnutls_privkey_deinit(key.key);
        // Erasing the entry destroys its PinHolder, whose destructor wipes the PIN.
        keyExtras().erase(key.key);
        key.key = nullptr;
    }
    if (key.crt) {
        gnutls_x509_crt_deinit(key.crt);
        key.crt = nullptr;
    }
    key.certDer.clear();
    key.kind = 0;
}

long tokenOpenKey(ComponentState& state, long flags, long defaultUsage,
                  const std::string& optionalPin, TokenKey& outKey) {
    // Only usage and kind bits count; when flags ask no usage, the default usage fills in, so
    // flags of kKeyKindEc with a default of kKeyUsageSign pick the first EC certificate that can
    // sign.
    long wanted = flags & (kKeyUsageMask | kKeyKindMask);
    if (!(wanted & kKeyUsageMask))
        wanted |= defaultUsage & kKeyUsageMask;
    return openFirstKeyLocked(state, optionalPin, outKey, [wanted](const TokenCertificate& cert) {
        return fitsFlags(cert, wanted);
    });
}

long tokenOpenKeyForCertificate(ComponentState& state, const std::string& certDer,
                                const std::string& optionalPin, TokenKey& outKey) {
    // Matches by identical DER bytes only.
    return openFirstKeyLocked(state, optionalPin, outKey, [&certDer](const TokenCertificate& cert) {
        return cert.der == certDer;
    });
}

// ---------------------------------------------------------------------------
// Certificate texts
// ---------------------------------------------------------------------------

long tokenCertificateFromText(ComponentState& state, const std::string& text, std::string& outDer) {
    outDer.clear();
    // Empty or whitespace-only text means the certificate this object last opened a key for; with
    // none, the argument is bad.
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        if (state.cachedCert.empty())
            return kTokenBadArgument;
        outDer = state.cachedCert;
        return kTokenOk;
    }
    // The 1 MiB limit applies only to non-blank text, checked before any decoding.
    if (text.size() > 1024 * 1024)
        return kTokenTooLarge;
    std::string der;
    // PEM is recognised by "-----BEGIN" at the first non-blank character and decoded from the
    // whole text as a CERTIFICATE block; anything else goes to base64Decode.
    if (text.compare(first, 10, "-----BEGIN") == 0) {
        gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                           static_cast<unsigned>(text.size())};
        gnutls_datum_t out{};
        if (gnutls_pem_base64_decode2("CERTIFICATE", &pem, &out) < 0)
            return kTokenBadCertificate;
        der.assign(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
    } else if (!base64Decode(text, der)) {
        return kTokenBadCertificate;
    }
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0)
        return kTokenNoMemory;
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(der.data()),
                     static_cast<unsigned>(der.size())};
    // The parse only checks that the bytes are a certificate; the parsed object is discarded and
    // the DER is returned.
    int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
    gnutls_x509_crt_deinit(crt);
    if (rc < 0)
        return kTokenBadCertificate;
    outDer = std::move(der);
    return kTokenOk;
}
