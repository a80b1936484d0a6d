#pragma once
// Program-level log layer: setLog and the tagged line writers. Every line reads
// "[prefix][Tag] label value" and is written at level 5 through QXLog.
// Texts are UTF-8. Nothing here throws: the writers are called from C
// callbacks and thread entries.

#include <cstdint>

// Finds ARDEQKestrova.ini and switches logging on. True when logging is ready;
// false also when the paths to try cannot be allocated.
bool setLog(const char* prefixName) noexcept;
// True after a successful setLog (read without a lock).
bool isLogReady() noexcept;
// Exchanges the ready flag; returns the previous value. Used by the log switch.
bool exchangeLogReady(bool ready) noexcept;

// Texts are UTF-8; a null label or text is written as empty.
void logNormal(const char* label, const char* text) noexcept;
void logNormalNumber(const char* label, long number) noexcept;
void logError(const char* label, const char* text) noexcept;
void logErrorNumber(const char* label, long number) noexcept;
void logWarning(const char* label, const char* text) noexcept;
void logWarningNumber(const char* label, long number) noexcept;
void logPlain(const char* text, const char* value) noexcept;
void logExistence(const char* label, bool exists) noexcept;
void logChoice(const char* label, bool flag, const char* textIfTrue, const char* textIfFalse) noexcept;

// The two conventions of all own code.
void logNullParameter(const char* name, const char* file, int line) noexcept;
void logAllocationFailure(const char* file, int line) noexcept;

// Writes the separator line of 79 "=" when logging is ready.
void logSeparator() noexcept;

#define KESTROVA_NULL_PARAM(name) logNullParameter((name), __FILE__, __LINE__)
#define KESTROVA_ALLOC_FAIL() logAllocationFailure(__FILE__, __LINE__)
