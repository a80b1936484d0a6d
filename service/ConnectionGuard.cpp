// Room for a page on a listener: the connections of one listener in the order
// of their last sign of life, the quietest closed when a new one needs room.

#include "service/ConnectionGuard.h"

#include "common/runtime/Log.h"

#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <new>

namespace {

struct GuardedConnection {
    ConnectionGuard* guard = nullptr;
    int socket = -1;
    std::chrono::steady_clock::time_point lastLife;
    bool inRequest = false;
    bool closing = false; // told to close; the library has not seen it yet
    GuardedConnection* older = nullptr;
    GuardedConnection* newer = nullptr;
};

} // namespace

struct ConnectionGuard {
    // The callbacks of one listener run on its polling thread; the lock keeps
    // the list sound should a listener ever run more threads than one.
    mutable std::mutex lock;
    size_t roomAt = kGuardRoomAt;
    size_t open = 0;          // connections not told to close
    unsigned long closed = 0; // connections closed for room, for the log
    GuardedConnection* oldest = nullptr;
    GuardedConnection* newest = nullptr;
};

namespace {

void unlinkLocked(ConnectionGuard& guard, GuardedConnection* record)
{
    (record->older ? record->older->newer : guard.oldest) = record->newer;
    (record->newer ? record->newer->older : guard.newest) = record->older;
    record->older = record->newer = nullptr;
}

void appendLocked(ConnectionGuard& guard, GuardedConnection* record)
{
    record->older = guard.newest;
    record->newer = nullptr;
    (guard.newest ? guard.newest->newer : guard.oldest) = record;
    guard.newest = record;
}

// The quietest connection that may give way: one between requests (or still
// in its handshake), else one whose request has stalled.
GuardedConnection* quietestLocked(ConnectionGuard& guard)
{
    auto stalledBefore = std::chrono::steady_clock::now() - std::chrono::seconds(kGuardStalledSeconds);
    GuardedConnection* stalled = nullptr;
    for (GuardedConnection* r = guard.oldest; r; r = r->newer) {
        if (r->closing)
            continue;
        if (!r->inRequest)
            return r;
        if (!stalled && r->lastLife < stalledBefore)
            stalled = r;
    }
    return stalled;
}

GuardedConnection* recordOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<GuardedConnection*>(info->socket_context) : nullptr;
}

} // namespace

ConnectionGuard* connectionGuardNew(size_t roomAt) noexcept
{
    auto* guard = new (std::nothrow) ConnectionGuard();
    if (guard)
        guard->roomAt = roomAt > 0 ? roomAt : 1;
    return guard;
}

void connectionGuardFree(ConnectionGuard* guard) noexcept
{
    if (!guard)
        return;
    // A stopped listener has closed every connection and so freed every
    // record; anything left is dropped with the guard.
    while (GuardedConnection* record = guard->oldest) {
        unlinkLocked(*guard, record);
        delete record;
    }
    delete guard;
}

void connectionGuardNotify(void* closure, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) noexcept
{
    auto* guard = static_cast<ConnectionGuard*>(closure);
    if (!guard || !socketContext)
        return;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* record = new (std::nothrow) GuardedConnection();
        if (!record) {
            KESTROVA_ALLOC_FAIL();
            return;
        }
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        record->guard = guard;
        record->socket = info ? info->connect_fd : -1;
        record->lastLife = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(guard->lock);
        appendLocked(*guard, record);
        ++guard->open;
        *socketContext = record;
        return;
    }
    auto* record = static_cast<GuardedConnection*>(*socketContext);
    if (!record)
        return;
    {
        std::lock_guard<std::mutex> hold(guard->lock);
        unlinkLocked(*guard, record);
        if (!record->closing)
            --guard->open;
    }
    delete record;
    *socketContext = nullptr;
}

void connectionGuardMakeRoom(ConnectionGuard* guard) noexcept
{
    if (!guard)
        return;
    unsigned long closed = 0;
    size_t open = 0;
    {
        std::lock_guard<std::mutex> hold(guard->lock);
        if (guard->open < guard->roomAt)
            return;
        GuardedConnection* quietest = quietestLocked(*guard);
        if (!quietest || quietest->socket < 0)
            return;
        // The socket stays the library's: shutting it down only makes its
        // next read see the end, and the library closes the connection the
        // ordinary way (requestCompleted, the close notice) on its own thread.
        shutdown(quietest->socket, SHUT_RDWR);
        quietest->closing = true;
        --guard->open;
        closed = ++guard->closed;
        open = guard->open;
    }
    // Under a flood one line per hundred is enough to see it.
    if (closed == 1 || closed % 100 == 0) {
        logWarningNumber("Quiet connections closed for room: ", static_cast<long>(closed));
        logWarningNumber("Open connections kept: ", static_cast<long>(open));
    }
}

void connectionGuardTouch(MHD_Connection* connection, bool inRequest) noexcept
{
    if (!connection)
        return;
    GuardedConnection* record = recordOf(connection);
    if (!record || !record->guard)
        return;
    ConnectionGuard& guard = *record->guard;
    std::lock_guard<std::mutex> hold(guard.lock);
    record->lastLife = std::chrono::steady_clock::now();
    record->inRequest = inRequest;
    unlinkLocked(guard, record);
    appendLocked(guard, record);
}

size_t connectionGuardOpenCount(const ConnectionGuard* guard) noexcept
{
    if (!guard)
        return 0;
    std::lock_guard<std::mutex> hold(guard->lock);
    return guard->open;
}
