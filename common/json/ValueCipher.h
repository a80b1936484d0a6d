#pragma once
// Encrypted values: the "KestrovaAESCBC" framing of the shared value store and
// of the stored keys, and the hex cipher texts of request values a page
// flagged as encrypted. Every length taken from input is checked against
// KESTROVA_AES_MAX_LENGTH; every plain text handed back is the caller's to
// wipe and free.

#include <cstddef>

#include "common/json/AesCbc.h"

// The framing put before every encrypted text.
#define KESTROVA_AES_PREFIX "KestrovaAESCBC"

// Largest cipher text (and plain text) the codecs accept: well above any
// request body, and far from every size_t and int overflow.
#define KESTROVA_AES_MAX_LENGTH (64u * 1024u * 1024u)

// The fixed initialisation vector of encrypted request values (16 bytes),
// built from four 32-bit constants, most significant byte first.
void aesFixedVector(unsigned char outVector[KESTROVA_AES_BLOCK_SIZE]) noexcept;

// The clear text of rawValue, hex of AES-256-CBC cipher text under secret
// (zero-padded to 32 bytes when shorter, cut when longer) and the fixed
// vector. New text (wipe and free it), or null when it does not decrypt or
// memory fails. The companion-flag decoding of a map's values (decodeValue,
// Json.h) uses it.
char* aesDecryptShared(const char* secret, const char* rawValue) noexcept;

// Encrypts "KestrovaAESCBC" + text + its zero byte with the store key and
// vector. New buffer (free it) of *outLength bytes (a multiple of 16), or null
// with *outLength 0 on failure.
unsigned char* aesEncryptValue(const char* text, size_t* outLength) noexcept;

// Decrypts length bytes with a 32-byte key and 16-byte vector and removes the
// padding and the "KestrovaAESCBC" prefix. New zero-terminated text (wipe and
// free it), or null for a null argument, a length that is 0, not a multiple of
// 16 or above KESTROVA_AES_MAX_LENGTH, or bad padding (logged with its code).
char* aesDecryptValue(const unsigned char* cipherText, size_t length, const unsigned char* key,
                      const unsigned char* vector) noexcept;
