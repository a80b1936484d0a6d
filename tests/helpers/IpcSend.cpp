// kestrova_ipc_send: a sender of instructions for the channel tests, run as a
// second process (and as another user) the way the monitor and the worker
// send.
//
//   window FROM TO INSTRUCTION   the signed message by the window way only;
//                                exit 0 answered, 3 no such window, 4 the
//                                receiver closed without an answer, 5 other
//   both FROM TO INSTRUCTION     sendIPCMsgWin (window way, then lock way)

#include "common/ipc/Message.h"
#include "common/ipc/MessageChannel.h"
#include "common/platform/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5)
        return 64;
    std::string mode = argv[1];
    if (mode == "both")
        return sendIPCMsgWin(argv[2], argv[3], argv[4]) ? 0 : 1;
    if (mode != "window")
        return 64;
    KestrovaMessage* record = createMessage(argv[2], argv[3], argv[4]);
    char* text = messageToJson(record);
    destroyMessage(record);
    if (text == nullptr)
        return 5;
    int error = 0;
    bool answered = platformWindowSend(argv[3], kPlatformWmCopyData, 0, 0, text, strlen(text) + 1,
                                       nullptr, kMessageSendWaitMilliseconds, &error);
    free(text);
    if (answered)
        return 0;
    return error == ENOENT ? 3 : error == ECONNRESET ? 4 : 5;
}
