// Dialogs of the test component: with KESTROVA_TEST_COMPONENT_DIALOG set to
// titles separated by "|", every method call opens one top-level window per
// title in the calling process (as a real component's PIN prompt would),
// keeps them open for KESTROVA_TEST_COMPONENT_DIALOG_MS milliseconds (2000 by
// default) and closes them before the call answers. The windows name their
// process (_NET_WM_PID) and title (_NET_WM_NAME) as toolkits do.

#include "tests/testcomponent/TestDialog.h"

#include <cstdlib>
#include <string>
#include <vector>

#ifdef KESTROVA_TEST_COMPONENT_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

void testComponentShowDialogs() noexcept {
#ifdef KESTROVA_TEST_COMPONENT_X11
    try {
        const char* titles = getenv("KESTROVA_TEST_COMPONENT_DIALOG");
        if (titles == nullptr || titles[0] == '\0')
            return;
        const char* lasting = getenv("KESTROVA_TEST_COMPONENT_DIALOG_MS");
        long milliseconds = lasting != nullptr ? strtol(lasting, nullptr, 10) : 2000;
        Display* x = XOpenDisplay(nullptr);
        if (x == nullptr)
            return;
        Atom wmPid = XInternAtom(x, "_NET_WM_PID", False);
        Atom wmName = XInternAtom(x, "_NET_WM_NAME", False);
        Atom utf8 = XInternAtom(x, "UTF8_STRING", False);
        unsigned long pid = static_cast<unsigned long>(getpid());
        std::vector<Window> windows;
        std::string all = titles;
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find('|', start);
            if (end == std::string::npos)
                end = all.size();
            std::string title = all.substr(start, end - start);
            Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 40, 40, 200, 100, 0, 0,
                                                WhitePixel(x, DefaultScreen(x)));
            XChangeProperty(x, window, wmPid, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&pid), 1);
            XChangeProperty(x, window, wmName, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()),
                            static_cast<int>(title.size()));
            XMapWindow(x, window);
            windows.push_back(window);
            start = end + 1;
        }
        XSync(x, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        for (Window window : windows)
            XDestroyWindow(x, window);
        XCloseDisplay(x);
    } catch (...) {
    }
#endif
}
