#pragma once
// What the token layer's own files share and nothing else includes: the
// process-wide token record, the token one call works on, a component
// object's token cache, and the steps one part of the layer takes for
// another. TokenModules.cpp (modules, slots, the selected token and its
// cache), TokenLogin.cpp (PIN and the shared login) and TokenObjects.cpp
// (certificates and key objects) each implement a part of Token.h.
//
// Every function here expects the token lock (tokenLock) held.

#include "component/Token.h"

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

// One token as one call sees it.
struct TokenRef {
    std::string url;
    CK_FUNCTION_LIST* module = nullptr;
    CK_SLOT_ID slot = 0;
};

// The token layer's process-wide state, one record for the whole process
// (defined in TokenModules.cpp).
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

extern TokenGlobals tokenGl;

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

// ---------------------------------------------------------------------------
// TokenModules.cpp
// ---------------------------------------------------------------------------

// The object's selected token: the cached one while it still stands for the
// object's module and slot and is still in its reader, else looked up (and
// the cache started afresh). kTokenNoToken / kTokenBadSlot /
// kTokenModuleFailed otherwise, out then unspecified.
[[nodiscard]] long selectedTokenLocked(ComponentState& state, TokenRef& out);

// The object's cache when it belongs to token, else null. Not owned.
TokenCache* cacheOfLocked(ComponentState& state, const TokenRef& token);

// ---------------------------------------------------------------------------
// TokenLogin.cpp
// ---------------------------------------------------------------------------

// The object gives up its share of the login it holds (if any); the last
// holder logs out. The object's loginTicket is 0 afterwards.
void leaveLoginLocked(ComponentState& state);

// True when the token asks for a login before its keys may be used (also
// when its flags cannot be read).
bool loginRequired(const TokenRef& token);

// ---------------------------------------------------------------------------
// TokenObjects.cpp
// ---------------------------------------------------------------------------

// Frees the key objects the cache holds and empties its key map.
void freeCachedKeysLocked(TokenCache& cache);
