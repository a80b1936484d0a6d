// The keeper thread.

#include "KestrovaMonitor/Keeper.h"

#include "KestrovaMonitor/MonitorState.h"
#include "KestrovaMonitor/Monitor.h"
#include "KestrovaMonitor/Tray.h"
#include "common/ipc/MessageChannel.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kAttempts = 8;
constexpr const char* kServiceProgram = "ARDEQKestrova.exe";

void sleepMilliseconds(unsigned milliseconds) { usleep(milliseconds * 1000u); }

void* keeperThread(void*) noexcept {
    // The keeper's child must be the only service of this user.
    stopMainProgram();

    // The keeper's channel: its window hears the session changes that put
    // the keeper to sleep while the user is away.
    registerSessionSwitchFlag(&gMonitor.switchedOut);
    startMessageChannel(kChannelKeeper);

    for (;;) {
        if (gMonitor.switchedOut.load() != 0) {
            while (gMonitor.switchedOut.load() != 0)
                sleepMilliseconds(1000);
            // Where the notification area keeps icons of ended programs it is
            // swept here; a StatusNotifier host drops them by itself.
            sleepMilliseconds(100);
        }
        while (gMonitor.wantedState.load() == kWantStopped)
            sleepMilliseconds(100);
        while (!gMonitor.keeperGate.load())
            sleepMilliseconds(100);

        for (int attempt = 0; attempt < kAttempts; attempt++) {
            logNormal("", "Start Kestrova main program");
            char command[512];
            keeperCommandLine(attempt, command, sizeof command);
            unsigned stopsBefore = gMonitor.stopRequests.load();
            trayServiceStarted();
            runHiddenAndWait(command, false);
            sleepMilliseconds(100);
            trayServiceEnded();
            sleepMilliseconds(500);
            // A Stop and a quick Start within these 600 ms leave wantedState
            // at running: the end was still asked for, not a crash to count.
            if (gMonitor.wantedState.load() != kWantRunning ||
                gMonitor.stopRequests.load() != stopsBefore)
                break;
            if (gMonitor.switchedOut.load() != 0) {
                logNormal("[Keeper] ", "Detect user switch out event, into sleep mode");
                break;
            }
            if (attempt == kAttempts - 1) {
                logNormal("[Keeper] ", "Restart main program too many times, shutdown Keeper");
                return nullptr;
            }
        }
    }
}

} // namespace

void keeperCommandLine(int attempt, char* buffer, unsigned size) {
    snprintf(buffer, size, "%s %d", kServiceProgram, attempt);
}

bool startKeeper() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, keeperThread, nullptr) != 0)
        return false;
    pthread_detach(thread);
    return true;
}
