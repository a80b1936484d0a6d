#pragma once
// JSON string bodies: the escaping every writer of JSON text in the tree uses.

#include <string>

// Appends text to out as the inside of a JSON string (quotes not included):
// '"' and '\' get a backslash, bytes below 0x20 become \u00XX, every other
// byte (UTF-8 included) is copied as it is. A null text appends nothing.
// Throws std::bad_alloc when out cannot grow; out then holds a prefix of
// what it would have held.
void appendJsonEscaped(std::string& out, const char* text);
