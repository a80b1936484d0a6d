// Error answers of the dispatcher and the adapter loader.
#include "service/session/SessionAnswer.h"

#include "common/json/Json.h"
#include "common/runtime/Log.h"

void resetAnswer(JsonMap** answer, int site) noexcept {
    logNormal("reset Kestrova Json at file: ", "KestrovaSession");
    logNormalNumber("reset Kestrova Json at line: ", site);
    if (answer == nullptr) {
        return;
    }
    freeJsonMap(*answer);
    *answer = newJsonMap();
    if (*answer == nullptr) {
        KESTROVA_ALLOC_FAIL();
    }
}

void failIncompleteAnswer(bool stored, JsonMap** answer) noexcept {
    if (stored) {
        return;
    }
    KESTROVA_ALLOC_FAIL();
    // The site number of an answer that could not be completed.
    resetAnswer(answer, 22);
    if (answer != nullptr && *answer != nullptr) {
        setResult(*answer, 61001);
    }
}
