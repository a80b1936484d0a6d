// The monitor's switch of system-wide logging.

#include "KestrovaMonitor/MonitorLog.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/LogSwitch.h"
#include "common/runtime/QXLog.h"
#include "common/runtime/Tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Filled by monitorLogPrepare and used by enable and disable; the event stays open for later
// pulses.
struct MonitorLogGlobals {
    std::mutex mutex; // enable and disable come from the menu and the key watcher
    std::string settingsPath;
    std::string settingsText;
    std::string logFolder;
    PlatformEvent* event = nullptr;
};
MonitorLogGlobals gLog;

// Without an open event the pulse goes by name, so other programs still hear it.
void pulse() {
    if (gLog.event)
        platformEventPulse(gLog.event);
    else
        platformEventPulseByName(kDebugStatusEventName);
}

} // namespace

bool monitorLogPrepare() {
    std::lock_guard<std::mutex> hold(gLog.mutex);
    std::string temp = takeHeapText(getUserTempPath());
    // A trailing slash is ensured: a temporary folder "/tmp/u" gives "/tmp/u/ARDEQKestrova.ini".
    if (!temp.empty() && temp.back() != '/')
        temp += '/';
    createFoldersAlongPath(temp.c_str());
    gLog.settingsPath = temp + "ARDEQKestrova.ini";
    std::string desktop = takeHeapText(getDesktopFolder());
    gLog.logFolder = desktop + "/KestrovaLog";
    gLog.settingsText = "[ARDEQKestrova]\nLog File=" + gLog.logFolder +
                        "/ARDEQKestrova.txt\nLog Level=5";
    // Opened once; later calls keep the event, and opening is tried before creating.
    if (!gLog.event) {
        int error = 0;
        gLog.event = platformEventOpen(kDebugStatusEventName, &error);
        if (!gLog.event)
            gLog.event = platformEventCreate(kDebugStatusEventName, &error);
        if (!gLog.event)
            logErrorNumber("Monitor debugStatusUpdateEvent init failed. ", error);
    }
    // The file's presence is the on/off state shared with the other programs.
    return fileExists(gLog.settingsPath.c_str());
}

void monitorLogEnable(const char* prefix) {
    std::lock_guard<std::mutex> hold(gLog.mutex);
    if (!writeTextFile(gLog.settingsPath.c_str(), gLog.settingsText.c_str()))
        logWarning("[Warning] ", "Write log ini file fail");
    logNormal("Try to create: ", gLog.logFolder.c_str());
    // Only the last folder is made; a folder that already exists is left as it is.
    mkdir(gLog.logFolder.c_str(), 0755);
    setLog(prefix);
    // Pulsed last, so programs that react find the file already written.
    pulse();
}

void monitorLogDisable() {
    std::lock_guard<std::mutex> hold(gLog.mutex);
    // Removed before the pulse, so programs that react find it gone.
    unlink(gLog.settingsPath.c_str());
    logNormal("Log state: ", "Disable");
    exchangeLogReady(false);
    QXLogSet(nullptr, 0);
    pulse();
}

const char* monitorLogSettingsPath() { return gLog.settingsPath.c_str(); }
