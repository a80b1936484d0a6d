#pragma once
// Helpers of the map's table (Json.cpp) that the other files of the JSON
// module share; not part of the module's surface.

struct JsonMap;

// The number of entries in use, clamped to the table: a count a caller
// damaged never sends a loop past it.
int entryCount(const JsonMap* map) noexcept;

// Sorts the entries in use by compareJsonKeys.
void sortEntries(JsonMap* map) noexcept;

// Wipes and frees a text that may hold a secret, and nulls the pointer.
void dropText(char*& text) noexcept;

// key + suffix as a new text (free it); null with the allocation-failure
// lines when memory fails.
char* joinKey(const char* key, const char* suffix) noexcept;
