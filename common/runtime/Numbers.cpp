// Decimal and hexadecimal numbers in texts, with a per-thread outcome.
#include "common/runtime/Numbers.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// Conversions report through this value; kept per thread so that a
// conversion on one thread cannot overwrite the outcome another is reading.
thread_local int tConversionError = 0;

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// strtol with the 32-bit range of the system's long and the two error codes.
long convert(const char* text, int base) {
    if (text == nullptr) {
        tConversionError = kResultNullText;
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, base);
    if (end == text || errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
        tConversionError = kResultNotANumber;
        return 0;
    }
    tConversionError = 0;
    return static_cast<long>(value);
}


} // namespace

long stringToLong(const char* text, bool strict) {
    if (text != nullptr && strict) {
        const char* c = text[0] == '-' ? text + 1 : text;
        if (*c == '\0') {
            tConversionError = kResultNotANumber;
            return 0;
        }
        for (; *c != '\0'; c++) {
            if (!isDecimalDigit(*c)) {
                tConversionError = kResultNotANumber;
                return 0;
            }
        }
    }
    return convert(text, 10);
}

long hexToLong(const char* text) {
    return convert(text, 16);
}

bool lastConversionFailed() {
    return tConversionError == kResultNotANumber || tConversionError == kResultNullText;
}

int lastConversionError() {
    return tConversionError;
}

