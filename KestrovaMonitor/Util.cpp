// The monitor's stop routine for the service.

#include "KestrovaMonitor/Util.h"

#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kServiceProgram = "ARDEQKestrova.exe";
constexpr const char* kOwner = "ARDEQKestrovaMonitor.exe";
constexpr int kWaitRounds = 30;

bool waitUntilGone(bool logRounds) {
    for (int round = 0; round < kWaitRounds; round++) {
        if (!platformProcessExists(kServiceProgram))
            return true;
        if (logRounds) {
            char label[256];
            snprintf(label, sizeof label, "[%s] Wait for %s shutdown: ", kOwner, kServiceProgram);
            logNormalNumber(label, round);
        }
        usleep(100 * 1000);
    }
    return !platformProcessExists(kServiceProgram);
}

} // namespace

bool stopProgram() {
    char label[256];
    snprintf(label, sizeof label, "[%s] ", kOwner);
    char text[512];

    // Asked first, so the service releases its adapters; the window way
    // returns once its final function has run.
    sendIPCMsgWin(kSenderMonitor, kServiceProgram, kInstructionSuicide);
    platformKillByName(kServiceProgram);
    if (waitUntilGone(false)) {
        snprintf(text, sizeof text, "%s kill %s success", kOwner, kServiceProgram);
        logNormal(label, text);
    } else {
        snprintf(text, sizeof text, "%s kill %s fail", kOwner, kServiceProgram);
        logNormal(label, text);
        logNormal(label, "Start command kill mode");
        std::string command = std::string("taskkill /F /im ") + kServiceProgram + " /F";
        logNormalWide("Command: ", command.c_str());
        // The forced kill of the command is the same signal on Linux.
        platformKillByName(kServiceProgram);
        waitUntilGone(true);
    }

    bool gone = !platformProcessExists(kServiceProgram);
    snprintf(label, sizeof label, "[%s] kill %s shutdown state: ", kOwner, kServiceProgram);
    if (gone)
        logNormal(label, "Success");
    else
        logError(label, "Fail");
    return gone;
}
