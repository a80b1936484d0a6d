#pragma once
// The listener set: one HTTPS server of libmicrohttpd per loopback address
// (127.0.0.1 and ::1) and port, each probed first and started with the same
// TLS credentials and priorities.

#include "service/ConnectionGuard.h"

#include <microhttpd.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kListenerPorts = 3;
// The port list, in the "port=%d %d %d" form.
inline constexpr const char* kPortList = "port=56366 56386 56406";
// Daemon flags: error log, TLS, one internal polling thread on epoll (select
// would stop at descriptor 1024 and leave every listener deaf); IPv6 adds its
// bit.
inline constexpr unsigned kListenerFlagsIPv4 =
    MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_EPOLL_INTERNAL_THREAD;
inline constexpr unsigned kListenerFlagsIPv6 = kListenerFlagsIPv4 | MHD_USE_IPv6;
// A connection that shows no life this long is closed (handshake, request or
// the pause between two requests). A slow card call does not count: the clock
// only runs while the library waits for the client.
inline constexpr unsigned kIdleTimeoutSeconds = 30;
// Descriptors kept for everything but the listeners' connections (adapters,
// log, channels, tokens).
inline constexpr long kDescriptorReserve = 128;

struct ListenerSet {
    MHD_Daemon* ipv4[kListenerPorts] = {};
    MHD_Daemon* ipv6[kListenerPorts] = {};
    ConnectionGuard* guard4[kListenerPorts] = {};
    ConnectionGuard* guard6[kListenerPorts] = {};
    int count = 0; // entries that are not null
};

// Connections each of the six listeners keeps room from, given the
// descriptor limit of the process: kGuardRoomAt, or less when the limit would
// not hold six listeners' worth (with their margin) and the reserve.
size_t listenerRoomAt(long descriptorLimit) noexcept;

// Reads the three ports from text in the "port=%d %d %d" form. False (ports
// unchanged) when the text does not hold three ports from 1 to 65535.
bool readPortList(const char* text, int outPorts[kListenerPorts]) noexcept;

// The GnuTLS priorities of every listener: only TLS 1.2 and 1.3, no SHA-1
// (neither as MAC nor in signatures).
// New text (free it), or null when memory fails.
char* buildPriorityString() noexcept;

// Probes the port of address and, when it is free, starts one listener with
// the credentials (PEM texts) and priorities, its connections watched by guard
// (which must outlive it) and capped at roomAt plus the guard's margin. Null
// when the family is not IPv4/IPv6, the port is in use, or the library
// refuses.
MHD_Daemon* startDaemon(unsigned flags, const sockaddr* address, const char* certificateText,
                        const char* keyText, const char* priorities, ConnectionGuard* guard,
                        size_t roomAt) noexcept;

// Raises the descriptor limit, then tries all ports for both families, in
// list order, whatever the earlier results, and fills set.
void startListeners(ListenerSet& set, const int ports[kListenerPorts],
                    const char* certificateText, const char* keyText,
                    const char* priorities) noexcept;

// Stops each port's IPv4 then IPv6 listener, skipping empty entries, and
// frees their guards.
void stopListeners(ListenerSet& set) noexcept;
