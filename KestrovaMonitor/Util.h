#pragma once
// The monitor's process control: its stop routine for the service.

// Asks "ARDEQKestrova.exe" to end, ends what remains by name and waits about
// three seconds (then once more after a forced kill). True when no process of
// that name remains.
bool stopProgram();
