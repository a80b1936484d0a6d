#pragma once
// Hexadecimal texts: the one digit reader and the byte <-> text codecs of the
// tree. Texts and buffers returned are fresh heap blocks (calloc) the caller
// frees; null arguments are reported with the "Parameter %s is null" warning.

#include <cstddef>

// Value 0..15 of one hexadecimal digit (either case); -1 for any other
// character, so that a caller cannot take a bad digit for a good one. The one
// digit reader of the tree: GUIDs, certificate names, the white-box key.
int hexDigit(char c);
// Buffer of strlen/2 bytes plus a zero byte: each pair of characters gives one
// byte, high digit first; non-hex characters count as 0; an odd last
// character is ignored. outLength (optional) gets strlen/2; null (and
// *outLength 0) for a null text or memory failure.
unsigned char* hexToBytes(const char* hexText, size_t* outLength = nullptr);
// Upper-case hex of length bytes (64 by default, a SHA-512 digest), high
// nibble first. New text of 2 * length characters, or null for null bytes or
// memory failure.
char* bytesToHex(const unsigned char* bytes, size_t length = 64);
