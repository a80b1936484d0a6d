// PKCS#11 through GnuTLS: tokens are found by GnuTLS (p11-kit loads the
// modules), keys and certificates come back as GnuTLS handles, and the few
// things GnuTLS hides (an exact C_Login, the token's PIN flags) go straight to
// the module's function list that GnuTLS hands out for a token.

#include "component/Token.h"

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "component/CodePage.h"
#include "component/FileAccess.h"

#include <gnutls/crypto.h>
#include <gnutls/pkcs11.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#ifndef KESTROVA_P11_MODULE_PATH
#define KESTROVA_P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif

namespace {

// The token's login as this process holds it. PKCS#11 keeps one login per
// token for the whole process, so the pages' objects share it, but each only
// once it has proved the PIN itself: holders lists the tickets of those
// objects. The session we keep open holds the login alive.
//
// A PIN presented while the login is held is checked against a verifier of
// the PIN the token accepted (salted PBKDF2, never the PIN itself): a token
// has one user PIN, so any other text is wrong. That answer needs no C_Login,
// which on a logged-in token would either pass any PIN ("already logged in")
// or end the login every other page holds.
struct HeldLogin {
    CK_FUNCTION_LIST* module = nullptr;
    CK_SESSION_HANDLE session = 0;
    std::set<uint64_t> holders;
    unsigned char salt[16] = {};
    unsigned char verifier[32] = {};
    bool hasVerifier = false;
    int wrongPins = 0; // answered from the verifier since the token last judged
};

// Wrong PINs answered from a held login before it ends for every holder and
// the token judges the next PIN itself (counting it against its retries).
constexpr int kHeldLoginWrongPins = 3;
constexpr unsigned kVerifierIterations = 10000;

// One token as one call sees it.
struct TokenRef {
    std::string url;
    CK_FUNCTION_LIST* module = nullptr;
    CK_SLOT_ID slot = 0;
};

struct TokenGlobals {
    std::recursive_mutex lock;
    bool initialised = false;
    bool initFailed = false;
    std::string envModule;          // KESTROVA_PKCS11_MODULE
    bool envModuleFailed = false;   // ... which did not load
    std::vector<std::string> added; // modules handed to GnuTLS by us
    bool allowedKnown = false;
    std::vector<std::string> allowedModules; // p11-kit's configured modules
    uint64_t nextTicket = 1;
    std::map<std::string, HeldLogin> logins; // by token URL
    // Tokens refused a PIN since their last good one. Some cards (OpenSC's
    // CAC emulation) never raise "count low"; this stands in for it.
    std::set<std::string> wrongPinGiven;
    // Raised when the module list changes: every object's token cache is
    // then out of date (slot indexes count across modules).
    uint64_t tokenGeneration = 1;
    // Raised by every login and logout: a module may drop the handles of
    // private objects at a logout, so cached key objects go with it.
    uint64_t loginGeneration = 1;
};

TokenGlobals gl;

} // namespace

// What one component object keeps between calls about its token, so that a
// signature with a held login costs the signature and little else: listing
// the tokens, the certificates and importing the key took about a
// millisecond on every call. A session of our own on the token (watch) ends
// when the token leaves the reader, which tells us the cache is stale.
struct TokenCache {
    uint64_t tokenGeneration = 0;
    std::string modulePath; // the object's choice it was made for
    long slotIndex = -1;
    std::string url;
    CK_FUNCTION_LIST* module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE watch = CK_INVALID_HANDLE;
    bool certsKnown = false;
    // Set when an authority certificate was judged by the key objects the
    // token showed: a login or logout may show others, so the list is read
    // again once the login generation moves on.
    bool certsFollowLogin = false;
    uint64_t certsLoginGeneration = 0;
    std::vector<TokenCertificate> certs;
    uint64_t keysLoginGeneration = 0;
    std::map<std::string, TokenKey> keys; // by CKA_ID and certificate
};

namespace {

struct GnutlsFree {
    void operator()(void* p) const { gnutls_free(p); }
};

// Resolves a module name as p11-kit does: bare names live in its module folder.
std::string modulePathOf(const std::string& name) {
    if (name.empty() || name[0] == '/')
        return name;
    return std::string(KESTROVA_P11_MODULE_PATH) + "/" + name;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (stat(modulePathOf(a).c_str(), &sa) != 0)
        return false;
    if (stat(modulePathOf(b).c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ensureInitLocked() {
    if (gl.initialised)
        return true;
    if (gl.initFailed)
        return false;
    const char* env = getenv("KESTROVA_PKCS11_MODULE");
    gl.envModule = env ? env : "";
    int rc;
    if (!gl.envModule.empty()) {
        rc = gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_MANUAL, nullptr);
        if (rc >= 0) {
            // A module that does not load leaves the component usable with
            // the modules GPKI_SetPKCS11Driver may still choose.
            int added = gnutls_pkcs11_add_provider(gl.envModule.c_str(), nullptr);
            if (added >= 0) {
                gl.added.push_back(gl.envModule);
            } else {
                logError("PKCS#11 module cannot be loaded: ", gl.envModule.c_str());
                gl.envModuleFailed = true;
            }
        }
    } else {
        rc = gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_AUTO, nullptr);
    }
    if (rc < 0) {
        logError("PKCS#11 initialisation failed: ", gnutls_strerror(rc));
        gl.initFailed = true;
        return false;
    }
    gl.initialised = true;
    return true;
}

const std::vector<std::string>& configuredModulesLocked() {
    if (!gl.allowedKnown) {
        gl.allowedKnown = true;
        CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
        if (modules) {
            for (CK_FUNCTION_LIST** m = modules; *m; ++m) {
                char* file = p11_kit_module_get_filename(*m);
                if (file) {
                    gl.allowedModules.push_back(modulePathOf(file));
                    free(file);
                }
            }
            p11_kit_modules_release(modules);
        }
    }
    return gl.allowedModules;
}

bool moduleAllowedLocked(const std::string& path) {
    if (!gl.envModule.empty() && sameFile(path, gl.envModule))
        return true;
    for (const std::string& m : configuredModulesLocked())
        if (sameFile(path, m))
            return true;
    for (const std::string& m : fileAccessConfiguredModules())
        if (sameFile(path, m))
            return true;
    return false;
}

// The module file behind a token's function list.
std::string moduleFileOf(CK_FUNCTION_LIST* module) {
    std::string out;
    char* file = p11_kit_module_get_filename(module);
    if (file) {
        out = modulePathOf(file);
        free(file);
    }
    return out;
}

// Tokens of the object's module(s): initialised, present, not p11-kit's trust
// store, in GnuTLS's order (module order, then slot order).
long listTokensLocked(ComponentState& state, std::vector<TokenRef>& out) {
    out.clear();
    if (!ensureInitLocked())
        return kTokenModuleFailed;
    if (state.modulePath.empty() && gl.envModuleFailed)
        return kTokenModuleFailed;
    std::string filter = state.modulePath.empty() ? gl.envModule : state.modulePath;
    for (unsigned seq = 0; seq < 256; ++seq) {
        char* rawUrl = nullptr;
        int rc = gnutls_pkcs11_token_get_url(seq, GNUTLS_PKCS11_URL_GENERIC, &rawUrl);
        if (rc < 0)
            break;
        std::unique_ptr<char, GnutlsFree> url(rawUrl);
        unsigned flags = 0;
        if (gnutls_pkcs11_token_get_flags(url.get(), &flags) < 0)
            continue;
        if (flags & GNUTLS_PKCS11_TOKEN_TRUSTED)
            continue;
        if (!(flags & GNUTLS_PKCS11_TOKEN_INITIALIZED))
            continue;
        void* ptr = nullptr;
        unsigned long slot = 0;
        if (gnutls_pkcs11_token_get_ptr(url.get(), &ptr, &slot, 0) < 0 || !ptr)
            continue;
        auto* module = static_cast<CK_FUNCTION_LIST*>(ptr);
        std::string file = moduleFileOf(module);
        if (file.find("p11-kit-trust") != std::string::npos)
            continue;
        if (!filter.empty() && !sameFile(file, filter))
            continue;
        TokenRef ref;
        ref.url = url.get();
        ref.module = module;
        ref.slot = slot;
        out.push_back(std::move(ref));
    }
    return kTokenOk;
}

void freeCachedKeysLocked(TokenCache& cache) {
    for (auto& entry : cache.keys) {
        entry.second.borrowed = false;
        tokenKeyFree(entry.second);
    }
    cache.keys.clear();
}

// The cached token while it still stands for the object's choice and is
// still in its reader; otherwise the cache is dropped.
bool cachedTokenLocked(ComponentState& state, TokenRef& out) {
    TokenCache* cache = state.tokenCache.get();
    if (!cache)
        return false;
    // The slot's state first: OpenSC looks at the reader there (at most once
    // a second) and closes the sessions of a card that has gone.
    CK_SLOT_INFO slotInfo{};
    CK_SESSION_INFO info{};
    if (cache->tokenGeneration != gl.tokenGeneration || cache->modulePath != state.modulePath ||
        cache->slotIndex != state.slotIndex ||
        cache->module->C_GetSlotInfo(cache->slot, &slotInfo) != CKR_OK ||
        !(slotInfo.flags & CKF_TOKEN_PRESENT) ||
        cache->module->C_GetSessionInfo(cache->watch, &info) != CKR_OK) {
        tokenCacheDrop(state);
        return false;
    }
    out.url = cache->url;
    out.module = cache->module;
    out.slot = cache->slot;
    return true;
}

// Starts the object's cache for the token just chosen. Without a session on
// the token there is no way to see it leave: then nothing is cached.
void startCacheLocked(ComponentState& state, const TokenRef& token) {
    tokenCacheDrop(state);
    CK_SESSION_HANDLE watch = CK_INVALID_HANDLE;
    if (token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &watch) !=
        CKR_OK)
        return;
    auto cache = std::make_shared<TokenCache>();
    cache->tokenGeneration = gl.tokenGeneration;
    cache->modulePath = state.modulePath;
    cache->slotIndex = state.slotIndex;
    cache->url = token.url;
    cache->module = token.module;
    cache->slot = token.slot;
    cache->watch = watch;
    state.tokenCache = std::move(cache);
}

// The object's cache when it belongs to token, else null.
TokenCache* cacheOfLocked(ComponentState& state, const TokenRef& token) {
    TokenCache* cache = state.tokenCache.get();
    return cache && cache->url == token.url ? cache : nullptr;
}

long selectedTokenLocked(ComponentState& state, TokenRef& out) {
    if (cachedTokenLocked(state, out))
        return kTokenOk;
    std::vector<TokenRef> tokens;
    long rc = listTokensLocked(state, tokens);
    if (rc != kTokenOk)
        return rc;
    if (tokens.empty())
        return kTokenNoToken;
    if (state.slotIndex < 0 || static_cast<size_t>(state.slotIndex) >= tokens.size())
        return kTokenBadSlot;
    out = tokens[static_cast<size_t>(state.slotIndex)];
    startCacheLocked(state, out);
    return kTokenOk;
}

void dropLoginLocked(const std::string& url, bool logout) {
    auto it = gl.logins.find(url);
    if (it == gl.logins.end())
        return;
    if (it->second.module) {
        if (logout) {
            it->second.module->C_Logout(it->second.session);
            gl.loginGeneration++;
        }
        it->second.module->C_CloseSession(it->second.session);
    }
    secureWipe(it->second.verifier, sizeof it->second.verifier);
    gl.logins.erase(it);
}

// The object gives up its share of the login; the last holder logs out.
void leaveLoginLocked(ComponentState& state) {
    if (state.loginTicket == 0)
        return;
    for (auto it = gl.logins.begin(); it != gl.logins.end(); ++it) {
        if (it->second.holders.erase(state.loginTicket) != 0) {
            if (it->second.holders.empty())
                dropLoginLocked(it->first, true);
            break;
        }
    }
    state.loginTicket = 0;
}

// True while the token still holds the login of the record (the session is
// open and logged in); a record whose session is gone is dropped.
bool loginLiveLocked(const std::string& url) {
    auto it = gl.logins.find(url);
    if (it == gl.logins.end())
        return false;
    CK_SESSION_INFO info{};
    if (it->second.module->C_GetSessionInfo(it->second.session, &info) != CKR_OK) {
        dropLoginLocked(url, false);
        return false;
    }
    return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

// True when the object proved the PIN for the login the token still holds.
bool holdsLoginLocked(const ComponentState& state, const TokenRef& token) {
    if (state.loginTicket == 0)
        return false;
    auto it = gl.logins.find(token.url);
    if (it == gl.logins.end() || it->second.holders.count(state.loginTicket) == 0)
        return false;
    return loginLiveLocked(token.url);
}

bool pinVerifier(const std::string& pin, const unsigned char* salt, size_t saltLength,
                 unsigned char* out, size_t outLength) {
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(pin.data())),
                       static_cast<unsigned>(pin.size())};
    gnutls_datum_t saltDatum{const_cast<unsigned char*>(salt), static_cast<unsigned>(saltLength)};
    return gnutls_pbkdf2(GNUTLS_MAC_SHA256, &key, &saltDatum, kVerifierIterations, out,
                         outLength) == 0;
}

bool sameBytes(const unsigned char* a, const unsigned char* b, size_t length) {
    unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A PIN for a token whose login other objects hold. kTokenOk (the object
// joins the login) or kTokenPinIncorrect; -1 when the token must judge (no
// login held by others, no usable verifier, or too many wrong PINs in a row:
// the login is then ended).
long checkAgainstHeldLoginLocked(ComponentState& state, const TokenRef& token,
                                 const std::string& pin) {
    if (!loginLiveLocked(token.url))
        return -1;
    HeldLogin& held = gl.logins[token.url];
    // Only a login other pages hold is spared the token's judgement; a page
    // alone on the token has its PIN checked by the token, which counts.
    if (!held.hasVerifier || held.holders.size() == held.holders.count(state.loginTicket))
        return -1;
    unsigned char computed[sizeof held.verifier];
    bool made = pinVerifier(pin, held.salt, sizeof held.salt, computed, sizeof computed);
    bool same = made && sameBytes(computed, held.verifier, sizeof computed);
    secureWipe(computed, sizeof computed);
    if (!made)
        return -1;
    if (same) {
        // A share of this login is renewed in place (leaving could end it);
        // a share of another token's login is given up.
        if (held.holders.erase(state.loginTicket) == 0)
            leaveLoginLocked(state);
        state.loginTicket = gl.nextTicket++;
        held.holders.insert(state.loginTicket);
        held.wrongPins = 0;
        gl.wrongPinGiven.erase(token.url);
        logNormal("Token login: ", "accepted (login held)");
        return kTokenOk;
    }
    // The page that gave a wrong PIN loses its own share, nobody else's.
    gl.wrongPinGiven.insert(token.url);
    leaveLoginLocked(state);
    auto it = gl.logins.find(token.url);
    if (it == gl.logins.end())
        return kTokenPinIncorrect;
    if (++it->second.wrongPins >= kHeldLoginWrongPins) {
        logWarning("Token login: ", "wrong PINs while held, login ended");
        dropLoginLocked(token.url, true);
        return -1;
    }
    logWarning("Token login: ", "wrong PIN refused (login held)");
    return kTokenPinIncorrect;
}

bool loginRequired(const TokenRef& token) {
    unsigned flags = 0;
    if (gnutls_pkcs11_token_get_flags(token.url.c_str(), &flags) < 0)
        return true;
    return (flags & GNUTLS_PKCS11_TOKEN_LOGIN_REQUIRED) != 0;
}

bool pinLockedLocked(const TokenRef& token) {
    CK_TOKEN_INFO info{};
    return token.module->C_GetTokenInfo(token.slot, &info) == CKR_OK &&
           (info.flags & CKF_USER_PIN_LOCKED) != 0;
}

long loginLocked(ComponentState& state, const TokenRef& token, const std::string& pin) {
    if (pin.empty() || pin.size() > 256)
        return kTokenPinBad;
    long held = checkAgainstHeldLoginLocked(state, token, pin);
    if (held != -1)
        return held;
    // No login held (or it just ended): the token judges the PIN. A record
    // left over from a login the token no longer has is cleared first.
    leaveLoginLocked(state);
    dropLoginLocked(token.url, true);
    CK_SESSION_HANDLE session = 0;
    CK_RV rv =
        token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        logWarningNumber("C_OpenSession failed: ", static_cast<long>(rv));
        return rv == CKR_TOKEN_NOT_PRESENT ? kTokenNoToken : kTokenDeviceError;
    }
    // A login made elsewhere in the process (another session, GnuTLS) would
    // make C_Login answer "already logged in" even to a wrong PIN.
    token.module->C_Logout(session);
    gl.loginGeneration++;
    std::vector<CK_UTF8CHAR> pinBytes(pin.begin(), pin.end());
    rv = token.module->C_Login(session, CKU_USER, pinBytes.data(),
                               static_cast<CK_ULONG>(pinBytes.size()));
    secureWipe(pinBytes.data(), pinBytes.size());
    if (rv != CKR_OK) {
        token.module->C_CloseSession(session);
        state.loginTicket = 0;
        logWarningNumber("C_Login refused: ", static_cast<long>(rv));
        switch (rv) {
        case CKR_PIN_INCORRECT:
            gl.wrongPinGiven.insert(token.url);
            // The last try used up: the page must learn that the card is now
            // locked, not that it may try again.
            return pinLockedLocked(token) ? kTokenPinLocked : kTokenPinIncorrect;
        case CKR_PIN_LOCKED:
            return kTokenPinLocked;
        case CKR_PIN_LEN_RANGE:
        case CKR_PIN_INVALID:
            return kTokenPinBad;
        case CKR_TOKEN_NOT_PRESENT:
        case CKR_DEVICE_REMOVED:
            return kTokenNoToken;
        default:
            return kTokenDeviceError;
        }
    }
    gl.wrongPinGiven.erase(token.url);
    HeldLogin record;
    record.module = token.module;
    record.session = session;
    // Without a verifier every later PIN goes to the token, ending the login.
    record.hasVerifier = gnutls_rnd(GNUTLS_RND_NONCE, record.salt, sizeof record.salt) == 0 &&
                         pinVerifier(pin, record.salt, sizeof record.salt, record.verifier,
                                     sizeof record.verifier);
    state.loginTicket = gl.nextTicket++;
    record.holders.insert(state.loginTicket);
    gl.logins[token.url] = record;
    secureWipe(record.verifier, sizeof record.verifier);
    logNormal("Token login: ", "accepted");
    return kTokenOk;
}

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
    int uses = 0;
    ~PinHolder() { secureWipe(pin.data(), pin.size()); }
};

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

struct TokenKeyExtra {
    PinHolder pin;
};

std::map<gnutls_privkey_t, std::unique_ptr<TokenKeyExtra>>& keyExtras() {
    static std::map<gnutls_privkey_t, std::unique_ptr<TokenKeyExtra>> extras;
    return extras;
}

long openKeyByIdLocked(ComponentState& state, const TokenRef& token, const TokenCertificate& cert,
                       const std::string& optionalPin, TokenKey& outKey) {
    long rc = tokenEnsureLogin(state, optionalPin);
    if (rc != kTokenOk)
        return rc;
    TokenCache* cache = cacheOfLocked(state, token);
    std::string cacheKey = cert.id + '\0' + cert.der;
    if (cache && cache->keysLoginGeneration != gl.loginGeneration) {
        freeCachedKeysLocked(*cache);
        cache->keysLoginGeneration = gl.loginGeneration;
    }
    if (cache) {
        auto cached = cache->keys.find(cacheKey);
        if (cached != cache->keys.end()) {
            auto extra = keyExtras().find(cached->second.key);
            if (extra != keyExtras().end()) {
                extra->second->pin.pin = optionalPin;
                extra->second->pin.uses = 0;
            }
            outKey = cached->second;
            outKey.borrowed = true;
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
    auto extra = std::make_unique<TokenKeyExtra>();
    extra->pin.pin = optionalPin;
    gnutls_privkey_set_pin_function(key.key, keyPinCallback, &extra->pin);
    keyExtras()[key.key] = std::move(extra);
    std::string url = token.url + ";id=" + percentEncode(cert.id) + ";type=private";
    int grc = gnutls_privkey_import_url(key.key, url.c_str(), 0);
    if (grc < 0) {
        logWarning("Private key import failed: ", gnutls_strerror(grc));
        tokenKeyFree(key);
        if (grc == GNUTLS_E_PKCS11_PIN_ERROR || grc == GNUTLS_E_PKCS11_USER_ERROR)
            return kTokenPinRequired;
        return kTokenNoKey;
    }
    key.certDer = cert.der;
    key.kind = cert.kind;
    state.cachedCert = cert.der;
    outKey = key;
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
    while (seen < kMaxKeyObjects &&
           token.module->C_FindObjects(session, handles, 64, &found) == CKR_OK && found > 0) {
        seen += found;
        for (CK_ULONG i = 0; i < found; ++i) {
            unsigned char id[256];
            CK_ATTRIBUTE attribute{CKA_ID, id, sizeof id};
            if (token.module->C_GetAttributeValue(session, handles[i], &attribute, 1) == CKR_OK &&
                attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
                attribute.ulValueLen <= sizeof id)
                out.insert(std::string(reinterpret_cast<char*>(id), attribute.ulValueLen));
        }
    }
    token.module->C_FindObjectsFinal(session);
}

// CKA_IDs of the token's key pairs. A private key is the proof, but a token
// shows its private objects only after a login; until then a public key of
// the same id (a pair imported or generated on the token has both) stands
// for it, so a certificate is not listed before the PIN and hidden after it.
std::set<std::string> keyPairIdsLocked(const TokenRef& token) {
    std::set<std::string> ids;
    CK_SESSION_HANDLE session = 0;
    if (token.module->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return ids;
    keyIdsOfClass(token, session, CKO_PRIVATE_KEY, ids);
    CK_SESSION_INFO info{};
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
        return rc == GNUTLS_E_PKCS11_TOKEN_ERROR ? kTokenNoToken : kTokenDeviceError;
    }
    for (unsigned i = 0; i < count; ++i) {
        gnutls_datum_t der{};
        if (gnutls_pkcs11_obj_export3(objs[i], GNUTLS_X509_FMT_DER, &der) >= 0) {
            TokenCertificate cert;
            cert.der.assign(reinterpret_cast<char*>(der.data), der.size);
            gnutls_free(der.data);
            char buf[512];
            size_t size = sizeof buf;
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
    std::stable_sort(out.begin(), out.end(),
                     [](const TokenCertificate& a, const TokenCertificate& b) {
                         return a.label != b.label ? a.label < b.label : a.id < b.id;
                     });
    return kTokenOk;
}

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
    if (cache && cache->certsKnown &&
        (!cache->certsFollowLogin || cache->certsLoginGeneration == gl.loginGeneration)) {
        out = cache->certs;
        return kTokenOk;
    }
    bool followsLogin = false;
    rc = listCertificatesLocked(token, out, &followsLogin);
    if (rc == kTokenOk && cache) {
        cache->certs = out;
        cache->certsKnown = true;
        cache->certsFollowLogin = followsLogin;
        cache->certsLoginGeneration = gl.loginGeneration;
    }
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Outcomes and object state
// ---------------------------------------------------------------------------

const char* tokenResultText(long result) {
    switch (result) {
    case kTokenOk:
        return "success";
    case kTokenNotSupported:
        return "method not supported";
    case kTokenBadArgument:
        return "bad argument";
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
    default:
        return "error";
    }
}

long componentSetError(ComponentState& state, long result, const char* detail) {
    state.lastError = result;
    state.lastErrorDetail = detail ? detail : "";
    if (result != kTokenOk) {
        logWarningNumber("Component error: ", result);
        if (detail && *detail)
            logWarning("Component error detail: ", detail);
    }
    return result;
}

void tokenCacheDrop(ComponentState& state) {
    TokenCache* cache = state.tokenCache.get();
    if (!cache)
        return;
    auto guard = tokenLock();
    freeCachedKeysLocked(*cache);
    if (cache->module && cache->watch != CK_INVALID_HANDLE)
        cache->module->C_CloseSession(cache->watch);
    state.tokenCache.reset();
}

void componentStateRelease(ComponentState& state) {
    auto guard = tokenLock();
    tokenCacheDrop(state);
    leaveLoginLocked(state);
    secureWipe(state.cachedCert.data(), state.cachedCert.size());
    state.cachedCert.clear();
}

std::unique_lock<std::recursive_mutex> tokenLock() {
    return std::unique_lock<std::recursive_mutex>(gl.lock);
}

// ---------------------------------------------------------------------------
// Modules and slots
// ---------------------------------------------------------------------------

long tokenSelectModule(ComponentState& state, const std::string& path, long& outTokenCount) {
    outTokenCount = 0;
    if (!ensureInitLocked())
        return kTokenModuleFailed;
    if (path.empty()) {
        state.modulePath.clear();
    } else {
        std::string full = modulePathOf(path);
        struct stat st {};
        if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !moduleAllowedLocked(full)) {
            logWarning("PKCS#11 module refused: ", path.c_str());
            return kTokenModuleRefused;
        }
        bool known = false;
        for (const std::string& m : gl.added)
            if (sameFile(m, full))
                known = true;
        if (!known) {
            int rc = gnutls_pkcs11_add_provider(full.c_str(), nullptr);
            if (rc < 0) {
                logWarning("PKCS#11 module cannot be loaded: ", gnutls_strerror(rc));
                return kTokenModuleFailed;
            }
            gl.added.push_back(full);
            gl.tokenGeneration++;
        }
        state.modulePath = full;
    }
    tokenCacheDrop(state);
    state.slotIndex = 0;
    return tokenCount(state, outTokenCount);
}

long tokenCount(ComponentState& state, long& outCount) {
    std::vector<TokenRef> tokens;
    long rc = listTokensLocked(state, tokens);
    outCount = static_cast<long>(tokens.size());
    return rc;
}

long tokenSelectSlot(ComponentState& state, long index) {
    std::vector<TokenRef> tokens;
    long rc = listTokensLocked(state, tokens);
    if (rc != kTokenOk)
        return rc;
    if (index < 0 || static_cast<size_t>(index) >= tokens.size())
        return kTokenBadSlot;
    if (index != state.slotIndex)
        tokenCacheDrop(state);
    state.slotIndex = index;
    return kTokenOk;
}

long tokenDetect(ComponentState& state, bool& outPresent) {
    TokenRef token;
    long rc = selectedTokenLocked(state, token);
    outPresent = rc == kTokenOk;
    return rc == kTokenNoToken || rc == kTokenBadSlot ? kTokenOk : rc;
}

long tokenSelectedSlot(ComponentState& state, void*& outFunctionList, unsigned long& outSlot) {
    TokenRef token;
    long rc = selectedTokenLocked(state, token);
    if (rc != kTokenOk)
        return rc;
    outFunctionList = token.module;
    outSlot = token.slot;
    return kTokenOk;
}

long tokenSerialNumber(ComponentState& state, std::string& outSerial) {
    TokenRef token;
    long rc = selectedTokenLocked(state, token);
    if (rc != kTokenOk)
        return rc;
    char buf[128];
    size_t size = sizeof buf;
    if (gnutls_pkcs11_token_get_info(token.url.c_str(), GNUTLS_PKCS11_TOKEN_SERIAL, buf, &size) < 0)
        return kTokenDeviceError;
    outSerial.assign(buf, strnlen(buf, sizeof buf));
    while (!outSerial.empty() && outSerial.back() == ' ')
        outSerial.pop_back();
    return kTokenOk;
}

// ---------------------------------------------------------------------------
// PIN
// ---------------------------------------------------------------------------

long tokenLogin(ComponentState& state, const std::string& pin) {
    TokenRef token;
    long rc = selectedTokenLocked(state, token);
    if (rc != kTokenOk)
        return rc;
    return loginLocked(state, token, pin);
}

long tokenEnsureLogin(ComponentState& state, const std::string& optionalPin) {
    TokenRef token;
    long rc = selectedTokenLocked(state, token);
    if (rc != kTokenOk)
        return rc;
    if (!optionalPin.empty())
        return loginLocked(state, token, optionalPin);
    if (holdsLoginLocked(state, token))
        return kTokenOk;
    if (!loginRequired(token))
        return kTokenOk;
    return kTokenPinRequired;
}

long tokenPinTriesLeft(ComponentState& state, long& outTries) {
    TokenRef token;
    long rc = selectedTokenLocked(state, token);
    if (rc != kTokenOk)
        return rc;
    CK_TOKEN_INFO info{};
    if (token.module->C_GetTokenInfo(token.slot, &info) != CKR_OK)
        return kTokenDeviceError;
    if (info.flags & CKF_USER_PIN_LOCKED)
        outTries = 0;
    else if (info.flags & CKF_USER_PIN_FINAL_TRY)
        outTries = 1;
    else if ((info.flags & CKF_USER_PIN_COUNT_LOW) || gl.wrongPinGiven.count(token.url))
        outTries = 2;
    else
        outTries = 3;
    return kTokenOk;
}

// ---------------------------------------------------------------------------
// Certificates and keys
// ---------------------------------------------------------------------------

void tokenCertificateClass(gnutls_x509_crt_t crt, long& outUsage, long& outKind) {
    outUsage = 0;
    outKind = 0;
    unsigned usage = 0, critical = 0;
    if (gnutls_x509_crt_get_key_usage(crt, &usage, &critical) < 0) {
        outUsage = kKeyUsageSign | kKeyUsageEncrypt;
    } else {
        if (usage & (GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION))
            outUsage |= kKeyUsageSign;
        if (usage &
            (GNUTLS_KEY_KEY_ENCIPHERMENT | GNUTLS_KEY_DATA_ENCIPHERMENT | GNUTLS_KEY_KEY_AGREEMENT))
            outUsage |= kKeyUsageEncrypt;
    }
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
    TokenRef token;
    std::vector<TokenCertificate> all;
    long rc = selectedCertificatesLocked(state, token, all);
    if (rc != kTokenOk)
        return rc;
    long wanted = flags & (kKeyUsageMask | kKeyKindMask);
    if (!(wanted & kKeyUsageMask))
        wanted |= defaultUsage & kKeyUsageMask;
    for (const TokenCertificate& cert : all)
        if (fitsFlags(cert, wanted))
            return openKeyByIdLocked(state, token, cert, optionalPin, outKey);
    return kTokenNoCertificate;
}

long tokenOpenKeyForCertificate(ComponentState& state, const std::string& certDer,
                                const std::string& optionalPin, TokenKey& outKey) {
    TokenRef token;
    std::vector<TokenCertificate> all;
    long rc = selectedCertificatesLocked(state, token, all);
    if (rc != kTokenOk)
        return rc;
    for (const TokenCertificate& cert : all)
        if (cert.der == certDer)
            return openKeyByIdLocked(state, token, cert, optionalPin, outKey);
    return kTokenNoCertificate;
}

// ---------------------------------------------------------------------------
// Certificate texts
// ---------------------------------------------------------------------------

long tokenCertificateFromText(ComponentState& state, const std::string& text, std::string& outDer) {
    outDer.clear();
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        if (state.cachedCert.empty())
            return kTokenBadArgument;
        outDer = state.cachedCert;
        return kTokenOk;
    }
    if (text.size() > 1024 * 1024)
        return kTokenTooLarge;
    std::string der;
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
    int rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
    gnutls_x509_crt_deinit(crt);
    if (rc < 0)
        return kTokenBadCertificate;
    outDer = std::move(der);
    return kTokenOk;
}
