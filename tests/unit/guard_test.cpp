// The dispatcher's guards against hostile sites: the administrator's origin
// policy (its lines against origins) and the PIN guard's pauses.
#include "service/session/KestrovaOrigin.h"
#include "service/session/KestrovaPin.h"

#include "common/json/Json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct OriginCase {
    const char* origin;
    bool admitted;
};

TEST(OriginPolicy, LinesAdmitWhatTheyName) {
    const std::string policy = "# the bank and its partners\n"
                               "  https://Sign.Example.org  \r\n"
                               "http://127.0.0.1:8366/\n"
                               "\n"
                               "*.partner.example\n"
                               "https://*.secure.example:8443\n"
                               "*.bad*.example\n"
                               "*\n"
                               "ftp://*.files.example\n";
    const OriginCase cases[] = {
        {"https://sign.example.org", true},
        {"HTTPS://SIGN.EXAMPLE.ORG", true},
        {"https://sign.example.org/", true},
        {"http://sign.example.org", false},
        {"https://sign.example.org:443", false},
        {"https://evil-sign.example.org", false},
        {"https://sign.example.org.evil", false},
        {"http://127.0.0.1:8366", true},
        {"http://127.0.0.1:8367", false},
        // Wildcards: names below the domain, either scheme, no port.
        {"https://app.partner.example", true},
        {"http://a.b.partner.example", true},
        {"https://partner.example", false},
        {"https://evilpartner.example", false},
        {"https://app.partner.example:8443", false},
        {"https://app.partner.example/path", false},
        // A scheme and a port in the line must both be met.
        {"https://x.secure.example:8443", true},
        {"http://x.secure.example:8443", false},
        {"https://x.secure.example", false},
        // Lines of other forms ("*", a second star, another scheme) admit nothing.
        {"https://a.bad1.example", false},
        {"https://anything.example", false},
        {"ftp://x.files.example", false},
        {"null", false},
        {"", false},
    };
    for (const OriginCase& c : cases) {
        // The origin is streamed into the failure message, so a failing row names itself.
        EXPECT_EQ(originPolicyAdmits(policy, c.origin), c.admitted) << c.origin;
    }
    // An empty policy admits nothing, and a null origin is refused rather than read.
    EXPECT_FALSE(originPolicyAdmits("", "https://sign.example.org"));
    EXPECT_FALSE(originPolicyAdmits(policy, nullptr));
}

// Milliseconds handed to the guard by the injected clock; each test moves it by hand, so pauses
// can be checked without waiting.
int64_t gNow = 0;
int64_t testClock() {
    return gNow;
}

class PinGuard : public ::testing::Test {
  protected:
    // The guard's per-site table is cleared before the test clock is installed, so no refusals
    // from an earlier test carry over, and the clock starts at a fixed 1,000,000.
    void SetUp() override {
        resetPinGuard();
        gNow = 1'000'000;
        setPinGuardClock(testClock);
    }
    // Clears the table and unsets the test clock, so gNow stops driving the guard once the fixture
    // ends.
    void TearDown() override {
        resetPinGuard();
        setPinGuardClock(nullptr);
    }
};

TEST_F(PinGuard, PausesGrowWithEachWrongPinUpToTheLongest) {
    // Pairs of wrong PINs so far and the pause in seconds. The first two are free; from the third
    // the rows fit 5 × 2^(n−3) seconds, held at 900. Six failures give 5 × 8 = 40, ten give 5 ×
    // 128 = 640, and eleven would give 1280, so they stay at 900, as do 50 and 1000.
    const std::pair<int, int64_t> pauses[] = {{0, 0},    {1, 0},    {2, 0},     {3, 5},
                                              {4, 10},   {5, 20},   {6, 40},    {10, 640},
                                              {11, 900}, {50, 900}, {1000, 900}};
    for (const auto& [failures, seconds] : pauses) {
        EXPECT_EQ(pinPauseAfter(failures), seconds) << failures;
    }
}

TEST_F(PinGuard, OneSitesWrongPinsPauseOnlyThatSite) {
    constexpr const char* kA = "https://a.example";
    constexpr const char* kB = "https://b.example";
    notePinRefused(kA);
    notePinRefused(kA);
    EXPECT_EQ(pinPauseSeconds(kA), 0);
    notePinRefused(kA);
    // The third refusal starts a 5-second pause for A only; B has no refusals and stays at 0.
    EXPECT_EQ(pinPauseSeconds(kA), 5);
    EXPECT_EQ(pinPauseSeconds(kB), 0);
    gNow += 4001;
    // After 4001 ms of the 5000 ms pause, 999 ms remain and are reported as 1 second, so the
    // remainder is rounded up. After 1000 ms more, 5001 ms have passed and the pause is over.
    EXPECT_EQ(pinPauseSeconds(kA), 1);
    gNow += 1000;
    EXPECT_EQ(pinPauseSeconds(kA), 0);
    notePinRefused(kA);
    // The pause has ended but the count has not, so a fourth refusal gives the 10-second pause.
    EXPECT_EQ(pinPauseSeconds(kA), 10);
    // The right PIN starts the count again.
    notePinAccepted(kA);
    EXPECT_EQ(pinPauseSeconds(kA), 0);
    notePinRefused(kA);
    // After an accepted PIN, one refusal is again a free try.
    EXPECT_EQ(pinPauseSeconds(kA), 0);
}

TEST_F(PinGuard, ManySitesForgetTheOneLeftAloneLongest) {
    notePinRefused("https://first.example");
    notePinRefused("https://first.example");
    notePinRefused("https://first.example");
    // Each further site is refused at its own clock value, one millisecond apart. This leaves
    // "first.example", touched only at the start, as the site left alone longest when
    // KESTROVA_PIN_SITES more sites fill the table.
    for (int i = 0; i < KESTROVA_PIN_SITES; ++i) {
        gNow += 1;
        notePinRefused(("https://s" + std::to_string(i) + ".example").c_str());
    }
    // Forgotten: it is back to a new site's free tries, nothing more.
    EXPECT_EQ(pinPauseSeconds("https://first.example"), 0);
    notePinRefused("https://first.example");
    EXPECT_EQ(pinPauseSeconds("https://first.example"), 0);
}

TEST_F(PinGuard, OneSitesAttemptsGoOneAtATime) {
    constexpr const char* kA = "https://a.example";
    constexpr const char* kB = "https://b.example";
    // While an attempt of a site runs, its next one waits for that outcome;
    // another site's does not.
    EXPECT_EQ(beginPinAttempt(kA), 0);
    // The waiting call for A is answered with 1 rather than 0.
    EXPECT_EQ(beginPinAttempt(kA), 1);
    EXPECT_EQ(beginPinAttempt(kB), 0);
    endPinAttempt(kB);
    notePinRefused(kA);
    endPinAttempt(kA);
    EXPECT_EQ(beginPinAttempt(kA), 0);
    notePinRefused(kA);
    endPinAttempt(kA);
    EXPECT_EQ(beginPinAttempt(kA), 0);
    notePinRefused(kA);
    endPinAttempt(kA);
    // The pause after the third wrong PIN, and no attempt left running.
    EXPECT_EQ(beginPinAttempt(kA), 5);
    // Exactly 5000 ms later the pause has run out, and a new attempt starts at once.
    gNow += 5000;
    EXPECT_EQ(beginPinAttempt(kA), 0);
    endPinAttempt(kA);
    endPinAttempt(kA); // an attempt that is over twice changes nothing
    EXPECT_EQ(beginPinAttempt(kA), 0);
    endPinAttempt(kA);
}

TEST(PinRequests, PinKeysAndLoginFunctions) {
    struct Case {
        const char* json;
        bool carries;
    };
    // Each row is a request body and whether it counts as carrying a PIN. Several key spellings
    // and cases are recognised. An empty value, or a non-PIN key such as sData, does not count. A
    // value flagged as base64 by its companion key does count.
    const Case cases[] = {
        {R"({"FunctionName":"GPKI_VerifyPIN","bPIN":"1234"})", true},
        {R"({"FunctionName":"GPKI_PureSign","SOPTPIN":"1234"})", true},
        {R"({"FunctionName":"GPKI_XMLSignTemplate","bstrPIN":"1"})", true},
        {R"({"FunctionName":"GPKI_RSADecrypt","strPinCode":"1"})", true},
        {R"({"FunctionName":"GPKI_GetAttributeCert","strPIN":"1"})", true},
        {R"({"FunctionName":"GPKI_PureSign","sOptPIN":""})", false},
        {R"({"FunctionName":"GPKI_PureSign","sData":"1234"})", false},
        {R"({"sOptPIN":"KjEyMw==","sOptPIN_KestrovaBase64Flag":"true"})", true},
    };
    for (const Case& c : cases) {
        // The parsed map is freed with freeJsonMap when the pointer leaves scope, including when
        // ASSERT_NE ends the test early.
        std::unique_ptr<JsonMap, void (*)(JsonMap*)> map(parseJsonMap(c.json), freeJsonMap);
        ASSERT_NE(map, nullptr) << c.json;
        EXPECT_EQ(requestCarriesPin(map.get()), c.carries) << c.json;
    }
    // Function names are matched without case. A name that merely contains PIN, such as the
    // error-count query, is not a login function, and a null name is refused.
    EXPECT_TRUE(isPinLoginFunction("gpki_verifypin"));
    EXPECT_TRUE(isPinLoginFunction("GPKI_SignData"));
    EXPECT_FALSE(isPinLoginFunction("GPKI_GetErrorPINCount"));
    EXPECT_FALSE(isPinLoginFunction("KestrovaEcho"));
    EXPECT_FALSE(isPinLoginFunction(nullptr));
}

} // namespace
