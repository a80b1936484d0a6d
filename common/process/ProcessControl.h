#pragma once
// Finding and ending the system's processes by executable name, shared by the
// worker and the monitor. Names are the system's names ("ARDEQKestrova.exe");
// the platform layer matches them against the running executables.

// True when some process's executable is named exeName, compared without
// regard to case. A null name is reported ("processName") and gives false.
bool processExists(const char* exeName);

// Ends every process whose executable is named exactly exeName (case
// counts) with SIGKILL, the exit status 9; processes the user may not signal
// are skipped. Always true; a null name is reported ("filename").
bool killByName(const char* exeName);
