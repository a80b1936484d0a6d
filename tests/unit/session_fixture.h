#pragma once
// The session table tests' shared fixture: a table started on a fresh copy
// folder with the stand-in adapters, and the helpers that talk to it.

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

namespace sessiontest {

namespace fs = std::filesystem;


constexpr const char* kOrigin = "https://site.example";
constexpr const char* kFake = R"("PathID":"TEST","LibDir":"SessionTest","ComName":"fake")";
constexpr const char* kGate = R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.6.3.10080")";

struct MapFree {
    void operator()(JsonMap* map) const { freeJsonMap(map); }
};
using Map = std::unique_ptr<JsonMap, MapFree>;

// A missing key gives the marker "<absent>", so it differs from an empty value; the text getValue
// returns is freed here.
inline std::string valueOf(const JsonMap* map, const char* key) {
    char* value = getValue(map, key);
    std::string text = value != nullptr ? value : "<absent>";
    free(value);
    return text;
}

inline bool hasKey(const JsonMap* map, const char* key) {
    return valueOf(map, key) != "<absent>";
}

// The parsed request stays owned here until dispatch returns; a failed parse is reported but still
// dispatched. The caller owns the answer.
inline Map dispatch(const std::string& json, const char* origin = kOrigin) {
    Map request(parseJsonMap(json.c_str()));
    EXPECT_NE(request, nullptr) << json;
    RequestState state;
    state.request = request.get();
    // RequestState holds a non-const pointer, so the constant origin is cast.
    state.origin = const_cast<char*>(origin);
    return Map(dispatchRequest(&state));
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int takenSlots() {
    int taken = 0;
    for (int i = 0; i < KESTROVA_SESSION_SLOTS; ++i) {
        // A slot counts as taken whenever its use stamp is not KESTROVA_FREE_STAMP.
        taken += sessionUseStampLocked(i) != KESTROVA_FREE_STAMP ? 1 : 0;
    }
    return taken;
}

class Sessions : public ::testing::Test {
  protected:
    std::string root;
    std::string copyPath;
    std::string fakeLog;

    void SetUp() override {
        // mkdtemp rewrites the Xs in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/session_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        copyPath = root + "/ARDEQKestrova";
        fakeLog = root + "/fake.log";
        // Set before any adapter loads, so every unlock, release and overlap line lands in this
        // test's log. Unsetting the others gives the adapter's default answers.
        setenv("KESTROVA_FAKE_LOG", fakeLog.c_str(), 1);
        unsetenv("KESTROVA_FAKE_UNLOCK");
        unsetenv("KESTROVA_FAKE_VERSION");
        gService.copyPath = copyPath;
        gService.executePath = KESTROVA_TEST_BIN_DIR;
        startSessionModule();
    }

    void TearDown() override {
        releaseAllAdapters();
        unsetenv("KESTROVA_FAKE_LOG");
        unsetenv("KESTROVA_FAKE_UNLOCK");
        unsetenv("KESTROVA_FAKE_VERSION");
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing.
        fs::remove_all(root, error);
    }

    std::string sessionFolder(int index) const {
        return copyPath + "/Tempfile/Session_" + std::to_string(index);
    }

    // Opens a session through an echo; returns its identifier.
    std::string openSession(const std::string& extra = "", const char* adapter = kFake) {
        Map answer = dispatch(std::string("{\"FunctionName\":\"KestrovaEcho\",") + adapter + "," +
                              kGate + extra + "}");
        EXPECT_NE(answer, nullptr);
        if (answer == nullptr) {
            return "";
        }
        EXPECT_EQ(valueOf(answer.get(), "result"), "0");
        // Read even when the result is not "0", in which case it may be "<absent>".
        return valueOf(answer.get(), "SessionID");
    }

    std::vector<std::string> fakeEvents(const std::string& kind) const {
        std::vector<std::string> events;
        std::istringstream lines(readFile(fakeLog));
        for (std::string line; std::getline(lines, line);) {
            // This is a prefix test; with kind "release", the line "release /x/fake.so" yields
            // "/x/fake.so".
            if (line.rfind(kind + " ", 0) == 0) {
                events.push_back(line.substr(kind.size() + 1));
            }
        }
        return events;
    }
};

} // namespace sessiontest
