#pragma once
// Screenshots on the Print key: while the setting isScreenShot is on, each
// press of Print saves a picture of the screen as a PNG on the user's desktop
// folder, named in the current language, and shows a notice naming the file.
// The monitor hands in what it owns through hooks, so the key thread can run
// and be tested without the rest of the monitor.

#include <string>

struct ScreenshotHooks {
    // The setting isScreenShot, read before every look at the keyboard.
    bool (*enabled)() = nullptr;
    // The current language code (texts of KestrovaMonitor/Texts.h).
    int (*language)() = nullptr;
    // Shows a notice (also when notices are switched off: the user asked).
    void (*showNotice)(const std::string& text) = nullptr;
};

// Starts the key thread. Without a display it writes one line and starts
// nothing. False when it did not start (or runs already).
bool startScreenshotKeyThread(const ScreenshotHooks& hooks);
// Ends the key thread after its current picture (for an orderly end before
// the display goes). Nothing when none runs.
void stopScreenshotKeyThread();

// The file path of a picture taken at time ("YYYY-MM-DD hh-mm-ss") in
// language: "<desktop>/ARDEQKestrova <Screenshots> <time>.png". A copy number
// " (n)" before ".png" for n > 1.
std::string screenshotPath(const std::string& desktopFolder, int language, const std::string& time,
                           int copy = 1);

// Takes one picture now on the thread's connection and shows its notice
// after the usual pause; the path written, or "" when nothing was written
// (the failure is logged).
std::string takeScreenshot();
