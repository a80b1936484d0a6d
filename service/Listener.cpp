// The listener set of the service.

#include "service/Listener.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/QXLog.h"
#include "common/runtime/Tool.h"
#include "service/RequestHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// libmicrohttpd's own messages go to the log as they are.
void logServerMessage(void* closure, const char* format, va_list arguments) noexcept
{
    if (format)
        QXLogPrintV(5, format, arguments);
}

// The accept policy of every listener: IPv4 peers must be 127.0.0.1 (anything
// else is logged and refused); the IPv6 listener only ever sees ::1. A
// connection let in first makes room (closure: the listener's guard).
MHD_Result acceptLocalConnection(void* closure, const sockaddr* address,
                                 socklen_t addressLength) noexcept
{
    if (!address)
        return MHD_NO;
    if (address->sa_family != AF_INET6 &&
        acceptLocalClient(nullptr, address, addressLength) != MHD_YES)
        return MHD_NO;
    connectionGuardMakeRoom(static_cast<ConnectionGuard*>(closure));
    return MHD_YES;
}

} // namespace

bool readPortList(const char* text, int outPorts[kListenerPorts]) noexcept
{
    if (!text || !outPorts || strncmp(text, "port=", 5) != 0)
        return false;
    // Read as "port=%d %d %d" would, except that a number of any length
    // outside 1..65535 refuses the list: %d would wrap 4294967297 around
    // to port 1.
    const char* p = text + 5;
    int ports[kListenerPorts] = {0, 0, 0};
    for (int& port : ports) {
        while (isspace(static_cast<unsigned char>(*p)))
            ++p;
        bool negative = *p == '-';
        if (*p == '+' || *p == '-')
            ++p;
        if (!isdigit(static_cast<unsigned char>(*p)))
            return false;
        long value = 0;
        for (; isdigit(static_cast<unsigned char>(*p)); ++p)
            if (value <= 65535)
                value = value * 10 + (*p - '0');
        if (negative || value < 1 || value > 65535)
            return false;
        port = static_cast<int>(value);
    }
    memcpy(outPorts, ports, sizeof ports);
    return true;
}

char* buildPriorityString() noexcept
{
    try {
        std::string priorities = "NORMAL:!VERS-TLS-ALL:!SHA1";
        priorities += ":+VERS-TLS1.2";
        priorities += ":+VERS-TLS1.3";
        // "!SHA1" only drops the HMAC; without these a client that offers
        // nothing but SHA-1 signatures would still get a handshake.
        priorities += ":-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1";
        return copyString(priorities.c_str());
    } catch (...) {
        return nullptr;
    }
}

size_t listenerRoomAt(long descriptorLimit) noexcept
{
    constexpr long listeners = 2 * kListenerPorts;
    long perListener = (descriptorLimit - kDescriptorReserve) / listeners -
                       static_cast<long>(kGuardMargin);
    if (perListener >= static_cast<long>(kGuardRoomAt))
        return kGuardRoomAt;
    return perListener > 8 ? static_cast<size_t>(perListener) : 8;
}

MHD_Daemon* startDaemon(unsigned flags, const sockaddr* address, const char* certificateText,
                        const char* keyText, const char* priorities, ConnectionGuard* guard,
                        size_t roomAt) noexcept
{
    if (!address)
        return nullptr;
    bool ipv6 = address->sa_family == AF_INET6;
    if (address->sa_family != AF_INET && !ipv6) {
        logErrorNumber("Unknow address family: ", address->sa_family);
        return nullptr;
    }
    uint16_t port = ipv6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port)
                         : ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    char label[128];
    snprintf(label, sizeof label, "Detect port %u state: ", static_cast<unsigned>(port));
    if (isLocalPortInUse(port, ipv6)) {
        logNormal(label, "In use, try next port");
        return nullptr;
    }
    logNormal(label, "Free");

    // Every peer is the loopback, so a limit per client address would be the
    // listener's own limit: the guard keeps room instead, and the library's
    // limit only bounds the connections the guard has already let go.
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, port, acceptLocalConnection, guard, handleRequest, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, logServerMessage, nullptr,
        MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_HTTPS_MEM_CERT, certificateText,
        MHD_OPTION_HTTPS_MEM_KEY, keyText,
        MHD_OPTION_HTTPS_PRIORITIES, priorities,
        MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, connectionGuardNotify, guard,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(roomAt + kGuardMargin),
        MHD_OPTION_END);

    snprintf(label, sizeof label, "ARDEQKestrova at %s%u launch state: ",
             ipv6 ? "[::1]:" : "127.0.0.1:", static_cast<unsigned>(port));
    if (daemon)
        logNormal(label, "Success");
    else
        logError(label, "Fail");
    return daemon;
}

void startListeners(ListenerSet& set, const int ports[kListenerPorts],
                    const char* certificateText, const char* keyText,
                    const char* priorities) noexcept
{
    long descriptors = platformRaiseDescriptorLimit();
    logNormalNumber("Descriptor limit: ", descriptors);
    size_t roomAt = listenerRoomAt(descriptors);
    logNormalNumber("Connections kept per listener: ", static_cast<long>(roomAt));
    for (int i = 0; i < kListenerPorts; ++i) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(ports[i]));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        set.guard4[i] = connectionGuardNew(roomAt);
        if (set.guard4[i])
            set.ipv4[i] = startDaemon(kListenerFlagsIPv4, reinterpret_cast<const sockaddr*>(&v4),
                                      certificateText, keyText, priorities, set.guard4[i], roomAt);
        if (set.ipv4[i])
            ++set.count;

        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(ports[i]));
        v6.sin6_flowinfo = 0;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_scope_id = 0;
        set.guard6[i] = connectionGuardNew(roomAt);
        if (set.guard6[i])
            set.ipv6[i] = startDaemon(kListenerFlagsIPv6, reinterpret_cast<const sockaddr*>(&v6),
                                      certificateText, keyText, priorities, set.guard6[i], roomAt);
        if (set.ipv6[i])
            ++set.count;
    }
}

void stopListeners(ListenerSet& set) noexcept
{
    for (int i = 0; i < kListenerPorts; ++i) {
        if (set.ipv4[i]) {
            MHD_stop_daemon(set.ipv4[i]);
            set.ipv4[i] = nullptr;
        }
        if (set.ipv6[i]) {
            MHD_stop_daemon(set.ipv6[i]);
            set.ipv6[i] = nullptr;
        }
        connectionGuardFree(set.guard4[i]);
        set.guard4[i] = nullptr;
        connectionGuardFree(set.guard6[i]);
        set.guard6[i] = nullptr;
    }
    set.count = 0;
}
