#pragma once
// Room for a page on a listener that idle connections try to fill. Every
// client is the loopback, so a cap per address cannot tell a page from a
// program that opens connections and sends nothing. Instead each listener
// keeps its connections in the order of their last sign of life, and once
// kGuardRoomAt of them are open, every new connection closes the one that has
// been quiet the longest. A page's fresh connection is the newest one, so it
// stays long enough for its handshake and its call.

#include <microhttpd.h>

#include <cstddef>

// Open connections per listener from which each new one makes room.
inline constexpr size_t kGuardRoomAt = 256;
// Connections the library may hold beyond that: those already told to close
// stay counted by the library until its polling thread has seen them go.
inline constexpr size_t kGuardMargin = 64;
// A connection in the middle of a request is only closed for room when it has
// been quiet this long (a body trickled in to hold the connection).
inline constexpr unsigned kGuardStalledSeconds = 10;

struct ConnectionGuard;

// A guard for one listener with room kept from roomAt connections on. Null
// when memory fails. Free it only after the listener has stopped.
ConnectionGuard* connectionGuardNew(size_t roomAt) noexcept;
void connectionGuardFree(ConnectionGuard* guard) noexcept;

// The listener's MHD_OPTION_NOTIFY_CONNECTION callback (closure: the guard):
// records each connection when it starts and forgets it when it closes.
void connectionGuardNotify(void* closure, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) noexcept;

// Called by the accept policy for a connection it lets in: when the listener
// is full, closes the connection that has been quiet the longest.
void connectionGuardMakeRoom(ConnectionGuard* guard) noexcept;

// A sign of life of the connection (a request piece arrived, a request
// ended); inRequest tells whether a request is now under way on it.
void connectionGuardTouch(MHD_Connection* connection, bool inRequest) noexcept;

// Open connections the guard counts (those not yet told to close).
size_t connectionGuardOpenCount(const ConnectionGuard* guard) noexcept;
