// The monitor's settings file.

#include "KestrovaMonitor/Settings.h"

#include "common/runtime/Tool.h"

#include <cstdlib>
#include <string>

namespace {

// Three short lines; a larger file is not ours and is written anew.
constexpr size_t kMaxSettingsBytes = 4096;

const char* flagText(bool value) { return value ? "true" : "false"; }

} // namespace

std::string settingsText(const MonitorSettings& settings) {
    return std::string("isScreenShot=") + flagText(settings.isScreenShot) + "\n" +
           "silentmode=" + flagText(settings.silentmode) + "\n" +
           "autocheckupdate=" + flagText(settings.autocheckupdate) + "\n";
}

bool writeSettingsFile(const char* path, const MonitorSettings& settings) {
    if (path == nullptr || *path == '\0')
        return false;
    return writeTextFile(path, settingsText(settings).c_str());
}

void readSettingsFile(const char* path, MonitorSettings& settings) {
    // A first start has no file yet: nothing to read, nothing to warn about.
    char* raw = (path && *path && fileExists(path)) ? readTextFile(path, kMaxSettingsBytes)
                                                     : nullptr;
    if (raw == nullptr || *raw == '\0') {
        free(raw);
        writeSettingsFile(path, settings);
        return;
    }
    std::string text = raw;
    free(raw);
    struct Key {
        const char* name;
        bool* value;
    } keys[] = {{"isScreenShot", &settings.isScreenShot},
                {"silentmode", &settings.silentmode},
                {"autocheckupdate", &settings.autocheckupdate}};
    // Written once, after every key was read: a rewrite in the middle would
    // store the defaults of the keys not read yet and lose what follows.
    bool rewrite = false;
    for (const Key& key : keys) {
        std::string name = key.name;
        if (text.find(name + "=false") != std::string::npos)
            *key.value = false;
        else if (text.find(name + "=true") != std::string::npos)
            *key.value = true;
        else
            rewrite = true;
    }
    if (rewrite)
        writeSettingsFile(path, settings);
}
