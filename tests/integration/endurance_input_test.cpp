// Endurance of the running service under bad input: bodies that are not
// calls, cut, oversized or trickled in, sent beside good calls whose answers
// carry their own marks. The service stays up, every good call gets its own
// answer, and the bad connections are all closed at the end.

#include "tests/integration/endurance_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace endurance;

// Bad input from two threads while two others make good calls whose answers
// carry their own marks: every good call gets its own answer, the service
// stays up, and the bad connections are all closed at the end.
TEST(Endurance, BadInputNeverCostsAGoodCallItsAnswer)
{
    ENDURANCE_REQUIRE_SERVICE();
    auto endurance = startEnduranceService();
    ASSERT_NE(endurance, nullptr);
    std::string why;
    std::string id;
    {
        Client client(endurance->port(), false);
        id = openSession(client, &why);
    }
    ASSERT_FALSE(id.empty()) << why;
    const Snapshot before = settleAndSnapshot(endurance->pid(), 3);

    std::string manyKeys = "{";
    for (int i = 0; i < 300; ++i)
        manyKeys += "\"k" + std::to_string(i) + "\":\"v\",";
    manyKeys += R"("FunctionName":"KestrovaEcho","SessionId":")" + id + "\"}";
    const std::string goodForm = itestEncodeParameter(echoJson(id));
    const std::string badForms[] = {
        "Parameter=!!!!****",                                                         // not Base64
        "Parameter=" + itestPercentEncode(itestBase64Encode("{\"FunctionName\":\"KestrovaEcho\",\"Sess")), // cut JSON
        "Parameter=" + itestPercentEncode(itestBase64Encode("{}")),                   // no pair at all
        itestEncodeParameter(manyKeys),                                               // 300 keys
        "Other=1",                                                                    // no Parameter
    };

    std::atomic<int> badRunning{2};
    std::atomic<long> goodCalls{0};
    std::atomic<long> badCalls{0};
    Failures failures;

    auto good = [&](int t) {
        Client client(endurance->port(), t == 1);
        for (int i = 0; badRunning.load() > 0 || i < 100; ++i) {
            const std::string mark = "good-" + std::to_string(t) + "-" + std::to_string(i);
            std::string problem;
            auto answer = callJson(client, markedJson(id, mark), &problem);
            ++goodCalls;
            if (!answer)
                failures.add(mark + ": " + problem);
            else if (field(*answer, "result") != markedResult(mark))
                failures.add(mark + " answered " + field(*answer, "result"));
        }
    };

    auto bad = [&](int t) {
        const int rounds = 12;
        for (int round = 0; round < rounds; ++round) {
            long status = 0;
            std::string answer;
            // Answers to bad bodies: the connection is closed without one.
            for (const auto& form : badForms) {
                Client client(endurance->port(), true);
                CURLcode code = client.post(form, &status, &answer);
                ++badCalls;
                if (code == CURLE_OK && status == 200)
                    failures.add("bad body answered: " + form.substr(0, 40) + " -> " + answer);
            }
            {
                // Truncated: half the announced body, then the sender gives up.
                Client client(endurance->port(), true);
                Upload upload;
                upload.body = goodForm;
                upload.abortAfter = goodForm.size() / 2;
                client.upload(upload, static_cast<curl_off_t>(goodForm.size()), &status, &answer);
                ++badCalls;
            }
            {
                // A body announced far beyond the cap is not read at all.
                Client client(endurance->port(), true);
                Upload upload;
                upload.body = "Parameter=A";
                upload.repeatTo = 1u << 20;
                CURLcode code = client.upload(upload, static_cast<curl_off_t>(64) << 20, &status, &answer);
                ++badCalls;
                if (code == CURLE_OK && status == 200)
                    failures.add("oversized announcement answered");
            }
            {
                // A slow sender: its pieces trickle in while the good calls go
                // on, and it still gets its own answer.
                Client client(endurance->port(), false);
                const std::string mark = "slow-" + std::to_string(t) + "-" + std::to_string(round);
                Upload upload;
                upload.body = itestEncodeParameter(markedJson(id, mark));
                upload.piece = 16;
                upload.pauseMs = 20;
                CURLcode code =
                    client.upload(upload, static_cast<curl_off_t>(upload.body.size()), &status, &answer);
                ++goodCalls;
                auto decoded = itestDecodeAnswer(answer);
                if (code != CURLE_OK || status != 200 || !decoded ||
                    field(*decoded, "result") != markedResult(mark))
                    failures.add(mark + ": curl " + std::to_string(code) + ", status " + std::to_string(status) +
                                 ", " + answer);
            }
            if (round % 6 == 0) {
                // A "Parameter" beyond the cap, without a length: refused once
                // the cap is passed.
                Client client(endurance->port(), true);
                Upload upload;
                upload.body = "Parameter=A";
                upload.repeatTo = (16u << 20) + (64u << 10);
                CURLcode code = client.upload(upload, -1, &status, &answer);
                ++badCalls;
                if (code == CURLE_OK && status == 200)
                    failures.add("over-cap Parameter answered");
            }
        }
        --badRunning;
    };

    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(good, t);
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(bad, t);
    for (auto& thread : threads)
        thread.join();
    const double seconds = secondsSince(start);

    ASSERT_TRUE(itestIsRunning(*endurance->service)) << itestReadOutput(*endurance->service);
    {
        Client client(endurance->port(), false);
        std::string problem;
        auto answer = callJson(client, markedJson(id, "last"), &problem);
        ASSERT_TRUE(answer.has_value()) << problem;
        EXPECT_EQ(field(*answer, "result"), markedResult("last"));
    }
    const Snapshot after = settleAndSnapshot(endurance->pid(), socketCount(before));
    std::cout << "[ figures  ] bad input: " << badCalls.load() << " bad and " << goodCalls.load()
              << " good calls in " << seconds << " s" << std::endl;
    report("bad_input", badCalls.load() + goodCalls.load(), seconds, before, after);

    EXPECT_EQ(failures.count.load(), 0) << failures.text();
    EXPECT_LE(after.fds(), before.fds()) << "before:\n"
                                         << joinLines(before.descriptors) << "after:\n"
                                         << joinLines(after.descriptors);
    expectNoLeakPerCall(*endurance, 100);
}
