// What a hostile page tries against the real service, sent the way an
// attacker sends it: another site's Origin header, identifiers of its own
// making, domain lists built to make a matcher backtrack. Each test shows the
// attack failing and the honest page beside it still served.
#include "tests/integration/session_support.h"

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
                      const std::string& value) {
    return ",\"channel\":\"" + channel + "\",\"domain_list\":\"" + domainList +
           "\",\"timeout\":\"0\",\"value\":\"" + value + "\"";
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

} // namespace
