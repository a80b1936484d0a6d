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

// Stops the program: asks it to end with "KestrovaInstruction_Suicide" on the
// channel named exeName (programs open their channel under their executable
// name), gives it about three seconds to do so, ends it by name, waits about
// three seconds, then forces the kill and waits once more. ownerName is the
// stopping program, named in every line and the message's sender:
// "KestrovaWorker" (sent with sendInstruction) or "ARDEQKestrovaMonitor.exe".
// True when no process of that name remains. A null name is reported
// ("inputTo") and gives false.
bool stopProgram(const char* exeName, const char* ownerName);
