#pragma once
// Logging for the whole system switched from the monitor: the log settings
// file in the user's temporary folder and the pulse of the event
// "ARDEQKestrova_DEBUG_MODE" on which every other program toggles its log.

// Computes the settings path and text, opens (or creates) the event and
// returns whether the settings file exists (logging on for the whole system).
bool monitorLogPrepare();
// Writes the settings file, creates <desktop>/KestrovaLog, switches the
// monitor's own log on with prefix and pulses the event. A settings file
// that cannot be written is logged; the other steps are still taken.
void monitorLogEnable(const char* prefix);
// Deletes the settings file, switches the monitor's own log off and pulses.
void monitorLogDisable();
// The settings file's path (empty before monitorLogPrepare). Owned by the
// module; valid until the next monitorLogPrepare.
const char* monitorLogSettingsPath();
