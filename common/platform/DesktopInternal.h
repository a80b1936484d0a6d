#pragma once
// The connection record behind PlatformDesktop, shared by the two sources of
// the desktop half (windows and keys, screen pictures). Not for module code.

#include <X11/Xlib.h>

struct PlatformDesktop {
    Display* display = nullptr;
    Window root = 0;
    Atom clientList = None;
    Atom wmPid = None;
    Atom wmName = None;
    Atom utf8String = None;
    Atom wmState = None;
    Atom wmStateAbove = None;
    Atom compoundText = None;
    // Set when the connection broke (the server ended): every call then
    // finds nothing instead of the process ending.
    volatile bool broken = false;
};
