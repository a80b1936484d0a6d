// Message windows over Unix sockets: a frame and its result cross between
// threads synchronously, the class is taken once, a dead program's socket is
// replaced, long runtime folders still work, frames are capped, a post does
// not wait and closing ends the receiver.

#include "common/platform/Platform.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace kestrova_test;

namespace {

// Owns one window for a scope and passes whatever pointer it holds to platformWindowDestroy when
// the scope ends, null included when creation was refused. A test that destroys its window by hand
// sets the pointer to null afterwards, so the destructor does not pass the same window a second
// time.
struct WindowPtr {
    PlatformWindow* window = nullptr;
    ~WindowPtr() { platformWindowDestroy(window); }
};

// Answers every frame with message + wParam + data length until closed and
// counts what it saw.
struct Receiver {
    PlatformWindow* window;
    // Counts only Message events, the ones that got a reply, while eventCount also counts
    // Malformed ones. The post at the end of the first test is the fifth frame, because the
    // oversize sends before it produced no Message.
    std::atomic<int> frames{0};
    std::atomic<int> eventCount{0};
    // Starts at Closed, a value the loop never stores because it returns on Closed, so any other
    // value shows that an event really arrived.
    std::atomic<PlatformWindowEvent> lastEvent{PlatformWindowEvent::Closed};
    std::string lastData; // read only after a synchronous send returned
    std::thread thread;

    // The thread starts receiving as soon as the object is built, so the window must exist before
    // the Receiver and must outlive it.
    explicit Receiver(PlatformWindow* w) : window(w) {
        thread = std::thread([this] {
            for (;;) {
                PlatformWindowMessage message {};
                long detail = 0;
                PlatformWindowEvent event = platformWindowReceive(window, &message, &detail);
                if (event == PlatformWindowEvent::Closed)
                    return;
                lastEvent = event;
                eventCount++;
                // Events other than Message are counted, but they get no data copy and no reply.
                if (event != PlatformWindowEvent::Message)
                    continue;
                lastData.assign(message.data != nullptr ? reinterpret_cast<const char*>(message.data) : "",
                                message.dataLength);
                frames++;
                // The reply is (message + wParam + dataLength) times lParam, or times 1 when
                // lParam is 0. For 0x401 with lParam -3 and data "x" that is (1025 + 0 + 1) * -3 =
                // -3078, the value the tests compute again on their side.
                platformWindowReply(window, static_cast<int64_t>(message.message + message.wParam +
                                                                 message.dataLength) *
                                                (message.lParam != 0 ? message.lParam : 1));
            }
        });
    }
    // Closing comes before join because the thread sits in platformWindowReceive until Closed
    // comes back; joining first would wait forever.
    ~Receiver() {
        platformWindowClose(window);
        thread.join();
    }
};

} // namespace

class PlatformWindowTest : public ::testing::Test {
  protected:
    // Each test gets a fresh folder and points KESTROVA_RUNTIME_DIR into it, so sockets land under
    // <folder>/runtime/windows/<name> and never clash between tests.
    TempFolder folder {"kestrova-window"};
    ScopedEnv runtime {"KESTROVA_RUNTIME_DIR", folder.path() + "/runtime"};
};

TEST_F(PlatformWindowTest, FrameAndResultCrossSynchronously) {
    int error = 0;
    // 1024 is this window's own data cap: the 1024-byte case below still passes, and the 1025-byte
    // send later is refused by the window itself.
    WindowPtr window {platformWindowCreate("TestWindow", 1024, &error)};
    ASSERT_NE(window.window, nullptr) << error;
    struct stat info {};
    ASSERT_EQ(stat((folder.path() + "/runtime/windows/TestWindow").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The socket file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(platformWindowExists("TestWindow"));
    EXPECT_FALSE(platformWindowExists("OtherWindow"));

    Receiver receiver(window.window);
    struct Case {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
        std::string data;
    };
    // "hello" is sent with its terminating zero (6 bytes), so zero bytes must cross unchanged; the
    // empty case sends no data at all; the last case sits exactly at the 1024 cap and expects (16
    // + 1 + 1024) * 2 = 2082.
    const Case cases[] = {{0x4A, 0, 0, std::string("hello", 6)},
                          {0x2B1, 7, 0, ""},
                          {0x401, 0, -3, "x"},
                          {0x10, 1, 2, std::string(1024, 'd')}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        int64_t result = 0;
        ASSERT_TRUE(platformWindowSend("TestWindow", c.message, c.wParam, c.lParam, c.data.data(), c.data.size(),
                                       &result, 5000, &error))
            << error;
        EXPECT_EQ(result, static_cast<int64_t>(c.message + c.wParam + c.data.size()) * (c.lParam ? c.lParam : 1));
        EXPECT_EQ(receiver.lastData, c.data);
    }
    // Probes (platformWindowExists) are no events.
    EXPECT_EQ(receiver.eventCount.load(), 4);

    // Too much data: the sender refuses past the hard cap, the window past its own.
    std::string over(1025, 'o');
    // 1025 bytes stays under the hard cap, so the frame leaves the sender. The window drops it as
    // Malformed without a reply, the sender sees the connection reset, and that Malformed event is
    // the fifth one counted.
    EXPECT_FALSE(platformWindowSend("TestWindow", 0x4A, 0, 0, over.data(), over.size(), nullptr, 5000, &error));
    EXPECT_EQ(error, ECONNRESET);
    EXPECT_TRUE(waitFor([&] { return receiver.eventCount.load() == 5; }));
    EXPECT_EQ(receiver.lastEvent.load(), PlatformWindowEvent::Malformed);
    std::string huge(kPlatformWindowDataLimit + 1, 'h');
    EXPECT_FALSE(platformWindowSend("TestWindow", 0x4A, 0, 0, huge.data(), huge.size(), nullptr, 5000, &error));
    EXPECT_EQ(error, EMSGSIZE);

    // A post hands the frame over without waiting for its result.
    EXPECT_TRUE(platformWindowPost("TestWindow", 0x401, 0, 0, "p", 1, &error));
    // Five frames: the four sends plus this post. The waitFor covers the post returning before the
    // receiver has handled the frame.
    EXPECT_TRUE(waitFor([&] { return receiver.frames.load() == 5; }));
}

TEST_F(PlatformWindowTest, ClassIsTakenOnceAndFreedByClosing) {
    int error = 0;
    WindowPtr first {platformWindowCreate("Once", 64, &error)};
    ASSERT_NE(first.window, nullptr);
    WindowPtr second {platformWindowCreate("Once", 64, &error)};
    EXPECT_EQ(second.window, nullptr);
    EXPECT_EQ(error, EEXIST);

    // Closing from another thread ends a waiting receiver and frees the class.
    std::atomic<bool> ended {false};
    // This thread is blocked in platformWindowReceive when the window is closed. The 50 ms sleep
    // only makes it likely that it is already waiting; it does not order the two threads.
    std::thread waiter([&] {
        PlatformWindowMessage message {};
        ended = platformWindowReceive(first.window, &message, nullptr) == PlatformWindowEvent::Closed;
    });
    usleep(50 * 1000);
    platformWindowClose(first.window);
    waiter.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(platformWindowExists("Once"));
    // After closing, the socket file is gone, so a send finds no window and fails at once with
    // ENOENT rather than waiting out its timeout.
    EXPECT_FALSE(platformWindowSend("Once", 0x4A, 0, 0, nullptr, 0, nullptr, 1000, &error));
    EXPECT_EQ(error, ENOENT);
    platformWindowDestroy(first.window);
    first.window = nullptr;
    // Once the window is destroyed, the same name can be taken again.
    WindowPtr again {platformWindowCreate("Once", 64, &error)};
    EXPECT_NE(again.window, nullptr) << error;
}

TEST_F(PlatformWindowTest, SocketOfADeadProgramIsReplaced) {
    // A socket file nobody listens on, as a killed program leaves it.
    std::string windows = folder.path() + "/runtime/windows";
    // Both folders are made by hand and narrowed to 0700 before the leftover socket is bound
    // inside them.
    std::filesystem::create_directories(windows);
    chmod((folder.path() + "/runtime").c_str(), 0700);
    chmod(windows.c_str(), 0700);
    // Bound but never listened on, then closed: the socket file stays, yet nothing accepts.
    // platformWindowExists reports such a file as absent, and platformWindowCreate must replace it
    // instead of failing.
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string path = windows + "/Stale";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    EXPECT_FALSE(platformWindowExists("Stale"));

    int error = 0;
    WindowPtr window {platformWindowCreate("Stale", 64, &error)};
    ASSERT_NE(window.window, nullptr) << error;
    Receiver receiver(window.window);
    EXPECT_TRUE(platformWindowSend("Stale", 1, 0, 0, nullptr, 0, nullptr, 5000, &error)) << error;
}

TEST_F(PlatformWindowTest, LongRuntimeFolderAndBadNames) {
    // Two 60-character levels plus windows/ARDEQKestrovaWatchdog give a socket path longer than
    // the 108 bytes a Linux sun_path holds, yet create and send must still work.
    std::string deep = folder.path() + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
    ScopedEnv longRuntime("KESTROVA_RUNTIME_DIR", deep);
    int error = 0;
    WindowPtr window {platformWindowCreate("ARDEQKestrovaWatchdog", 64, &error)};
    ASSERT_NE(window.window, nullptr) << error;
    Receiver receiver(window.window);
    int64_t result = 0;
    EXPECT_TRUE(platformWindowSend("ARDEQKestrovaWatchdog", 2, 3, 0, "ab", 2, &result, 5000, &error)) << error;
    // 2 + 3 + 2 data bytes = 7; lParam 0 multiplies by 1.
    EXPECT_EQ(result, 7);

    // Empty, dot, dot-dot and names with a slash are refused with EINVAL, and probing them reports
    // no window.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        SCOPED_TRACE(bad);
        WindowPtr refused {platformWindowCreate(bad, 64, &error)};
        EXPECT_EQ(refused.window, nullptr);
        EXPECT_EQ(error, EINVAL);
        EXPECT_FALSE(platformWindowExists(bad));
    }
    // For a 201-character name only the refusal is checked, not its error code.
    WindowPtr tooLong {platformWindowCreate(std::string(201, 'l').c_str(), 64, &error)};
    EXPECT_EQ(tooLong.window, nullptr);
}

// A receiver that hangs (never takes a connection) holds a sender back for
// a few seconds, not for good.
TEST_F(PlatformWindowTest, HungReceiverLetsTheSenderGo) {
    int error = 0;
    WindowPtr window {platformWindowCreate("Hung", 64, &error)};
    ASSERT_NE(window.window, nullptr) << error;
    int posted = 0;
    bool refused = false;
    // Nothing ever receives on this window, so posts pile up until one blocks. The loop stops
    // after 64 tries or at the first refusal, and that refusal must come as ETIMEDOUT.
    while (posted < 64 && !refused) {
        if (platformWindowPost("Hung", 1, 0, 0, "x", 1, &error))
            posted++;
        else
            refused = true;
    }
    EXPECT_TRUE(refused) << posted << " frames taken by a window that reads none";
    EXPECT_EQ(error, ETIMEDOUT);
}
