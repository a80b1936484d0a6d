// The screenshot key thread.

#include "KestrovaMonitor/Screenshot.h"

#include "KestrovaMonitor/Texts.h"
#include "common/platform/Desktop.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr int kVirtualKeyPrint = 0x2A;
constexpr int kVirtualKeySnapshot = 0x2C;
constexpr auto kKeyPoll = std::chrono::milliseconds(10);
// The notice follows the picture after this pause, so that it is not in the
// next picture of a user who presses the key again at once.
constexpr auto kNoticePause = std::chrono::milliseconds(1214);
// Copies of one second's name before giving up.
constexpr int kMaxCopies = 99;
constexpr const char* kFileNamePlaceholder = "==FileName==";

struct ScreenshotGlobals {
    std::mutex control;
    ScreenshotHooks hooks;
    PlatformDesktop* desktop = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};
};
ScreenshotGlobals gShot;

bool printDown() {
    // Both codes stand for the same X key; either one being down counts.
    return platformDesktopKeyDown(gShot.desktop, kVirtualKeySnapshot) ||
           platformDesktopKeyDown(gShot.desktop, kVirtualKeyPrint);
}

void sleepUnlessStopped(std::chrono::milliseconds length) {
    auto end = std::chrono::steady_clock::now() + length;
    while (!gShot.stop.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kKeyPoll);
}

void keyThread() noexcept {
    try {
        while (!gShot.stop.load()) {
            std::this_thread::sleep_for(kKeyPoll);
            if (gShot.hooks.enabled == nullptr || !gShot.hooks.enabled())
                continue;
            if (!printDown())
                continue;
            takeScreenshot();
            // One press, one picture, however long the key is held.
            while (!gShot.stop.load() && printDown())
                std::this_thread::sleep_for(kKeyPoll);
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
}

std::string replaceEvery(std::string text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

} // namespace

std::string screenshotPath(const std::string& desktopFolder, int language, const std::string& time,
                           int copy) {
    std::string path = desktopFolder + "/ARDEQKestrova " + monitorTextIn(language, kTextScreenshots) +
                       " " + time;
    if (copy > 1)
        path += " (" + std::to_string(copy) + ")";
    return path + ".png";
}

std::string takeScreenshot() {
    int language = gShot.hooks.language != nullptr ? gShot.hooks.language() : kLanguageEnglish;
    std::string desktop = takeHeapText(getDesktopFolder());
    if (desktop.empty()) {
        logError("Save screenshot: ", "No desktop folder");
        return "";
    }
    // A desktop folder that the user's session never made is made now.
    createFoldersAlongPath((desktop + "/").c_str());
    std::string time = takeHeapText(localTimeText());

    std::string path;
    int error = 0;
    bool saved = false;
    // Two presses within one second: the second picture gets a copy number
    // instead of replacing the first.
    for (int copy = 1; copy <= kMaxCopies && !saved; copy++) {
        path = screenshotPath(desktop, language, time, copy);
        saved = platformDesktopSaveScreenPng(gShot.desktop, path.c_str(), nullptr, nullptr, &error);
        if (!saved && error != EEXIST)
            break;
    }
    if (!saved) {
        logErrorNumber("Save screenshot failed, error: ", error);
        logNormal("Screenshot path: ", path.c_str());
        return "";
    }

    std::string notice =
        replaceEvery(monitorTextIn(language, kTextScreenshotSaved), kFileNamePlaceholder, path);
    sleepUnlessStopped(std::chrono::duration_cast<std::chrono::milliseconds>(kNoticePause));
    if (gShot.hooks.showNotice != nullptr)
        gShot.hooks.showNotice(notice);
    return path;
}

bool startScreenshotKeyThread(const ScreenshotHooks& hooks) {
    std::lock_guard<std::mutex> hold(gShot.control);
    if (gShot.thread.joinable())
        return false;
    gShot.desktop = platformDesktopOpen();
    if (gShot.desktop == nullptr) {
        logWarning("Screenshot key: ", "No display");
        return false;
    }
    gShot.hooks = hooks;
    gShot.stop.store(false);
    try {
        gShot.thread = std::thread(keyThread);
    } catch (...) {
        logError("Screenshot key: ", "Cannot start the key thread");
        platformDesktopClose(gShot.desktop);
        gShot.desktop = nullptr;
        return false;
    }
    return true;
}

void stopScreenshotKeyThread() {
    std::lock_guard<std::mutex> hold(gShot.control);
    if (!gShot.thread.joinable())
        return;
    gShot.stop.store(true);
    gShot.thread.join();
    platformDesktopClose(gShot.desktop);
    gShot.desktop = nullptr;
}
