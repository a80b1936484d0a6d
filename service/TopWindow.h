#pragma once
// Keeps the component's dialogs in front while an adapter call runs. The
// component opens them (a PIN prompt, for example) inside the service, which
// has no window of its own, so they could open behind the browser that made
// the request. A watch records the windows that exist when the call begins
// and then, every 300 ms on a thread of its own, asks the window manager to
// keep each new one above the others, once per window.
//
// The dispatcher calls startTopWindowWatch right before an adapter call that
// asks for it and stopTopWindowWatch right after. Without a display a watch
// writes one line and does nothing.

#include "common/platform/Desktop.h"

#include <cstdint>

// Starts a watch over the windows of processId, or of every process when
// allWindows is 1. A call while a watch runs (two adapter calls at once)
// joins it and widens it to every process when asked; the watch ends with
// the last stop.
void startTopWindowWatch(uint32_t processId, int allWindows) noexcept;
// Ends the watch once its polling thread has finished its pass.
void stopTopWindowWatch() noexcept;
// One window of a pass: records it, and in the watch passes raises it the
// first time it is seen. False ends the pass (the list could not grow).
// parameter is not read.
bool raiseNewWindows(PlatformDesktopWindow window, intptr_t parameter) noexcept;

// Capacity of the list of seen windows (256, doubled when full and kept for
// later watches).
int topWindowListSize() noexcept;
