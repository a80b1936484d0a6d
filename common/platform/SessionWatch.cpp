// Session changes from D-Bus: systemd-logind on the system bus and the
// screen savers on the session bus, turned into the event codes of
// WM_WTSSESSION_CHANGE. The lock state is kept here, so a lock that logind
// and a screen saver both report reaches the program once.

#include "common/platform/Platform.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#ifdef KESTROVA_HAVE_SDBUS
#include <systemd/sd-bus.h>

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";
// Each of these interfaces gets its own ActiveChanged subscription on the session bus.
constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",
                                         "org.mate.ScreenSaver", "org.cinnamon.ScreenSaver"};
// Upper bound of one poll, so a bus timeout is never missed for long.
constexpr int kPollMilliseconds = 1000;

} // namespace

// State shared between the starting thread and watchThread. Once the thread runs, every signal
// handler, and so every callback, runs on that thread.
struct PlatformSessionWatch {
    PlatformSessionCallback callback = nullptr;
    void* context = nullptr;
    sd_bus* system = nullptr;  // null when logind is not watched
    sd_bus* session = nullptr; // null when the screen savers are not watched
    // Object path of the watched logind session; empty when findSession found none.
    std::string sessionPath;
    // Read once at start; it chooses between the remote and console codes in reportActive.
    bool remote = false;
    // Last lock state reported. Because the logind and screen saver handlers share it, a repeated
    // report of the same state is dropped.
    bool locked = false;
    bool active = true;
    // Eventfd that stops the thread; -1 until it is created.
    int stopSignal = -1;
    pthread_t thread {};
    // True only after pthread_create has succeeded; platformSessionWatchStop joins the thread only
    // in that case.
    bool threadRunning = false;
};

namespace {

// A null callback turns every report into nothing.
void report(PlatformSessionWatch* watch, int code) {
    if (watch->callback != nullptr)
        watch->callback(code, watch->context);
}

// Reports only changes. For example, a logind Lock followed by a screen saver ActiveChanged(true)
// finds locked already true, so the program is told only once.
void reportLocked(PlatformSessionWatch* watch, bool locked) {
    if (watch->locked == locked)
        return;
    watch->locked = locked;
    report(watch, locked ? kPlatformWtsSessionLock : kPlatformWtsSessionUnlock);
}

// Becoming active reports a connect code and becoming inactive a disconnect code, in the remote or
// console variant depending on remote.
void reportActive(PlatformSessionWatch* watch, bool active) {
    if (watch->active == active)
        return;
    watch->active = active;
    if (active)
        report(watch, watch->remote ? kPlatformWtsRemoteConnect : kPlatformWtsConsoleConnect);
    else
        report(watch, watch->remote ? kPlatformWtsRemoteDisconnect : kPlatformWtsConsoleDisconnect);
}

// A boolean property of the watched session; fallback when it cannot be read.
bool sessionFlag(PlatformSessionWatch* watch, const char* property, bool fallback) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int value = 0;
    // A synchronous call on the system bus. It also runs inside onLogindProperties, on the watch
    // thread.
    int r = sd_bus_get_property_trivial(watch->system, kLogindName, watch->sessionPath.c_str(),
                                        kLogindSession, property, &error, 'b', &value);
    sd_bus_error_free(&error);
    return r >= 0 ? value != 0 : fallback;
}

int onLogindLock(sd_bus_message*, void* userdata, sd_bus_error*) {
    reportLocked(static_cast<PlatformSessionWatch*>(userdata), true);
    return 0;
}

int onLogindUnlock(sd_bus_message*, void* userdata, sd_bus_error*) {
    reportLocked(static_cast<PlatformSessionWatch*>(userdata), false);
    return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated).
int onLogindProperties(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* watch = static_cast<PlatformSessionWatch*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || interface == nullptr ||
        strcmp(interface, kLogindSession) != 0)
        return 0;
    // -1 means the message said nothing about the property; otherwise the value is 0 or 1.
    int lockedHint = -1, active = -1;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0)
        return 0;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
        const char* name = nullptr;
        if (sd_bus_message_read(message, "s", &name) < 0)
            return 0;
        int* target = nullptr;
        if (name != nullptr && strcmp(name, "LockedHint") == 0)
            target = &lockedHint;
        else if (name != nullptr && strcmp(name, "Active") == 0)
            target = &active;
        // Only LockedHint and Active holding a boolean are read. Any other entry has its variant
        // skipped, so the next dict entry can be reached.
        if (target != nullptr && sd_bus_message_enter_container(message, 'v', "b") > 0) {
            int value = 0;
            if (sd_bus_message_read(message, "b", &value) >= 0)
                *target = value != 0;
            sd_bus_message_exit_container(message);
        } else if (sd_bus_message_skip(message, "v") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(message) < 0)
            return 0;
    }
    sd_bus_message_exit_container(message);
    // Properties sent without their value are read back.
    if (sd_bus_message_enter_container(message, 'a', "s") > 0) {
        const char* name = nullptr;
        while (sd_bus_message_read(message, "s", &name) > 0) {
            if (strcmp(name, "LockedHint") == 0)
                lockedHint = sessionFlag(watch, "LockedHint", watch->locked);
            else if (strcmp(name, "Active") == 0)
                active = sessionFlag(watch, "Active", watch->active);
        }
        sd_bus_message_exit_container(message);
    }
    // The lock change is reported before the active change.
    if (lockedHint >= 0)
        reportLocked(watch, lockedHint != 0);
    if (active >= 0)
        reportActive(watch, active != 0);
    return 0;
}

// A screen saver becoming active counts as a lock, and becoming inactive as an unlock.
int onScreenSaver(sd_bus_message* message, void* userdata, sd_bus_error*) {
    int active = 0;
    if (sd_bus_message_read(message, "b", &active) >= 0)
        reportLocked(static_cast<PlatformSessionWatch*>(userdata), active != 0);
    return 0;
}

// The logind session of this process: by its process, else by
// $XDG_SESSION_ID. Empty when there is none.
std::string findSession(sd_bus* bus) {
    std::string path;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Asks logind for the session that owns this process.
    int r = sd_bus_call_method(bus, kLogindName, kLogindPath, kLogindManager, "GetSessionByPID",
                               &error, &reply, "u", static_cast<uint32_t>(getpid()));
    const char* id = getenv("XDG_SESSION_ID");
    // The session id from the environment is tried only when the lookup by process failed and the
    // variable is set and not empty.
    if (r < 0 && id != nullptr && id[0] != '\0') {
        sd_bus_error_free(&error);
        r = sd_bus_call_method(bus, kLogindName, kLogindPath, kLogindManager, "GetSession", &error,
                               &reply, "s", id);
    }
    const char* found = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "o", &found) >= 0 && found != nullptr)
        path = found;
    // Unref returns null, so reply can be used again by the next call.
    reply = sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (!path.empty())
        return path;

    // A program started outside the session (a user service) watches the
    // user's graphical session: the user's Display property.
    r = sd_bus_call_method(bus, kLogindName, kLogindPath, kLogindManager, "GetUser", &error, &reply,
                           "u", static_cast<uint32_t>(getuid()));
    const char* userPath = nullptr;
    std::string user;
    if (r >= 0 && sd_bus_message_read(reply, "o", &userPath) >= 0 && userPath != nullptr)
        user = userPath;
    reply = sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (!user.empty() &&
        sd_bus_get_property(bus, kLogindName, user.c_str(), "org.freedesktop.login1.User", "Display",
                            &error, &reply, "(so)") >= 0) {
        const char* displayId = nullptr;
        const char* displayPath = nullptr;
        // A Display path of "/" means the user has no display session, which leaves the path
        // empty.
        if (sd_bus_message_read(reply, "(so)", &displayId, &displayPath) >= 0 &&
            displayPath != nullptr && strcmp(displayPath, "/") != 0)
            path = displayPath;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return path;
}

// Returns false when the system bus cannot be opened, no session is found, or any of the three
// subscriptions fails. In those cases the bus is closed again and system is left null.
bool watchLogind(PlatformSessionWatch* watch) {
    if (sd_bus_open_system(&watch->system) < 0) {
        watch->system = nullptr;
        return false;
    }
    watch->sessionPath = findSession(watch->system);
    const char* path = watch->sessionPath.c_str();
    bool subscribed =
        !watch->sessionPath.empty() &&
        sd_bus_match_signal(watch->system, nullptr, kLogindName, path, kLogindSession, "Lock",
                            onLogindLock, watch) >= 0 &&
        sd_bus_match_signal(watch->system, nullptr, kLogindName, path, kLogindSession, "Unlock",
                            onLogindUnlock, watch) >= 0 &&
        sd_bus_match_signal(watch->system, nullptr, kLogindName, path,
                            "org.freedesktop.DBus.Properties", "PropertiesChanged",
                            onLogindProperties, watch) >= 0;
    if (!subscribed) {
        watch->system = sd_bus_flush_close_unref(watch->system);
        return false;
    }
    // The initial state is read after subscribing, so a change made after this point still arrives
    // as a signal.
    watch->remote = sessionFlag(watch, "Remote", false);
    watch->locked = sessionFlag(watch, "LockedHint", false);
    watch->active = sessionFlag(watch, "Active", true);
    return true;
}

// Matches ActiveChanged from any sender on any path. If a single subscription fails, the bus is
// closed and no screen saver is watched.
bool watchScreenSavers(PlatformSessionWatch* watch) {
    if (sd_bus_open_user(&watch->session) < 0) {
        watch->session = nullptr;
        return false;
    }
    for (const char* interface : kScreenSavers) {
        if (sd_bus_match_signal(watch->session, nullptr, nullptr, nullptr, interface,
                                "ActiveChanged", onScreenSaver, watch) < 0) {
            watch->session = sd_bus_flush_close_unref(watch->session);
            return false;
        }
    }
    return true;
}

// Handles what a bus has queued; false when the bus went away.
bool processBus(sd_bus* bus) {
    // sd_bus_process returns a positive value while it still handles queued work and 0 once the
    // queue is empty; each message handled can run a handler.
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return false;
        if (r == 0)
            return true;
    }
}

// Each round drains both buses, which runs the handlers, then polls the stop eventfd together with
// the descriptor of each bus still open.
void* watchThread(void* argument) noexcept {
    auto* watch = static_cast<PlatformSessionWatch*>(argument);
    for (;;) {
        // The list is rebuilt every round, because a bus that failed is closed and set to null.
        sd_bus* buses[2] = {watch->system, watch->session};
        // One slot for the stop signal and at most one for each bus.
        pollfd watched[3];
        nfds_t count = 0;
        watched[count++] = {watch->stopSignal, POLLIN, 0};
        for (sd_bus*& bus : buses) {
            if (bus != nullptr && !processBus(bus)) {
                // A bus that went away stays away; the other one goes on.
                if (bus == watch->system)
                    watch->system = sd_bus_flush_close_unref(watch->system);
                else
                    watch->session = sd_bus_flush_close_unref(watch->session);
                bus = nullptr;
            }
            if (bus != nullptr) {
                int events = sd_bus_get_events(bus);
                // Uses the events that sd-bus asks for, or POLLIN when it reports none or an
                // error.
                watched[count++] = {sd_bus_get_fd(bus), static_cast<short>(events > 0 ? events : POLLIN),
                                    0};
            }
        }
        int ready = poll(watched, count, kPollMilliseconds);
        // Only the stop eventfd ends the loop. Time-outs and poll errors start another round, and
        // the thread keeps running even after both buses are gone.
        if (ready > 0 && watched[0].revents != 0)
            break;
    }
    return nullptr;
}

} // namespace

// Returns null when neither source can be watched or the thread cannot start. outSources gets the
// bits of the sources being watched, or 0.
PlatformSessionWatch* platformSessionWatchStart(PlatformSessionCallback callback, void* context,
                                                unsigned* outSources) {
    if (outSources != nullptr)
        *outSources = 0;
    auto* watch = new (std::nothrow) PlatformSessionWatch;
    if (watch == nullptr)
        return nullptr;
    watch->callback = callback;
    watch->context = context;
    unsigned sources = 0;
    if (watchLogind(watch))
        sources |= kPlatformSessionLogind;
    if (watchScreenSavers(watch))
        sources |= kPlatformSessionScreenSaver;
    if (sources != 0) {
        watch->stopSignal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        watch->threadRunning = watch->stopSignal >= 0 &&
                               pthread_create(&watch->thread, nullptr, watchThread, watch) == 0;
    }
    // platformSessionWatchStop also releases whatever was partly set up here: buses, the eventfd
    // and the struct.
    if (!watch->threadRunning) {
        platformSessionWatchStop(watch);
        return nullptr;
    }
    if (outSources != nullptr)
        *outSources = sources;
    return watch;
}

void platformSessionWatchStop(PlatformSessionWatch* watch) {
    if (watch == nullptr)
        return;
    if (watch->threadRunning) {
        uint64_t one = 1;
        // Writing to the eventfd wakes the thread's poll. The thread is joined before the buses
        // are closed, because it uses them.
        ssize_t ignored = write(watch->stopSignal, &one, sizeof one);
        (void)ignored;
        pthread_join(watch->thread, nullptr);
    }
    if (watch->stopSignal >= 0)
        close(watch->stopSignal);
    sd_bus_flush_close_unref(watch->system);
    sd_bus_flush_close_unref(watch->session);
    delete watch;
}

#else // no sd-bus: no bus to watch

// Without sd-bus, platformSessionWatchStart always returns null and reports no sources.
struct PlatformSessionWatch {};

PlatformSessionWatch* platformSessionWatchStart(PlatformSessionCallback, void*, unsigned* outSources) {
    if (outSources != nullptr)
        *outSources = 0;
    return nullptr;
}

void platformSessionWatchStop(PlatformSessionWatch*) {}

#endif
