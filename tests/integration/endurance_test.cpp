// Endurance of the running service: thousands of calls over keep-alive and
// new connections, thousands of sessions opened and released. Memory and
// descriptors are compared between the end of a warm-up and the end of the
// run; nothing here is timed. Bad input mixed with good calls:
// endurance_input_test.cpp.

#include "tests/integration/endurance_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
// This client frees a great deal (TLS state of thousands of connections): a
// full-size quarantine makes its own allocator, not the service, the slowest
// part of the run.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

using namespace endurance;

// Ten thousand echoes on one open session from four threads: two keep their
// connection alive, two make a new connection (full handshake) per call.
TEST(Endurance, TenThousandEchoesLeaveMemoryAndDescriptorsFlat)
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
    const std::string echo = echoJson(id);

    Failures failures;
    auto run = [&](int keepAliveCalls, int freshCalls) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            const bool fresh = t >= 2;
            threads.emplace_back([&, fresh] {
                Client client(endurance->port(), fresh);
                const int calls = fresh ? freshCalls : keepAliveCalls;
                for (int i = 0; i < calls; ++i) {
                    std::string problem;
                    auto answer = callJson(client, echo, &problem);
                    if (!answer) {
                        failures.add(problem);
                    } else if (field(*answer, "result") != "0" ||
                               field(*answer, "ServerVersion") != kServerVersion ||
                               field(*answer, "LibVersion").empty()) {
                        failures.add("echo answered result " + field(*answer, "result"));
                    }
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    };

    // Warm-up: allocator pools, connection pools, TLS state. The service's
    // own memory settles within a few hundred calls (a release build stays
    // within 30 KiB over 800,000 echoes), but the sanitizer's allocator goes
    // on taking memory for its caches and quarantine for a few thousand more
    // (up to +1 MiB over the first 10,000, then flat or shrinking), which the
    // run below must not count as the service's.
    run(1750, 750);
    ASSERT_EQ(failures.count.load(), 0) << failures.text();
    const Snapshot before = settleAndSnapshot(endurance->pid(), 3);
    auto start = Clock::now();
    run(3500, 1500); // 10,000 calls
    const double seconds = secondsSince(start);
    const Snapshot after = settleAndSnapshot(endurance->pid(), socketCount(before));
    report("echo", 10000, seconds, before, after);

    EXPECT_EQ(failures.count.load(), 0) << failures.text();
    EXPECT_LE(after.fds(), before.fds()) << "before:\n"
                                         << joinLines(before.descriptors) << "after:\n"
                                         << joinLines(after.descriptors);
    EXPECT_LT(after.rssKiB - before.rssKiB, kRssToleranceKiB) << growthText(before, after);
    expectNoLeakPerCall(*endurance, 1000);
}

// Two thousand sessions opened on the real adapter (a private copy loaded
// each time) and force-released, from two threads.
TEST(Endurance, TwoThousandSessionsLeaveMemoryDescriptorsAndFilesFlat)
{
    ENDURANCE_REQUIRE_SERVICE();
    auto endurance = startEnduranceService();
    ASSERT_NE(endurance, nullptr);

    Failures failures;
    auto run = [&](int perThread) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                Client client(endurance->port(), false);
                for (int i = 0; i < perThread; ++i) {
                    std::string problem;
                    const std::string id = openSession(client, &problem);
                    if (id.empty()) {
                        failures.add(problem);
                        continue;
                    }
                    auto released = callJson(
                        client, R"({"FunctionName":"KestrovaForceRelease","SessionId":")" + id + "\"}", &problem);
                    if (!released)
                        failures.add("release: " + problem);
                    else if (!released->empty())
                        failures.add("release answered " + std::to_string(released->size()) + " keys");
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    };

    run(50); // warm-up
    ASSERT_EQ(failures.count.load(), 0) << failures.text();
    const Snapshot before = settleAndSnapshot(endurance->pid(), 3);
    auto start = Clock::now();
    run(1000);
    const double seconds = secondsSince(start);
    const Snapshot after = settleAndSnapshot(endurance->pid(), socketCount(before));
    report("sessions", 2000, seconds, before, after);

    EXPECT_EQ(failures.count.load(), 0) << failures.text();
    EXPECT_LE(after.fds(), before.fds()) << "before:\n"
                                         << joinLines(before.descriptors) << "after:\n"
                                         << joinLines(after.descriptors);
    // No session copy stays mapped or on disk.
    EXPECT_EQ(readWhole("/proc/" + std::to_string(endurance->pid()) + "/maps").find("/Tempfile/"),
              std::string::npos);
    std::error_code error;
    long leftFiles = 0;
    for (const auto& entry :
         fs::recursive_directory_iterator(endurance->service->copyPath + "/Tempfile", error))
        leftFiles += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(leftFiles, 0);
#ifdef __SANITIZE_ADDRESS__
    // A sanitized process keeps bookkeeping for every library it ever loaded
    // (about 160 KiB per load of the sanitized adapter, outside its heap), so
    // here the service's heap is what must stay flat; the total is reported.
    auto heap = [](const Snapshot& snapshot) {
        auto it = snapshot.mappings.find("[anon: heap]");
        return it == snapshot.mappings.end() ? 0L : it->second;
    };
    std::cout << "[ figures  ] sessions: sanitizer heap " << heap(before) << " -> " << heap(after) << " KiB"
              << std::endl;
    EXPECT_LT(heap(after) - heap(before), kRssToleranceKiB) << growthText(before, after);
#else
    EXPECT_LT(after.rssKiB - before.rssKiB, 2 * kRssToleranceKiB) << growthText(before, after);
#endif
    expectNoLeakPerCall(*endurance, 200);
}
