// The desktop half of the platform layer over Xlib and EWMH.

#include "common/platform/Desktop.h"
#include "common/platform/DesktopInternal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unistd.h>

namespace {

// Caps on what the server hands us: a window list beyond this many entries is
// cut, and a title is read no further than its requested characters need.
constexpr long kMaxClientListEntries = 65536;
constexpr size_t kMaxTitleCharacters = 4096;

struct DesktopGlobals {
    std::mutex mutex;           // guards the list of our connections
    std::vector<Display*> ours; // connections whose errors we absorb
    XErrorHandler previous = nullptr;
    XIOErrorHandler previousIo = nullptr;
    // Connections that cannot be closed; a plain array, so it outlives the
    // static destructors and what it points to never counts as lost.
    Display* broken[64] = {};
    size_t brokenCount = 0;
    std::once_flag handlerOnce;
};
DesktopGlobals gDesktop;

// A window can vanish between the list and the read of its properties; the
// server then answers BadWindow, which Xlib's default handler turns into an
// exit. Errors on our own connections are absorbed (the read simply finds
// nothing); those of other connections in the process (a toolkit's) go to the
// handler that was there before.
int onXError(Display* display, XErrorEvent* event) noexcept {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> hold(gDesktop.mutex);
        if (std::find(gDesktop.ours.begin(), gDesktop.ours.end(), display) != gDesktop.ours.end())
            return 0;
        previous = gDesktop.previous;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

// Xlib ends the process when a connection breaks: its default handler of
// broken connections exits. The server going away (the user logs out) must
// not take the service with it, so for our connections the handler returns,
// and so does their exit handler; Xlib then only marks them dead.
int onConnectionLost(Display* display) noexcept {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> hold(gDesktop.mutex);
        if (std::find(gDesktop.ours.begin(), gDesktop.ours.end(), display) != gDesktop.ours.end())
            return 0;
        previous = gDesktop.previousIo;
    }
    return previous != nullptr ? previous(display) : 0;
}

void onConnectionBroken(Display*, void* data) noexcept {
    static_cast<PlatformDesktop*>(data)->broken = true;
}

bool usable(PlatformDesktop* desktop) { return desktop != nullptr && !desktop->broken; }

// Reads a property; false when it is absent, of another format, or the window
// is gone. items counts elements of the property's format.
bool readProperty(PlatformDesktop* desktop, Window window, Atom property, Atom type, long maxLongs,
                  std::vector<unsigned char>& out, unsigned long* outItems, int* outFormat,
                  Atom* outType = nullptr) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(desktop->display, window, property, 0, maxLongs, False, type,
                                    &actualType, &actualFormat, &items, &after, &data);
    if (status != Success || actualType == None || data == nullptr) {
        if (data != nullptr)
            XFree(data);
        return false;
    }
    // Xlib hands 32-bit items as longs.
    size_t itemBytes = actualFormat == 32 ? sizeof(long) : static_cast<size_t>(actualFormat / 8);
    try {
        out.assign(data, data + items * itemBytes);
    } catch (...) {
        XFree(data);
        return false;
    }
    XFree(data);
    *outItems = items;
    *outFormat = actualFormat;
    if (outType != nullptr)
        *outType = actualType;
    return true;
}

// Appends the UTF-8 form of Latin-1 text.
void appendLatin1(std::string& out, const unsigned char* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = text[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// Cuts UTF-8 text after maxCharacters characters, never inside one.
void cutCharacters(std::string& text, size_t maxCharacters) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == maxCharacters) {
                text.resize(i);
                return;
            }
            characters++;
        }
    }
}

// One Windows virtual-key code and the X keysyms that stand for it.
struct KeyMapping {
    int virtualKey;
    KeySym first;
    KeySym second;
};

const KeyMapping kKeyMappings[] = {
    {0x08, XK_BackSpace, NoSymbol},
    {0x09, XK_Tab, XK_ISO_Left_Tab},
    {0x0C, XK_Clear, XK_KP_Begin},
    {0x0D, XK_Return, XK_KP_Enter},
    {0x10, XK_Shift_L, XK_Shift_R},
    {0x11, XK_Control_L, XK_Control_R},
    {0x12, XK_Alt_L, XK_Alt_R},
    {0x13, XK_Pause, NoSymbol},
    {0x14, XK_Caps_Lock, NoSymbol},
    {0x1B, XK_Escape, NoSymbol},
    {0x20, XK_space, NoSymbol},
    {0x21, XK_Prior, XK_KP_Prior},
    {0x22, XK_Next, XK_KP_Next},
    {0x23, XK_End, XK_KP_End},
    {0x24, XK_Home, XK_KP_Home},
    {0x25, XK_Left, XK_KP_Left},
    {0x26, XK_Up, XK_KP_Up},
    {0x27, XK_Right, XK_KP_Right},
    {0x28, XK_Down, XK_KP_Down},
    {0x2A, XK_Print, NoSymbol}, // VK_PRINT
    {0x2C, XK_Print, NoSymbol}, // VK_SNAPSHOT
    {0x2D, XK_Insert, XK_KP_Insert},
    {0x2E, XK_Delete, XK_KP_Delete},
    {0x5B, XK_Super_L, NoSymbol},
    {0x5C, XK_Super_R, NoSymbol},
    {0x5D, XK_Menu, NoSymbol},
    {0x6A, XK_KP_Multiply, NoSymbol},
    {0x6B, XK_KP_Add, NoSymbol},
    {0x6C, XK_KP_Separator, NoSymbol},
    {0x6D, XK_KP_Subtract, NoSymbol},
    {0x6E, XK_KP_Decimal, NoSymbol},
    {0x6F, XK_KP_Divide, NoSymbol},
    {0x90, XK_Num_Lock, NoSymbol},
    {0x91, XK_Scroll_Lock, NoSymbol},
    {0xA0, XK_Shift_L, NoSymbol},
    {0xA1, XK_Shift_R, NoSymbol},
    {0xA2, XK_Control_L, NoSymbol},
    {0xA3, XK_Control_R, NoSymbol},
    {0xA4, XK_Alt_L, NoSymbol},
    {0xA5, XK_Alt_R, XK_ISO_Level3_Shift},
    {0xBA, XK_semicolon, NoSymbol},
    {0xBB, XK_equal, NoSymbol},
    {0xBC, XK_comma, NoSymbol},
    {0xBD, XK_minus, NoSymbol},
    {0xBE, XK_period, NoSymbol},
    {0xBF, XK_slash, NoSymbol},
    {0xC0, XK_grave, NoSymbol},
    {0xDB, XK_bracketleft, NoSymbol},
    {0xDC, XK_backslash, NoSymbol},
    {0xDD, XK_bracketright, NoSymbol},
    {0xDE, XK_apostrophe, NoSymbol},
};

bool keycodeDown(const char keys[32], KeyCode code) {
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}

bool keysymDown(Display* display, const char keys[32], KeySym symbol) {
    return symbol != NoSymbol && keycodeDown(keys, XKeysymToKeycode(display, symbol));
}

bool virtualKeyDown(Display* display, const char keys[32], int virtualKey) {
    if (virtualKey >= 0x30 && virtualKey <= 0x39)
        return keysymDown(display, keys, XK_0 + (virtualKey - 0x30));
    if (virtualKey >= 0x41 && virtualKey <= 0x5A)
        return keysymDown(display, keys, XK_a + (virtualKey - 0x41));
    if (virtualKey >= 0x60 && virtualKey <= 0x69)
        return keysymDown(display, keys, XK_KP_0 + (virtualKey - 0x60));
    if (virtualKey >= 0x70 && virtualKey <= 0x87)
        return keysymDown(display, keys, XK_F1 + (virtualKey - 0x70));
    for (const KeyMapping& mapping : kKeyMappings) {
        if (mapping.virtualKey == virtualKey)
            return keysymDown(display, keys, mapping.first) ||
                   keysymDown(display, keys, mapping.second);
    }
    return false;
}

} // namespace

PlatformDesktop* platformDesktopOpen() {
    const char* name = getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    std::call_once(gDesktop.handlerOnce, [] {
        XErrorHandler previous = XSetErrorHandler(onXError);
        XIOErrorHandler previousIo = XSetIOErrorHandler(onConnectionLost);
        std::lock_guard<std::mutex> hold(gDesktop.mutex);
        gDesktop.previous = previous;
        gDesktop.previousIo = previousIo;
    });
    Display* display = XOpenDisplay(name);
    if (display == nullptr)
        return nullptr;
    auto* desktop = new (std::nothrow) PlatformDesktop;
    if (desktop == nullptr) {
        XCloseDisplay(display);
        return nullptr;
    }
    try {
        std::lock_guard<std::mutex> hold(gDesktop.mutex);
        gDesktop.ours.push_back(display);
    } catch (...) {
        XCloseDisplay(display);
        delete desktop;
        return nullptr;
    }
    desktop->display = display;
    XSetIOErrorExitHandler(display, onConnectionBroken, desktop);
    desktop->root = DefaultRootWindow(display);
    char* names[] = {const_cast<char*>("_NET_CLIENT_LIST"),   const_cast<char*>("_NET_WM_PID"),
                     const_cast<char*>("_NET_WM_NAME"),       const_cast<char*>("UTF8_STRING"),
                     const_cast<char*>("_NET_WM_STATE"),      const_cast<char*>("_NET_WM_STATE_ABOVE"),
                     const_cast<char*>("COMPOUND_TEXT")};
    Atom atoms[7] = {};
    XInternAtoms(display, names, 7, False, atoms);
    desktop->clientList = atoms[0];
    desktop->wmPid = atoms[1];
    desktop->wmName = atoms[2];
    desktop->utf8String = atoms[3];
    desktop->wmState = atoms[4];
    desktop->wmStateAbove = atoms[5];
    desktop->compoundText = atoms[6];
    return desktop;
}

void platformDesktopClose(PlatformDesktop* desktop) {
    if (desktop == nullptr)
        return;
    if (desktop->broken) {
        // Xlib keeps a broken connection locked for good (it expected the
        // process to exit): closing it would wait forever. Its socket is
        // closed and the little that Xlib holds for it is kept aside.
        close(ConnectionNumber(desktop->display));
        std::lock_guard<std::mutex> hold(gDesktop.mutex);
        if (gDesktop.brokenCount < std::size(gDesktop.broken))
            gDesktop.broken[gDesktop.brokenCount++] = desktop->display;
    } else {
        XCloseDisplay(desktop->display);
    }
    {
        std::lock_guard<std::mutex> hold(gDesktop.mutex);
        auto found = std::find(gDesktop.ours.begin(), gDesktop.ours.end(), desktop->display);
        if (found != gDesktop.ours.end())
            gDesktop.ours.erase(found);
    }
    delete desktop;
}

bool platformDesktopTopWindows(PlatformDesktop* desktop, std::vector<PlatformDesktopWindow>& out) {
    out.clear();
    if (!usable(desktop))
        return false;
    std::vector<unsigned char> data;
    unsigned long items = 0;
    int format = 0;
    if (!readProperty(desktop, desktop->root, desktop->clientList, XA_WINDOW,
                      kMaxClientListEntries, data, &items, &format) ||
        format != 32)
        return false;
    try {
        out.reserve(items);
        for (unsigned long i = 0; i < items; i++) {
            unsigned long window = 0;
            memcpy(&window, data.data() + i * sizeof(long), sizeof window);
            out.push_back(window);
        }
    } catch (...) {
        out.clear();
        return false;
    }
    return true;
}

uint32_t platformDesktopWindowProcess(PlatformDesktop* desktop, PlatformDesktopWindow window) {
    if (!usable(desktop))
        return 0;
    std::vector<unsigned char> data;
    unsigned long items = 0;
    int format = 0;
    if (!readProperty(desktop, static_cast<Window>(window), desktop->wmPid, XA_CARDINAL, 1, data,
                      &items, &format) ||
        format != 32 || items < 1)
        return 0;
    unsigned long pid = 0;
    memcpy(&pid, data.data(), sizeof pid);
    return static_cast<uint32_t>(pid);
}

std::string platformDesktopWindowTitle(PlatformDesktop* desktop, PlatformDesktopWindow window,
                                       size_t maxCharacters) {
    std::string title;
    if (!usable(desktop))
        return title;
    maxCharacters = std::min(maxCharacters, kMaxTitleCharacters);
    // Four bytes per character at most, in 32-bit units.
    long maxLongs = static_cast<long>((maxCharacters * 4 + 3) / 4) + 1;
    std::vector<unsigned char> data;
    unsigned long items = 0;
    int format = 0;
    Atom type = None;
    try {
        if (readProperty(desktop, static_cast<Window>(window), desktop->wmName, desktop->utf8String,
                         maxLongs, data, &items, &format) &&
            format == 8) {
            title.assign(data.begin(), data.end());
        } else if (readProperty(desktop, static_cast<Window>(window), XA_WM_NAME, AnyPropertyType,
                                maxLongs, data, &items, &format, &type) &&
                   format == 8) {
            if (type == desktop->utf8String) {
                title.assign(data.begin(), data.end());
            } else if (type == desktop->compoundText) {
                XTextProperty property{};
                property.value = data.data();
                property.encoding = type;
                property.format = 8;
                property.nitems = data.size();
                char** list = nullptr;
                int count = 0;
                if (Xutf8TextPropertyToTextList(desktop->display, &property, &list, &count) >= 0 &&
                    list != nullptr) {
                    if (count > 0 && list[0] != nullptr)
                        title = list[0];
                    XFreeStringList(list);
                }
            } else {
                appendLatin1(title, data.data(), data.size());
            }
        }
        // A title ends at its first zero, as a C string would.
        size_t zero = title.find('\0');
        if (zero != std::string::npos)
            title.resize(zero);
        cutCharacters(title, maxCharacters);
    } catch (...) {
        title.clear();
    }
    return title;
}

bool platformDesktopKeepAbove(PlatformDesktop* desktop, PlatformDesktopWindow window) {
    if (!usable(desktop))
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = desktop->wmState;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1; // _NET_WM_STATE_ADD
    event.xclient.data.l[1] = static_cast<long>(desktop->wmStateAbove);
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1; // from a normal application
    Status sent = XSendEvent(desktop->display, desktop->root, False,
                             SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(desktop->display);
    return sent != 0;
}

bool platformDesktopIsAbove(PlatformDesktop* desktop, PlatformDesktopWindow window) {
    if (!usable(desktop))
        return false;
    std::vector<unsigned char> data;
    unsigned long items = 0;
    int format = 0;
    if (!readProperty(desktop, static_cast<Window>(window), desktop->wmState, XA_ATOM, 64, data,
                      &items, &format) ||
        format != 32)
        return false;
    for (unsigned long i = 0; i < items; i++) {
        unsigned long atom = 0;
        memcpy(&atom, data.data() + i * sizeof(long), sizeof atom);
        if (atom == desktop->wmStateAbove)
            return true;
    }
    return false;
}

bool platformDesktopKeysDown(PlatformDesktop* desktop, bool down[256]) {
    std::fill(down, down + 256, false);
    if (!usable(desktop))
        return false;
    char keys[32] = {};
    XQueryKeymap(desktop->display, keys);
    for (int virtualKey = 1; virtualKey < 256; virtualKey++)
        down[virtualKey] = virtualKeyDown(desktop->display, keys, virtualKey);
    return true;
}

bool platformDesktopKeyDown(PlatformDesktop* desktop, int virtualKey) {
    if (!usable(desktop) || virtualKey <= 0 || virtualKey > 255)
        return false;
    char keys[32] = {};
    XQueryKeymap(desktop->display, keys);
    return virtualKeyDown(desktop->display, keys, virtualKey);
}
