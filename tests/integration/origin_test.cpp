// What a hostile page tries against the real service, sent the way an
// attacker sends it: another site's Origin header, identifiers of its own
// making, domain lists built to make a matcher backtrack. Each test shows the
// attack failing and the honest page beside it still served.
#include "tests/integration/session_support.h"
#include "tests/unit/cms_testkeys.h"

#include <chrono>
#include <thread>

using namespace sessiontest;

namespace {

constexpr const char* kAttacker = "https://attacker.example";
constexpr const char* kVictim = "https://bank.example";

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The fastest of a few runs of a call: one slow run on a busy machine says
// nothing, while a matcher that backtracks is slow every time.
template <typename Call>
double fastestOf(int runs, Call call) {
    double best = 1e12;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        call();
        best = std::min(best, millisecondsSince(start));
    }
    return best;
}

std::string valueKeys(const std::string& channel, const std::string& domainList,
                      const std::string& value, const std::string& timeout = "0") {
    return ",\"channel\":\"" + channel + "\",\"domain_list\":\"" + domainList +
           "\",\"timeout\":\"" + timeout + "\",\"value\":\"" + value + "\"";
}

// ---------------------------------------------------------------------------
// Domain lists that would freeze a regular-expression matcher
// ---------------------------------------------------------------------------

TEST(HostilePages, BacktrackingDomainListIsAnsweredAtOnce) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    // A host of 40 "a"s: "(a+)+c" against it took the old matcher 2^40 steps
    // under the dispatcher's lock. The star form tempts a naive glob.
    const std::string attacker = "https://" + std::string(40, 'a');
    const std::string id = openSession(*session, kFake, "", attacker);
    ASSERT_FALSE(id.empty());
    const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c";
    ASSERT_EQ(stars.size(), 40u);
    ASSERT_EQ(field(callSession(*session, id, "setKestrovaValue",
                                valueKeys("nested", "(a+)+c", "x"), attacker),
                    "result"),
              "0");
    ASSERT_EQ(field(callSession(*session, id, "setKestrovaValue", valueKeys("stars", stars, "x"),
                                attacker),
                    "result"),
              "0");
    const std::string victim = openSession(*session, kFake, "", kVictim);
    ASSERT_FALSE(victim.empty());

    const double echo = fastestOf(5, [&] {
        EXPECT_EQ(field(callSession(*session, victim, "KestrovaEcho", "", kVictim), "result"),
                  "0");
    });
    for (const char* channel : {"nested", "stars"}) {
        const std::string read = ",\"channel\":\"" + std::string(channel) + "\"";
        const double hostile = fastestOf(5, [&] {
            EXPECT_EQ(field(callSession(*session, id, "getKestrovaValue", read, attacker),
                            "result"),
                      "");
        });
        std::cout << "[ figures  ] " << channel << ": read " << hostile << " ms, echo " << echo
                  << " ms (fastest of 5)" << std::endl;
        EXPECT_LT(hostile, echo + 50.0) << channel;
    }

    // While the attacker keeps reading, the other page's echo is answered as
    // before (the old matcher held every listener for seconds).
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
        while (!stop) {
            callSession(*session, id, "getKestrovaValue", ",\"channel\":\"nested\"", attacker);
        }
    });
    double slowest = 0;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(field(callSession(*session, victim, "KestrovaEcho", "", kVictim), "result"),
                  "0");
        slowest = std::max(slowest, millisecondsSince(start));
    }
    stop = true;
    hammer.join();
    std::cout << "[ figures  ] echo beside the hostile reads: slowest " << slowest << " ms"
              << std::endl;
    EXPECT_LT(slowest, 2000.0);
    EXPECT_GE(itestCountLogLines(*session->service, "Url check list refused"), 1);
}

// ---------------------------------------------------------------------------
// Sessions: capture, another site's identifier, eviction
// ---------------------------------------------------------------------------

std::string fakeCount(const SessionService& session, const std::string& id,
                      const std::string& origin) {
    return field(callSession(session, id, "Fake_Count", "", origin), "result");
}

TEST(HostilePages, SessionsCannotBeCapturedEvictedOrBorrowed) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    const std::string victim = openSession(*session, kFake, "", kVictim);
    ASSERT_FALSE(victim.empty());
    EXPECT_EQ(fakeCount(*session, victim, kVictim), "1");

    // The attack as it was shown: 32 sessions to evict everyone, then a
    // session under "_SID", the tail of every identifier.
    std::vector<std::string> own;
    for (int i = 0; i < 40; ++i) {
        own.push_back(openSession(*session, kFake, "", kAttacker));
        ASSERT_FALSE(own.back().empty()) << i;
    }
    Answer chosen = call(*session, std::string("{\"FunctionName\":\"KestrovaEcho\",\"SessionId\":\"_SID\",") +
                                       kFake + "," + kGate + "}",
                         kAttacker);
    EXPECT_EQ(field(chosen, "result"), "0");
    // The service made the identifier, not the page.
    const std::string made = field(chosen, "SessionID");
    EXPECT_NE(made, "_SID");
    EXPECT_EQ(made.size(), 12u) << made;
    EXPECT_EQ(fakeCount(*session, "_SID", kAttacker), "61009"); // names nothing: a new session, no adapter

    // The victim's session survived all of it and is still its own copy.
    EXPECT_EQ(fakeCount(*session, victim, kVictim), "2");
    Answer echo = callSession(*session, victim, "KestrovaEcho", "", kVictim);
    EXPECT_EQ(field(echo, "result"), "0");
    EXPECT_EQ(echo.count("SessionID"), 0u);

    // The victim's identifier in the attacker's hands: every function gets
    // the one code and nothing else, and the session is not touched.
    for (const char* name : {"Fake_Count", "KestrovaEcho", "KestrovaForceRelease",
                             "KestrovaRelease", "getKestrovaValue", "GPKI_PureSign"}) {
        Answer stolen = callSession(*session, victim, name, ",\"channel\":\"c\"", kAttacker);
        EXPECT_EQ(stolen, (Answer{{"result", "61910"}})) << name;
    }
    EXPECT_EQ(fakeCount(*session, victim, kVictim), "3");
    // Without an Origin the Referer names the site; it is still not the victim's.
    ITestCall viaReferer;
    viaReferer.port = session->service->ports.at(0);
    viaReferer.referer = std::string(kAttacker) + "/page.html";
    ITestReply reply = itestPostCall(
        "{\"FunctionName\":\"Fake_Count\",\"SessionId\":\"" + victim + "\"}", viaReferer);
    EXPECT_EQ(itestDecodeAnswer(reply.body), (Answer{{"result", "61910"}})) << reply.body;
    EXPECT_EQ(fakeCount(*session, victim, kVictim), "4");
    EXPECT_GE(itestCountLogLines(*session->service, "Session of another origin: "), 7);
}

TEST(HostilePages, FullTableOfOtherSitesRefusesANewcomerClearly) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    // Four sites each within their share of eight fill the table.
    std::vector<std::string> first;
    for (int site = 0; site < 4; ++site) {
        const std::string origin = "https://site" + std::to_string(site) + ".example";
        for (int i = 0; i < 8; ++i) {
            const std::string id = openSession(*session, kFake, "", origin);
            ASSERT_FALSE(id.empty());
            if (i == 0) {
                first.push_back(id);
            }
        }
    }
    Answer refused = call(*session, std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake +
                                        "," + kGate + "}",
                          "https://newcomer.example");
    EXPECT_EQ(refused, (Answer{{"result", "61911"}}));
    EXPECT_EQ(itestCountLogLines(*session->service, "Kestrova slot is full of other sites"), 1);
    // Nobody lost a session to the newcomer.
    for (int site = 0; site < 4; ++site) {
        const std::string origin = "https://site" + std::to_string(site) + ".example";
        EXPECT_EQ(fakeCount(*session, first[site], origin), "1") << origin;
    }
    // A site of the four opening one more gives up its own oldest.
    const std::string more = openSession(*session, kFake, "", "https://site2.example");
    EXPECT_FALSE(more.empty());
    EXPECT_EQ(fakeCount(*session, first[2], "https://site2.example"), "61009");
    // Once a session is released there is room for the newcomer.
    EXPECT_TRUE(callSession(*session, first[0], "KestrovaRelease", "", "https://site0.example").empty());
    EXPECT_FALSE(openSession(*session, kFake, "", "https://newcomer.example").empty());
}

// ---------------------------------------------------------------------------
// Shared values: another site's channel
// ---------------------------------------------------------------------------

TEST(HostilePages, AnotherSitesChannelCannotBeReplaced) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    constexpr const char* kPartner = "https://partner.example";
    const std::string victim = openSession(*session, kFake, "", kVictim);
    const std::string partner = openSession(*session, kFake, "", kPartner);
    const std::string attacker = openSession(*session, kFake, "", kAttacker);
    ASSERT_EQ(field(callSession(*session, victim, "setKestrovaValue",
                                valueKeys("transfer", "partner.example", "account 1"), kVictim),
                    "result"),
              "0");
    // The attacker cannot read it, and cannot replace it with a list of its
    // own (in any letter case of the channel, with or without a time-out).
    const std::string reads = ",\"channel\":\"transfer\"";
    EXPECT_EQ(field(callSession(*session, attacker, "getKestrovaValue", reads, kAttacker), "result"),
              "");
    for (const char* channel : {"transfer", "TRANSFER"}) {
        Answer overwrite = callSession(*session, attacker, "setKestrovaValue",
                                       valueKeys(channel, "attacker.example;partner.example",
                                                 "account 666"),
                                       kAttacker);
        EXPECT_EQ(overwrite, (Answer{{"result", "61912"}})) << channel;
    }
    EXPECT_EQ(field(callSession(*session, attacker, "getKestrovaValue", reads, kAttacker), "result"),
              "");
    // The site the victim named still reads the victim's value, and the
    // victim may replace its own.
    EXPECT_EQ(field(callSession(*session, partner, "getKestrovaValue", reads, kPartner), "result"),
              "account 1");
    EXPECT_EQ(field(callSession(*session, victim, "setKestrovaValue",
                                valueKeys("transfer", "partner.example", "account 2"), kVictim),
                    "result"),
              "0");
    EXPECT_EQ(field(callSession(*session, partner, "getKestrovaValue", reads, kPartner), "result"),
              "account 2");
    EXPECT_EQ(itestCountLogLines(*session->service, "KestrovaValue channel of another origin: "), 2);

    // Filling the store for an hour does not keep the victim out:
    // the attacker's channels beyond its share make room.
    for (int i = 0; i < 15; ++i) {
        ASSERT_EQ(field(callSession(*session, attacker, "setKestrovaValue",
                                    valueKeys("fill" + std::to_string(i), "attacker.example", "x", "60"),
                                    kAttacker),
                        "result"),
                  "0")
            << i;
    }
    EXPECT_EQ(field(callSession(*session, attacker, "setKestrovaValue",
                                valueKeys("fill15", "attacker.example", "x", "60"), kAttacker),
                    "result"),
              "61019");
    EXPECT_EQ(field(callSession(*session, victim, "setKestrovaValue",
                                valueKeys("second", "partner.example", "account 3"), kVictim),
                    "result"),
              "0");
    EXPECT_EQ(field(callSession(*session, partner, "getKestrovaValue", reads, kPartner), "result"),
              "account 2");
}

// ---------------------------------------------------------------------------
// PIN guessing
// ---------------------------------------------------------------------------

// The service with the real component on a fresh SoftHSM2 token (PIN 123456,
// no retry counter: the service's pause is all that slows a guesser).
struct TokenService {
    std::string root = testMakeFolder("origin-pin");
    std::string token = root + "/token";
    std::unique_ptr<SessionService> service;

    TokenService() {
        std::string log;
        if (testRun(std::string(KESTROVA_TEST_MAKE_TOKEN) + " '" + token + "'", &log) != 0) {
            ADD_FAILURE() << log;
            return;
        }
        service = startSessionService({{"SOFTHSM2_CONF", token + "/softhsm2.conf"},
                                       {"KESTROVA_PKCS11_MODULE", "/usr/lib/softhsm/libsofthsm2.so"},
                                       {"XDG_CONFIG_HOME", root + "/config"}});
    }
    ~TokenService() {
        service.reset();
        testRun("rm -rf '" + root + "'");
    }
};

std::string verifyPin(const SessionService& session, const std::string& id,
                      const std::string& origin, const std::string& pin) {
    return field(callSession(session, id, "GPKI_VerifyPIN",
                             ",\"bPIN\":\"" + pin + "\",\"iFlags\":\"0\"", origin),
                 "result");
}

TEST(HostilePages, PinGuessingIsPausedWhileTheUsersPageSigns) {
    SESSION_REQUIRE_SERVICE();
    TokenService t;
    ASSERT_NE(t.service, nullptr);
    const SessionService& session = *t.service;
    const std::string attacker = openSession(session, kAdapter, "", kAttacker);
    const std::string victim = openSession(session, kAdapter, "", kVictim);
    ASSERT_FALSE(attacker.empty());
    ASSERT_FALSE(victim.empty());

    // The guessing loop: 4-digit PINs as fast as the service answers. Three
    // reach the token and are refused by it; every later one is refused by
    // the service without reaching it.
    std::vector<std::string> results;
    Clock::time_point lastRefusal;
    for (int guess = 0; guess < 30; ++guess) {
        char pin[8];
        snprintf(pin, sizeof pin, "%04d", guess);
        results.push_back(verifyPin(session, attacker, kAttacker, pin));
        if (results.back() == "61011") {
            lastRefusal = Clock::now();
        }
    }
    const std::vector<std::string> expected = [] {
        std::vector<std::string> e(3, "61011");
        e.resize(30, "61913");
        return e;
    }();
    EXPECT_EQ(results, expected);
    EXPECT_EQ(itestCountLogLines(*session.service, "Wrong PIN in a row: "), 3);
    // The component's own outcome is still the token's last word.
    EXPECT_EQ(field(callSession(session, attacker, "get_lastError", "", kAttacker), "result"),
              "63008");
    // Every other call carrying a PIN is paused too; calls without one are not.
    EXPECT_EQ(callSession(session, attacker, "GPKI_PureSign",
                          ",\"sOptPIN\":\"1234\",\"sData\":\"x\",\"signcodepage\":\"UTF-8\","
                          "\"iFlags\":\"0\",\"iHashFlag\":\"0\"",
                          kAttacker),
              (Answer{{"result", "61913"}}));
    EXPECT_EQ(field(callSession(session, attacker, "GPKI_GetErrorPINCount", "", kAttacker), "result"),
              "2");

    // The user's own page, meanwhile: its right PIN works, and it signs.
    EXPECT_EQ(verifyPin(session, victim, kVictim, "123456"), "0");
    const std::string signature =
        field(callSession(session, victim, "GPKI_PureSign",
                          ",\"sOptPIN\":\"123456\",\"sData\":\"pay 10\",\"signcodepage\":\"UTF-8\","
                          "\"iFlags\":\"16\",\"iHashFlag\":\"256\"",
                          kVictim),
              "result");
    EXPECT_GT(signature.size(), 300u) << signature;

    // After the first pause (5 s) one more guess reaches the token, and the
    // next pause is twice as long.
    std::this_thread::sleep_until(lastRefusal + std::chrono::milliseconds(5300));
    EXPECT_EQ(verifyPin(session, attacker, kAttacker, "0030"), "61011");
    EXPECT_EQ(verifyPin(session, attacker, kAttacker, "0031"), "61913");
    EXPECT_EQ(itestCountLogLines(*session.service, "PIN pause seconds: 10"), 1)
        << itestReadLog(*session.service);
}

// ---------------------------------------------------------------------------
// The administrator's origin policy
// ---------------------------------------------------------------------------

TEST(HostilePages, SitesOutsideTheAdministratorsPolicyNeverReachAnAdapter) {
    SESSION_REQUIRE_SERVICE();
    auto session = prepareSessionService();
    ASSERT_NE(session, nullptr);
    const std::string fakeLog = session->service->root + "/fake.log";
    session->service->environment.push_back("KESTROVA_FAKE_LOG=" + fakeLog);
    const std::string policy = session->service->sysconfDir + "/ARDEQKestrova/allowed-origins";
    fs::create_directories(fs::path(policy).parent_path());
    std::ofstream(policy) << "# sites of the bank\n" << kVictim << "\n*.partner.example\n";
    ASSERT_TRUE(launchSessionService(*session));

    const std::string victim = openSession(*session, kFake, "", kVictim);
    EXPECT_FALSE(victim.empty());
    EXPECT_FALSE(openSession(*session, kFake, "", "https://app.partner.example").empty());
    const std::string opening =
        std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," + kGate + "}";
    for (const char* origin : {kAttacker, "https://partner.example", "https://bank.example.evil"}) {
        EXPECT_EQ(call(*session, opening, origin), (Answer{{"result", "61914"}})) << origin;
    }
    // Not even with the victim's identifier.
    EXPECT_EQ(callSession(*session, victim, "Fake_Count", "", kAttacker),
              (Answer{{"result", "61914"}}));
    // Only the two admitted sites' sessions reached an adapter (one unlock each).
    std::istringstream unlocks(readWhole(fakeLog));
    int count = 0;
    for (std::string line; std::getline(unlocks, line);) {
        count += line.rfind("unlock ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(count, 2) << readWhole(fakeLog);
    EXPECT_EQ(itestCountLogLines(*session->service, "Origin not allowed by the policy: "), 4);

    // The file is read again when it changes: without it, every site is served.
    fs::remove(policy);
    EXPECT_FALSE(openSession(*session, kFake, "", kAttacker).empty());
    // Back, without the victim: its open session answers 61914 from now on.
    std::ofstream(policy) << "*.partner.example\n";
    EXPECT_EQ(callSession(*session, victim, "Fake_Count", "", kVictim),
              (Answer{{"result", "61914"}}));
}

// ---------------------------------------------------------------------------
// Memory held by sessions
// ---------------------------------------------------------------------------

// A service started without logging says nothing in a log: it serves once
// it answers a call.
bool waitUntilAnswering(const SessionService& session) {
    ITestCall request;
    request.port = session.service->ports.at(0);
    request.origin = kVictim;
    request.timeoutSeconds = 5;
    const Clock::time_point start = Clock::now();
    while (millisecondsSince(start) < 120000.0) {
        if (itestPostCall(R"({"FunctionName":"KestrovaRelease"})", request).status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(HostilePages, BigAnswersAreNotKeptByIdleSessions) {
    SESSION_REQUIRE_SERVICE();
    // Freed memory goes back at once, so that resident memory shows what the
    // sessions hold rather than the sanitizer's quarantine. Logging is off:
    // at level 5 every big value would be written out several times.
    auto session = prepareSessionService({{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}});
    ASSERT_NE(session, nullptr);
    fs::remove(session->service->sysconfDir + "/ARDEQKestrova.ini");
    session->service->options.waitUntilServing = false;
    ASSERT_TRUE(launchSessionService(*session));
    ASSERT_TRUE(waitUntilAnswering(*session));
    // Sixteen sessions each get a 1 MiB answer (Base64 of 768 KiB) and then
    // stay idle. Kept by each adapter copy until its next call, that would be
    // 16 MiB; a page repeating this over 32 sessions with 16 MiB answers
    // held half a gigabyte.
    constexpr int kSessions = 16;
    constexpr size_t kData = 768 * 1024;
    const std::string data(kData, 'k');
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
        ids.push_back(openSession(*session, kAdapter));
        ASSERT_FALSE(ids.back().empty());
    }
    // One big call first, so that the allocators' own pools are grown.
    ASSERT_EQ(field(callSession(*session, ids[0], "GPKI_Base64Encode",
                                ",\"srcData\":\"" + data + "\",\"codePage\":\"UTF-8\""),
                    "result")
                  .size(),
              kData / 3 * 4);
    const long before = residentKiB(session->pid());
    for (const std::string& id : ids) {
        const std::string answer = field(
            callSession(*session, id, "GPKI_Base64Encode",
                        ",\"srcData\":\"" + data + "\",\"codePage\":\"UTF-8\""),
            "result");
        ASSERT_EQ(answer.size(), kData / 3 * 4);
    }
    const long after = residentKiB(session->pid());
    std::cout << "[ figures  ] resident " << before << " KiB -> " << after << " KiB after "
              << ids.size() << " answers of " << kData / 3 * 4 / 1024 << " KiB" << std::endl;
    EXPECT_LT(after - before, 6 * 1024);
    // The sessions still serve.
    for (const std::string& id : ids) {
        EXPECT_EQ(field(callSession(*session, id, "KestrovaEcho"), "result"), "0");
    }
}

} // namespace
