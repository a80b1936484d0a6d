// PIN and login: one login per token for the whole process, shared by the
// objects that proved the PIN, with a verifier that answers a PIN while
// others hold the login. C_Login and the PIN flags go straight to the
// module's function list.

#include "component/TokenInternal.h"

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <gnutls/crypto.h>
#include <gnutls/pkcs11.h>

#include <vector>

namespace {

// Wrong PINs answered from a held login before it ends for every holder and
// the token judges the next PIN itself (counting it against its retries).
constexpr int kHeldLoginWrongPins = 3;
constexpr unsigned kVerifierIterations = 10000;

void dropLoginLocked(const std::string& url, bool logout) {
    auto it = tokenGl.logins.find(url);
    if (it == tokenGl.logins.end())
        return;
    if (it->second.module) {
        if (logout) {
            it->second.module->C_Logout(it->second.session);
            tokenGl.loginGeneration++;
        }
        it->second.module->C_CloseSession(it->second.session);
    }
    secureWipe(it->second.verifier, sizeof it->second.verifier);
    tokenGl.logins.erase(it);
}

// True while the token still holds the login of the record (the session is
// open and logged in); a record whose session is gone is dropped.
bool loginLiveLocked(const std::string& url) {
    auto it = tokenGl.logins.find(url);
    if (it == tokenGl.logins.end())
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
    auto it = tokenGl.logins.find(token.url);
    if (it == tokenGl.logins.end() || it->second.holders.count(state.loginTicket) == 0)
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
    HeldLogin& held = tokenGl.logins[token.url];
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
        state.loginTicket = tokenGl.nextTicket++;
        held.holders.insert(state.loginTicket);
        held.wrongPins = 0;
        tokenGl.wrongPinGiven.erase(token.url);
        logNormal("Token login: ", "accepted (login held)");
        return kTokenOk;
    }
    // The page that gave a wrong PIN loses its own share, nobody else's.
    tokenGl.wrongPinGiven.insert(token.url);
    leaveLoginLocked(state);
    auto it = tokenGl.logins.find(token.url);
    if (it == tokenGl.logins.end())
        return kTokenPinIncorrect;
    if (++it->second.wrongPins >= kHeldLoginWrongPins) {
        logWarning("Token login: ", "wrong PINs while held, login ended");
        dropLoginLocked(token.url, true);
        return -1;
    }
    logWarning("Token login: ", "wrong PIN refused (login held)");
    return kTokenPinIncorrect;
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
    tokenGl.loginGeneration++;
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
            tokenGl.wrongPinGiven.insert(token.url);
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
    tokenGl.wrongPinGiven.erase(token.url);
    HeldLogin record;
    record.module = token.module;
    record.session = session;
    // Without a verifier every later PIN goes to the token, ending the login.
    record.hasVerifier =
        gnutls_rnd(GNUTLS_RND_NONCE, record.salt, sizeof record.salt) == 0 &&
        pinVerifier(pin, record.salt, sizeof record.salt, record.verifier, sizeof record.verifier);
    state.loginTicket = tokenGl.nextTicket++;
    record.holders.insert(state.loginTicket);
    tokenGl.logins[token.url] = record;
    secureWipe(record.verifier, sizeof record.verifier);
    logNormal("Token login: ", "accepted");
    return kTokenOk;
}

} // namespace

// The object gives up its share of the login; the last holder logs out.
void leaveLoginLocked(ComponentState& state) {
    if (state.loginTicket == 0)
        return;
    for (auto it = tokenGl.logins.begin(); it != tokenGl.logins.end(); ++it) {
        if (it->second.holders.erase(state.loginTicket) != 0) {
            if (it->second.holders.empty())
                dropLoginLocked(it->first, true);
            break;
        }
    }
    state.loginTicket = 0;
}

bool loginRequired(const TokenRef& token) {
    unsigned flags = 0;
    if (gnutls_pkcs11_token_get_flags(token.url.c_str(), &flags) < 0)
        return true;
    return (flags & GNUTLS_PKCS11_TOKEN_LOGIN_REQUIRED) != 0;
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
    else if ((info.flags & CKF_USER_PIN_COUNT_LOW) || tokenGl.wrongPinGiven.count(token.url))
        outTries = 2;
    else
        outTries = 3;
    return kTokenOk;
}
