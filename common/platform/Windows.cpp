// Message windows over Unix sockets: a listening SOCK_SEQPACKET socket per
// window class in the per-user runtime folder. One connection carries one
// frame and its result, which gives the synchronous hand-over of a
// window message; record boundaries keep a frame whole or absent.

#include "common/platform/Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

// The frame: this header, then dataLength bytes.
struct FrameHeader {
    uint32_t message;
    uint32_t dataLength;
    uint64_t wParam;
    int64_t lParam;
};
static_assert(sizeof(FrameHeader) == 24, "the frame header has no padding");

constexpr size_t kClassNameLimit = 200;
// A peer gets this long to send its frame once connected, so a stalled peer
// cannot hold the window's single thread.
constexpr int kFrameWaitMilliseconds = 2000;
// How long a sender waits to be let in and to hand its frame over.
constexpr time_t kConnectWaitSeconds = 5;

bool validClassName(const char* name) {
    if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strlen(name) <= kClassNameLimit && strchr(name, '/') == nullptr;
}

void closeDescriptor(int& descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}

// A socket address for folder/name. Long folders (deep temporary folders in
// tests) do not fit sun_path: the name is then reached through an O_PATH
// descriptor of the folder, which outDirectory keeps open until the caller
// has bound or connected.
bool socketAddress(const std::string& folder, const char* name, sockaddr_un& outAddress,
                   int& outDirectory) {
    outDirectory = -1;
    memset(&outAddress, 0, sizeof outAddress);
    outAddress.sun_family = AF_UNIX;
    std::string path = folder + "/" + name;
    if (path.size() >= sizeof outAddress.sun_path) {
        outDirectory = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (outDirectory < 0)
            return false;
        path = "/proc/self/fd/" + std::to_string(outDirectory) + "/" + name;
        if (path.size() >= sizeof outAddress.sun_path) {
            closeDescriptor(outDirectory);
            errno = ENAMETOOLONG;
            return false;
        }
    }
    memcpy(outAddress.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects to the window of that class: the descriptor, or -1 with errno
// (ENOENT when nobody listens there).
int connectWindow(const char* className) {
    if (!validClassName(className)) {
        errno = ENOENT; // no window can have that class
        return -1;
    }
    int error = 0;
    std::string folder = platformRuntimeSubfolder("windows", &error);
    if (folder.empty()) {
        errno = error != 0 ? error : EACCES;
        return -1;
    }
    sockaddr_un address {};
    int directory = -1;
    if (!socketAddress(folder, className, address, directory))
        return -1;
    int descriptor = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // A receiver that hangs with a full backlog would hold connect and send
    // for good; they give up instead.
    struct timeval sendLimit {kConnectWaitSeconds, 0};
    if (descriptor >= 0)
        setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    if (descriptor >= 0 &&
        connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        closeDescriptor(descriptor);
        if (saved == ECONNREFUSED || saved == ENOENT || saved == ENOTDIR)
            saved = ENOENT;
        else if (saved == EAGAIN || saved == EINPROGRESS)
            saved = ETIMEDOUT; // the receiver let nobody in for kConnectWaitSeconds
        errno = saved;
    }
    int saved = errno;
    closeDescriptor(directory);
    errno = saved;
    return descriptor;
}

// Sends one frame on a connected socket.
bool sendFrame(int descriptor, uint32_t message, uint64_t wParam, int64_t lParam, const void* data,
               size_t dataLength, int& outError) {
    if (dataLength > kPlatformWindowDataLimit || (data == nullptr && dataLength != 0)) {
        outError = EMSGSIZE;
        return false;
    }
    std::vector<unsigned char> frame(sizeof(FrameHeader) + dataLength);
    FrameHeader header {message, static_cast<uint32_t>(dataLength), wParam, lParam};
    memcpy(frame.data(), &header, sizeof header);
    if (dataLength != 0)
        memcpy(frame.data() + sizeof header, data, dataLength);
    ssize_t sent;
    do {
        sent = send(descriptor, frame.data(), frame.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(frame.size())) {
        outError = sent < 0 ? errno : EMSGSIZE;
        return false;
    }
    return true;
}

// Waits for descriptor (or the close signal) to become readable: 1 readable,
// 0 time-out, -1 closed or error.
int waitReadable(int descriptor, int closeSignal, int timeoutMilliseconds) {
    pollfd watched[2] = {{descriptor, POLLIN, 0}, {closeSignal, POLLIN, 0}};
    nfds_t count = closeSignal >= 0 ? 2 : 1;
    for (;;) {
        int ready = poll(watched, count, timeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0)
            return 0;
        if (count == 2 && watched[1].revents != 0)
            return -1;
        return 1;
    }
}

void sleepMilliseconds(long milliseconds) {
    struct timespec delay {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

} // namespace

struct PlatformWindow {
    std::string path;          // socket file, for unlinking
    int listener = -1;
    int nameLock = -1;         // flock held while the window exists
    int closeSignal = -1;      // eventfd written by platformWindowClose
    int connection = -1;       // the peer whose frame awaits its reply
    std::atomic<bool> closed{false};
    size_t maxData = 0;
    std::vector<unsigned char> buffer;
};

bool platformWindowExists(const char* className) {
    int descriptor = connectWindow(className);
    if (descriptor < 0)
        return false;
    close(descriptor);
    return true;
}

PlatformWindow* platformWindowCreate(const char* className, size_t maxData, int* outError) {
    auto fail = [outError](int error) -> PlatformWindow* {
        if (outError != nullptr)
            *outError = error;
        return nullptr;
    };
    if (outError != nullptr)
        *outError = 0;
    if (!validClassName(className))
        return fail(EINVAL);
    int error = 0;
    std::string folder = platformRuntimeSubfolder("windows", &error);
    if (folder.empty())
        return fail(error != 0 ? error : EACCES);

    auto* window = new (std::nothrow) PlatformWindow;
    if (window == nullptr)
        return fail(ENOMEM);
    window->maxData = maxData < kPlatformWindowDataLimit ? maxData : kPlatformWindowDataLimit;
    window->path = folder + "/" + className;

    // The name lock decides between two creators: whoever holds it owns the
    // class, so neither can remove the other's fresh socket as stale.
    std::string lockPath = folder + "/." + className + ".lock";
    window->nameLock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (window->nameLock < 0) {
        error = errno;
        platformWindowDestroy(window);
        return fail(error);
    }
    if (flock(window->nameLock, LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? EEXIST : errno;
        platformWindowDestroy(window);
        return fail(error);
    }
    if (platformWindowExists(className)) {
        platformWindowDestroy(window);
        return fail(EEXIST);
    }
    unlink(window->path.c_str()); // a socket left by a program that died

    sockaddr_un address {};
    int directory = -1;
    bool made = socketAddress(folder, className, address, directory);
    if (made) {
        window->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        made = window->listener >= 0 &&
               bind(window->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               chmod(window->path.c_str(), 0600) == 0 && listen(window->listener, 16) == 0;
    }
    error = errno;
    closeDescriptor(directory);
    if (made) {
        window->closeSignal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        made = window->closeSignal >= 0;
        error = errno;
    }
    if (made) {
        try {
            window->buffer.resize(sizeof(FrameHeader) + window->maxData + 1);
        } catch (...) {
            made = false;
            error = ENOMEM;
        }
    }
    if (!made) {
        platformWindowDestroy(window);
        return fail(error != 0 ? error : EIO);
    }
    return window;
}

PlatformWindowEvent platformWindowReceive(PlatformWindow* window, PlatformWindowMessage* outMessage,
                                          long* outDetail) {
    long ignored = 0;
    long& detail = outDetail != nullptr ? *outDetail : ignored;
    detail = 0;
    if (outMessage != nullptr)
        *outMessage = PlatformWindowMessage {0, 0, 0, nullptr, 0};
    if (window == nullptr)
        return PlatformWindowEvent::Closed;
    closeDescriptor(window->connection); // a frame that got no reply
    for (;;) {
        if (window->closed.load())
            return PlatformWindowEvent::Closed;
        int ready = waitReadable(window->listener, window->closeSignal, -1);
        if (ready < 0 || window->closed.load())
            return PlatformWindowEvent::Closed;
        int connection = accept4(window->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            detail = errno;
            sleepMilliseconds(50); // descriptors exhausted: do not spin
            return PlatformWindowEvent::Error;
        }
        // Who is on the other end is settled before a byte is read.
        ucred peer {};
        socklen_t peerLength = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
            peer.uid != geteuid()) {
            close(connection);
            detail = peerLength == sizeof peer ? static_cast<long>(peer.uid) : -1;
            return PlatformWindowEvent::PeerRefused;
        }
        ready = waitReadable(connection, window->closeSignal, kFrameWaitMilliseconds);
        if (ready <= 0) {
            close(connection);
            if (ready < 0 && window->closed.load())
                return PlatformWindowEvent::Closed;
            return PlatformWindowEvent::TimedOut;
        }
        ssize_t received;
        do {
            received = recv(connection, window->buffer.data(), window->buffer.size(), MSG_TRUNC);
        } while (received < 0 && errno == EINTR);
        if (received == 0 || (received < 0 && errno == ECONNRESET)) {
            close(connection); // a probe: connected and left without a frame
            continue;
        }
        if (received < 0) {
            detail = errno;
            close(connection);
            return PlatformWindowEvent::Error;
        }
        FrameHeader header {};
        size_t length = static_cast<size_t>(received);
        if (length >= sizeof header)
            memcpy(&header, window->buffer.data(), sizeof header);
        if (length < sizeof header || length > sizeof header + window->maxData ||
            header.dataLength != length - sizeof header) {
            close(connection);
            detail = static_cast<long>(received);
            return PlatformWindowEvent::Malformed;
        }
        window->buffer[length] = 0;
        window->connection = connection;
        if (outMessage != nullptr) {
            outMessage->message = header.message;
            outMessage->wParam = header.wParam;
            outMessage->lParam = header.lParam;
            outMessage->dataLength = header.dataLength;
            outMessage->data =
                header.dataLength != 0 ? window->buffer.data() + sizeof header : nullptr;
        }
        return PlatformWindowEvent::Message;
    }
}

void platformWindowReply(PlatformWindow* window, int64_t result) {
    if (window == nullptr || window->connection < 0)
        return;
    ssize_t sent;
    do {
        sent = send(window->connection, &result, sizeof result, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    closeDescriptor(window->connection);
}

void platformWindowClose(PlatformWindow* window) {
    if (window == nullptr || window->closed.exchange(true))
        return;
    if (!window->path.empty() && window->listener >= 0)
        unlink(window->path.c_str());
    if (window->closeSignal >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(window->closeSignal, &one, sizeof one);
        (void)ignored;
    }
}

void platformWindowDestroy(PlatformWindow* window) {
    if (window == nullptr)
        return;
    platformWindowClose(window);
    closeDescriptor(window->connection);
    closeDescriptor(window->listener);
    closeDescriptor(window->closeSignal);
    closeDescriptor(window->nameLock);
    delete window;
}

bool platformWindowSend(const char* className, uint32_t message, uint64_t wParam, int64_t lParam,
                        const void* data, size_t dataLength, int64_t* outResult,
                        unsigned waitMilliseconds, int* outError) {
    int error = 0;
    if (outResult != nullptr)
        *outResult = 0;
    int descriptor = connectWindow(className);
    bool done = false;
    if (descriptor < 0) {
        error = errno;
    } else if (!sendFrame(descriptor, message, wParam, lParam, data, dataLength, error)) {
        if (error == EPIPE) // the receiver closed before the frame was in
            error = ECONNRESET;
    } else {
        int wait = waitMilliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(waitMilliseconds);
        int ready = waitReadable(descriptor, -1, wait);
        int64_t result = 0;
        ssize_t received = -1;
        if (ready > 0) {
            do {
                received = recv(descriptor, &result, sizeof result, 0);
            } while (received < 0 && errno == EINTR);
        }
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (received != static_cast<ssize_t>(sizeof result)) {
            error = ECONNRESET;
        } else {
            done = true;
            if (outResult != nullptr)
                *outResult = result;
        }
    }
    closeDescriptor(descriptor);
    if (outError != nullptr)
        *outError = error;
    return done;
}

bool platformWindowPost(const char* className, uint32_t message, uint64_t wParam, int64_t lParam,
                        const void* data, size_t dataLength, int* outError) {
    int error = 0;
    int descriptor = connectWindow(className);
    bool done = false;
    if (descriptor < 0)
        error = errno;
    else
        done = sendFrame(descriptor, message, wParam, lParam, data, dataLength, error);
    closeDescriptor(descriptor);
    if (outError != nullptr)
        *outError = error;
    return done;
}
