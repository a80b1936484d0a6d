#pragma once
// ARDEQKestrovaWorker: the windowless command tool. One option per run:
// control of the running programs, the watchdog, or an installation chore.
// The state of a run lives in one record; the chores are in Chores.cpp, the
// trust of the service's roots in RootTrust.cpp.

#include <string>
#include <vector>

// Returned from main; a parent on Linux sees its low eight bits (77).
constexpr int kWorkerExitParameterError = 61005;

struct WorkerState {
    std::string moduleFolder; // execute path, searched by uninstall detection
    std::string logPrefix;    // "KestrovaWorker-<session id>"
    std::string commandLine;  // the arguments after the program name, joined
    std::string buildTime;    // "Mmm dd yyyy hh:mm:ss" of this build
    bool logReady = false;    // setLog's result at start-up
    bool selfDelete = false;  // set by the uninstall chores
};

extern WorkerState gWorker;

// Appends to list the full path of every file matching the shell pattern in
// folder and, with the same pattern, in its matching subfolders at any depth.
// False (with the log line) when a folder cannot be read; the paths found
// before it stay in list.
bool listFiles(const std::string& folder, const char* pattern, std::vector<std::string>& list);

// "-uninstalldetect ARGS". Returns 0, or the parameter-error exit code when
// the arguments are not exactly two (the caller then ends at once).
int uninstallDetect();

// "-delete TARGET": removes a file or an empty folder, then every parent
// folder that has become empty.
void delayedDelete();

// Starts a detached shell that removes the running executable about two
// seconds later, when this process has ended.
void selfDelete();

// "-KeyToByte FILE": appends the byte-array text of the file to ./Cert.h.
void keyToByte();

// "-start" and "-restart": the instruction to the monitor when it runs, else
// the monitor is started.
void controlStart(const char* instruction);
// "-stop": the Stop instruction to the monitor.
void controlStop();
// "-allstop": the watchdog told to end, then the monitor and the service
// stopped.
void stopArea();
// "-reset": the stop area, then a new monitor and a new watchdog.
void controlReset();
// "-watchdog": watches the monitor's life lock once a second until the
// monitor disappears (then a reset is started) or a Suicide ends the process.
void watchdog();
