#pragma once
// The monitor's settings file "ARDEQKestrovaConfig": three lines
// "isScreenShot=", "silentmode=", "autocheckupdate=", each "true" or "false".

#include <string>

struct MonitorSettings {
    bool isScreenShot = false;
    bool silentmode = false;
    bool autocheckupdate = true;
};

// The file's text for the given values, each line ended by a line feed.
std::string settingsText(const MonitorSettings& settings);
// Replaces the file with the text of settings. False when it cannot be written
// (the monitor goes on with the values it has).
bool writeSettingsFile(const char* path, const MonitorSettings& settings);
// Reads the file into settings. A missing or empty file is written with the
// values settings holds; a key found neither as "=true" nor as "=false" keeps
// its value and has the file written anew, so a damaged file heals itself.
void readSettingsFile(const char* path, MonitorSettings& settings);
