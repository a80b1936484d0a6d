#pragma once
// The keeper: the thread that runs the service "ARDEQKestrova.exe" as a child,
// waits for it and starts it again, at most eight times in a row, sleeping
// while the user's session is switched out.

// Starts the keeper thread. False when the thread cannot be made.
bool startKeeper();

// Writes the service's command line for attempt n ("ARDEQKestrova.exe n")
// into the caller's buffer of size bytes, cut to fit and always terminated
// (nothing is written when size is 0).
void keeperCommandLine(int attempt, char* buffer, unsigned size);
