// Message texts as a channel window receives them: parsed, dated, checked
// (against a clock set to the message's own date, so the hash is computed
// too) and written back in the text form.
#include <cstdlib>

#include "common/ipc/Message.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool logging = (fuzz::quietLogging(), true);
    (void)logging;
    std::string text = fuzz::asText(data, size);
    KestrovaMessage* record = parseMessage(text.c_str());
    if (record != nullptr) {
        int64_t dated = messageTimeValue(record);
        (void)verifyMessageAt(record, dated);
        (void)verifyMessageAt(record, dated + 3);
        free(messageToJson(record));
        free(computeMessageHash(record));
    }
    destroyMessage(record);
    return 0;
}
