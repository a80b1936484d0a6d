// A stand-in for the monitor in the worker's tests, built as an executable
// named ARDEQKestrovaMonitor: it holds the monitor's life lock, serves the
// monitor's channel by both ways (its own window for the window way, the lock
// way through the channel) and appends what reaches it to the file named by
// KESTROVA_STANDIN_RECORD, one line each:
//   started <pid>                      at start-up, with the life lock held
//   second <pid>                       the life lock was taken: ends at once
//   window <instruction> <from>        a verified message on the window way
//   lock <Start|Stop|Restart|Suicide>  a registered function, by the lock way
// A Suicide by either way ends it with exit code 0, as the monitor's quit.
// With KESTROVA_STANDIN_DEAF set it holds the lock but opens no channel, so
// only an end by force stops it.

#include "common/ipc/Message.h"
#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void record(const std::string& line) {
    const char* path = getenv("KESTROVA_STANDIN_RECORD");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

void onStart() { record("lock Start"); }
void onStop() { record("lock Stop"); }
void onRestart() { record("lock Restart"); }
void onFinal() { record("lock Suicide"); }

int64_t windowProcedure(PlatformWindow* window, const PlatformWindowMessage& message,
                        void*) noexcept {
    if (message.message == kPlatformWmCopyData && message.data != nullptr) {
        KestrovaMessage* parsed = parseMessage(reinterpret_cast<const char*>(message.data));
        if (parsed != nullptr && verifyMessage(parsed)) {
            std::string instruction = parsed->instruction ? parsed->instruction : "";
            record("window " + instruction + " " + (parsed->from ? parsed->from : ""));
            if (instruction == kInstructionSuicide)
                platformWindowClose(window); // answered, then the loop ends
        }
        destroyMessage(parsed);
    }
    return defaultWindowProcedure(window, message);
}

} // namespace

int main() {
    setLog("ARDEQKestrovaMonitor.exe");
    MutexLock* life = getMutexLock(kChannelMonitor, 0);
    if (life == nullptr) {
        record("second " + std::to_string(getpid()));
        return 0;
    }
    if (getenv("KESTROVA_STANDIN_DEAF") != nullptr) {
        record("started " + std::to_string(getpid()));
        for (;;)
            pause();
    }
    registerStartFunction(onStart);
    registerStopFunction(onStop);
    registerRestartFunction(onRestart);
    registerFinalFunction(onFinal);
    PlatformWindow* window = platformWindowCreate(kChannelMonitor, kMessageTextLimit);
    startMessageChannel(kChannelMonitor);
    record("started " + std::to_string(getpid()));
    if (window != nullptr)
        runMessageWindow(window, windowProcedure, nullptr);
    else
        pause();
    // Ended by a Suicide on the window way.
    std::_Exit(0);
}
