#pragma once
// AES-256-CBC with PKCS#7 padding (or none), fed in pieces: the block cipher
// under the encrypted request values, the shared value store and the stored
// keys.
//
// The AES-256 block function is Nettle's; chaining, padding and the result
// codes below are ours. The context lives on the caller's stack and holds the
// expanded key: every exit wipes it.

#include <cstddef>
#include <cstdint>

#include <nettle/aes.h>

#define KESTROVA_AES_KEY_LENGTH 32
#define KESTROVA_AES_BLOCK_SIZE 16

// Cipher modes. 4229 is the only one the service selects; the unpadded form is
// kept so a caller with whole blocks can chain without padding.
#define KESTROVA_CIPHER_AES256_CBC_PKCS7 4229
#define KESTROVA_CIPHER_AES256_CBC_NOPAD 4228

// Cipher result codes (0 is success).
#define KESTROVA_CIPHER_OK 0
#define KESTROVA_CIPHER_BAD_ARGUMENT 7    // context or length argument missing
#define KESTROVA_CIPHER_NULL_INPUT 32     // input missing while its length is not 0
#define KESTROVA_CIPHER_BAD_MODE 145      // block size 0 or an unsupported mode
#define KESTROVA_CIPHER_OUTPUT_SMALL 336  // the output buffer is too small
#define KESTROVA_CIPHER_PARTIAL_BLOCK 33  // no padding and a partial block left at the final step
#define KESTROVA_CIPHER_BAD_PADDING 64    // last byte above 16, or padding bytes differ from it
#define KESTROVA_CIPHER_INCOMPLETE 65     // decryption final step without one whole buffered block

// ---------------------------------------------------------------------------
// Cipher context: one per operation, on the caller's stack, wiped by
// cipherFinal (and by cipherWipe on any other exit).
// ---------------------------------------------------------------------------

struct KestrovaCipherContext {
    int mode;                                     // 4229 or 4228; anything else fails with 145
    int decrypt;                                  // 1 for decryption
    struct aes256_ctx keySchedule;                // expanded key (inverse form for decryption)
    size_t blockSize;                             // 16
    unsigned char buffer[KESTROVA_AES_BLOCK_SIZE]; // partial block carried to the next call
    size_t bufferedCount;
    int holdBack;                                 // decryption: the last whole block waits for final
    unsigned char vector[KESTROVA_AES_BLOCK_SIZE]; // CBC chaining value
};

// Prepares ctx for mode with a 32-byte key and a 16-byte vector. 7 for a null
// ctx, key or vector, 145 for an unknown mode.
[[nodiscard]] int cipherInit(KestrovaCipherContext* ctx, int mode, int decrypt,
                             const unsigned char* key, const unsigned char* vector) noexcept;

// Processes inLength bytes; writes whole blocks to out (at most outCapacity
// bytes) and their number to *outLength. A partial block (and, when decrypting,
// the last whole block) is buffered. Codes: 7 (null ctx or outLength), 32, 145,
// 336 (nothing is consumed then).
[[nodiscard]] int cipherUpdate(KestrovaCipherContext* ctx, const unsigned char* in, size_t inLength,
                               unsigned char* out, size_t outCapacity, size_t* outLength) noexcept;

// Encryption: pads (PKCS#7: n bytes of value n, 1 <= n <= 16) and writes the
// last block. Decryption: decrypts the held block and removes the padding
// (64 for bad padding, 65 without one whole block). 33 for a partial block
// without padding, 336 when out is too small. ctx is wiped in every case.
[[nodiscard]] int cipherFinal(KestrovaCipherContext* ctx, unsigned char* out, size_t outCapacity,
                              size_t* outLength) noexcept;

// Overwrites the context with zeros (null is ignored).
void cipherWipe(KestrovaCipherContext* ctx) noexcept;
