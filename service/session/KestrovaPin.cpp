// PIN guard.
#include "service/session/KestrovaPin.h"

#include "common/json/Json.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A request carries a PIN when any of these keys holds a non-empty value.
constexpr const char* kPinKeys[] = {"bPIN", "sOptPIN", "bstrPIN", "strPinCode", "strPIN"};

// isPinLoginFunction compares against these names without regard to letter case.
constexpr const char* kPinLoginFunctions[] = {
    "GPKI_VerifyPIN",
    "GPKI_SignData",
    "GPKI_PureSign",
    "GPKI_SignDataInit",
    "GPKI_SignInit",
    "GPKI_SignInitLogin",
    "GPKI_DecryptEx",
    "GPKI_RSADecrypt",
    "GPKI_GetAttributeCert",
    "GPKI_XMLSignTemplate",
    "GPKI_XMLSignTemplateFile",
    "GPKI_XMLSignTemplateDigest",
    "GPKI_XMLSignTemplateFile2File",
    "GPKI_XMLSignTemplateDigest2File",
};

// Origins are compared whole; a longer text is not an origin a browser sends
// and is kept cut, so that a site record stays small.
constexpr size_t kMaxOriginKept = 512;

// The steady clock keeps wall-clock changes from shortening or stretching a pause.
int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct SiteRecord {
    bool used = false;
    std::string origin;
    int failures = 0; // wrong PINs in a row
    // Milliseconds on the guard's clock until which the site must wait; 0 means no pause.
    int64_t pausedUntil = 0;
    // Set on each refusal; takeSite evicts the used record with the smallest value.
    int64_t lastTouched = 0;
};

struct PinGuard {
    // Every session's requests reach the guard at once: one lock for all of it.
    std::mutex lock;
    SiteRecord sites[KESTROVA_PIN_SITES];
    // Sites with a PIN attempt on its way to a token (beginPinAttempt).
    std::vector<std::string> running;
    // setPinGuardClock can replace this clock, and every time kept in the records comes from it.
    int64_t (*clock)() = steadyMilliseconds;
};
PinGuard gl;

std::string keptOrigin(const char* origin) {
    // A null origin is kept as "", so all callers without an origin share one record.
    const std::string text = origin != nullptr ? origin : "";
    return text.substr(0, kMaxOriginKept);
}

SiteRecord* findSite(const std::string& origin) {
    for (SiteRecord& site : gl.sites) {
        if (site.used && site.origin == origin) {
            return &site;
        }
    }
    return nullptr;
}

// The site's record, made when there is none: a free one, else the one left
// alone longest. A forgotten site only gets back the free wrong PINs a new
// site has anyway.
SiteRecord& takeSite(const std::string& origin) {
    if (SiteRecord* found = findSite(origin)) {
        return *found;
    }
    // The first free record wins; when all are used, the oldest lastTouched does, and on a tie the
    // earliest in the array.
    SiteRecord* chosen = &gl.sites[0];
    for (SiteRecord& site : gl.sites) {
        if (!site.used) {
            chosen = &site;
            break;
        }
        if (site.lastTouched < chosen->lastTouched) {
            chosen = &site;
        }
    }
    *chosen = SiteRecord();
    chosen->used = true;
    chosen->origin = origin;
    return *chosen;
}

} // namespace

bool requestCarriesPin(const JsonMap* request) noexcept {
    if (request == nullptr) {
        return false;
    }
    // Every key is looked up and its copy freed with freeSecret even after a PIN is found, so the
    // loop never stops early.
    bool carries = false;
    for (const char* key : kPinKeys) {
        char* pin = getValue(request, key);
        if (pin != nullptr) {
            carries = carries || pin[0] != '\0';
            freeSecret(pin);
        }
    }
    return carries;
}

bool isPinLoginFunction(const char* functionName) noexcept {
    if (functionName == nullptr) {
        return false;
    }
    for (const char* name : kPinLoginFunctions) {
        if (strcasecmp(name, functionName) == 0) {
            return true;
        }
    }
    return false;
}

// With f free failures, f refusals give the first pause, f+1 twice it and f+3 eight times it, each
// capped at the longest pause.
int64_t pinPauseAfter(int failures) noexcept {
    if (failures < KESTROVA_PIN_FREE_FAILURES) {
        return 0;
    }
    int64_t pause = KESTROVA_PIN_FIRST_PAUSE_SECONDS;
    for (int i = KESTROVA_PIN_FREE_FAILURES;
         i < failures && pause < KESTROVA_PIN_LONGEST_PAUSE_SECONDS; ++i) {
        pause *= 2;
    }
    return pause < KESTROVA_PIN_LONGEST_PAUSE_SECONDS ? pause : KESTROVA_PIN_LONGEST_PAUSE_SECONDS;
}

// Seconds origin must still wait; the guard's lock held.
static int64_t pauseSecondsLocked(const std::string& origin) {
    const SiteRecord* site = findSite(origin);
    if (site == nullptr) {
        return 0;
    }
    const int64_t left = site->pausedUntil - gl.clock();
    // Milliseconds left are rounded up to seconds: 1500 ms reports 2 and 1 ms reports 1.
    return left > 0 ? (left + 999) / 1000 : 0;
}

int64_t pinPauseSeconds(const char* origin) noexcept {
    try {
        std::lock_guard<std::mutex> guard(gl.lock);
        return pauseSecondsLocked(keptOrigin(origin));
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return 0;
    }
}

int64_t beginPinAttempt(const char* origin) noexcept {
    try {
        const std::string site = keptOrigin(origin);
        std::lock_guard<std::mutex> guard(gl.lock);
        // A paused site gets its wait before the running list is looked at.
        const int64_t wait = pauseSecondsLocked(site);
        if (wait > 0) {
            return wait;
        }
        if (std::find(gl.running.begin(), gl.running.end(), site) != gl.running.end()) {
            // Its outcome decides whether this one may go at all.
            logWarning("PIN attempt of origin still running: ", origin);
            // This is reported as one second to wait, and the site stays listed until
            // endPinAttempt.
            return 1;
        }
        // Each 0 returned here needs one endPinAttempt for the same origin; otherwise every later
        // attempt of that site gets 1 until resetPinGuard.
        gl.running.push_back(site);
        return 0;
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return 1;
    }
}

void endPinAttempt(const char* origin) noexcept {
    try {
        const std::string site = keptOrigin(origin);
        std::lock_guard<std::mutex> guard(gl.lock);
        // Only one entry is removed, and an origin not in the list is ignored.
        const auto found = std::find(gl.running.begin(), gl.running.end(), site);
        if (found != gl.running.end()) {
            gl.running.erase(found);
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

void notePinRefused(const char* origin) noexcept {
    try {
        std::lock_guard<std::mutex> guard(gl.lock);
        // takeSite may evict another site's record to make room for this one.
        SiteRecord& site = takeSite(keptOrigin(origin));
        const int64_t now = gl.clock();
        // The count stops at 1000, so it stays bounded over long runs.
        if (site.failures < 1000) {
            ++site.failures;
        }
        site.lastTouched = now;
        const int64_t pause = pinPauseAfter(site.failures);
        // The pause turns from seconds into milliseconds on the guard's clock; a count below the
        // free failures clears any pause.
        site.pausedUntil = pause > 0 ? now + pause * 1000 : 0;
        logWarningNumber("Wrong PIN in a row: ", site.failures);
        if (pause > 0) {
            logWarning("PIN attempts paused for origin: ", origin);
            logWarningNumber("PIN pause seconds: ", static_cast<long>(pause));
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

void notePinAccepted(const char* origin) noexcept {
    try {
        std::lock_guard<std::mutex> guard(gl.lock);
        SiteRecord* site = findSite(keptOrigin(origin));
        // An accepted PIN clears the whole record, so the count starts over and the slot is free
        // for another site; the running list is left to endPinAttempt.
        if (site != nullptr) {
            *site = SiteRecord();
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

void resetPinGuard() noexcept {
    // Every record and the running list are cleared, but the clock set by setPinGuardClock stays.
    std::lock_guard<std::mutex> guard(gl.lock);
    for (SiteRecord& site : gl.sites) {
        site = SiteRecord();
    }
    gl.running.clear();
}

void setPinGuardClock(int64_t (*clockMilliseconds)()) noexcept {
    std::lock_guard<std::mutex> guard(gl.lock);
    gl.clock = clockMilliseconds != nullptr ? clockMilliseconds : steadyMilliseconds;
}
