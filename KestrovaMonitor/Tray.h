#pragma once
// The monitor's face on the desktop: the indicator in the notification area
// (a StatusNotifierItem, or an XEmbed tray icon where no host runs) with its
// menu, the notices and the About box. GTK lives on the main thread; every
// function here may be called from any thread and hands its work to it.

#include <string>

// Icon numbers: the start icon (also the About box's), running, stopped.
constexpr int kIconStart = 101;
constexpr int kIconRunning = 104;
constexpr int kIconStopped = 105;

// Theme name of an icon number (file <execute folder>/icons/<name>.svg): a
// static text, the start icon's for an unknown number.
const char* trayIconName(int icon);

// Main thread, after gtk_init: creates the indicator with icon 101, the
// title "ARDEQKestrova" and the menu. False when it cannot be created.
bool trayCreate(const std::string& iconFolder);
// The service's state on the icon with its notice (the keeper's calls).
void trayServiceStarted();
void trayServiceEnded();
// A notice with text (no title), unless text is empty.
void trayNotice(const std::string& text);
// Rebuilds the menu in the current language with the current checks.
void trayRefreshMenu();
// One About box at a time; the text is built when it is shown.
void trayShowAbout();
// Closes an open About box (nothing when none is open).
void trayCloseAbout();
// Removes the icon and ends the main loop.
void trayRemoveAndQuit();
