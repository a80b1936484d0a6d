// Modules and slots: GnuTLS finds the tokens (p11-kit loads the modules),
// the object's choice of module and slot picks one, and a cache per object
// keeps what it learnt about that token until the token leaves.

#include "component/TokenInternal.h"

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"
#include "component/FileAccess.h"

#include <gnutls/pkcs11.h>
#include <p11-kit/p11-kit.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#ifndef KESTROVA_P11_MODULE_PATH
#define KESTROVA_P11_MODULE_PATH "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif

TokenGlobals tokenGl;

namespace {

// The tokens as last listed (under the token lock), for the calls that count
// or detect tokens while another object's card call holds the token lock:
// they answer from here instead of waiting seconds for a listing. Read and
// written under its own lock, never while waiting for the token lock.
struct KeptListing {
    std::mutex lock;
    bool known = false;
    std::string envModule;             // tokenGl's, as of the listing
    bool envModuleFailed = false;
    std::vector<std::string> moduleOf; // the module file of each token listed
};
KeptListing kept;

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
    if (tokenGl.initialised)
        return true;
    if (tokenGl.initFailed)
        return false;
    const char* env = getenv("KESTROVA_PKCS11_MODULE");
    tokenGl.envModule = env ? env : "";
    int rc;
    if (!tokenGl.envModule.empty()) {
        rc = gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_MANUAL, nullptr);
        if (rc >= 0) {
            // A module that does not load leaves the component usable with
            // the modules GPKI_SetPKCS11Driver may still choose.
            int added = gnutls_pkcs11_add_provider(tokenGl.envModule.c_str(), nullptr);
            if (added >= 0) {
                tokenGl.added.push_back(tokenGl.envModule);
            } else {
                logError("PKCS#11 module cannot be loaded: ", tokenGl.envModule.c_str());
                tokenGl.envModuleFailed = true;
            }
        }
    } else {
        rc = gnutls_pkcs11_init(GNUTLS_PKCS11_FLAG_AUTO, nullptr);
    }
    if (rc < 0) {
        logError("PKCS#11 initialisation failed: ", gnutls_strerror(rc));
        tokenGl.initFailed = true;
        return false;
    }
    tokenGl.initialised = true;
    return true;
}

const std::vector<std::string>& configuredModulesLocked() {
    if (!tokenGl.allowedKnown) {
        tokenGl.allowedKnown = true;
        CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
        if (modules) {
            for (CK_FUNCTION_LIST** m = modules; *m; ++m) {
                char* file = p11_kit_module_get_filename(*m);
                if (file) {
                    tokenGl.allowedModules.push_back(modulePathOf(file));
                    free(file);
                }
            }
            p11_kit_modules_release(modules);
        }
    }
    return tokenGl.allowedModules;
}

bool moduleAllowedLocked(const std::string& path) {
    if (!tokenGl.envModule.empty() && sameFile(path, tokenGl.envModule))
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

// The module a token must come from for an object with modulePath chosen
// ("" when any will do).
std::string moduleFilter(const std::string& modulePath, const std::string& envModule) {
    return modulePath.empty() ? envModule : modulePath;
}

// Tokens of the object's module(s): initialised, present, not p11-kit's trust
// store, in GnuTLS's order (module order, then slot order). Keeps the whole
// listing for tokenCountKept.
long listTokensLocked(ComponentState& state, std::vector<TokenRef>& out) {
    out.clear();
    if (!ensureInitLocked())
        return kTokenModuleFailed;
    if (state.modulePath.empty() && tokenGl.envModuleFailed)
        return kTokenModuleFailed;
    std::string filter = moduleFilter(state.modulePath, tokenGl.envModule);
    std::vector<std::string> listed;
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
        listed.push_back(file);
        if (!filter.empty() && !sameFile(file, filter))
            continue;
        TokenRef ref;
        ref.url = url.get();
        ref.module = module;
        ref.slot = slot;
        out.push_back(std::move(ref));
    }
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.known = true;
    kept.envModule = tokenGl.envModule;
    kept.envModuleFailed = tokenGl.envModuleFailed;
    kept.moduleOf = std::move(listed);
    return kTokenOk;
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
    if (cache->tokenGeneration != tokenGl.tokenGeneration ||
        cache->modulePath != state.modulePath || cache->slotIndex != state.slotIndex ||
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
    cache->tokenGeneration = tokenGl.tokenGeneration;
    cache->modulePath = state.modulePath;
    cache->slotIndex = state.slotIndex;
    cache->url = token.url;
    cache->module = token.module;
    cache->slot = token.slot;
    cache->watch = watch;
    state.tokenCache = std::move(cache);
}

} // namespace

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

// ---------------------------------------------------------------------------
// Object state
// ---------------------------------------------------------------------------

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
    return std::unique_lock<std::recursive_mutex>(tokenGl.lock);
}

std::unique_lock<std::recursive_mutex> tokenTryLock() {
    return std::unique_lock<std::recursive_mutex>(tokenGl.lock, std::try_to_lock);
}

bool tokenCountKept(const ComponentState& state, long& outCount) {
    outCount = 0;
    std::string envModule;
    std::vector<std::string> moduleOf;
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        if (!kept.known || (state.modulePath.empty() && kept.envModuleFailed))
            return false;
        envModule = kept.envModule;
        moduleOf = kept.moduleOf;
    }
    const std::string filter = moduleFilter(state.modulePath, envModule);
    for (const std::string& file : moduleOf)
        if (filter.empty() || sameFile(file, filter))
            ++outCount;
    return true;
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
        for (const std::string& m : tokenGl.added)
            if (sameFile(m, full))
                known = true;
        if (!known) {
            int rc = gnutls_pkcs11_add_provider(full.c_str(), nullptr);
            if (rc < 0) {
                logWarning("PKCS#11 module cannot be loaded: ", gnutls_strerror(rc));
                return kTokenModuleFailed;
            }
            tokenGl.added.push_back(full);
            tokenGl.tokenGeneration++;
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
