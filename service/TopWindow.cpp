// The top-window watch around adapter calls.

#include "service/TopWindow.h"

#include "common/runtime/Log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kInitialListSize = 256;
constexpr auto kPassInterval = std::chrono::milliseconds(300);
// Titles are read into room for 512 wide characters, terminator included.
constexpr size_t kTitleCharacters = 511;
// The desktop's input-method windows: raising them would put an invisible
// helper above the user's windows.
constexpr const char* kInputMethodTitles[] = {"MSCTFIME UI", "Default IME"};

constexpr int kPassSnapshot = 1;
constexpr int kPassWatch = 2;

struct TopWindowGlobals {
    // Guards starting and ending: two adapter calls may overlap.
    std::mutex control;
    int users = 0;
    bool active = false;

    // The watch. Touched only by the pass that runs: the snapshot ends before
    // the polling thread starts, and the list is released after it has ended.
    PlatformDesktop* desktop = nullptr;
    std::atomic<uint32_t> targetProcess{0};
    std::atomic<bool> allWindows{false};
    std::vector<PlatformDesktopWindow> list; // WNDList, listSize entries
    int listSize = kInitialListSize;         // kept for later watches
    int count = 0;
    int passMode = kPassSnapshot;

    // Tells the polling thread to end; the condition wakes it from its sleep
    // so that the adapter call's answer does not wait for the interval.
    std::mutex sleepMutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};
TopWindowGlobals gTop;

bool isInputMethodTitle(const std::string& title) {
    for (const char* name : kInputMethodTitles) {
        if (title == name)
            return true;
    }
    return false;
}

// A title comes from another program: no line breaks of its own in our log.
std::string printableTitle(std::string title) {
    for (char& c : title) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    return title;
}

// EnumWindows over the window manager's list.
void runPass() {
    std::vector<PlatformDesktopWindow> windows;
    if (!platformDesktopTopWindows(gTop.desktop, windows))
        return;
    for (PlatformDesktopWindow window : windows) {
        if (!raiseNewWindows(window, 0))
            return;
    }
}

bool stopRequested() {
    std::lock_guard<std::mutex> hold(gTop.sleepMutex);
    return gTop.stop;
}

void pollWindows() noexcept {
    try {
        gTop.passMode = kPassWatch;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(gTop.sleepMutex);
                if (gTop.wake.wait_for(hold, kPassInterval, [] { return gTop.stop; }))
                    return;
            }
            runPass();
            if (stopRequested())
                return;
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

// Ends the polling thread and releases the watch. Called with control held.
void endWatch() {
    {
        std::lock_guard<std::mutex> hold(gTop.sleepMutex);
        gTop.stop = true;
    }
    gTop.wake.notify_all();
    if (gTop.thread.joinable())
        gTop.thread.join();
    gTop.allWindows.store(false);
    std::vector<PlatformDesktopWindow>().swap(gTop.list);
    gTop.count = 0;
    platformDesktopClose(gTop.desktop);
    gTop.desktop = nullptr;
    gTop.active = false;
}

} // namespace

bool raiseNewWindows(PlatformDesktopWindow window, intptr_t) noexcept {
    try {
        if (gTop.desktop == nullptr)
            return false;
        uint32_t process = platformDesktopWindowProcess(gTop.desktop, window);
        if (process != gTop.targetProcess.load() && !gTop.allWindows.load())
            return true;

        if (gTop.count >= gTop.listSize) {
            try {
                gTop.list.resize(static_cast<size_t>(gTop.listSize) * 2, 0);
            } catch (...) {
                logError("", "Resizing WNDListSize failed");
                return false;
            }
            gTop.listSize *= 2;
            logNormalNumber("Resize WNDListSize to ", gTop.listSize);
        }

        if (gTop.passMode == kPassWatch) {
            for (int i = 0; i < gTop.count; i++) {
                if (gTop.list[static_cast<size_t>(i)] == window)
                    return true;
            }
            std::string title = platformDesktopWindowTitle(gTop.desktop, window, kTitleCharacters);
            if (!isInputMethodTitle(title)) {
                logNormal("Set UI top: ", printableTitle(title).c_str());
                platformDesktopKeepAbove(gTop.desktop, window);
                logNormal("Set UI top: ", "Complete");
            }
        }
        gTop.list[static_cast<size_t>(gTop.count++)] = window;
        return true;
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
        return false;
    }
}

void startTopWindowWatch(uint32_t processId, int allWindows) noexcept {
    try {
        std::lock_guard<std::mutex> hold(gTop.control);
        gTop.users++;
        if (gTop.users > 1) {
            // Another call's watch runs: it serves this call too.
            if (gTop.active && allWindows != 0)
                gTop.allWindows.store(true);
            return;
        }
        gTop.desktop = platformDesktopOpen();
        if (gTop.desktop == nullptr) {
            logWarning("Set UI top: ", "No display");
            return;
        }
        gTop.active = true;
        gTop.targetProcess.store(processId);
        gTop.allWindows.store(allWindows != 0);
        gTop.list.assign(static_cast<size_t>(gTop.listSize), 0);
        gTop.count = 0;

        // The windows that exist now stay where they are.
        gTop.passMode = kPassSnapshot;
        runPass();

        {
            std::lock_guard<std::mutex> sleeping(gTop.sleepMutex);
            gTop.stop = false;
        }
        try {
            gTop.thread = std::thread(pollWindows);
        } catch (...) {
            logError("Set UI top: ", "Cannot start the watch thread");
            endWatch();
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

void stopTopWindowWatch() noexcept {
    try {
        std::lock_guard<std::mutex> hold(gTop.control);
        if (gTop.users == 0)
            return;
        gTop.users--;
        if (gTop.users == 0 && gTop.active)
            endWatch();
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

int topWindowListSize() noexcept { return gTop.listSize; }
