// Sessions side by side: slow calls, busy sessions and many threads at once,
// through the same stand-in adapters as the session table tests.

#include "tests/unit/session_fixture.h"

#include "service/session/AdapterCopies.h"
#include "service/session/KestrovaSession.h"
#include "service/session/KestrovaValue.h"
#include "common/json/Json.h"
#include "service/ServiceState.h"
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sessiontest;

// ---------------------------------------------------------------------------
// Sessions side by side
// ---------------------------------------------------------------------------

// A call that stays inside its adapter copy (a slow card) until released, on
// a thread of its own.
struct SlowCall {
    std::string gate;
    std::thread thread;
    std::atomic<bool> done{false};
    std::string result;

    SlowCall(const std::string& folder, const std::string& sessionId, const char* origin = kOrigin,
             const std::string& tag = "", const std::string& extra = "")
        : gate(folder + "/gate_" + sessionId + tag) {
        const std::string json = "{\"FunctionName\":\"Fake_Wait\"" + extra + ",\"data\":\"" + gate +
                                 "\",\"SessionId\":\"" + sessionId + "\"}";
        thread = std::thread([this, json, origin] {
            Map answer = dispatch(json, origin);
            result = answer != nullptr ? valueOf(answer.get(), "result") : "<none>";
            done = true;
        });
        // Inside the copy before the test goes on.
        for (int i = 0; i < 30000 && !fs::exists(gate + ".inside"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    bool inside() const { return fs::exists(gate + ".inside") && !done; }
    std::string finish() {
        std::ofstream(gate) << "go";
        thread.join();
        return result;
    }
    ~SlowCall() {
        if (thread.joinable()) {
            finish();
        }
    }
};

TEST_F(Sessions, SlowCallHoldsUpNoOtherSession) {
    const std::string slow = openSession();
    const std::string other = openSession();
    SlowCall call(root, slow);
    ASSERT_TRUE(call.inside());
    // The other session is served meanwhile: its adapter, its echo, the
    // shared values; a new session opens, and the slow session's own shared
    // values need no adapter either.
    auto on = [](const std::string& id, const std::string& body) {
        return dispatch("{" + body + ",\"SessionId\":\"" + id + "\"}");
    };
    EXPECT_EQ(valueOf(on(other, R"("FunctionName":"Fake_Count")").get(), "result"), "1");
    EXPECT_EQ(valueOf(on(other, R"("FunctionName":"KestrovaEcho")").get(), "result"), "0");
    EXPECT_EQ(valueOf(on(other, R"("FunctionName":"setKestrovaValue","channel":"c","value":"v",)"
                                R"("domain_list":"site.example")")
                          .get(),
                      "result"),
              "0");
    EXPECT_EQ(
        valueOf(on(slow, R"("FunctionName":"getKestrovaValue","channel":"c")").get(), "result"),
        "v");
    const std::string third = openSession();
    EXPECT_FALSE(third.empty());
    EXPECT_TRUE(call.inside());
    EXPECT_EQ(call.finish(), "waited");
    // The slow session goes on as before.
    EXPECT_EQ(valueOf(on(slow, R"("FunctionName":"Fake_Count")").get(), "result"), "1");
    EXPECT_TRUE(fakeEvents("overlap").empty());
}

TEST_F(Sessions, ACallWaitsForItsOwnSessionAndARelease) {
    const std::string id = openSession();
    SlowCall call(root, id);
    ASSERT_TRUE(call.inside());
    // A second call of the same session waits for the first (one call at a
    // time per copy); a release waits too, then finds the session's last
    // call done.
    std::string count;
    std::atomic<bool> counted{false};
    std::thread second([&] {
        Map answer = dispatch("{\"FunctionName\":\"Fake_Count\",\"SessionId\":\"" + id + "\"}");
        count = valueOf(answer.get(), "result");
        counted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(counted.load());
    EXPECT_EQ(call.finish(), "waited");
    second.join();
    EXPECT_EQ(count, "1");
    EXPECT_TRUE(fakeEvents("overlap").empty());

    SlowCall again(root, id, kOrigin, "_again");
    std::thread release([&] {
        dispatch("{\"FunctionName\":\"KestrovaForceRelease\",\"SessionId\":\"" + id + "\"}");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(fakeEvents("release").empty()); // not while the call runs
    EXPECT_EQ(again.finish(), "waited");
    release.join();
    EXPECT_EQ(fakeEvents("release").size(), 1u);
    EXPECT_EQ(takenSlots(), 0);
}

TEST_F(Sessions, ABusySessionIsNeverGivenUp) {
    // One site holds the whole table; its oldest session is inside a slow
    // call when it opens one more: the next oldest goes instead.
    std::vector<std::string> ids;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        ids.push_back(openSession());
    }
    {
        SlowCall call(root, ids[0]);
        ASSERT_TRUE(call.inside());
        const std::string newest = openSession();
        EXPECT_EQ(findSessionLocked(ids[0].c_str()), 0);
        EXPECT_EQ(findSessionLocked(ids[1].c_str()), -1);
        EXPECT_EQ(findSessionLocked(newest.c_str()), 1);
        EXPECT_TRUE(call.inside());
        EXPECT_EQ(call.finish(), "waited");
    }
    EXPECT_EQ(fakeEvents("release"), std::vector<std::string>{sessionFolder(1) + "/fake.so"});
    EXPECT_TRUE(fakeEvents("overlap").empty());
}

TEST_F(Sessions, AFullTableOfBusySessionsAnswersBusy) {
    // Four sites within their share fill the table; all of the last site's
    // sessions are inside slow calls. That site asking for one more would
    // give up its own oldest, which is busy: "busy", nothing given up. A new
    // site is refused as always, and a site with an idle session of its own
    // still gets room.
    const char* sites[] = {"https://a.example", "https://b.example", "https://c.example",
                           "https://d.example"};
    std::vector<std::string> ofD;
    for (const char* site : sites) {
        for (int i = 0; i < KESTROVA_SESSION_ORIGIN_SHARE; ++i) {
            Map answer = dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," +
                                      kGate + "}",
                                  site);
            ASSERT_EQ(valueOf(answer.get(), "result"), "0");
            if (site == sites[3]) {
                ofD.push_back(valueOf(answer.get(), "SessionID"));
            }
        }
    }
    ASSERT_EQ(takenSlots(), KESTROVA_SESSION_SLOTS);
    std::vector<std::unique_ptr<SlowCall>> calls;
    for (const std::string& id : ofD) {
        calls.push_back(std::make_unique<SlowCall>(root, id, sites[3]));
        ASSERT_TRUE(calls.back()->inside());
    }
    const std::string open =
        std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," + kGate + "}";
    Map busy = dispatch(open, sites[3]);
    EXPECT_EQ(valueOf(busy.get(), "result"), std::to_string(KESTROVA_RESULT_BUSY));
    EXPECT_FALSE(hasKey(busy.get(), "SessionID"));
    Map refused = dispatch(open, "https://new.example");
    EXPECT_EQ(valueOf(refused.get(), "result"), std::to_string(KESTROVA_RESULT_NO_ROOM));
    for (const std::string& id : ofD) {
        EXPECT_GE(findSessionLocked(id.c_str()), 0);
    }
    Map room = dispatch(open, sites[0]);
    EXPECT_EQ(valueOf(room.get(), "result"), "0");
    for (auto& call : calls) {
        EXPECT_TRUE(call->inside());
        EXPECT_EQ(call->finish(), "waited");
    }
    // Once the calls are over the site's oldest may go.
    Map later = dispatch(open, sites[3]);
    EXPECT_EQ(valueOf(later.get(), "result"), "0");
    EXPECT_EQ(findSessionLocked(ofD[0].c_str()), -1);
    EXPECT_TRUE(fakeEvents("overlap").empty());
}

TEST_F(Sessions, ManyThreadsOnManySessions) {
    // Steady sessions first: every call is counted by its copy exactly once,
    // whichever threads share a session.
    constexpr int kSessions = 6;
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
        ids.push_back(openSession());
    }
    std::atomic<int> calls[kSessions] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                const int s = (t + k) % kSessions;
                const std::string sid = ",\"SessionId\":\"" + ids[s] + "\"}";
                Map answer = dispatch("{\"FunctionName\":\"Fake_Count\"" + sid);
                if (answer == nullptr || valueOf(answer.get(), "result").empty()) {
                    ++failures;
                } else {
                    ++calls[s];
                }
                if (k % 5 == 0) {
                    Map echo = dispatch("{\"FunctionName\":\"Echo\"" + sid);
                    Map store =
                        dispatch("{\"FunctionName\":\"setKestrovaValue\",\"channel\":\"c" +
                                 std::to_string(t % 3) +
                                 "\",\"value\":\"v\",\"domain_list\":\"site.example\"" + sid);
                    Map read = dispatch("{\"FunctionName\":\"getKestrovaValue\",\"channel\":\"c" +
                                        std::to_string(t % 3) + "\"" + sid);
                    if (valueOf(echo.get(), "result") != "0" ||
                        valueOf(store.get(), "result") != "0" ||
                        valueOf(read.get(), "result") != "v") {
                        ++failures;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int s = 0; s < kSessions; ++s) {
        Map answer = dispatch("{\"FunctionName\":\"Fake_Count\",\"SessionId\":\"" + ids[s] + "\"}");
        EXPECT_EQ(valueOf(answer.get(), "result"), std::to_string(calls[s].load() + 1)) << s;
    }

    // Then churn: sessions opened past the table's size (some given up for
    // newer ones), released, called while others go, from several threads.
    threads.clear();
    std::atomic<int> unexpected{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 12; ++k) {
                Map opened = dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake +
                                      "," + kGate + "}");
                const std::string result = valueOf(opened.get(), "result");
                if (result != "0") {
                    // Only "busy" may stop an opening here.
                    unexpected += result == std::to_string(KESTROVA_RESULT_BUSY) ? 0 : 1;
                    continue;
                }
                const std::string sid =
                    ",\"SessionId\":\"" + valueOf(opened.get(), "SessionID") + "\"}";
                Map count = dispatch("{\"FunctionName\":\"Fake_Count\"" + sid);
                const std::string counted = valueOf(count.get(), "result");
                // Given up for a newer session meanwhile: the call then
                // names no adapter and is refused like any unknown one.
                unexpected += counted == "1" || counted == "61009" ? 0 : 1;
                if ((t + k) % 3 == 0) {
                    dispatch("{\"FunctionName\":\"KestrovaForceRelease\"" + sid);
                }
                const std::string old = ",\"SessionId\":\"" + ids[k % kSessions] + "\"}";
                dispatch("{\"FunctionName\":\"Fake_Count\"" + old);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_TRUE(fakeEvents("overlap").empty());
    releaseAllAdapters();
    EXPECT_EQ(takenSlots(), 0);
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        EXPECT_TRUE(fs::is_empty(sessionFolder(i))) << i;
    }
    EXPECT_EQ(fakeEvents("unlock").size(), fakeEvents("release").size());
}

TEST_F(Sessions, PinAttemptsOfOneSiteGoOneAtATime) {
    // A site with several sessions could otherwise send a PIN through each
    // at once, all before the first wrong one is counted.
    const char* pin = R"(,"bPIN":"1234")";
    const std::string first = openSession();
    const std::string second = openSession();
    Map otherSite =
        dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," + kGate + "}",
                 "https://other.example");
    const std::string third = valueOf(otherSite.get(), "SessionID");
    SlowCall call(root, first, kOrigin, "", pin);
    ASSERT_TRUE(call.inside());
    const std::string count = std::string("{\"FunctionName\":\"Fake_Count\"") + pin;
    Map held = dispatch(count + ",\"SessionId\":\"" + second + "\"}");
    EXPECT_EQ(valueOf(held.get(), "result"), std::to_string(KESTROVA_RESULT_PIN_PAUSED));
    Map withoutPin = dispatch("{\"FunctionName\":\"Fake_Count\",\"SessionId\":\"" + second + "\"}");
    EXPECT_EQ(valueOf(withoutPin.get(), "result"), "1");
    Map elsewhere = dispatch(count + ",\"SessionId\":\"" + third + "\"}", "https://other.example");
    EXPECT_EQ(valueOf(elsewhere.get(), "result"), "1");
    EXPECT_EQ(call.finish(), "waited");
    Map after = dispatch(count + ",\"SessionId\":\"" + second + "\"}");
    EXPECT_EQ(valueOf(after.get(), "result"), "2");
}

} // namespace
