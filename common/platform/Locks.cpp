// Per-user named locks and the system-wide log lock, both flock(2) on files:
// the kernel drops a lock when its holder dies, which is what an abandoned
// mutex gives the next caller.

#include "common/platform/Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <climits>
#include <new>
#include <string>
#include <vector>

struct PlatformLock {
    int descriptor;
};

namespace {

constexpr const char* kLogLockPath = "/tmp/.QXLog.lock";
constexpr long kRetryMilliseconds = 5;

long long monotonicMilliseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMilliseconds(long milliseconds) {
    struct timespec delay {};
    delay.tv_sec = milliseconds / 1000;
    delay.tv_nsec = (milliseconds % 1000) * 1000000L;
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

bool validLockName(const char* name) {
    if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strchr(name, '/') == nullptr;
}

} // namespace

PlatformLock* platformLockAcquire(const char* name, unsigned waitMilliseconds, int* outError) {
    if (outError != nullptr)
        *outError = 0;
    if (!validLockName(name)) {
        if (outError != nullptr)
            *outError = EINVAL;
        return nullptr;
    }
    int error = 0;
    std::string folder = platformRuntimeSubfolder("locks", &error);
    if (folder.empty()) {
        if (outError != nullptr)
            *outError = error != 0 ? error : EACCES;
        return nullptr;
    }
    std::string path = folder + "/" + name;
    int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        if (outError != nullptr)
            *outError = errno;
        return nullptr;
    }
    const long long deadline = monotonicMilliseconds() + waitMilliseconds;
    for (;;) {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            if (outError != nullptr)
                *outError = errno;
            close(descriptor);
            return nullptr;
        }
        long long left = deadline - monotonicMilliseconds();
        if (left <= 0) {
            close(descriptor);
            return nullptr;
        }
        sleepMilliseconds(left < kRetryMilliseconds ? static_cast<long>(left) : kRetryMilliseconds);
    }
    PlatformLock* lock = new (std::nothrow) PlatformLock{descriptor};
    if (lock == nullptr) {
        if (outError != nullptr)
            *outError = ENOMEM;
        close(descriptor);
    }
    return lock;
}

void platformLockRelease(PlatformLock* lock) {
    if (lock == nullptr)
        return;
    flock(lock->descriptor, LOCK_UN);
    close(lock->descriptor);
    delete lock;
}

int platformLogLockAcquire() {
    // Open without O_CREAT first: with fs.protected_regular, an O_CREAT open of
    // another user's file in sticky /tmp is refused even though it exists.
    int descriptor = open(kLogLockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0 && errno == ENOENT) {
        descriptor = open(kLogLockPath, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (descriptor >= 0)
            fchmod(descriptor, 0666); // whatever the umask, every user must open it
        else if (errno == EEXIST)
            descriptor = open(kLogLockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (descriptor < 0)
        return -1;
    while (flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(descriptor);
            return -1;
        }
    }
    return descriptor;
}

void platformLogLockRelease(int descriptor) {
    if (descriptor < 0)
        return;
    flock(descriptor, LOCK_UN);
    close(descriptor);
}

struct PlatformLockActivity {
    int inotify = -1;
    std::vector<std::string> paths;
};

namespace {

// Creates each file when missing and watches it; false with errno set.
bool watchLockFiles(PlatformLockActivity* activity) {
    for (const std::string& path : activity->paths) {
        int descriptor = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0)
            return false;
        close(descriptor);
        if (inotify_add_watch(activity->inotify, path.c_str(),
                              IN_OPEN | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
            return false;
    }
    return true;
}

} // namespace

PlatformLockActivity* platformLockActivityOpen(const char* const* names, size_t count,
                                               int* outError) {
    if (outError != nullptr)
        *outError = 0;
    int error = 0;
    std::string folder = platformRuntimeSubfolder("locks", &error);
    if (folder.empty()) {
        if (outError != nullptr)
            *outError = error != 0 ? error : EACCES;
        return nullptr;
    }
    auto* activity = new (std::nothrow) PlatformLockActivity;
    if (activity == nullptr) {
        if (outError != nullptr)
            *outError = ENOMEM;
        return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
        if (!validLockName(names[i])) {
            delete activity;
            if (outError != nullptr)
                *outError = EINVAL;
            return nullptr;
        }
        activity->paths.push_back(folder + "/" + names[i]);
    }
    activity->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (activity->inotify < 0 || !watchLockFiles(activity)) {
        if (outError != nullptr)
            *outError = errno;
        platformLockActivityClose(activity);
        return nullptr;
    }
    return activity;
}

int platformLockActivityWait(PlatformLockActivity* activity, int timeoutMilliseconds) {
    if (activity == nullptr)
        return -1;
    const long long deadline =
        monotonicMilliseconds() + (timeoutMilliseconds > 0 ? timeoutMilliseconds : 0);
    int seen = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        long long left = deadline - monotonicMilliseconds();
        struct pollfd waiter {};
        waiter.fd = activity->inotify;
        waiter.events = POLLIN;
        int ready = poll(&waiter, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (ready == 0)
            return seen;
        ssize_t length = read(activity->inotify, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -1;
        }
        bool lost = false;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
            if (event->mask & IN_OPEN)
                seen++;
            if (event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF))
                lost = true;
            offset += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
        if (lost) {
            // A removed file is made again, so that senders and the watch
            // meet on the same file once more.
            seen = INT_MAX / 2;
            watchLockFiles(activity);
        }
        // A drain (no time) reads until the queue is empty.
        if (seen > 0 && timeoutMilliseconds > 0)
            return seen;
    }
}

void platformLockActivityClose(PlatformLockActivity* activity) {
    if (activity == nullptr)
        return;
    if (activity->inotify >= 0)
        close(activity->inotify);
    delete activity;
}
