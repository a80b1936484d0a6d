#pragma once
// A desktop of the test's or benchmark's own (header only): Xvfb on a free display with
// openbox as its EWMH window manager, DISPLAY set for the test's process and
// its children while it lives, and small Xlib helpers to open windows that
// say which process owns them. Needs Xvfb and openbox (scripts/install-deps
// test) and links libX11.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrova_test {

inline pid_t spawnProgram(const std::vector<std::string>& arguments, int keepDescriptor = -1) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    (void)keepDescriptor; // inherited: created without close-on-exec
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void endProgram(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Xvfb (with -displayfd, so it picks a free display) and openbox.
// True when the window is in the window manager's list (defined below).
inline bool isManaged(Display* x, Window window);

class XDesktop {
  public:
    explicit XDesktop(const char* screen = "1280x800x24", bool windowManager = true) {
        const char* old = getenv("DISPLAY");
        hadDisplay_ = old != nullptr;
        if (hadDisplay_)
            oldDisplay_ = old;
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return;
        xvfb_ = spawnProgram({"Xvfb", "-displayfd", std::to_string(pipeEnds[1]), "-screen", "0",
                              screen, "-nolisten", "tcp", "-noreset"},
                             pipeEnds[1]);
        close(pipeEnds[1]);
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (xvfb_ > 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{pipeEnds[0], POLLIN, 0};
            if (poll(&entry, 1, 200) <= 0)
                continue;
            char c = 0;
            if (read(pipeEnds[0], &c, 1) != 1)
                break;
            if (c == '\n')
                break;
            number += c;
        }
        close(pipeEnds[0]);
        if (number.empty())
            return;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        if (windowManager) {
            openbox_ = spawnProgram({"openbox", "--sm-disable"});
            ready_ = waitForWindowManager();
        } else {
            ready_ = true;
        }
    }
    ~XDesktop() {
        endProgram(openbox_);
        endProgram(xvfb_);
        if (hadDisplay_)
            setenv("DISPLAY", oldDisplay_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }

  private:
    bool waitForWindowManager() {
        Display* x = nullptr;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < deadline) {
            if (x == nullptr)
                x = XOpenDisplay(display_.c_str());
            if (x != nullptr) {
                Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
                Atom type = None;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW,
                                       &type, &format, &items, &after, &data) == Success &&
                    data != nullptr) {
                    XFree(data);
                    if (items == 1)
                        break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (x == nullptr)
            return false;
        // The window manager announces itself before it has finished
        // starting, and a window mapped meanwhile can stay unmanaged; ready
        // means it manages a window (mapped again until it does).
        bool managed = false;
        Window probe = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
        while (!managed && std::chrono::steady_clock::now() < deadline) {
            XMapWindow(x, probe);
            XSync(x, False);
            for (int i = 0; i < 20 && !managed; i++) {
                managed = isManaged(x, probe);
                if (!managed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!managed) {
                XUnmapWindow(x, probe);
                XSync(x, False);
            }
        }
        XDestroyWindow(x, probe);
        XSync(x, False);
        XCloseDisplay(x);
        return managed;
    }

    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    std::string display_;
    std::string oldDisplay_;
    bool hadDisplay_ = false;
    bool ready_ = false;
};

// Opens a top-level window that names its owner and title the way toolkits
// do. pid 0 leaves _NET_WM_PID out; an empty netTitle leaves _NET_WM_NAME
// out (like xterm, which has only WM_NAME, given here as Latin-1).
inline Window openTestWindow(Display* x, unsigned long pid, const std::string& netTitle,
                             const std::string& latin1Title = "") {
    Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 10, 10, 120, 80, 0, 0,
                                        WhitePixel(x, DefaultScreen(x)));
    if (pid != 0) {
        Atom wmPid = XInternAtom(x, "_NET_WM_PID", False);
        XChangeProperty(x, window, wmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
    }
    if (!netTitle.empty()) {
        Atom name = XInternAtom(x, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
        XChangeProperty(x, window, name, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(netTitle.data()),
                        static_cast<int>(netTitle.size()));
    }
    if (!latin1Title.empty()) {
        XChangeProperty(x, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(latin1Title.data()),
                        static_cast<int>(latin1Title.size()));
    }
    XMapWindow(x, window);
    XSync(x, False);
    return window;
}

// Windows in the window manager's list right now.
inline size_t managedWindowCount(Display* x) {
    Atom list = XInternAtom(x, "_NET_CLIENT_LIST", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 1 << 16, False, XA_WINDOW, &type,
                           &format, &items, &after, &data) != Success)
        return 0;
    if (data != nullptr)
        XFree(data);
    return items;
}

// Waits (at most 30 s, a guard against hanging) until the window manager
// lists at least count windows; false when it does not.
inline bool waitForManagedWindows(Display* x, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (managedWindowCount(x) < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// True when the window is in the window manager's list.
inline bool isManaged(Display* x, Window window) {
    Atom list = XInternAtom(x, "_NET_CLIENT_LIST", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 1 << 16, False, XA_WINDOW, &type,
                           &format, &items, &after, &data) != Success ||
        data == nullptr)
        return false;
    bool found = false;
    auto* windows = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < items; i++)
        found = found || windows[i] == window;
    XFree(data);
    return found;
}

} // namespace kestrova_test
