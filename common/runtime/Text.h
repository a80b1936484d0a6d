#pragma once
// Strings and string lists. Every text returned is a fresh zero-filled heap
// block (calloc) the caller frees with free(), or with freeSecret() when it
// held a secret; null arguments are reported with the "Parameter %s is null"
// warning and give the function's failure value. Memory failure gives null
// with the allocation-failure lines; no function here throws.

#include <cstddef>
#include <cstdlib>
#include <string>

// New zero-terminated copy of text's bytes; null with the allocation-failure
// lines when memory fails.
char* heapCopy(const std::string& text);
// New copy; null gives null without a report.
char* copyString(const char* text);
// Moves a text returned by these helpers into a std::string and frees it;
// null gives an empty string. For texts that never held a secret.
inline std::string takeHeapText(char* text) {
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}
// Zero-filled block; size 0 or above 2147483647 gives null.
void* allocZeroed(size_t size);
// New text with every non-overlapping occurrence of from (left to right)
// replaced by to. Null from/to count as empty; an empty from gives a plain
// copy. Null text gives null.
char* replaceAll(const char* text, const char* from, const char* to);
// New text with every ".exe" removed (case-sensitive).
char* stripExeSuffix(const char* path);
// True when mainString begins with prefix. Null prefix: true; null mainString
// is reported and gives false.
bool startsWith(const char* prefix, const char* mainString);
// New text of the bytes [from, to). Null when to < from or from is beyond the
// end; to is clamped to the end of the text.
char* substring(const char* text, size_t from, size_t to);
// New copy with A-Z lowered. Null is reported and gives null.
char* toLowerCopy(const char* text);
// New text of exactly width characters, text right-aligned after fill
// characters. A text longer than width is returned unchanged (as a copy).
char* padLeft(const char* text, size_t width, char fill);
// Null-terminated list of new strings: text cut at every delimiter, so the
// list has one element more than the delimiter occurs. Null or empty text or
// delimiter gives an empty list (just the terminating null). Null only when
// memory fails. Free with freeStringList.
char** splitString(const char* text, const char* delimiter);
// Number of elements of a list from splitString (0 for null).
size_t stringListLength(char** list);
// Frees every element and the list. Null ignored.
void freeStringList(char** list);
