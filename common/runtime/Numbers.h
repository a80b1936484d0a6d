#pragma once
// Numbers in texts: 32-bit decimal and hexadecimal conversions whose outcome
// is kept per thread (lastConversionFailed), and the result codes of the
// numeric family.

// Result codes of the numeric family used by these helpers.
constexpr int kResultBadInput = 61001;   // null argument or allocation failure
constexpr int kResultNotANumber = 61003; // text is not a number or out of range
constexpr int kResultNullText = 61004;   // conversion of a null text
constexpr int kResultEmptyPart = 61005;  // empty part in a version text

// 32-bit value in base 10. strict: every character a digit, except a leading
// "-". Otherwise leading blanks, sign, digits up to the first other character.
// No digits or out of 32-bit range: 0 with 61003; null: 0 with 61004.
long stringToLong(const char* text, bool strict);
// 32-bit value in base 16, same error rules, no strict form.
long hexToLong(const char* text);
// True when the last conversion on this thread failed (61003 or 61004).
bool lastConversionFailed();
// The last conversion error of this thread: 0, 61003 or 61004.
int lastConversionError();
