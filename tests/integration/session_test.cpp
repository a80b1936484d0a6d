// Sessions of the real service over HTTPS: opening with the real adapter, the
// version gate, the path table, libraries that cannot serve, release and
// unloading, browser mode, eviction, start-up and shutdown.
#include "tests/integration/session_support.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

using namespace sessiontest;

namespace {

// Tests compare maps against this path to tell whether the service loaded the installed adapter
// itself or the copy it made in a session folder.
std::string installedAdapter() {
    return itestBinDir() + "/ARDEQ/GpkiCardAdapter.so";
}

// The numbers logged after label, in log order ("Release session index: 3").
std::vector<int> loggedNumbers(const SessionService& session, const std::string& label) {
    // Only lines that also carry "[Normal]" are read. A label counts only when "] " comes right
    // before it, so it must start the message, not sit inside a longer text.
    std::vector<int> numbers;
    std::istringstream log(itestReadLog(*session.service));
    for (std::string line; std::getline(log, line);) {
        const size_t at = line.find("] " + label);
        if (at != std::string::npos && line.find("[Normal]") != std::string::npos) {
            // The offset skips the "] " and the label, so atoi reads the digits that follow. For
            // "...] Release session index: 3", 3 is pushed.
            numbers.push_back(std::atoi(line.c_str() + at + 2 + label.size()));
        }
    }
    return numbers;
}

// Opens a session with the real adapter and the exact gate versions. It checks the four answer
// fields, where the copy lives, and that release both unmaps and deletes that copy.
TEST(Sessions, FirstEchoOpensASessionWithTheRealAdapter) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    Answer answer = call(*session, std::string("{\"FunctionName\":\"KestrovaEcho\",") + kAdapter +
                                       "," + kGate + "}");
    const std::string id = field(answer, "SessionID");
    EXPECT_EQ(id.size(), 12u) << id;
    // Twelve characters: eight digits or capitals, then "_SID".
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{8}_SID"))) << id;
    EXPECT_EQ(field(answer, "ServerVersion"), "1.0.22.0804");
    // The library version comes back with commas, although the gate sends it with dots.
    EXPECT_EQ(field(answer, "LibVersion"), "1,6,3,10080");
    EXPECT_EQ(field(answer, "result"), "0");
    EXPECT_EQ(answer.size(), 4u);

    // The session runs on its own copy, loaded in the service.
    const std::string copy = session->sessionFolder(0) + "/GpkiCardAdapter.so";
    // Session slot 0 is the first one handed out, so the copy sits in Session_0 while the
    // installed file stays unmapped.
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(isMapped(session->pid(), copy));
    EXPECT_FALSE(isMapped(session->pid(), installedAdapter()));

    // Released: unloaded (nothing of it stays mapped) and deleted.
    Answer released = callSession(*session, id, "KestrovaRelease");
    // An empty map here means a 200 answer with no fields. A failed call also returns an empty
    // map, but it records a test failure first.
    EXPECT_TRUE(released.empty());
    EXPECT_FALSE(isMapped(session->pid(), copy)) << processMaps(session->pid());
    EXPECT_FALSE(fs::exists(copy));
    // Only the copy is deleted on release; the installed adapter must remain.
    EXPECT_TRUE(fs::exists(installedAdapter()));
}

// Each case replaces kGate with other version keys. A missing or empty minServerVersion is refused
// like one that is too high (61203). A missing minLibVersion is accepted, and "804" passes where
// "0804" is served. A library minimum that is higher, or given with only three parts, gets 61204.
TEST(Sessions, VersionGate) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    const std::pair<std::string, std::string> cases[] = {
        {R"("minLibVersion":"1.6.3.10080")", "61203"},
        {R"("minServerVersion":"","minLibVersion":"1.6.3.10080")", "61203"},
        {R"("minServerVersion":"1.0.22.804","minLibVersion":"1.6.3.10080")", "0"},
        {R"("minServerVersion":"1.0.22.0804")", "0"},
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10081")", "61204"},
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3")", "61204"},
        {R"("minServerVersion":"1.0.23.0","minLibVersion":"1.6.3.10080")", "61203"},
    };
    for (const auto& [keys, result] : cases) {
        Answer answer = call(*session, std::string("{\"FunctionName\":\"KestrovaEcho\",") +
                                           kAdapter + "," + keys + "}");
        EXPECT_EQ(field(answer, "result"), result) << keys;
        // A refused open must give back slot 0 at once. Otherwise the next case would not land in
        // Session_0, and these checks would look at the wrong folder.
        if (result != "0") {
            // The code alone, and the slot is free again: no copy left, none mapped.
            EXPECT_EQ(answer.size(), 1u) << keys;
            EXPECT_TRUE(fs::is_empty(session->sessionFolder(0))) << keys;
            EXPECT_EQ(processMaps(session->pid()).find("GpkiCardAdapter"), std::string::npos)
                << keys;
        } else {
            // A successful open is force-released, so slot 0 is free again for the next case.
            EXPECT_EQ(
                callSession(*session, field(answer, "SessionID"), "KestrovaForceRelease").size(),
                0u);
        }
    }
}

// Each case names the library by PathID, or by LibDir and ComName. The expected result and the
// file that ends up mapped show how the service resolves those keys.
TEST(Sessions, PathTable) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    struct Case {
        const char* keys;
        const char* result;
        const char* mapped; // file below the bin folder or the session folder that serves
    };
    // The PathID matches in lower case, and the LibDir and ComName beside it are then ignored.
    // Without a PathID, names match in any case, while "Other", a missing LibDir and ".." are
    // refused with 61009.
    const Case cases[] = {
        {R"("PathID":"5d21a7c94e3b4f08a6c2917e0b4d3f65","LibDir":"X","ComName":"Y")", "0",
         "GpkiCardAdapter.so"},
        {R"("LibDir":"ardeq","ComName":"GPKICARDADAPTER")", "0", "GpkiCardAdapter.so"},
        {R"("LibDir":"AR:DEQ","ComName":"GpkiCardAdapter")", "0", "GpkiCardAdapter.so"},
        {R"("LibDir":"Other","ComName":"GpkiCardAdapter")", "61009", nullptr},
        {R"("PathID":"0000","LibDir":"SessionTest","ComName":"fake")", "0", "fake.so"},
        {R"("PathID":"0000","ComName":"fake")", "61009", nullptr},
        {R"("PathID":"0000","LibDir":"..","ComName":"fake")", "61009", nullptr},
        {R"("PathID":"0000","LibDir":"Session/Test","ComName":"fake")", "0", "fake.so"},
    };
    for (const Case& c : cases) {
        Answer answer = call(*session, std::string("{\"FunctionName\":\"KestrovaEcho\",") + c.keys +
                                           "," + kGate + "}");
        EXPECT_EQ(field(answer, "result"), c.result) << c.keys;
        // Served cases are checked in slot 0 and then force-released, so every case starts from
        // the same free slot.
        if (c.mapped != nullptr) {
            const std::string copy = session->sessionFolder(0) + "/" + c.mapped;
            EXPECT_TRUE(isMapped(session->pid(), copy)) << c.keys;
            callSession(*session, field(answer, "SessionID"), "KestrovaForceRelease");
            EXPECT_FALSE(isMapped(session->pid(), copy)) << c.keys;
        } else {
            EXPECT_EQ(answer.size(), 1u) << c.keys;
        }
    }
}

// The environment variable makes the library named fake refuse its unlock with 61905. A missing
// file or folder gives 61902, and "noentry" gives 61906.
TEST(Sessions, LibrariesThatCannotServe) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService({{"KESTROVA_FAKE_UNLOCK", "61905"}});
    ASSERT_NE(session, nullptr);
    const std::pair<std::string, std::string> cases[] = {
        {R"("PathID":"0","LibDir":"SessionTest","ComName":"absent")", "61902"},
        {R"("PathID":"0","LibDir":"NoSuchFolder","ComName":"GpkiCardAdapter")", "61902"},
        {R"("PathID":"0","LibDir":"SessionTest","ComName":"noentry")", "61906"},
        // The stand-in refuses to unlock: its answer is the page's result.
        {R"("PathID":"0","LibDir":"SessionTest","ComName":"fake")", "61905"},
    };
    for (const auto& [keys, result] : cases) {
        Answer answer =
            call(*session, "{\"FunctionName\":\"KestrovaEcho\"," + keys + "," + kGate + "}");
        EXPECT_EQ(field(answer, "result"), result) << keys;
        // Whatever the failure, the answer holds only the result, slot 0 is left empty, and
        // nothing from SessionTest or the session folders stays mapped.
        EXPECT_EQ(answer.size(), 1u) << keys;
        EXPECT_TRUE(fs::is_empty(session->sessionFolder(0))) << keys;
        EXPECT_EQ(processMaps(session->pid()).find("/SessionTest/"), std::string::npos) << keys;
        EXPECT_EQ(processMaps(session->pid()).find("/Tempfile/"), std::string::npos) << keys;
    }
    // At least the two load failures are logged with a reason.
    EXPECT_GE(itestCountLogLines(*session->service, "Adapter load error reason: "), 2);
}

// A file already sitting where slot 0's copy would go makes the service load the installed adapter
// instead. The service logs "Origin adapter: Active" once and leaves the leftover file as it was.
TEST(Sessions, ExistingCopyFallsBackToTheInstalledFile) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    const std::string blocking = session->sessionFolder(0) + "/GpkiCardAdapter.so";
    std::ofstream(blocking) << "left over";
    const std::string id = openSession(*session);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(isMapped(session->pid(), installedAdapter()));
    EXPECT_EQ(itestCountLogLines(*session->service, "Origin adapter: Active"), 1);
    callSession(*session, id, "KestrovaForceRelease");
    // The installation stays in place.
    EXPECT_TRUE(fs::exists(installedAdapter()));
    // Force release unloads the installed adapter but does not delete it.
    EXPECT_FALSE(isMapped(session->pid(), installedAdapter()));
    EXPECT_EQ(readWhole(blocking), "left over");
}

// With KestrovaMode "1", Release and Close both answer empty yet leave the copy mapped. Only
// ForceRelease unloads and deletes it.
TEST(Sessions, BrowserModeAndReleases) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    const std::string id = openSession(*session, kAdapter, R"(,"KestrovaMode":"1")");
    const std::string copy = session->sessionFolder(0) + "/GpkiCardAdapter.so";
    for (const char* name : {"KestrovaRelease", "KestrovaClose"}) {
        EXPECT_TRUE(callSession(*session, id, name).empty()) << name;
        EXPECT_TRUE(isMapped(session->pid(), copy)) << name;
    }
    // Still served: an echo on the session answers from it without a new identifier.
    Answer echo = callSession(*session, id, "KestrovaEcho");
    EXPECT_EQ(field(echo, "result"), "0");
    EXPECT_EQ(field(echo, "LibVersion"), "1,6,3,10080");
    // The echo is served by the existing session, so no new identifier is issued.
    EXPECT_EQ(echo.count("SessionID"), 0u);
    EXPECT_TRUE(callSession(*session, id, "KestrovaForceRelease").empty());
    EXPECT_FALSE(isMapped(session->pid(), copy));
    EXPECT_FALSE(fs::exists(copy));

    // Releases naming no session.
    Answer fresh = call(*session, R"({"FunctionName":"KestrovaRelease"})");
    // A Release without a SessionId answers with a single SessionID field.
    EXPECT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh.count("SessionID"), 1u);
    // Force release of an identifier that names no session still answers with an empty object.
    EXPECT_TRUE(callSession(*session, "NOPE_SID", "KestrovaForceRelease").empty());
}

// Key names and function names match in any case, and "ECHO" opens a session like KestrovaEcho.
// The "Find the loaded adapter" log count shows which calls reached an existing session.
TEST(Sessions, IdentifiersMatchWholeAndNamesInAnyCase) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    Answer opened =
        call(*session, std::string("{\"functionname\":\"ECHO\",") + kAdapter + "," + kGate + "}");
    EXPECT_EQ(field(opened, "result"), "0");
    const std::string id = field(opened, "SessionID");
    Answer echo = call(*session, "{\"FUNCTIONNAME\":\"kestrovaecho\",\"sessionid\":\"" + id + "\"}");
    EXPECT_EQ(field(echo, "result"), "0");
    EXPECT_EQ(echo.count("SessionID"), 0u);
    EXPECT_EQ(itestCountLogLines(*session->service, "Find the loaded adapter"), 1);
    // The identifier with more around it names no session: a new one would
    // be opened for it, here refused since the call names no adapter.
    Answer around = call(*session, "{\"FunctionName\":\"KestrovaEcho\",\"SessionId\":\"x" + id + "y\"}");
    EXPECT_EQ(field(around, "result"), "61009");
    // Slot 0 still holds the first session. The refused open must leave the next slot, Session_1,
    // empty.
    EXPECT_TRUE(fs::is_empty(session->sessionFolder(1)));
    EXPECT_EQ(itestCountLogLines(*session->service, "Find the loaded adapter"), 1);
}

// The service holds 32 slots. The 33rd open evicts the session in slot 0 and reuses that slot, and
// this is traced through the logged slot numbers.
TEST(Sessions, ThirtyThirdSessionEvictsTheOldest) {
    SESSION_REQUIRE_SERVICE();
    auto session = startSessionService();
    ASSERT_NE(session, nullptr);
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
        ids.push_back(openSession(*session, kFake));
    }
    // Thirty-two opens fit without the slot-full message.
    EXPECT_EQ(itestCountLogLines(*session->service, "Kestrova slot is full"), 0);
    const std::string newest = openSession(*session, kFake);
    EXPECT_EQ(
        itestCountLogLines(*session->service, "Kestrova slot is full, release the oldest one"), 1);
    const std::vector<int> released = loggedNumbers(*session, "Release session index: ");
    EXPECT_EQ(released, std::vector<int>{0});
    // The label begins with a capital S, so the "] " prefix in loggedNumbers keeps lines logged
    // with the release label out of this list. Thirty-three opens mean 33 entries, and the last is
    // 0.
    const std::vector<int> taken = loggedNumbers(*session, "Session index: ");
    ASSERT_EQ(taken.size(), 33u);
    EXPECT_EQ(taken.back(), 0);
    // The evicted page's identifier names no session any more: a release of
    // it finds nothing, while the newest one is served from slot 0.
    EXPECT_TRUE(callSession(*session, ids[0], "KestrovaForceRelease").empty());
    EXPECT_EQ(loggedNumbers(*session, "Release session index: ").size(), 1u);
    callSession(*session, newest, "KestrovaForceRelease");
    EXPECT_EQ(loggedNumbers(*session, "Release session index: "), (std::vector<int>{0, 0}));
}

// The service is prepared but not launched, so stale files can be planted first. Start-up must
// clear them, leave exactly Session_0 to Session_31, and write the version file.
TEST(Sessions, StartUpRemovesAnOldTempfileTree) {
    SESSION_REQUIRE_SERVICE();
    auto session = prepareSessionService();
    ASSERT_NE(session, nullptr);
    fs::create_directories(session->sessionFolder(3));
    // A file in a slot folder that is kept, and a nested folder past the slot range, show that
    // start-up both empties slot folders and removes folders it does not use.
    std::ofstream(session->sessionFolder(3) + "/GpkiCardAdapter.so") << "old";
    fs::create_directories(session->copyPath() + "/Tempfile/Session_40/deep");
    ASSERT_TRUE(launchSessionService(*session));
    EXPECT_FALSE(fs::exists(session->sessionFolder(3) + "/GpkiCardAdapter.so"));
    EXPECT_FALSE(fs::exists(session->copyPath() + "/Tempfile/Session_40"));
    int folders = 0;
    for (const auto& entry : fs::directory_iterator(session->copyPath() + "/Tempfile")) {
        EXPECT_TRUE(entry.is_directory());
        ++folders;
    }
    EXPECT_EQ(folders, 32);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(fs::is_directory(session->sessionFolder(i))) << i;
    }
    EXPECT_EQ(readWhole(session->copyPath() + "/ARDEQKestrovaMainVersion"),
              "Kestrova version=1.0.22.0804");
}

TEST(Sessions, TerminationReleasesEveryAdapterOldestFirst) {
    SESSION_REQUIRE_SERVICE();
    auto session = prepareSessionService();
    ASSERT_NE(session, nullptr);
    // The fake library writes its release calls to this file. The variable must be added before
    // launch so the service starts with it.
    const std::string fakeLog = session->service->root + "/fake.log";
    session->service->environment.push_back("KESTROVA_FAKE_LOG=" + fakeLog);
    ASSERT_TRUE(launchSessionService(*session));
    // Slots are handed out in order. Releasing a frees slot 0, so d reuses it as the most recently
    // opened session.
    const std::string a = openSession(*session, kFake);    // slot 0
    const std::string b = openSession(*session, kFake);    // slot 1
    const std::string c = openSession(*session, kAdapter); // slot 2, the real adapter
    callSession(*session, a, "KestrovaRelease");
    const std::string d = openSession(*session, kFake); // slot 0, now the newest
    ASSERT_FALSE(d.empty());

    // SIGTERM must end the service with status 0, and the adapter releases are read from the log
    // after the final-release marker.
    EXPECT_EQ(itestStopService(*session->service, SIGTERM), 0)
        << itestReadOutput(*session->service);
    const std::string log = itestReadLog(*session->service);
    const size_t final = log.find("[KestrovaFinal] Start release all adapters");
    ASSERT_NE(final, std::string::npos);
    std::vector<int> order;
    std::istringstream tail(log.substr(final));
    for (std::string line; std::getline(tail, line);) {
        const size_t at = line.find("Release session index: ");
        if (at != std::string::npos) {
            // 23 is the length of "Release session index: ".
            order.push_back(std::atoi(line.c_str() + at + 23));
        }
    }
    // The order is by age, not by slot: b (slot 1), c (slot 2), then d (slot 0).
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    // Every stand-in got its release call, in that order.
    const std::string released = readWhole(fakeLog);
    // The first "release Session_0" line is a's release during the run. rfind finds d's release at
    // shutdown, and b's Session_1 release must fall between them.
    const size_t first = released.find("release " + session->sessionFolder(0));
    const size_t second = released.find("release " + session->sessionFolder(1));
    const size_t third = released.rfind("release " + session->sessionFolder(0));
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(fs::is_empty(session->sessionFolder(i))) << i;
    }
    // The service logs success for the whole shutdown release exactly once.
    EXPECT_EQ(itestCountLogLines(*session->service, "Release adapters success"), 1);
}

// The parameter is the adapter fragment passed to openSession: kAdapter or kFake.
class SessionCycles : public ::testing::TestWithParam<const char*> {};

TEST_P(SessionCycles, ThousandSessionsLeaveMemoryAndDescriptorsFlat) {
    const std::string adapter = GetParam();
    SESSION_REQUIRE_SERVICE();
    // Freed memory goes back at once, so that resident memory shows leaks
    // rather than the sanitizer's quarantine of a sanitized build.
    auto session = startSessionService({{"ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0"}});
    ASSERT_NE(session, nullptr);
    // Each cycle opens a session and releases it at once.
    auto cycle = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const std::string id = openSession(*session, adapter);
            ASSERT_FALSE(id.empty()) << "session " << i;
            ASSERT_TRUE(callSession(*session, id, "KestrovaRelease").empty());
        }
    };
    // Fifty cycles first, so that pools, caches and the log file already exist before the baseline
    // is taken.
    cycle(50); // warm-up: allocator pools, TLS session caches, the log file
    const long rssBefore = residentKiB(session->pid());
    long fdsBefore = openDescriptors(session->pid());
    // The baseline is the smallest of six samples taken 20 ms apart, so a descriptor held only
    // briefly does not raise it.
    for (int tries = 0; tries < 5; ++tries) { // the smallest of a few looks, for the same reason
        usleep(20 * 1000);
        fdsBefore = std::min(fdsBefore, openDescriptors(session->pid()));
    }
    const std::string descriptorsBefore = describeDescriptors(session->pid());
    cycle(1000);
    const long rssAfter = residentKiB(session->pid());
    // The log is opened and closed for every line, so a listener thread still
    // writing the last request's closing lines holds one descriptor for a
    // moment: let it settle (bounded) before comparing.
    long fdsAfter = openDescriptors(session->pid());
    // The wait is capped at 100 tries of 20 ms, about two seconds. It stops as soon as the count
    // is back down to the baseline.
    for (int tries = 0; fdsAfter > fdsBefore && tries < 100; ++tries) {
        usleep(20 * 1000);
        fdsAfter = openDescriptors(session->pid());
    }
    RecordProperty("rss_before_kib", std::to_string(rssBefore));
    RecordProperty("rss_after_kib", std::to_string(rssAfter));
    RecordProperty("fds_before", std::to_string(fdsBefore));
    RecordProperty("fds_after", std::to_string(fdsAfter));
    // The figures are printed on every run, as well as recorded as test properties.
    std::cout << "[ figures  ] " << (adapter == kAdapter ? "real adapter" : "stand-in")
              << ": resident " << rssBefore << " KiB -> " << rssAfter << " KiB, descriptors "
              << fdsBefore << " -> " << fdsAfter << std::endl;
    // On a mismatch, both descriptor listings are printed so the extra entry can be seen.
    EXPECT_EQ(fdsAfter, fdsBefore) << "before:\n"
                                   << descriptorsBefore << "after:\n"
                                   << describeDescriptors(session->pid());
#ifndef __SANITIZE_ADDRESS__
    // A leak of a library, or of a few KiB per session, shows well above this.
    // (A sanitized service keeps metadata for every library it loaded, so
    // there the figures are only reported.)
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024);
#endif
    // After 1000 cycles, no copy under Tempfile may stay mapped, and every slot folder must be
    // empty.
    EXPECT_EQ(processMaps(session->pid()).find("/Tempfile/"), std::string::npos);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(fs::is_empty(session->sessionFolder(i))) << i;
    }
}

// Test names get the suffix RealAdapter or StandIn, chosen by comparing the parameter's text with
// kAdapter.
INSTANTIATE_TEST_SUITE_P(Adapters, SessionCycles, ::testing::Values(kAdapter, kFake),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == kAdapter ? "RealAdapter" : "StandIn";
                         });

} // namespace
