// Session table, path table and dispatcher. The dispatcher tests load the
// stand-in adapters built beside this test (bin/SessionTest/*.so) the way the
// service loads the real one: copied per session, loaded, unlocked, gated.

#include "tests/unit/session_fixture.h"
#include "service/session/SessionAnswer.h"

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
// Start-up and the slot table
// ---------------------------------------------------------------------------

TEST_F(Sessions, StartUpRecreatesTheTempfileTree) {
    // Leaves behind what an earlier run could have left, a file in slot 3's folder and a folder
    // for a session index beyond the table, so the test can check that start-up removes both.
    fs::create_directories(sessionFolder(3));
    std::ofstream(sessionFolder(3) + "/GpkiCardAdapter.so") << "old copy";
    fs::create_directories(copyPath + "/Tempfile/Session_77");
    // After start-up every slot folder from 0 to KESTROVA_SESSION_SLOTS - 1 exists and is empty,
    // and none is made past that range (index 32 here).
    startSessionModule();
    EXPECT_FALSE(fs::exists(sessionFolder(3) + "/GpkiCardAdapter.so"));
    EXPECT_FALSE(fs::exists(copyPath + "/Tempfile/Session_77"));
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        EXPECT_TRUE(fs::is_directory(sessionFolder(i))) << i;
        EXPECT_TRUE(fs::is_empty(sessionFolder(i))) << i;
    }
    EXPECT_FALSE(fs::exists(sessionFolder(32)));
    // Start-up writes this version file into the copy path with exactly this text.
    EXPECT_EQ(readFile(copyPath + "/ARDEQKestrovaMainVersion"), "Kestrova version=1.0.22.0804");
    // A fresh table has no taken slot, so there is no oldest to report and the answer is -1.
    EXPECT_EQ(findOldestSlotLocked(), -1);
}

// While free slots remain they are handed out in index order, so the i-th take on an empty table
// gets index i.
TEST_F(Sessions, FullTableEvictsTheOldestSlot) {
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        EXPECT_EQ(takeSessionSlotLocked(("S" + std::to_string(i) + "_SID").c_str()), i);
    }
    // With all slots taken, slot 0 was taken first and is therefore the oldest.
    EXPECT_EQ(findOldestSlotLocked(), 0);
    // Releasing clears the slot's identifier pointer, and a null identifier is what marks a slot
    // as free.
    releaseSessionSlotLocked(5);
    EXPECT_EQ(sessionSlotAtLocked(5)->sessionId, nullptr);
    // The first free slot is taken, and it is now the newest.
    EXPECT_EQ(takeSessionSlotLocked("again_SID"), 5);
    // Each take gets a larger use stamp, so slot 5, taken again after slot 31, now compares as
    // newer.
    EXPECT_GT(sessionUseStampLocked(5), sessionUseStampLocked(31));
    // Full: the slot taken longest ago goes, its index is reused.
    EXPECT_EQ(takeSessionSlotLocked("new_SID"), 0);
    EXPECT_STREQ(sessionSlotAtLocked(0)->sessionId, "new_SID");
    // Eviction follows take order, not index order: after slot 0 is reused, slot 1 is the oldest,
    // then slot 2, while slot 5 is skipped because it was retaken late.
    EXPECT_EQ(findOldestSlotLocked(), 1);
    EXPECT_EQ(takeSessionSlotLocked("newer_SID"), 1);
    EXPECT_EQ(findOldestSlotLocked(), 2);
    // Evictions replace a session rather than add one, so the table is exactly full again.
    EXPECT_EQ(takenSlots(), KESTROVA_SESSION_SLOTS);
    // Releasing a free slot or an index out of range does nothing.
    releaseSessionSlotLocked(-1);
    releaseSessionSlotLocked(KESTROVA_SESSION_SLOTS);
    releaseSessionSlotLocked(7);
    releaseSessionSlotLocked(7);
    // Only the first release of slot 7 counted; the repeated release and both out-of-range indices
    // left the count alone, giving 32 - 1.
    EXPECT_EQ(takenSlots(), KESTROVA_SESSION_SLOTS - 1);
    // An empty identifier never takes a slot (it would look free).
    EXPECT_EQ(takeSessionSlotLocked(""), -1);
    EXPECT_EQ(takenSlots(), KESTROVA_SESSION_SLOTS - 1);
}

TEST_F(Sessions, SessionsAreFoundByTheirWholeIdentifier) {
    const int index = takeSessionSlotLocked("ABCD1234_SID");
    // Lookup compares the whole identifier, letter case included, so a wider string, a prefix, a
    // lowercase form and an empty string all miss.
    EXPECT_EQ(findSessionLocked("ABCD1234_SID"), index);
    EXPECT_EQ(findSessionLocked("xABCD1234_SIDy"), -1);
    EXPECT_EQ(findSessionLocked("ABCD1234"), -1);
    EXPECT_EQ(findSessionLocked("abcd1234_sid"), -1);
    EXPECT_EQ(findSessionLocked(""), -1);
    // A short identifier occurs inside other identifiers; it names only itself.
    const int shortId = takeSessionSlotLocked("_SID");
    const int other = takeSessionSlotLocked("ZZZZ9999_SID");
    EXPECT_EQ(findSessionLocked("ZZZZ9999_SID"), other);
    EXPECT_EQ(findSessionLocked("_SID"), shortId);
    // An identifier that merely ends in a held short one still misses.
    EXPECT_EQ(findSessionLocked("QQQQ1111_SID"), -1);
}

// The table full: which session makes room depends on who holds what. Each
// case fills the 32 slots in order with sessions of the listed sites, then
// one more site asks.
struct EvictionCase {
    const char* name;
    // Sites are filled in list order, so each site's sessions sit in consecutive slots right after
    // those of the sites listed before it.
    std::vector<std::pair<const char*, int>> holders; // site, sessions (in order)
    const char* asking;
    int expected; // slot given up, or KESTROVA_SLOT_REFUSED
};

TEST_F(Sessions, FullTableMakesRoomWithoutTakingAnotherSitesShare) {
    // Worked slots: in "beyond share" v holds 0 and a holds 1-31, so a's oldest is 1 and v's older
    // slot 0 stays; in "most beyond share" a holds 0-9, b 10-23 and c 24-31, and b holds the most,
    // so its oldest, 10, goes; in "shares" d holds 24-31 and gives up 24; in "own below share" n
    // holds only 31 and gives that up.
    const EvictionCase cases[] = {
        // One site alone: its oldest goes, as always.
        {"one site", {{"https://a", 32}}, "https://a", 0},
        // A site beyond its share loses its own oldest, never another's.
        {"beyond share", {{"https://v", 1}, {"https://a", 31}}, "https://a", 1},
        // A newcomer takes from the site that holds the most beyond its share.
        {"newcomer", {{"https://v", 1}, {"https://a", 31}}, "https://n", 1},
        {"most beyond share",
         {{"https://a", 10}, {"https://b", 14}, {"https://c", 8}},
         "https://n",
         10},
        // Within their shares: a site with sessions gives up its own oldest,
        // a newcomer is refused.
        {"shares",
         {{"https://a", 8}, {"https://b", 8}, {"https://c", 8}, {"https://d", 8}},
         "https://d",
         24},
        {"refused",
         {{"https://a", 8}, {"https://b", 8}, {"https://c", 8}, {"https://d", 8}},
         "https://n",
         KESTROVA_SLOT_REFUSED},
        {"own below share",
         {{"https://a", 8}, {"https://b", 8}, {"https://c", 8}, {"https://d", 7}, {"https://n", 1}},
         "https://n",
         31},
    };
    for (const EvictionCase& c : cases) {
        // Each case starts from a freshly rebuilt, empty table, so the expected indices match the
        // fill order.
        startSessionModule();
        int taken = 0;
        for (const auto& [site, count] : c.holders) {
            for (int i = 0; i < count; ++i, ++taken) {
                // An ASSERT here ends the whole test rather than just this case, because a wrong
                // fill index would make every expected slot meaningless.
                ASSERT_EQ(
                    takeSessionSlotLocked(("S" + std::to_string(taken) + "_SID").c_str(), site),
                    taken)
                    << c.name;
            }
        }
        ASSERT_EQ(taken, KESTROVA_SESSION_SLOTS) << c.name;
        // With a site given, the take returns the index it gave up and reused, or
        // KESTROVA_SLOT_REFUSED.
        EXPECT_EQ(takeSessionSlotLocked("NEW_SID", c.asking), c.expected) << c.name;
        // The branch relies on KESTROVA_SLOT_REFUSED being negative; the "refused" case would
        // otherwise be checked as a taken slot.
        if (c.expected >= 0) {
            EXPECT_EQ(findSessionLocked("NEW_SID"), c.expected) << c.name;
            // The reused slot records the asking site as its origin, not the origin of the session
            // it replaced.
            EXPECT_STREQ(sessionSlotAtLocked(c.expected)->origin, c.asking) << c.name;
        } else {
            EXPECT_EQ(findSessionLocked("NEW_SID"), -1) << c.name;
            // A refusal leaves the full table exactly as it was.
            EXPECT_EQ(takenSlots(), KESTROVA_SESSION_SLOTS) << c.name;
        }
    }
}

TEST_F(Sessions, NewSessionIdsHaveTheirForm) {
    Map answer(newJsonMap());
    char id[64] = {};
    // The id is written into the caller's buffer and is also stored in the answer under
    // "SessionID".
    makeNewSessionIdLocked(answer.get(), id, sizeof id);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{8}_SID"))) << id;
    EXPECT_EQ(valueOf(answer.get(), "SessionID"), id);
}

// ---------------------------------------------------------------------------
// Path table
// ---------------------------------------------------------------------------

TEST(PathTable, FileNamesAreCleaned) {
    const std::pair<std::string, std::string> cases[] = {
        {"..\\x", "..x"},
        {"../..", "...."},
        {"..", ""},
        {"AR:DEQ", "ARDEQ"},
        {"a<b>c:d\"e/f\\g|h?i*j;k&l$m", "abcdefghijklm"},
        {"GpkiCardAdapter", "GpkiCardAdapter"},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        char buffer[64];
        // Filling the buffer with 'Z' first lets the loop below prove that everything after the
        // cleaned text is zeroed rather than left as old bytes.
        memset(buffer, 'Z', sizeof buffer);
        memcpy(buffer, input.c_str(), input.size() + 1);
        cleanFileName(buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer), expected) << input;
        // Every byte from the end of the cleaned name to the end of the buffer must be '\0'.
        for (size_t i = expected.size(); i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], '\0') << input << " at " << i;
        }
    }
    // A buffer without a terminator is read only up to its size and ends terminated.
    char full[8];
    memset(full, 'a', sizeof full);
    cleanFileName(full, sizeof full);
    // Seven of the eight bytes survive, because the last one becomes the terminator.
    EXPECT_EQ(std::string(full), "aaaaaaa");
}

TEST(PathTable, RowsMatchWithoutRegardToCase) {
    // Folder and name are each compared without regard to case against the table's rows; a null
    // folder matches no row.
    EXPECT_TRUE(isPathInTable("ARDEQ", "GpkiCardAdapter"));
    EXPECT_TRUE(isPathInTable("ardeq", "GPKICARDADAPTER"));
    EXPECT_FALSE(isPathInTable("Other", "GpkiCardAdapter"));
    EXPECT_FALSE(isPathInTable("ARDEQ", "Other"));
    EXPECT_FALSE(isPathInTable(nullptr, "GpkiCardAdapter"));

    char folder[KESTROVA_PATH_FIELD_SIZE] = "Other";
    char name[KESTROVA_PATH_FIELD_SIZE] = "Lib";
    // "0000" names no row, so folder and name keep what the caller gave; the long identifier
    // matches a row and overwrites both with the table's spelling.
    applyPathId("0000", folder, name);
    EXPECT_STREQ(folder, "Other");
    EXPECT_STREQ(name, "Lib");
    applyPathId("5d21a7c94e3b4f08a6c2917e0b4d3f65", folder, name);
    EXPECT_STREQ(folder, "ARDEQ");
    EXPECT_STREQ(name, "GpkiCardAdapter");
}

// A request in JSON, whether it should be accepted, and the folder and name expected when it is.
struct ResolveCase {
    const char* request;
    bool accepted;
    const char* folder;
    const char* name;
};

TEST(PathTable, RequestsResolveOrAreRefused) {
    // From the cases: a known PathID, in any letter case, wins over LibDir and ComName; without a
    // PathID the cleaned pair must match a row ("AR:DEQ" cleans to "ARDEQ"); with an unknown
    // PathID the cleaned pair is used as given, but both keys must be present and LibDir must not
    // clean to empty, as ".." does.
    const ResolveCase cases[] = {
        {R"({"PathID":"5D21A7C94E3B4F08A6C2917E0B4D3F65"})", true, "ARDEQ", "GpkiCardAdapter"},
        {R"({"PathID":"5d21a7c94e3b4f08a6c2917e0b4d3f65","LibDir":"X","ComName":"Y"})", true,
         "ARDEQ", "GpkiCardAdapter"},
        {R"({"LibDir":"ardeq","ComName":"GPKICARDADAPTER"})", true, "ARDEQ", "GpkiCardAdapter"},
        {R"({"LibDir":"AR:DEQ","ComName":"GpkiCardAdapter"})", true, "ARDEQ", "GpkiCardAdapter"},
        {R"({"LibDir":"Other","ComName":"GpkiCardAdapter"})", false, "", ""},
        {R"({"PathID":"0000","LibDir":"Other","ComName":"Lib"})", true, "Other", "Lib"},
        {R"({"PathID":"0000","LibDir":"../..","ComName":"Lib"})", true, "....", "Lib"},
        {R"({"PathID":"0000","ComName":"Lib"})", false, "", ""},
        {R"({"PathID":"0000","LibDir":"..","ComName":"Lib"})", false, "", ""},
        {R"({"X":"1"})", false, "", ""},
    };
    for (const ResolveCase& c : cases) {
        Map request(parseJsonMap(c.request));
        JsonMap* answer = newJsonMap();
        setValue(answer, "SessionID", "ABC_SID");
        AdapterPath path;
        // The answer is passed by address; on refusal the map it leaves behind holds only result
        // 61009, and the SessionID set above is gone.
        const bool accepted = resolveAdapterPath(request.get(), &answer, &path);
        EXPECT_EQ(accepted, c.accepted) << c.request;
        if (accepted) {
            EXPECT_STREQ(path.folder, c.folder) << c.request;
            EXPECT_STREQ(path.adapterName, c.name) << c.request;
            EXPECT_FALSE(hasKey(answer, "result"));
        } else {
            // A refusal answers the code alone.
            EXPECT_EQ(valueOf(answer, "result"), "61009") << c.request;
            EXPECT_FALSE(hasKey(answer, "SessionID")) << c.request;
        }
        // Frees whichever map answer points to after the call.
        freeJsonMap(answer);
    }
}

// ---------------------------------------------------------------------------
// Dispatcher with the stand-in adapters
// ---------------------------------------------------------------------------

TEST_F(Sessions, EchoOpensASession) {
    // An echo without a SessionId opens a session, and the answer carries the new identifier, the
    // server version, the adapter's LibVersion and result 0.
    Map answer =
        dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," + kGate + "}");
    ASSERT_NE(answer, nullptr);
    const std::string id = valueOf(answer.get(), "SessionID");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{8}_SID"))) << id;
    EXPECT_EQ(valueOf(answer.get(), "ServerVersion"), "1.0.22.0804");
    EXPECT_EQ(valueOf(answer.get(), "LibVersion"), "1,6,3,10080");
    EXPECT_EQ(valueOf(answer.get(), "result"), "0");
    // InstallerVersion appears only when the request names an installer.
    EXPECT_FALSE(hasKey(answer.get(), "InstallerVersion"));

    const int slot = findSessionLocked(id.c_str());
    // The first session on an empty table lands in slot 0, and its adapter is loaded from a copy
    // inside slot 0's folder.
    ASSERT_EQ(slot, 0);
    const std::string copy = sessionFolder(0) + "/fake.so";
    EXPECT_STREQ(sessionSlotAtLocked(slot)->adapter.adapterPath, copy.c_str());
    EXPECT_TRUE(fs::exists(copy));
    // The unlock call named the page.
    EXPECT_EQ(fakeEvents("unlock"), std::vector<std::string>{std::string(kOrigin) + " " + copy});

    // A later echo on the session answers from the slot.
    Map again = dispatch("{\"FunctionName\":\"Echo\",\"SessionId\":\"" + id + "\"}");
    EXPECT_EQ(valueOf(again.get(), "result"), "0");
    EXPECT_EQ(valueOf(again.get(), "LibVersion"), "1,6,3,10080");
    // SessionID is sent only in the answer that opens a session.
    EXPECT_FALSE(hasKey(again.get(), "SessionID"));
}

TEST_F(Sessions, KeysAndNamesIgnoreLetterCase) {
    // Key names and function names are matched without regard to case, both when opening and when
    // calling on the session.
    Map answer = dispatch(std::string("{\"functionname\":\"ECHO\",") + kFake + "," + kGate + "}");
    EXPECT_EQ(valueOf(answer.get(), "result"), "0");
    const std::string id = valueOf(answer.get(), "SessionID");
    Map call = dispatch("{\"FUNCTIONNAME\":\"fake_count\",\"sessionid\":\"" + id + "\"}");
    // The counter of a freshly loaded adapter starts at 1 on its first call.
    EXPECT_EQ(valueOf(call.get(), "result"), "1");
}

struct GateCase {
    const char* keys;
    const char* result;
};

TEST_F(Sessions, VersionGate) {
    // From the cases: minServerVersion is required, and a missing or empty one fails with 61203;
    // versions are compared field by field as four numbers with leading zeros ignored (0804 equals
    // 804), so 1.0.21.9999 passes; a version with fewer than four fields, an empty field or a
    // letter fails; lib versions may use dots or commas; minLibVersion may be left out.
    const GateCase cases[] = {
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10080")", "0"},
        {R"("minServerVersion":"1.0.22.804")", "0"},
        {R"("minServerVersion":"1.0.21.9999","minLibVersion":"1.6.2.99999")", "0"},
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1,6,3,10080")", "0"},
        {R"("minLibVersion":"1.6.3.10080")", "61203"},
        {R"("minServerVersion":"","minLibVersion":"1.6.3.10080")", "61203"},
        {R"("minServerVersion":"1.0.22.0805")", "61203"},
        {R"("minServerVersion":"1.0.22")", "61203"},
        {R"("minServerVersion":"1.0.x.0804")", "61203"},
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10081")", "61204"},
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3")", "61204"},
        {R"("minServerVersion":"1.0.22.0804","minLibVersion":"1..3.0")", "61204"},
    };
    for (const GateCase& c : cases) {
        Map answer = dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," +
                              c.keys + "}");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(valueOf(answer.get(), "result"), c.result) << c.keys;
        // Any non-zero code is a refusal.
        if (std::string(c.result) != "0") {
            // The refusal carries the code alone, and the slot is free again.
            EXPECT_FALSE(hasKey(answer.get(), "SessionID")) << c.keys;
            EXPECT_EQ(takenSlots(), 0) << c.keys;
            EXPECT_TRUE(fs::is_empty(sessionFolder(0))) << c.keys;
        } else {
            // A passing case keeps its session, so it is released here to let the next case start
            // again at slot 0 with an empty folder.
            releaseAllAdapters();
        }
    }
}

TEST_F(Sessions, AdapterRefusalsEndTheSession) {
    struct Case {
        const char* unlock;
        const char* version;
        const char* result;
    };
    // In every case the session ends at once: no slot stays taken and the copy is deleted from the
    // slot folder.
    const Case cases[] = {
        {"61905", nullptr, "61905"}, // unlock refused: its answer passes through
        {"denied", nullptr, "denied"},
        {nullptr, "61905", "61905"}, // version call answered an error code
        {nullptr, "", "<absent>"},   // no version: no result at all
    };
    for (const Case& c : cases) {
        if (c.unlock != nullptr) {
            // Each case sets or removes both variables, so no value from an earlier case carries
            // over into the next one.
            setenv("KESTROVA_FAKE_UNLOCK", c.unlock, 1);
        } else {
            unsetenv("KESTROVA_FAKE_UNLOCK");
        }
        if (c.version != nullptr) {
            setenv("KESTROVA_FAKE_VERSION", c.version, 1);
        } else {
            unsetenv("KESTROVA_FAKE_VERSION");
        }
        Map answer = dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," +
                              kGate + "}");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(valueOf(answer.get(), "result"), c.result);
        EXPECT_EQ(takenSlots(), 0);
        EXPECT_TRUE(fs::is_empty(sessionFolder(0)));
    }
}

// PathID "0" names no row, so LibDir and ComName are used as given, pointing at the SessionTest
// folder.
TEST_F(Sessions, LibrariesThatCannotServe) {
    // Missing file: 61902; a library without either entry point: 61906.
    Map missing = dispatch(
        std::string(R"({"FunctionName":"KestrovaEcho","PathID":"0","LibDir":"SessionTest",)") +
        R"("ComName":"absent",)" + kGate + "}");
    EXPECT_EQ(valueOf(missing.get(), "result"), "61902");
    EXPECT_FALSE(hasKey(missing.get(), "SessionID"));
    Map bare = dispatch(
        std::string(R"({"FunctionName":"KestrovaEcho","PathID":"0","LibDir":"SessionTest",)") +
        R"("ComName":"noentry",)" + kGate + "}");
    EXPECT_EQ(valueOf(bare.get(), "result"), "61906");
    // Neither failure leaves a slot taken or a file behind.
    EXPECT_EQ(takenSlots(), 0);
    EXPECT_TRUE(fs::is_empty(sessionFolder(0)));
    // Refused paths: 61009.
    Map refused =
        dispatch(std::string(R"({"FunctionName":"KestrovaEcho","LibDir":"SessionTest",)") +
                 R"("ComName":"fake",)" + kGate + "}");
    EXPECT_EQ(valueOf(refused.get(), "result"), "61009");
}

TEST_F(Sessions, TextOnlyAdapterIsServedThroughCallMethod) {
    const char* textOnly = R"("PathID":"0","LibDir":"SessionTest","ComName":"textonly")";
    // This adapter has no entry point taking a JSON map, so its slot holds null there, and calls
    // go through the text entry point instead.
    const std::string id = openSession("", textOnly);
    ASSERT_FALSE(id.empty());
    const int slot = findSessionLocked(id.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(sessionSlotAtLocked(slot)->adapter.callJsonMapMethodEntry, nullptr);
    EXPECT_EQ(fakeEvents("unlock").size(), 1u);
    // rfind with position 0 returning 0 checks that the unlock line begins with the origin.
    EXPECT_EQ(fakeEvents("unlock")[0].rfind(kOrigin, 0), 0u);
    Map call = dispatch("{\"FunctionName\":\"Fake_Echo\",\"data\":\"payload\",\"SessionId\":\"" +
                        id + "\"}");
    // The text call hands back the request's data value as the result.
    EXPECT_EQ(valueOf(call.get(), "result"), "payload");
    // No release call for such an adapter, but it is unloaded and deleted.
    const std::string copy = sessionSlotAtLocked(slot)->adapter.adapterPath;
    Map release = dispatch("{\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"" + id + "\"}");
    EXPECT_TRUE(fakeEvents("release").empty());
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(Sessions, EachSessionHasItsOwnAdapterState) {
    const std::string first = openSession();
    const std::string second = openSession();
    auto count = [](const std::string& id) {
        Map answer = dispatch("{\"FunctionName\":\"Fake_Count\",\"SessionId\":\"" + id + "\"}");
        return valueOf(answer.get(), "result");
    };
    // Each session loads its own copy, so one session's counter runs on (1, 2) while the other's
    // starts fresh at 1.
    EXPECT_EQ(count(first), "1");
    EXPECT_EQ(count(first), "2");
    EXPECT_EQ(count(second), "1");
    // An identifier with more around it names no session: a new one is
    // opened for it (here refused, the call names no adapter), and the first
    // session is untouched.
    EXPECT_EQ(count("x" + first + "y"), "61009");
    // The first session's counter simply continues at 3.
    EXPECT_EQ(count(first), "3");
}

TEST_F(Sessions, ReleaseUnloadsAndDeletesTheCopy) {
    const std::string id = openSession();
    const int slot = findSessionLocked(id.c_str());
    const std::string copy = sessionSlotAtLocked(slot)->adapter.adapterPath;
    ASSERT_TRUE(fs::exists(copy));
    Map answer = dispatch("{\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"" + id + "\"}");
    ASSERT_NE(answer, nullptr);
    // A release answers with an empty map.
    EXPECT_EQ(answer->count, 0);
    EXPECT_EQ(fakeEvents("release"), std::vector<std::string>{copy});
    EXPECT_FALSE(fs::exists(copy));
    // RTLD_NOLOAD returns null when the library is not loaded, which shows the copy was unloaded
    // and not merely deleted.
    EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(findSessionLocked(id.c_str()), -1);
    EXPECT_EQ(takenSlots(), 0);
}

TEST_F(Sessions, ReleasesWithoutASession) {
    // Without an identifier: only the new one comes back.
    Map fresh = dispatch(R"({"FunctionName":"KestrovaRelease"})");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->count, 1);
    EXPECT_TRUE(hasKey(fresh.get(), "SessionID"));
    // With an identifier no slot holds: an empty answer.
    Map unknown = dispatch(R"({"FunctionName":"KestrovaForceRelease","SessionId":"NOPE_SID"})");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->count, 0);
    // Neither call leaves a slot taken; the identifier in the first answer is not held by any
    // slot.
    EXPECT_EQ(takenSlots(), 0);
}

TEST_F(Sessions, UnknownIdentifierOpensASessionUnderANewOne) {
    Map answer =
        dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",\"SessionId\":\"PAGE_OWN_ID\",") +
                 kFake + "," + kGate + "}");
    // An identifier the page made up is not adopted: the session is opened under one the server
    // makes, in slot 0.
    EXPECT_EQ(valueOf(answer.get(), "result"), "0");
    const std::string made = valueOf(answer.get(), "SessionID");
    EXPECT_TRUE(std::regex_match(made, std::regex("[0-9A-Z]{8}_SID"))) << made;
    EXPECT_EQ(findSessionLocked("PAGE_OWN_ID"), -1);
    EXPECT_EQ(findSessionLocked(made.c_str()), 0);
}

TEST_F(Sessions, ASessionAnswersOnlyToItsOwnSite) {
    // Each function sent with this session's id but from another origin gets only result 61910,
    // the release functions included, so none of them ends the session.
    const std::string id = openSession();
    const std::string sid = ",\"SessionId\":\"" + id + "\"}";
    for (const char* name : {"Fake_Count", "KestrovaEcho", "KestrovaForceRelease",
                             "KestrovaRelease", "getKestrovaValue", "setKestrovaValue"}) {
        Map answer = dispatch(std::string("{\"FunctionName\":\"") + name + "\"" + sid,
                              "https://other.example");
        ASSERT_NE(answer, nullptr) << name;
        EXPECT_EQ(answer->count, 1) << name;
        EXPECT_EQ(valueOf(answer.get(), "result"), "61910") << name;
    }
    // Untouched by all that: still open, and its adapter never saw a call.
    EXPECT_EQ(findSessionLocked(id.c_str()), 0);
    Map own = dispatch("{\"FunctionName\":\"Fake_Count\"" + sid);
    // A result of 1 proves the count calls sent from the other origin never reached the adapter.
    EXPECT_EQ(valueOf(own.get(), "result"), "1");
}

TEST_F(Sessions, BrowserModeKeepsTheSessionUntilForced) {
    const std::string id = openSession(R"(,"KestrovaMode":"1")");
    // With KestrovaMode "1" neither Release nor Close ends the session; only ForceRelease does.
    for (const char* name : {"KestrovaRelease", "KestrovaClose"}) {
        dispatch(std::string("{\"FunctionName\":\"") + name + "\",\"SessionId\":\"" + id + "\"}");
        EXPECT_GE(findSessionLocked(id.c_str()), 0) << name;
    }
    dispatch("{\"FunctionName\":\"KestrovaForceRelease\",\"SessionId\":\"" + id + "\"}");
    EXPECT_EQ(findSessionLocked(id.c_str()), -1);

    const std::string plain = openSession(R"(,"KestrovaMode":"0")");
    // With mode "0" a Close ends the session.
    dispatch("{\"FunctionName\":\"KestrovaClose\",\"SessionId\":\"" + plain + "\"}");
    EXPECT_EQ(findSessionLocked(plain.c_str()), -1);
}

// When a file already sits where the copy would go, the installed adapter is loaded directly,
// marked as not a copy, and released from its installed path.
TEST_F(Sessions, CopyThatExistsFallsBackToTheInstalledFile) {
    const std::string installed = std::string(KESTROVA_TEST_BIN_DIR) + "/SessionTest/fake.so";
    const std::string blocking = sessionFolder(0) + "/fake.so";
    std::ofstream(blocking) << "left over";
    const std::string id = openSession();
    const int slot = findSessionLocked(id.c_str());
    ASSERT_EQ(slot, 0);
    EXPECT_STREQ(sessionSlotAtLocked(slot)->adapter.adapterPath, installed.c_str());
    EXPECT_FALSE(sessionSlotAtLocked(slot)->adapter.adapterIsCopy);
    dispatch("{\"FunctionName\":\"KestrovaForceRelease\",\"SessionId\":\"" + id + "\"}");
    EXPECT_EQ(fakeEvents("release"), std::vector<std::string>{installed});
    // The installation stays; the file in the session folder is not ours either.
    EXPECT_TRUE(fs::exists(installed));
    // Releasing a session that did not copy deletes neither the installed file nor the file found
    // in the folder.
    EXPECT_EQ(readFile(blocking), "left over");
}

TEST_F(Sessions, ThirtyThirdSessionEvictsTheOldest) {
    std::vector<std::string> ids;
    // Sessions opened through the dispatcher fill the slots in order, the i-th landing in slot i.
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        ids.push_back(openSession());
        ASSERT_EQ(findSessionLocked(ids.back().c_str()), i);
    }
    // Touching a session does not make it younger: age is the time it was taken.
    dispatch("{\"FunctionName\":\"Fake_Count\",\"SessionId\":\"" + ids[0] + "\"}");
    const std::string newest = openSession();
    // ids[0] is evicted even though it was used most recently, the newest session takes slot 0,
    // and ids[1] stays.
    EXPECT_EQ(findSessionLocked(ids[0].c_str()), -1);
    EXPECT_EQ(findSessionLocked(newest.c_str()), 0);
    EXPECT_EQ(findSessionLocked(ids[1].c_str()), 1);
    // The eviction released the old adapter in slot 0, and the new session's copy now exists at
    // that same path.
    EXPECT_EQ(fakeEvents("release"), std::vector<std::string>{sessionFolder(0) + "/fake.so"});
    EXPECT_TRUE(fs::exists(sessionFolder(0) + "/fake.so"));
}

TEST_F(Sessions, ReleaseAllGoesOldestFirst) {
    const std::string a = openSession(); // slot 0
    const std::string b = openSession(); // slot 1
    const std::string c = openSession(); // slot 2
    dispatch("{\"FunctionName\":\"KestrovaRelease\",\"SessionId\":\"" + a + "\"}");
    // After a's release, slot 0 is free again and is the first free slot, so d takes it.
    const std::string d = openSession(); // slot 0 again, now the newest
    ASSERT_EQ(findSessionLocked(d.c_str()), 0);
    std::ofstream(copyPath + "/stray.so") << "x";
    // Release order follows take age: b, c, then d. The first expected line is a's own release
    // from earlier.
    releaseAllAdapters();
    const std::vector<std::string> expected = {
        sessionFolder(0) + "/fake.so", // a, released by its page
        sessionFolder(1) + "/fake.so",
        sessionFolder(2) + "/fake.so",
        sessionFolder(0) + "/fake.so",
    };
    EXPECT_EQ(fakeEvents("release"), expected);
    EXPECT_EQ(takenSlots(), 0);
    // Releasing everything also removes stray files from the copy path but keeps the version file.
    EXPECT_FALSE(fs::exists(copyPath + "/stray.so"));
    EXPECT_TRUE(fs::exists(copyPath + "/ARDEQKestrovaMainVersion"));
}

TEST_F(Sessions, InstallerVersionIsRead) {
    // For InstallerName "Setup.exe" the file read is SetupVersion.txt in the copy path; its
    // content comes back as it is, newline included.
    std::ofstream(copyPath + "/SetupVersion.txt") << "1.2.3\n";
    const std::string id = openSession(R"(,"InstallerName":"Setup.exe")");
    Map again = dispatch("{\"FunctionName\":\"KestrovaEcho\",\"SessionId\":\"" + id + "\"}");
    EXPECT_EQ(valueOf(again.get(), "InstallerVersion"), "1.2.3\n");
    // A name that tries to leave the copy path is cleaned first.
    Map other = dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," + kGate +
                         R"(,"InstallerName":"../Setup.exe"})");
    // "../Setup.exe" cleans to "..Setup.exe", so a different file is looked up, none exists, and
    // the version is empty.
    EXPECT_EQ(valueOf(other.get(), "InstallerVersion"), "");
}

TEST_F(Sessions, SharedValuesThroughTheDispatcher) {
    const std::string id = openSession();
    const std::string sid = "\"SessionId\":\"" + id + "\"";
    Map noList = dispatch(
        "{\"FunctionName\":\"setKestrovaValue\",\"channel\":\"c\",\"value\":\"v\"," + sid + "}");
    // Without a domain_list the store is refused with 61005 alone.
    EXPECT_EQ(valueOf(noList.get(), "result"), "61005");
    EXPECT_EQ(noList->count, 1);
    Map stored =
        dispatch("{\"FunctionName\":\"setKestrovaValue\",\"channel\":\"c\",\"value\":\"v\","
                 "\"domain_list\":\"site.example\",\"timeout\":\"0\"," +
                 sid + "}");
    EXPECT_EQ(valueOf(stored.get(), "result"), "0");
    Map read = dispatch("{\"FunctionName\":\"getKestrovaValue\",\"channel\":\"C\"," + sid + "}");
    // Channel names ignore case: "C" reads what was stored under "c".
    EXPECT_EQ(valueOf(read.get(), "result"), "v");
    // A site the list does not name reads nothing through its own session,
    // and nothing at all through another site's.
    Map evilSession =
        dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + kFake + "," + kGate + "}",
                 "https://evil.example");
    // The other site's own session reads an empty result, since the domain_list names only
    // site.example; through this session it gets 61910, because the origin is checked first.
    const std::string evilSid = "\"SessionId\":\"" + valueOf(evilSession.get(), "SessionID") + "\"";
    Map refused =
        dispatch("{\"FunctionName\":\"getKestrovaValue\",\"channel\":\"c\"," + evilSid + "}",
                 "https://evil.example");
    EXPECT_EQ(valueOf(refused.get(), "result"), "");
    Map borrowed = dispatch("{\"FunctionName\":\"getKestrovaValue\",\"channel\":\"c\"," + sid + "}",
                            "https://evil.example");
    EXPECT_EQ(valueOf(borrowed.get(), "result"), "61910");
    Map noChannel = dispatch("{\"FunctionName\":\"getKestrovaValue\"," + sid + "}");
    EXPECT_EQ(valueOf(noChannel.get(), "result"), "61005");
    Map negative =
        dispatch("{\"FunctionName\":\"setKestrovaValue\",\"channel\":\"c\",\"value\":\"v\","
                 "\"domain_list\":\"site.example\",\"timeout\":\"-1\"," +
                 sid + "}");
    // A timeout of 0 is accepted, but a negative timeout is refused with 61005.
    EXPECT_EQ(valueOf(negative.get(), "result"), "61005");
    // Without a session the call is the adapter's.
    Map adapter = dispatch(std::string("{\"FunctionName\":\"setKestrovaValue\",") + kFake + "," +
                           kGate + "}");
    // With no SessionId a session is opened and the adapter answers the call itself, hence the
    // SessionID key; the three taken slots are this session, the other site's session and the
    // first one.
    EXPECT_EQ(valueOf(adapter.get(), "result"), "61005");
    EXPECT_TRUE(hasKey(adapter.get(), "SessionID"));
    EXPECT_EQ(takenSlots(), 3);
}

// Kept global because the hooks are lambdas without captures, which cannot reach local variables.
std::vector<std::string> gWatchCalls;

TEST_F(Sessions, TopWindowWatchWrapsTheAdapterCall) {
    setTopWindowHooks(
        [](uint32_t processId, int allWindows) {
            gWatchCalls.push_back("start " + std::to_string(processId) + " " +
                                  std::to_string(allWindows));
        },
        [] { gWatchCalls.push_back("stop"); });
    // The process id given to the start hook is taken from gService.processId.
    gService.processId = 4242;
    const std::string id = openSession();
    const std::string sid = ",\"SessionId\":\"" + id + "\"}";
    gWatchCalls.clear();
    // "TRUE" in any letter case starts the watch with allWindows 0 around the adapter call and
    // stops it afterwards; topuialldetect passes 1; "false" starts nothing.
    dispatch(R"({"FunctionName":"Fake_Count","topuidetect":"TRUE")" + sid);
    EXPECT_EQ(gWatchCalls, (std::vector<std::string>{"start 4242 0", "stop"}));
    gWatchCalls.clear();
    dispatch(R"({"FunctionName":"Fake_Count","topuialldetect":"true")" + sid);
    EXPECT_EQ(gWatchCalls, (std::vector<std::string>{"start 4242 1", "stop"}));
    gWatchCalls.clear();
    Map hidden = dispatch(
        R"({"FunctionName":"Fake_Count","topuidetect":"false","hide_result":"true")" + sid);
    EXPECT_TRUE(gWatchCalls.empty());
    // Hiding concerns the log only: the page still gets its result.
    EXPECT_EQ(valueOf(hidden.get(), "result"), "3");
    // Clears the hooks so later tests do not call into them.
    setTopWindowHooks(nullptr, nullptr);
}

TEST_F(Sessions, NullRequestOrOriginGivesNoAnswer) {
    RequestState state;
    // A state with no request, or no state at all, gives no answer.
    EXPECT_EQ(dispatchRequest(&state), nullptr);
    EXPECT_EQ(dispatchRequest(nullptr), nullptr);
    Map request(parseJsonMap(R"({"FunctionName":"KestrovaEcho"})"));
    state.request = request.get();
    // A request alone, without an origin, still gives no answer.
    EXPECT_EQ(dispatchRequest(&state), nullptr);
}

// An answer that cannot take a value it must carry (only memory fails that
// way) never says success without it: it becomes 61001 alone.
TEST(SessionAnswer, AnIncompleteAnswerBecomesAFailureAlone) {
    for (bool stored : {true, false}) {
        JsonMap* answer = newJsonMap();
        ASSERT_NE(answer, nullptr);
        ASSERT_TRUE(setResult(answer, 0));
        ASSERT_TRUE(setValue(answer, "SessionID", "abc"));
        // With stored true the answer is left alone; with false, answer ends up pointing at a map
        // that holds only result 61001.
        failIncompleteAnswer(stored, &answer);
        // Takes ownership of whichever map answer points to after the call.
        Map kept(answer);
        EXPECT_EQ(valueOf(kept.get(), "result"), stored ? "0" : "61001") << stored;
        EXPECT_EQ(hasKey(kept.get(), "SessionID"), stored) << stored;
    }
}

} // namespace
