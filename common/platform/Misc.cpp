// Random bytes, the local port probe over /proc/net, and module loading.

#include "common/platform/Platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

// ---------------------------------------------------------------------------
// Random bytes
// ---------------------------------------------------------------------------

bool platformRandomBytes(void* buffer, size_t length) {
    // A null buffer fails even when length is 0; a non-null buffer with length 0 skips the loop
    // and succeeds.
    if (buffer == nullptr)
        return false;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        // getrandom may return fewer bytes than asked, so each call asks only for the remainder at
        // out + done. Flags 0 draws from the same source as /dev/urandom and blocks until it is
        // initialised.
        ssize_t got = getrandom(out + done, length - done, 0);
        if (got < 0) {
            // An interrupted call is retried. Any other error returns false and leaves the buffer
            // partly filled.
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Local port probe
// ---------------------------------------------------------------------------

namespace {

constexpr unsigned kTcpEstablished = 0x01;
constexpr unsigned kTcpListen = 0x0A;

// /proc/net/tcp* print an address as the in-memory 32-bit words in hex, each
// word in host order; reading each word back restores the network bytes.
bool parseProcAddress(const std::string& text, unsigned char* outAddress, size_t addressLength,
                      unsigned* outPort) {
    // The colon must sit right after the hex address, at index 8 for IPv4 (4 bytes) or 32 for IPv6
    // (16 bytes), and at least one port digit must follow it.
    size_t colon = text.find(':');
    if (colon != addressLength * 2 || text.size() <= colon + 1)
        return false;
    for (size_t word = 0; word < addressLength / 4; word++) {
        char digits[9] = {};
        memcpy(digits, text.data() + word * 8, 8);
        char* end = nullptr;
        unsigned long value = strtoul(digits, &end, 16);
        // Any non-hex character among the eight digits stops strtoul early, and the entry is
        // rejected.
        if (end != digits + 8)
            return false;
        uint32_t host = static_cast<uint32_t>(value);
        memcpy(outAddress + word * 4, &host, 4);
    }
    char* end = nullptr;
    unsigned long port = strtoul(text.c_str() + colon + 1, &end, 16);
    // At least one hex digit is needed after the colon, and the value must fit in 16 bits.
    if (end == text.c_str() + colon + 1 || port > 0xFFFF)
        return false;
    *outPort = static_cast<unsigned>(port);
    return true;
}

} // namespace

long platformRaiseDescriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // The soft limit is raised only when it is below the hard limit. If setrlimit fails, the limit
    // that was read stays the result.
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // An unlimited or very large limit is reported as LONG_MAX, so the cast below cannot overflow.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(LONG_MAX))
        return LONG_MAX;
    return static_cast<long>(limit.rlim_cur);
}

bool platformLocalPortInUse(int port, bool ipv6) {
    if (port <= 0 || port > 0xFFFF)
        return false;
    // Only the first addressLength bytes are filled by inet_pton and compared later, so the IPv4
    // case uses 4 of the 16.
    unsigned char loopback[16] = {};
    size_t addressLength = ipv6 ? 16 : 4;
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, ipv6 ? "::1" : "127.0.0.1", loopback) != 1)
        return false;
    // An unreadable table counts as "not in use", the same result as a free port.
    std::ifstream table(ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!table)
        return false;
    std::string line;
    // The first line holds column heads, not an entry.
    std::getline(table, line); // column heads
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, foreign, state;
        if (!(fields >> slot >> local >> foreign >> state))
            continue;
        // The state column is hex: "0A" gives 10, which is kTcpListen, and "01" is
        // kTcpEstablished. Every other state is skipped.
        unsigned stateNumber = static_cast<unsigned>(strtoul(state.c_str(), nullptr, 16));
        if (stateNumber != kTcpListen && stateNumber != kTcpEstablished)
            continue;
        // The foreign side is checked too, so a loopback connection made to the port from this
        // host also counts as in use.
        for (const std::string* endpoint : {&local, &foreign}) {
            unsigned char address[16] = {};
            unsigned endpointPort = 0;
            if (!parseProcAddress(*endpoint, address, addressLength, &endpointPort))
                continue;
            if (endpointPort == static_cast<unsigned>(port) &&
                memcmp(address, loopback, addressLength) == 0)
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

namespace {

// dlerror's text is process-wide; keep the call and the read together. The
// mutex is recursive because a library's constructors may load modules.
std::recursive_mutex gModuleMutex;

void takeDlError(std::string* outError, const char* fallback) {
    // dlerror gives null when no error is recorded, and the fallback text is used then.
    const char* text = dlerror();
    if (outError != nullptr)
        *outError = text != nullptr ? text : fallback;
}

} // namespace

void* platformModuleLoad(const char* path, std::string* outError) {
    // An empty path is rejected here, because dlopen with a null path would return a handle for
    // the main program.
    if (path == nullptr || path[0] == '\0') {
        if (outError != nullptr)
            *outError = "empty module path";
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(gModuleMutex);
    // Clears any stale error under the lock, so the text read after a failure belongs to this
    // call.
    dlerror();
    // RTLD_NOW resolves every symbol at load time, so unresolved references fail here rather than
    // at a later call.
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        takeDlError(outError, "dlopen failed");
    else if (outError != nullptr)
        outError->clear();
    return module;
}

void* platformModuleSymbol(void* module, const char* name, std::string* outError) {
    if (module == nullptr || name == nullptr) {
        if (outError != nullptr)
            *outError = "null module or symbol name";
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(gModuleMutex);
    dlerror();
    void* symbol = dlsym(module, name);
    // A null address is reported as a failure, with dlerror's text or the fallback.
    if (symbol == nullptr)
        takeDlError(outError, "symbol not found");
    else if (outError != nullptr)
        outError->clear();
    return symbol;
}

bool platformModuleFree(void* module, std::string* outError) {
    if (module == nullptr)
        return true;
    std::lock_guard<std::recursive_mutex> hold(gModuleMutex);
    dlerror();
    if (dlclose(module) != 0) {
        takeDlError(outError, "dlclose failed");
        return false;
    }
    if (outError != nullptr)
        outError->clear();
    return true;
}
