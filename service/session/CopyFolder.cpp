// The copy folder's own files, made at start-up and cleared at the end.

#include "service/session/CopyFolder.h"
#include "common/runtime/Log.h"
#include "service/session/AdapterCopies.h"

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The version file sits directly in the copy folder, beside the Tempfile tree and the
// stray-library scan.
constexpr const char* kVersionFileName = "ARDEQKestrovaMainVersion";

} // namespace

void writeVersionFile() {
    // Without a copy folder the path stays empty, no file is opened, and the warning below is all
    // that happens.
    const std::string path = adapterCopyPath()[0] != '\0'
                                 ? std::string(adapterCopyPath()) + "/" + kVersionFileName
                                 : std::string();
    FILE* file = !path.empty() ? fopen(path.c_str(), "w") : nullptr;
    bool written = false;
    if (file != nullptr) {
        written = fprintf(file, "%s", "Kestrova version=" KESTROVA_SERVER_VERSION) > 0;
        // The write counts only when fprintf wrote something and fclose succeeded, since buffered
        // text reaches the file at close.
        written = fclose(file) == 0 && written;
    }
    if (!written) {
        logWarning("Write Kestrova version: ", "Fail");
    }
}

void prepareTempfileTree(int slotCount) {
    namespace fs = std::filesystem;
    const fs::path tempfile = fs::path(adapterCopyPath()) / "Tempfile";
    // A failure of remove_all or of one session folder is logged, and the next step still runs.
    std::error_code error;
    // Every session copy of an earlier run goes: a copy never survives a restart.
    fs::remove_all(tempfile, error);
    if (error) {
        logWarning("Remove Tempfile: ", error.message().c_str());
    }
    fs::create_directories(tempfile, error);
    for (int i = 0; i < slotCount; ++i) {
        fs::create_directories(tempfile / ("Session_" + std::to_string(i)), error);
        if (error) {
            logWarning("Create session folder: ", error.message().c_str());
        }
    }
}

// The hidden and the plain library files directly in the copy path.
void deleteStrayLibraries() {
    if (adapterCopyPath()[0] == '\0') {
        return;
    }
    DIR* folder = opendir(adapterCopyPath());
    if (folder == nullptr) {
        return;
    }
    while (const dirent* item = readdir(folder)) {
        const size_t length = strlen(item->d_name);
        // Only names longer than ".so" count, so "a.so" goes but a file named just ".so" stays;
        // hidden names such as ".x.so" match too, because readdir lists them.
        if (length > 3 && strcmp(item->d_name + length - 3, ".so") == 0) {
            const std::string file = std::string(adapterCopyPath()) + "/" + item->d_name;
            std::error_code error;
            // Folders with a .so name stay, and errors of the check or the removal are ignored
            // while the scan goes on.
            if (std::filesystem::is_regular_file(file, error)) {
                std::filesystem::remove(file, error);
            }
        }
    }
    closedir(folder);
}
