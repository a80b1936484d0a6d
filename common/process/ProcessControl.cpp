// Process lookups with the log conventions of the programs that call them.

#include "common/process/ProcessControl.h"

#include "common/platform/Platform.h"
#include "common/runtime/Log.h"

bool processExists(const char* exeName) {
    if (exeName == nullptr) {
        KESTROVA_NULL_PARAM("processName");
        return false;
    }
    return platformProcessExists(exeName, true);
}

bool killByName(const char* exeName) {
    if (exeName == nullptr) {
        KESTROVA_NULL_PARAM("filename");
        return true;
    }
    platformKillByName(exeName);
    return true;
}
