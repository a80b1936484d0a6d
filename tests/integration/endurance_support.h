#pragma once
// What the endurance tests share: the service as installed (no ini: logging
// off) with the real adapter and the test GPKI component, what /proc says
// about it (resident memory by mapping, descriptors), a libcurl client for
// keep-alive, new-connection and piecemeal uploads, and the calls they make.

#include "harness/itest/KestrovaITest.h"

#include "common/com/Com.h"
#include "common/com/GpkiComponent.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef KESTROVA_TEST_COMPONENT_FILE
#define KESTROVA_TEST_COMPONENT_FILE ""
#endif

namespace endurance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kPathId = "5D21A7C94E3B4F08A6C2917E0B4D3F65";
inline constexpr const char* kOrigin = "https://endurance.example";
inline constexpr const char* kServerVersion = "1.0.22.0804";

// Growth of resident memory allowed between the end of the warm-up and the
// end of a run. Ten thousand requests that each keep a hundred bytes (with
// the sanitizer's red zones) go past it.
inline constexpr long kRssToleranceKiB = 1024;

// ---------------------------------------------------------------------------
// The service and what /proc says about it
// ---------------------------------------------------------------------------

inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline long residentKiB(pid_t pid)
{
    std::istringstream status(readWhole("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

inline std::vector<std::string> descriptorTargets(pid_t pid)
{
    std::vector<std::string> targets;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        // A descriptor that closed while the folder was read, or a file of
        // /proc the service reads now and then (port probes), is no leak.
        if (!target.empty() && target.rfind("/proc/", 0) != 0)
            targets.push_back(target);
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

inline std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += "  " + line + "\n";
    return text;
}

// Resident KiB per mapping name (anonymous mappings as "[anon]"), so that a
// failure says where the memory went.
inline std::map<std::string, long> residentByMapping(pid_t pid)
{
    std::map<std::string, long> sizes;
    std::istringstream smaps(readWhole("/proc/" + std::to_string(pid) + "/smaps"));
    std::string name = "[anon]";
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            long kib = 0;
            fields >> kib;
            sizes[name] += kib;
        } else if (first.find('-') != std::string::npos &&
                   first.find_first_not_of("0123456789abcdef-") == std::string::npos) {
            // "start-end perms offset dev inode [name]"
            std::string part;
            for (int i = 0; i < 4 && fields >> part; ++i) {
            }
            std::string rest;
            std::getline(fields, rest);
            rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
            name = rest;
            if (name.empty()) {
                // Anonymous memory of a sanitized process: the shadow, the
                // sanitizer's heap, or the rest.
                const unsigned long long address = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
                name = address >= 0x7fff8000ull && address < 0x10007fff8000ull ? "[anon: shadow]"
                       : address >= 0x600000000000ull && address < 0x640000000000ull ? "[anon: heap]"
                                                                                     : "[anon]";
            }
        }
    }
    return sizes;
}

struct Snapshot {
    long rssKiB = 0;
    std::vector<std::string> descriptors;
    std::map<std::string, long> mappings;
    long fds() const { return static_cast<long>(descriptors.size()); }
};

// The mappings that grew most between two snapshots.
inline std::string growthText(const Snapshot& before, const Snapshot& after)
{
    std::vector<std::pair<long, std::string>> growth;
    for (const auto& [name, kib] : after.mappings) {
        auto it = before.mappings.find(name);
        const long was = it == before.mappings.end() ? 0 : it->second;
        if (kib - was > 0)
            growth.emplace_back(kib - was, name);
    }
    std::sort(growth.rbegin(), growth.rend());
    std::string text = "resident growth by mapping (KiB):\n";
    for (size_t i = 0; i < growth.size() && i < 8; ++i)
        text += "  +" + std::to_string(growth[i].first) + " " + growth[i].second + "\n";
    return text;
}

// Closed connections leave the service's descriptor table once its polling
// thread has seen the close: wait (bounded) until no socket more than
// `sockets` is open before reading the figures.
inline Snapshot settleAndSnapshot(pid_t pid, long sockets)
{
    auto countSockets = [](const std::vector<std::string>& targets) {
        return static_cast<long>(std::count_if(targets.begin(), targets.end(), [](const std::string& t) {
            return t.rfind("socket:", 0) == 0;
        }));
    };
    auto start = Clock::now();
    std::vector<std::string> targets = descriptorTargets(pid);
    while (countSockets(targets) > sockets && Clock::now() - start < std::chrono::seconds(10)) {
        usleep(50 * 1000);
        targets = descriptorTargets(pid);
    }
    Snapshot snapshot;
    snapshot.rssKiB = residentKiB(pid);
    snapshot.descriptors = std::move(targets);
    snapshot.mappings = residentByMapping(pid);
    return snapshot;
}

inline long socketCount(const Snapshot& snapshot)
{
    return static_cast<long>(std::count_if(snapshot.descriptors.begin(), snapshot.descriptors.end(),
                                           [](const std::string& t) { return t.rfind("socket:", 0) == 0; }));
}

inline bool portAccepts(int port, bool ipv6)
{
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    close(fd);
    return ok;
}

// Every listener of the service is up (all ports, both addresses).
inline bool allListenersAccept(const ITestService& service)
{
    for (int port : service.ports) {
        if (!portAccepts(port, false) || !portAccepts(port, true))
            return false;
    }
    return true;
}

// The service with the test component registered, logging off. The
// sanitizer's quarantine is kept small so that resident memory shows what the
// service keeps, not what the sanitizer holds back.
struct EnduranceService {
    std::string root;
    std::unique_ptr<ITestService> service;

    EnduranceService() = default;
    EnduranceService(const EnduranceService&) = delete;
    EnduranceService& operator=(const EnduranceService&) = delete;
    ~EnduranceService()
    {
        service.reset();
        if (!root.empty()) {
            std::error_code error;
            fs::remove_all(root, error);
        }
    }
    pid_t pid() const { return service->pid; }
    int port() const { return service->ports[0]; }
};

inline std::unique_ptr<EnduranceService> startEnduranceService(const std::string& moreAsanOptions = "")
{
    auto endurance = std::make_unique<EnduranceService>();
    char pattern[] = "/tmp/kendure_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return nullptr;
    }
    endurance->root = pattern;
    const std::string registry = endurance->root + "/com";
    fs::create_directories(registry);
    char clsid[40] = {};
    guidToText(CLSID_GpkiComponent, clsid, sizeof clsid);
    std::ofstream(registry + "/" + clsid + ".component") << KESTROVA_TEST_COMPONENT_FILE << "\n";

    ITestServiceOptions options;
    options.logLevel = -1;
    options.comRegistry = registry;
    options.waitUntilServing = false; // no log to wait for
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asanOptions = asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : std::string();
    asanOptions += "quarantine_size_mb=1:detect_leaks=1" + moreAsanOptions;
    options.environment = {{"KESTROVA_TEST_COMPONENT_ECHO", "1"}, {"ASAN_OPTIONS", asanOptions}};
    std::string error;
    endurance->service = itestStartService(options, &error);
    if (endurance->service == nullptr) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto start = Clock::now();
    while (!allListenersAccept(*endurance->service)) {
        if (!itestIsRunning(*endurance->service) || Clock::now() - start > std::chrono::seconds(180)) {
            ADD_FAILURE() << "the service does not listen\n" << itestReadOutput(*endurance->service);
            return nullptr;
        }
        usleep(20 * 1000);
    }
    return endurance;
}

// Stops the service and looks at what the leak checker of a sanitized build
// reported at its end. A leak per request or per session shows as a record
// with at least `perRunAllocations` allocations; smaller records (one-off
// start-up objects) are only printed.
inline void expectNoLeakPerCall(EnduranceService& endurance, long perRunAllocations)
{
    EXPECT_EQ(itestStopService(*endurance.service), 0);
    const std::string output = itestReadOutput(*endurance.service);
    if (output.find("LeakSanitizer") == std::string::npos)
        return;
    std::cout << "[ leaks    ] " << output.substr(output.find("LeakSanitizer"), 4000) << std::endl;
    static const std::regex record(R"((\d+) byte\(s\) leaked in (\d+) allocation\(s\))");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), record); it != std::sregex_iterator();
         ++it) {
        const long allocations = std::stol((*it)[2].str());
        EXPECT_LT(allocations, perRunAllocations) << "leaked per call: " << it->str();
    }
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

inline size_t collectAnswer(char* data, size_t size, size_t count, void* closure)
{
    static_cast<std::string*>(closure)->append(data, size * count);
    return size * count;
}

// What a read callback hands to libcurl: the body, in pieces of `piece`
// bytes, a pause before each piece, and an abort after `abortAfter` bytes.
struct Upload {
    std::string body;
    size_t sent = 0;
    size_t piece = 0;       // 0: as much as libcurl asks for
    int pauseMs = 0;
    size_t abortAfter = SIZE_MAX;
    size_t repeatTo = 0;    // > body.size(): the body's last byte repeated up to this length
};

inline size_t readUpload(char* buffer, size_t size, size_t count, void* closure)
{
    auto* upload = static_cast<Upload*>(closure);
    const size_t total = std::max(upload->body.size(), upload->repeatTo);
    if (upload->sent >= upload->abortAfter)
        return CURL_READFUNC_ABORT;
    size_t n = std::min(size * count, total - upload->sent);
    if (upload->piece != 0)
        n = std::min(n, upload->piece);
    n = std::min(n, upload->abortAfter - upload->sent);
    if (n > 0 && upload->pauseMs > 0)
        usleep(static_cast<useconds_t>(upload->pauseMs) * 1000);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = upload->sent + i;
        buffer[i] = at < upload->body.size() ? upload->body[at] : upload->body.back();
    }
    upload->sent += n;
    return n;
}

// One libcurl handle: keep-alive (the connection is reused) or a new
// connection, with a full TLS handshake, for every call.
class Client {
public:
    Client(int port, bool freshConnections)
    {
        curl_ = curl_easy_init();
        url_ = "https://localhost:" + std::to_string(port) + "/";
        headers_ = curl_slist_append(headers_, (std::string("Origin: ") + kOrigin).c_str());
        headers_ = curl_slist_append(headers_, "Connection: keep-alive");
        headers_ = curl_slist_append(headers_, "Expect:");
        headers_ = curl_slist_append(headers_, "Content-Type: application/x-www-form-urlencoded");
        itestSetLoadClient(curl_, freshConnections);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client()
    {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }

    // Posts a form body in one go. The CURLcode; status and answer filled.
    CURLcode post(const std::string& form, long* status, std::string* answer)
    {
        prepare(answer);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form.c_str());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
        return perform(status);
    }

    // Posts through the read callback. announced < 0: chunked, no length.
    CURLcode upload(Upload& upload, curl_off_t announced, long* status, std::string* answer)
    {
        prepare(answer);
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, readUpload);
        curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
        // Unknown size: libcurl sends it chunked over HTTP/1.1.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, announced);
        return perform(status);
    }

private:

    void prepare(std::string* answer)
    {
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collectAnswer);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, answer);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl_, CURLOPT_READDATA, nullptr);
        answer->clear();
    }

    CURLcode perform(long* status)
    {
        *status = 0;
        CURLcode code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, status);
        return code;
    }

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string url_;
};

using Answer = std::map<std::string, std::string>;

inline std::string field(const Answer& answer, const std::string& key)
{
    auto it = answer.find(key);
    return it == answer.end() ? std::string("<absent>") : it->second;
}

// Posts a call; the decoded answer, or nothing (with why) on any failure.
inline std::optional<Answer> callJson(Client& client, const std::string& json, std::string* why)
{
    long status = 0;
    std::string body;
    CURLcode code = client.post(itestEncodeParameter(json), &status, &body);
    if (code != CURLE_OK || status != 200) {
        *why = "curl " + std::to_string(code) + " (" + curl_easy_strerror(code) + "), status " +
               std::to_string(status);
        return std::nullopt;
    }
    auto answer = itestDecodeAnswer(body);
    if (!answer)
        *why = "not an answer: " + body;
    return answer;
}

inline std::string openJson()
{
    return std::string(R"({"FunctionName":"KestrovaEcho","PathID":")") + kPathId +
           R"(","minServerVersion":")" + kServerVersion + R"(","minLibVersion":"1.0.0.0"})";
}

// Opens a session on the real adapter; its identifier, or "" (with why).
inline std::string openSession(Client& client, std::string* why)
{
    auto answer = callJson(client, openJson(), why);
    if (!answer)
        return "";
    if (field(*answer, "result") != "0" || field(*answer, "SessionID").size() != 12) {
        *why = "open answered result " + field(*answer, "result") + ", SessionID " + field(*answer, "SessionID");
        return "";
    }
    return answer->at("SessionID");
}

inline std::string echoJson(const std::string& id)
{
    return R"({"FunctionName":"KestrovaEcho","SessionId":")" + id + "\"}";
}

// A component call whose answer names its own data: the test component in
// echo mode answers "GPKI_Base64Encode(<srcData>|65001)", so an answer that
// reached the wrong request shows.
inline std::string markedJson(const std::string& id, const std::string& mark)
{
    return R"({"FunctionName":"GPKI_Base64Encode","SessionId":")" + id + R"(","srcData":")" + mark +
           R"(","codePage":"65001"})";
}

inline std::string markedResult(const std::string& mark)
{
    return "GPKI_Base64Encode(" + mark + "|65001)";
}

// Failures seen by the threads of a run: counted, the first few kept.
struct Failures {
    std::atomic<int> count{0};
    std::mutex lock;
    std::vector<std::string> first;

    void add(const std::string& what)
    {
        ++count;
        std::lock_guard<std::mutex> guard(lock);
        if (first.size() < 5)
            first.push_back(what);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(lock);
        return joinLines(first);
    }
};

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void report(const char* run, long calls, double seconds, const Snapshot& before, const Snapshot& after)
{
    std::cout << "[ figures  ] " << run << ": " << calls << " calls in " << seconds << " s; resident "
              << before.rssKiB << " -> " << after.rssKiB << " KiB; descriptors " << before.fds() << " -> "
              << after.fds() << std::endl;
    ::testing::Test::RecordProperty(std::string(run) + "_calls", std::to_string(calls));
    ::testing::Test::RecordProperty(std::string(run) + "_rss_kib",
                                    std::to_string(before.rssKiB) + " -> " + std::to_string(after.rssKiB));
    ::testing::Test::RecordProperty(std::string(run) + "_fds",
                                    std::to_string(before.fds()) + " -> " + std::to_string(after.fds()));
}

#define ENDURANCE_REQUIRE_SERVICE()                                                          \
    do {                                                                                     \
        ITEST_REQUIRE_TLS_ROOTS();                                                           \
        if (std::string(KESTROVA_TEST_COMPONENT_FILE).empty())                               \
            GTEST_SKIP() << "the test component is not built";                               \
    } while (0)

} // namespace endurance
