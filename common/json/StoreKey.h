#pragma once
// The key and vector of the shared value store: 32 random bytes each, drawn
// once per service start and never written anywhere, so that what the store
// holds is worth nothing outside this process.

#include "common/json/AesCbc.h"

// The store vector is drawn with 32 bytes; its first 16 are used.
#define KESTROVA_AES_STORE_VECTOR_LENGTH 32

// Draws the store key and store vector (32 random bytes each), once per service
// start. False when the random source failed (the bytes are zero then).
bool aesDrawStoreKey() noexcept;
// Replaces the store key and vector (tests, or a caller with its own keys).
// A null argument is reported and leaves both unchanged.
void aesSetStoreKey(const unsigned char key[KESTROVA_AES_KEY_LENGTH],
                    const unsigned char vector[KESTROVA_AES_STORE_VECTOR_LENGTH]) noexcept;
// The store key (32 bytes) and store vector (32 bytes, first 16 used); drawn
// on first use when aesDrawStoreKey was never called. The module's own
// process-wide bytes: never freed, overwritten only by the two calls above.
const unsigned char* aesStoreKey() noexcept;
const unsigned char* aesStoreVector() noexcept;
