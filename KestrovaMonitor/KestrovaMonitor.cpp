// ARDEQKestrovaMonitor: the user's tray program. It keeps the service running
// through its keeper, shows the service's state in the notification area and
// carries the user's commands (start, stop, restart, language, logging,
// notices, About).

#include "KestrovaMonitor/Keeper.h"
#include "KestrovaMonitor/Monitor.h"
#include "KestrovaMonitor/MonitorLog.h"
#include "KestrovaMonitor/MonitorState.h"
#include "KestrovaMonitor/Settings.h"
#include "KestrovaMonitor/Texts.h"
#include "KestrovaMonitor/Tray.h"
#ifdef KESTROVA_MONITOR_KEYS
#include "KestrovaMonitor/KestrovaCheatCode.h"
#include "KestrovaMonitor/Screenshot.h"
#endif
#include "common/ipc/Message.h"
#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"
#include "common/process/ProcessControl.h"
#include "common/runtime/Log.h"
#include "common/runtime/OSInfo.h"
#include "common/runtime/Tool.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

MonitorGlobals gMonitor;

namespace {

// Held from start-up until main returns, so a second monitor finds it taken.
constexpr const char* kMonitorLock = "ARDEQKestrovaMonitor.exe";
constexpr const char* kWatchdogLock = "ARDEQKestrovaWatchdog";

// Window messages of the monitor's window besides those of the platform.
constexpr uint32_t kWmDestroy = 0x0002;
constexpr uint32_t kWmCommand = 0x0111;
// Tray messages carry the mouse message in lParam; a double click there opens the About box.
constexpr uint32_t kWmTrayCallback = kPlatformWmUser + 1;
constexpr int64_t kWmLButtonDblClk = 0x0203;

// State of start-up and the window thread. windowThreadRunning records whether pthread_create
// succeeded, since only then may main join the thread.
struct StartupGlobals {
    char logPrefix[512] = "";
    std::mutex settingsMutex; // the menu and the key watcher both toggle settings
    PlatformWindow* window = nullptr;
    pthread_t windowThread{};
    bool windowThreadRunning = false;
};
StartupGlobals gStartup;

MonitorSettings currentSettings() {
    MonitorSettings settings;
    settings.isScreenShot = gMonitor.isScreenShot.load();
    settings.silentmode = gMonitor.silentmode.load();
    settings.autocheckupdate = gMonitor.autocheckupdate.load();
    return settings;
}

// The mutex makes the flip and the write one step: two toggles from different threads cannot write
// the file with values in crossed order.
void toggleSetting(std::atomic<bool>& setting) {
    std::lock_guard<std::mutex> hold(gStartup.settingsMutex);
    setting.store(!setting.load());
    writeSettingsFile(gMonitor.settingsPath.c_str(), currentSettings());
}

void writeEnvironmentLine() {
    uint32_t flags = identifyOS();
    if (flags == 0)
        return;
    std::string text = takeHeapText(osName(flags));
    text += (flags & kOsArch64) ? " 64 bit" : " 32 bit";
    logNormal("Environment: ", text.c_str());
}

// The text slot for a language's own name; unknown languages get the English name.
MonitorText languageNameSlot(int language) {
    switch (language) {
    case kLanguageTradChinese:
        return kTextTradChinese;
    case kLanguageJapanese:
        return kTextJapanese;
    case kLanguageSimpChinese:
        return kTextSimpChinese;
    default:
        return kTextEnglish;
    }
}

void readSettings() {
    // Starts from the values in memory (the MonitorGlobals defaults at start-up), hands them to
    // readSettingsFile and stores the result back.
    MonitorSettings settings = currentSettings();
    readSettingsFile(gMonitor.settingsPath.c_str(), settings);
    gMonitor.isScreenShot.store(settings.isScreenShot);
    gMonitor.silentmode.store(settings.silentmode);
    gMonitor.autocheckupdate.store(settings.autocheckupdate);
}

// The watchdog watches this monitor and resets everything when it vanishes;
// one runs per user, and the one that runs holds its lock.
void startWatchdogWhenNoneRuns() {
    // A lock got within the wait means no watchdog holds it; it is released at once so the
    // watchdog started next can take it. No lock means one runs already.
    MutexLock* lock = getMutexLock(kWatchdogLock, 500);
    if (lock == nullptr)
        return;
    releaseMutexLock(lock);
    hideNOWaitCommand("ARDEQKestrovaWorker.exe -watchdog");
}

// WM_COPYDATA: a signed instruction from the worker (or another program).
void handleInstruction(const PlatformWindowMessage& message) {
    // Null data is read as empty text; a null parse result is reported as an allocation failure.
    const char* text = message.data != nullptr ? reinterpret_cast<const char*>(message.data) : "";
    KestrovaMessage* record = parseMessage(text);
    if (record == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return;
    }
    if (!verifyMessage(record)) {
        logWarning("", "Verify KestrovaMessage fail");
        destroyMessage(record);
        return;
    }
    const char* instruction = record->instruction ? record->instruction : "";
    logNormal("Receive COPYDATA message: ", instruction);
    // Both start instructions start the service; Suicide quits the whole monitor.
    if (strcmp(instruction, kInstructionMonitorStart) == 0 ||
        strcmp(instruction, kInstructionStart) == 0) {
        monitorStart();
    } else if (strcmp(instruction, kInstructionStop) == 0) {
        monitorStop();
    } else if (strcmp(instruction, kInstructionRestart) == 0) {
        monitorRestart();
    } else if (strcmp(instruction, kInstructionSuicide) == 0) {
        monitorQuit();
    } else {
        logNormal("Receive unknow instruction: ", instruction);
        logNormal("Receive unknow message: ", record->message ? record->message : "");
    }
    destroyMessage(record);
}

// Runs on the window thread. Close and destroy end the monitor and return without the default
// procedure; every other message, handled or not, ends in it. Exceptions stop here because the
// function is noexcept.
int64_t monitorWindowProcedure(PlatformWindow* window, const PlatformWindowMessage& message,
                               void*) noexcept {
    try {
        switch (message.message) {
        case kPlatformWmCopyData:
            handleInstruction(message);
            break;
        case kWmTrayCallback:
            // The double click on the icon; a second monitor sends it too.
            if (message.lParam == kWmLButtonDblClk)
                trayShowAbout();
            break;
        case kWmCommand:
            // WM_COMMAND carries the command id in the low 16 bits of wParam; every id in
            // Monitor.h, up to 61018, fits.
            monitorCommand(static_cast<int>(message.wParam & 0xFFFF));
            break;
        case kPlatformWmClose:
        case kWmDestroy:
            monitorQuit();
            return 0;
        default:
            break;
        }
    } catch (...) {
        KESTROVA_ALLOC_FAIL();
    }
    return defaultWindowProcedure(window, message);
}

// Runs the window's message loop until platformWindowClose at the end of main, which then joins
// this thread.
void* windowThread(void*) noexcept {
    runMessageWindow(gStartup.window, monitorWindowProcedure, nullptr);
    return nullptr;
}

// Asks the monitor that runs to show its About box: what a user who starts
// the monitor again expects to see.
void showRunningMonitor() {
    // The other monitor's procedure takes this as a double click on its icon and opens its About
    // box.
    if (platformWindowExists(kChannelMonitor))
        platformWindowPost(kChannelMonitor, kWmTrayCallback, 0, kWmLButtonDblClk, nullptr, 0);
}

// Called on the GTK main loop, so quitting runs on the same thread as the menu; returning
// G_SOURCE_REMOVE drops this handler after its first call.
gboolean onTerminationSignal(gpointer) noexcept {
    // The desktop session ends the monitor this way at log-out.
    monitorQuit();
    return G_SOURCE_REMOVE;
}

} // namespace

const char* monitorLogPrefix() { return gStartup.logPrefix; }

// ---------------------------------------------------------------------------
// Actions
// ---------------------------------------------------------------------------

bool stopMainProgram() { return stopProgram("ARDEQKestrova.exe", kSenderMonitor); }

// Only sets the state; the keeper, which polls it every 100 ms, does the start.
void monitorStart() { gMonitor.wantedState.store(kWantRunning); }

// wantedState and the counter change before the service is stopped, so the keeper, looking 600 ms
// after the end, counts it as asked for and not as a crash even if a Start came in between.
void monitorStop() {
    gMonitor.wantedState.store(kWantStopped);
    gMonitor.stopRequests.fetch_add(1);
    stopMainProgram();
}

// The gate is closed while stopMainProgram runs, so the keeper's wait on it holds back the next
// start; kWantRestart makes the keeper leave its attempt loop, and since it is not kWantStopped
// the keeper starts the service again once the gate opens.
void monitorRestart() {
    gMonitor.restartNotice.store(true);
    gMonitor.wantedState.store(kWantRestart);
    gMonitor.stopRequests.fetch_add(1);
    gMonitor.keeperGate.store(false);
    stopMainProgram();
    gMonitor.keeperGate.store(true);
}

// Stops the service before the watchdog is told to end and the icon goes; trayRemoveAndQuit then
// leaves the main loop, after which main tears down.
void monitorQuit() {
    monitorStop();
    sendIPCMsgWin(kSenderMonitor, kChannelWatchdog, kInstructionSuicide);
    trayRemoveAndQuit();
}

// The About box is closed before the log switch; loggingOn then mirrors the new state so the
// refreshed menu shows its check marks, and the notice uses the current language.
void monitorDebugMode(bool on) {
    gMonitor.debugMode.store(on);
    trayCloseAbout();
    if (on)
        monitorLogEnable(gStartup.logPrefix);
    else
        monitorLogDisable();
    gMonitor.loggingOn.store(on);
    trayRefreshMenu();
    trayNotice(monitorText(on ? kTextTurnOnDebugMode : kTextTurnOffDebugMode));
}

// Texts are rebuilt before the menu refresh, so the menu and the notice (switch text plus the
// language's own name) are in the new language.
void monitorSwitchLanguage(int language) {
    gMonitor.currentLanguage.store(language);
    buildTexts(language);
    trayRefreshMenu();
    trayNotice(std::string(monitorText(kTextSwitchTo)) + monitorText(languageNameSlot(language)));
}

void monitorCheckUpdate() {
    std::string folder = takeHeapText(getModuleFolder());
    // The path only goes to the log; the program is started by name.
    std::string path = folder + "/KestrovaUpgrader.exe";
    logNormal("Check Kestrova: ", path.c_str());
    // errno is cleared so that a failure which sets none logs ENOENT; success logs 0.
    errno = 0;
    bool started = platformStartDetached("KestrovaUpgrader.exe -checkupdate");
    logNormalNumber("ShellExecute error:", started ? 0 : (errno ? errno : ENOENT));
}

void monitorCommand(int command) {
    switch (command) {
    case kCommandQuit:
    case kCommandQuitOld:
        logNormal("", "Click MonitorFinal");
        monitorQuit();
        break;
    case kCommandStop:
        logNormal("", "Click Kestrova Stop");
        monitorStop();
        break;
    case kCommandStart:
        logNormal("", "Click Kestrova Start");
        monitorStart();
        break;
    case kCommandRestart:
        logNormal("", "Click Kestrova Restart");
        monitorRestart();
        break;
    case kCommandAbout:
        logNormal("", "Click ShowMonitorAbout");
        trayShowAbout();
        break;
    case kCommandStartLogging:
        logNormal("", "Click startDebugMode");
        monitorDebugMode(true);
        break;
    case kCommandStopLogging:
        logNormal("", "Click stopDebugMode");
        monitorDebugMode(false);
        break;
    case kCommandTradChinese:
        monitorSwitchLanguage(kLanguageTradChinese);
        break;
    case kCommandEnglish:
        monitorSwitchLanguage(kLanguageEnglish);
        break;
    case kCommandJapanese:
        monitorSwitchLanguage(kLanguageJapanese);
        break;
    case kCommandSimpChinese:
        monitorSwitchLanguage(kLanguageSimpChinese);
        break;
    case kCommandSystemHint:
        toggleSetting(gMonitor.silentmode);
        trayRefreshMenu();
        break;
    case kCommandScreenCutter:
        logNormal("", "Click ScreenCutter");
        toggleSetting(gMonitor.isScreenShot);
        break;
    case kCommandCheckUpdate:
        monitorCheckUpdate();
        break;
    case kCommandAutoCheckUpdate:
        toggleSetting(gMonitor.autocheckupdate);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

int main(int argc, char** argv) {
    {
        std::string id = takeHeapText(makeSessionId());
        snprintf(gStartup.logPrefix, sizeof gStartup.logPrefix, "KestrovaMonitor-%s", id.c_str());
    }
    setLog(gStartup.logPrefix);

    // Taking the lock fails while another monitor holds it; that monitor is asked to show its
    // About box and this one ends.
    MutexLock* instanceLock = getMutexLock(kMonitorLock, 2000);
    if (instanceLock == nullptr) {
        logNormal("Monitor lock: ", "Another monitor runs");
        showRunningMonitor();
        return 0;
    }

    writeEnvironmentLine();

    int language = detectLanguage();
    gMonitor.currentLanguage.store(language);
    buildTexts(language);

    gMonitor.executeFolder = takeHeapText(getModuleFolder());
    gMonitor.copyFolder = takeHeapText(getCopyPath("ARDEQKestrova"));
    // Without a copy folder of its own (one planted by another user is
    // refused) the settings live only in memory, never in "/".
    if (!gMonitor.copyFolder.empty()) {
        createFoldersAlongPath((gMonitor.copyFolder + "/").c_str());
        gMonitor.settingsPath = gMonitor.copyFolder + "/ARDEQKestrovaConfig";
    }
    collectInstalledComponents(gMonitor.copyFolder.c_str(), monitorText(kTextVersion));

    readSettings();
    // Logging survives a restart of the monitor: the settings file left by an earlier enable turns
    // loggingOn on.
    gMonitor.loggingOn.store(monitorLogPrepare());

    // A menu and a dialog need no OpenGL. Without this GDK probes the GL
    // visuals at start, which loads the driver (with llvmpipe, LLVM: about
    // 50 MB resident for a program that idles in the tray).
    g_setenv("GDK_GL", "disable", FALSE);
    // Without a display there is no notification area to show the icon in.
    if (!gtk_init_check(&argc, &argv)) {
        logError("Open display: ", "Fail");
        releaseMutexLock(instanceLock);
        return 0;
    }

    // Only after a display is open, so a monitor that ends for lack of one starts no watchdog.
    startWatchdogWhenNoneRuns();
    // The user's browsers trust the service's root from the first start on;
    // the import runs as the user, who owns the browsers' databases.
    hideNOWaitCommand("ARDEQKestrovaWorker.exe -importRootCACert");

#ifdef KESTROVA_MONITOR_KEYS
    ScreenshotHooks screenshots;
    // The hooks read the atomics on each call, so menu toggles take effect without restarting the
    // thread.
    screenshots.enabled = [] { return gMonitor.isScreenShot.load(); };
    screenshots.language = [] { return gMonitor.currentLanguage.load(); };
    screenshots.showNotice = [](const std::string& text) { trayNotice(text); };
    startScreenshotKeyThread(screenshots);
#endif
    // A keeper that cannot start is only logged; the tray still runs.
    if (!startKeeper())
        logError("Start keeper: ", "Fail");

    registerStartFunction(monitorStart);
    registerStopFunction(monitorStop);
    registerRestartFunction(monitorRestart);
    registerFinalFunction(monitorQuit);
    startMessageChannel(kChannelMonitor);

    // A window of this name can exist even though the lock was taken; the running monitor is then
    // shown instead.
    if (platformWindowExists(kChannelMonitor)) {
        showRunningMonitor();
        releaseMutexLock(instanceLock);
        return 0;
    }
    int windowError = 0;
    gStartup.window = platformWindowCreate(kChannelMonitor, kMessageTextLimit, &windowError);
    if (gStartup.window == nullptr) {
        logErrorNumber("Create monitor window: ", windowError);
        releaseMutexLock(instanceLock);
        return 0;
    }
    // This failure comes before the window thread starts, so the window is destroyed directly.
    if (!trayCreate(gMonitor.executeFolder + "/icons")) {
        logNormal("Add icon: ", "fail");
        platformWindowDestroy(gStartup.window);
        releaseMutexLock(instanceLock);
        return 0;
    }
    // Started only after the tray exists, since the procedure's commands act on it.
    gStartup.windowThreadRunning =
        pthread_create(&gStartup.windowThread, nullptr, windowThread, nullptr) == 0;

    // Termination signals quit through monitorQuit, so the service and the watchdog are stopped as
    // on a menu Quit.
    g_unix_signal_add(SIGTERM, onTerminationSignal, nullptr);
    g_unix_signal_add(SIGINT, onTerminationSignal, nullptr);
    g_unix_signal_add(SIGHUP, onTerminationSignal, nullptr);

    gtk_main();
#ifdef KESTROVA_MONITOR_KEYS
    // Their display connections end before the process does.
    stopScreenshotKeyThread();
    stopCheatCode();
#endif

    // Closing ends the message loop; the thread is joined before the window is destroyed, as it
    // still uses it.
    platformWindowClose(gStartup.window);
    if (gStartup.windowThreadRunning)
        pthread_join(gStartup.windowThread, nullptr);
    platformWindowDestroy(gStartup.window);
    // The channels' threads go before the process' own records do.
    stopMessageChannels();
    releaseMutexLock(instanceLock);
    return 0;
}
