#pragma once
// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks on output):
// the one encoder and decoder of the tree. Two readings of a text exist
// because two kinds of caller exist: request bodies and flagged request values
// are read up to the first character outside the alphabet (base64Decode), the
// component's texts (data, CMS, PEM bodies) are read whole and refused when
// anything in them is not Base64 (base64DecodeWhole).

#include <cstddef>
#include <string>

// Space base64Encode needs for length bytes, terminating zero included; 0 for
// a length whose encoding would not fit in a size_t.
size_t base64EncodedSize(size_t length) noexcept;

// Encodes length bytes into out, which holds outCapacity bytes. Returns the
// length written including the terminating zero, or 0 (out untouched) when a
// pointer is null or out is smaller than base64EncodedSize(length).
size_t base64Encode(const unsigned char* bytes, size_t length, char* out, size_t outCapacity) noexcept;

// The Base64 text of bytes. Throws std::bad_alloc when memory fails.
std::string base64EncodeText(const std::string& bytes);

// Space base64Decode needs for text: n / 4 * 3 + 4, n the number of leading
// alphabet characters (room for the last group and the zero byte).
size_t base64DecodedSize(const char* text) noexcept;

// Decodes the leading standard-alphabet characters of text (stops at the first
// other one: "=", "-", "_", a blank, a line break, the end) into out
// (outCapacity bytes), then writes a zero byte. Full groups give three bytes;
// the last group gives one byte for two characters, two for three, three for
// four, none for one. Returns the number of bytes decoded; 0 when a pointer is
// null or out is smaller than base64DecodedSize(text) (out untouched).
size_t base64Decode(unsigned char* out, size_t outCapacity, const char* text) noexcept;

// Decodes the whole text: both alphabets ("+/" and the URL form "-_"), blanks
// (space, tab, CR, LF) skipped anywhere, "=" only after the data (at most two,
// their number not checked). False, with outBytes unchanged, for any other
// character, data after a "=", more than two "=", or a lone last character.
// Throws std::bad_alloc when memory fails.
[[nodiscard]] bool base64DecodeWhole(const std::string& text, std::string& outBytes);
