#pragma once
// Utility library every deliverable links: secrets, bounded copies, versions,
// identifiers, per-user locks, program starts and the local port probe, and
// (through the headers below) strings, numbers, hex, folders and files. Texts are UTF-8. Every function that returns a text or
// buffer returns a fresh zero-filled heap block (malloc/calloc) that the caller
// frees with free(), or with freeSecret() when it held a secret.
// Null pointer arguments are reported with the "Parameter %s is null" warning
// and give the function's failure value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// The parts of the library with a header of their own, for the callers that
// take the whole library.
#include "common/runtime/Files.h"
#include "common/runtime/Hex.h"
#include "common/runtime/Numbers.h"
#include "common/runtime/Text.h"

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------

// Overwrites n bytes with zeros in a way the compiler cannot drop. Null ignored.
void secureWipe(void* p, size_t n);
// Overwrites the text's bytes with zeros as above, then empties it. The one
// wipe for texts that held a PIN, key text or signed data.
void secureWipe(std::string& text);
// Wipes text over its strlen, then frees it. Null ignored.
void freeSecret(char* text);

// ---------------------------------------------------------------------------
// Bounded copies
// ---------------------------------------------------------------------------

// Copies at most size - 1 bytes and always terminates; a null text leaves the
// buffer unchanged. Nothing happens when buffer is null or size is 0.
void copyBounded(char* buffer, size_t size, const char* text);
// copyBounded, then wipes heapText over its length and frees it.
void takeBounded(char* buffer, size_t size, char* heapText);

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------

// -1 A older, 0 equal, 1 A newer, 2 a non-numeric part differs, 3 part counts
// differ, 61005 an empty part, 61001 a null argument or memory failure.
// Blanks are removed, "." and "," both separate parts.
int compareVersion(const char* versionA, const char* versionB);

// ---------------------------------------------------------------------------
// Identifiers and randomness
// ---------------------------------------------------------------------------

// Cryptographic random bytes. False on failure.
bool randomBytes(void* buffer, size_t length);
// New text of eight characters of 0-9A-Z followed by "_SID". A failed
// generator gives "00000000_SID".
char* makeSessionId();

// ---------------------------------------------------------------------------
// Per-user named locks
// ---------------------------------------------------------------------------

struct PlatformLock;
typedef PlatformLock MutexLock;

// Acquires the lock "<user>_<name>" waiting up to waitMilliseconds (0 tries
// once). Null when not acquired (held elsewhere) or on error. The holder keeps
// it until releaseMutexLock; a holder that dies releases it. With outError
// the caller tells the two apart (0 when held elsewhere, else the errno
// value) and reports an error itself; without it an error is logged.
MutexLock* getMutexLock(const char* name, unsigned waitMilliseconds, int* outError = nullptr);
// Releases and frees. Null ignored.
void releaseMutexLock(MutexLock* lock);

// ---------------------------------------------------------------------------
// Programs
// ---------------------------------------------------------------------------

// Runs the command (through /bin/sh -c when throughShell) and waits: its exit
// code, 128 + signal when killed, 0 when it cannot start, 1 for a null command.
int runHiddenAndWait(const char* command, bool throughShell);
// Starts the command detached and returns at once (no zombie). Logs the
// command. False when null or when it cannot be started.
bool hideNOWaitCommand(const char* command);

// ---------------------------------------------------------------------------
// Local ports
// ---------------------------------------------------------------------------

// True when a LISTEN or ESTABLISHED TCP endpoint has 127.0.0.1:port ([::1]
// with ipv6) as its local or foreign address.
bool isLocalPortInUse(int port, bool ipv6);
