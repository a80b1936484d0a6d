// The stop routine: message, termination by name, forced kill, each followed
// by a wait of about three seconds.

#include "common/process/ProcessControl.h"

#include "common/ipc/MessageChannel.h"
#include "common/runtime/Log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kWaitRounds = 30;
constexpr unsigned kWaitPauseMicroseconds = 100 * 1000;

std::string format(const char* pattern, const char* first, const char* second) {
    char text[1024];
    snprintf(text, sizeof text, pattern, first, second);
    return text;
}

// Up to three seconds for the process to go; a label writes the count of
// pauses before each one.
bool waitUntilGone(const char* exeName, const char* pauseLabel) {
    for (int round = 0; round < kWaitRounds; round++) {
        if (!processExists(exeName))
            return true;
        if (pauseLabel != nullptr)
            logNormalNumber(pauseLabel, round);
        usleep(kWaitPauseMicroseconds);
    }
    return !processExists(exeName);
}

} // namespace

bool stopProgram(const char* exeName, const char* ownerName) {
    if (exeName == nullptr) {
        KESTROVA_NULL_PARAM("inputTo");
        return false;
    }
    const char* owner = ownerName != nullptr ? ownerName : kSenderWorker;
    if (strcmp(owner, kSenderWorker) == 0)
        sendInstruction(exeName, kInstructionSuicide);
    else
        sendIPCMsgWin(owner, exeName, kInstructionSuicide);

    // A program that ends on the message ends cleanly (the service releases
    // its adapters and closes its listeners, exit code 0): it gets the first
    // wait before anything is ended by force.
    bool gone = waitUntilGone(exeName, nullptr);
    if (!gone) {
        killByName(exeName);
        gone = waitUntilGone(exeName, nullptr);
    }

    std::string label = format("[%s] ", owner, "");
    if (gone) {
        logNormal(label.c_str(), format("%s kill %s success", owner, exeName).c_str());
    } else {
        logNormal(label.c_str(), format("%s kill %s fail", owner, exeName).c_str());
        logNormal(label.c_str(), "Start command kill mode");
        std::string command = std::string("taskkill /F /im ") + exeName + " /F";
        logNormal("Command: ", command.c_str());
        // The forced kill the command stands for on this system.
        killByName(exeName);
        std::string waitLabel = format("[%s] Wait for %s shutdown: ", owner, exeName);
        waitUntilGone(exeName, waitLabel.c_str());
    }

    bool running = processExists(exeName);
    if (isLogReady()) {
        std::string stateLabel = format("[%s] kill %s shutdown state: ", owner, exeName);
        if (running)
            logError(stateLabel.c_str(), "Fail");
        else
            logNormal(stateLabel.c_str(), "Success");
    }
    return !running;
}
