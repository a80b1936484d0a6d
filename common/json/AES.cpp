// Companion-flag decoding of request values, AES-256-CBC with the service's
// framing, and Base64.
#include "common/json/AES.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/json/TextEdit.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

namespace {

// Length of the text prefix without its terminating zero; encryption puts the prefix in front of
// every value and decryption strips it again when present.
constexpr size_t kPrefixLength = sizeof(KESTROVA_AES_PREFIX) - 1;

// The store key and vector of the shared value store: drawn once per start of
// the service, never written anywhere.
struct StoreKeys {
    // Serialises drawing and setting the key so two threads never draw at once.
    std::mutex lock;
    // Set once key and vector are in place; ensureStoreKey checks it without the lock, and
    // aesSetStoreKey and a failed draw set it too, so no later call draws again.
    std::atomic<bool> drawn{false};
    unsigned char key[KESTROVA_AES_KEY_LENGTH];
    unsigned char vector[KESTROVA_AES_STORE_VECTOR_LENGTH];
};
StoreKeys gl;

// Fixed vector of encrypted request values. The pages that encrypt values
// use the same 16 bytes: changing them breaks every such page.
constexpr uint32_t kFixedVectorWords[4] = {0x3A7C51E9u, 0xB2046D8Fu, 0x5E91C3A7u, 0x0D6F28B4u};

// Logs a failed cipher step; step is the source line the caller recorded with __LINE__ just after
// the call that produced code.
void logCipherError(int code, int step) noexcept {
    char text[128];
    snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code,
             static_cast<unsigned>(code), step, "AES");
    logWarning("", text);
}

// A wiped or never-initialised context has a block size of zero, so update and final refuse it as
// a bad mode instead of running on stale state.
bool modeSupported(const KestrovaCipherContext* ctx) noexcept {
    return ctx->blockSize == KESTROVA_AES_BLOCK_SIZE &&
           (ctx->mode == KESTROVA_CIPHER_AES256_CBC_PKCS7 ||
            ctx->mode == KESTROVA_CIPHER_AES256_CBC_NOPAD);
}

// One CBC step on a whole block; block is replaced by its result.
void cbcBlock(KestrovaCipherContext* ctx, unsigned char block[KESTROVA_AES_BLOCK_SIZE]) noexcept {
    // Decryption must keep the incoming cipher block before it is overwritten in place: it becomes
    // the chaining vector for the next block. Encryption instead chains the block it just
    // produced.
    if (ctx->decrypt) {
        unsigned char cipher[KESTROVA_AES_BLOCK_SIZE];
        memcpy(cipher, block, sizeof cipher);
        aes256_decrypt(&ctx->keySchedule, KESTROVA_AES_BLOCK_SIZE, block, block);
        for (size_t i = 0; i < KESTROVA_AES_BLOCK_SIZE; ++i) {
            block[i] ^= ctx->vector[i];
        }
        memcpy(ctx->vector, cipher, sizeof cipher);
    } else {
        for (size_t i = 0; i < KESTROVA_AES_BLOCK_SIZE; ++i) {
            block[i] ^= ctx->vector[i];
        }
        aes256_encrypt(&ctx->keySchedule, KESTROVA_AES_BLOCK_SIZE, block, block);
        memcpy(ctx->vector, block, KESTROVA_AES_BLOCK_SIZE);
    }
}

// Caller must hold gl.lock. Either draw fills both key and vector, or a failure leaves both
// zeroed; in both cases the keys count as drawn.
void drawStoreKeyLocked() noexcept {
    if (!randomBytes(gl.key, sizeof gl.key) || !randomBytes(gl.vector, sizeof gl.vector)) {
        // The store then works with a zero key: values stay in memory only,
        // and the random source failing is already logged.
        secureWipe(gl.key, sizeof gl.key);
        secureWipe(gl.vector, sizeof gl.vector);
        gl.drawn = true;
        return;
    }
    gl.drawn = true;
}

// Double-checked: the unlocked load avoids the mutex on every call once drawn, and the second load
// under the lock stops two threads that both saw false from drawing twice.
void ensureStoreKey() noexcept {
    if (gl.drawn.load()) {
        return;
    }
    std::lock_guard<std::mutex> guard(gl.lock);
    if (!gl.drawn.load()) {
        drawStoreKeyLocked();
    }
}

// Maps each byte to its six-bit value, -1 for anything outside the alphabet; '=', the zero
// terminator and all bytes from 0x80 up are -1, so they end a run.
constexpr signed char kBase64Values[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x00
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, // 0x10
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, // 0x20 + /
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1, // 0x30 0-9
    -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, // 0x40 A-O
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1, // 0x50 P-Z
    -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, // 0x60 a-o
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, // 0x70 p-z
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, //
};
// The 64 characters indexed by six-bit value, the inverse of kBase64Values.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Counts alphabet characters from the start up to the first byte outside it, such as '=' or the
// terminator; padding and any trailing text are never read as data.
size_t base64AlphabetRun(const char* text) noexcept {
    size_t n = 0;
    while (kBase64Values[static_cast<unsigned char>(text[n])] >= 0) {
        ++n;
    }
    return n;
}

} // namespace

// Decrypts a hex-encoded value with a secret-derived key and the fixed vector; returns the plain
// text, which the caller frees, or null after reporting.
char* aesDecryptShared(const char* secret, const char* rawValue) noexcept {
    // A secret shorter than the AES-256 key is completed with zero bytes:
    // reading on past its end would take whatever the heap holds.
    unsigned char key[KESTROVA_AES_KEY_LENGTH] = {};
    // At most the first KESTROVA_AES_KEY_LENGTH bytes of the secret are used; a longer secret is
    // cut.
    size_t secretLength = strlen(secret);
    memcpy(key, secret, secretLength < sizeof key ? secretLength : sizeof key);

    unsigned char vector[KESTROVA_AES_BLOCK_SIZE];
    // Shared values are decrypted with the fixed vector, not the store vector.
    aesFixedVector(vector);
    size_t cipherLength = 0;
    // Null when the hex text cannot be converted; then nothing is decrypted and the result is
    // null.
    unsigned char* cipher = hexToBytes(rawValue, &cipherLength);
    char* plain = nullptr;
    if (cipher != nullptr) {
        plain = aesDecryptValue(cipher, cipherLength, key, vector);
        secureWipe(cipher, cipherLength);
        free(cipher);
    }
    secureWipe(key, sizeof key);
    if (plain == nullptr) {
        KESTROVA_ALLOC_FAIL();
    }
    return plain;
}


// ---------------------------------------------------------------------------
// Cipher context
// ---------------------------------------------------------------------------

void cipherWipe(KestrovaCipherContext* ctx) noexcept {
    if (ctx != nullptr) {
        secureWipe(ctx, sizeof *ctx);
    }
}

// Prepares a context for one encryption or decryption; the context is then used by any number of
// cipherUpdate calls and one cipherFinal, which wipes it, so a new message needs a new cipherInit.
int cipherInit(KestrovaCipherContext* ctx, int mode, int decrypt, const unsigned char* key,
               const unsigned char* vector) noexcept {
    if (ctx == nullptr) {
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    // Wiped first, so a context from a failed init fails modeSupported rather than keeping an
    // older key.
    cipherWipe(ctx);
    if (key == nullptr || vector == nullptr) {
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    if (mode != KESTROVA_CIPHER_AES256_CBC_PKCS7 && mode != KESTROVA_CIPHER_AES256_CBC_NOPAD) {
        return KESTROVA_CIPHER_BAD_MODE;
    }
    ctx->mode = mode;
    ctx->decrypt = decrypt ? 1 : 0;
    ctx->blockSize = KESTROVA_AES_BLOCK_SIZE;
    if (ctx->decrypt) {
        aes256_set_decrypt_key(&ctx->keySchedule, key);
    } else {
        aes256_set_encrypt_key(&ctx->keySchedule, key);
    }
    // The last whole block of a padded decryption carries the padding; only
    // the final step may emit it.
    ctx->holdBack = ctx->decrypt && mode == KESTROVA_CIPHER_AES256_CBC_PKCS7 ? 1 : 0;
    // The vector is copied, so the caller's array is not changed by chaining.
    memcpy(ctx->vector, vector, KESTROVA_AES_BLOCK_SIZE);
    return KESTROVA_CIPHER_OK;
}

// Emits every whole block it can and buffers the remainder (under one block) in the context.
// Encrypting 20 bytes from empty gives one block out and 4 buffered.
int cipherUpdate(KestrovaCipherContext* ctx, const unsigned char* in, size_t inLength,
                 unsigned char* out, size_t outCapacity, size_t* outLength) noexcept {
    if (ctx == nullptr || outLength == nullptr) {
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    *outLength = 0;
    if (in == nullptr && inLength != 0) {
        return KESTROVA_CIPHER_NULL_INPUT;
    }
    if (!modeSupported(ctx)) {
        return KESTROVA_CIPHER_BAD_MODE;
    }
    // With at most one block already buffered, this bound keeps bufferedCount + inLength from
    // overflowing.
    if (inLength > SIZE_MAX - 2 * KESTROVA_AES_BLOCK_SIZE) {
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    // Decrypting a padded 32 bytes from empty: total 32, blocks 2; it is aligned and held back, so
    // one block goes out and 16 bytes stay buffered for cipherFinal to unpad.
    size_t total = ctx->bufferedCount + inLength;
    size_t blocks = total / KESTROVA_AES_BLOCK_SIZE;
    if (ctx->holdBack && blocks > 0 && total % KESTROVA_AES_BLOCK_SIZE == 0) {
        --blocks;
    }
    size_t needed = blocks * KESTROVA_AES_BLOCK_SIZE;
    // Capacity is checked before any block is processed, so a too-small buffer leaves the context
    // unchanged.
    if (needed > 0 && (out == nullptr || outCapacity < needed)) {
        return KESTROVA_CIPHER_OUTPUT_SMALL;
    }
    size_t used = 0;
    unsigned char block[KESTROVA_AES_BLOCK_SIZE];
    // Only the first block can draw on the buffer: after it bufferedCount is 0, and every later
    // block comes entirely from in.
    for (size_t b = 0; b < blocks; ++b) {
        size_t fromBuffer = ctx->bufferedCount;
        memcpy(block, ctx->buffer, fromBuffer);
        memcpy(block + fromBuffer, in + used, KESTROVA_AES_BLOCK_SIZE - fromBuffer);
        used += KESTROVA_AES_BLOCK_SIZE - fromBuffer;
        ctx->bufferedCount = 0;
        cbcBlock(ctx, block);
        memcpy(out + b * KESTROVA_AES_BLOCK_SIZE, block, KESTROVA_AES_BLOCK_SIZE);
    }
    secureWipe(block, sizeof block);
    // What is left is always less than one block, or exactly one block held back, so it fits the
    // buffer.
    size_t rest = inLength - used;
    if (rest > 0) {
        memcpy(ctx->buffer + ctx->bufferedCount, in + used, rest);
        ctx->bufferedCount += rest;
    }
    *outLength = needed;
    return KESTROVA_CIPHER_OK;
}

// Processes what cipherUpdate buffered and wipes the context on every path, success or error, so
// each context gets one final.
int cipherFinal(KestrovaCipherContext* ctx, unsigned char* out, size_t outCapacity,
                size_t* outLength) noexcept {
    if (ctx == nullptr || outLength == nullptr) {
        cipherWipe(ctx);
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    *outLength = 0;
    int code = KESTROVA_CIPHER_OK;
    unsigned char block[KESTROVA_AES_BLOCK_SIZE];
    // Unpadded mode only accepts an empty buffer; padded encryption adds a block; padded
    // decryption needs the held-back block.
    bool padded = ctx->mode == KESTROVA_CIPHER_AES256_CBC_PKCS7;
    if (!modeSupported(ctx)) {
        code = KESTROVA_CIPHER_BAD_MODE;
    } else if (!padded) {
        if (ctx->bufferedCount != 0) {
            code = KESTROVA_CIPHER_PARTIAL_BLOCK;
        }
    } else if (!ctx->decrypt) {
        if (out == nullptr || outCapacity < KESTROVA_AES_BLOCK_SIZE) {
            code = KESTROVA_CIPHER_OUTPUT_SMALL;
        } else {
            // Always 1 to 16 bytes: 4 buffered bytes get 12 bytes of value 12, an empty buffer
            // gets a whole block of 16s.
            size_t pad = KESTROVA_AES_BLOCK_SIZE - ctx->bufferedCount;
            memcpy(block, ctx->buffer, ctx->bufferedCount);
            memset(block + ctx->bufferedCount, static_cast<int>(pad), pad);
            cbcBlock(ctx, block);
            memcpy(out, block, KESTROVA_AES_BLOCK_SIZE);
            *outLength = KESTROVA_AES_BLOCK_SIZE;
        }
    } else if (ctx->bufferedCount != KESTROVA_AES_BLOCK_SIZE) {
        code = KESTROVA_CIPHER_INCOMPLETE;
    } else {
        // After padded decryption holdBack keeps exactly one whole block here; any other count
        // means the cipher text was not a whole number of blocks.
        memcpy(block, ctx->buffer, KESTROVA_AES_BLOCK_SIZE);
        cbcBlock(ctx, block);
        // The last plain byte names the padding length; each of the last pad bytes must equal it.
        size_t pad = block[KESTROVA_AES_BLOCK_SIZE - 1];
        if (pad > KESTROVA_AES_BLOCK_SIZE) {
            code = KESTROVA_CIPHER_BAD_PADDING;
        } else {
            // A last byte of 0 removes nothing; texts framed by the service
            // always end in their zero byte before any padding.
            for (size_t i = KESTROVA_AES_BLOCK_SIZE - pad; i < KESTROVA_AES_BLOCK_SIZE; ++i) {
                if (block[i] != pad) {
                    code = KESTROVA_CIPHER_BAD_PADDING;
                }
            }
        }
        // A rejected padding also reaches here; plainLength is then unused because code is no
        // longer OK.
        size_t plainLength = KESTROVA_AES_BLOCK_SIZE - pad;
        if (code == KESTROVA_CIPHER_OK && plainLength > 0) {
            if (out == nullptr || outCapacity < plainLength) {
                code = KESTROVA_CIPHER_OUTPUT_SMALL;
            } else {
                memcpy(out, block, plainLength);
                *outLength = plainLength;
            }
        }
    }
    secureWipe(block, sizeof block);
    // The key schedule and vector go with the context, so it must be initialised again before any
    // reuse.
    cipherWipe(ctx);
    return code;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

void aesFixedVector(unsigned char outVector[KESTROVA_AES_BLOCK_SIZE]) noexcept {
    // Writes each word most significant byte first: a word 0xAABBCCDD would give bytes AA BB CC
    // DD.
    if (outVector == nullptr) {
        return;
    }
    for (size_t w = 0; w < 4; ++w) {
        for (size_t b = 0; b < 4; ++b) {
            outVector[w * 4 + b] = static_cast<unsigned char>(kFixedVectorWords[w] >> (24 - 8 * b));
        }
    }
}

// Draws a new key and vector even when one exists, replacing it; false when every key byte is
// zero, as the failure path leaves it.
bool aesDrawStoreKey() noexcept {
    std::lock_guard<std::mutex> guard(gl.lock);
    drawStoreKeyLocked();
    for (unsigned char byte : gl.key) {
        if (byte != 0) {
            return true;
        }
    }
    return false;
}

// Installs a given key and vector and marks them drawn, so no later call replaces them with random
// ones.
void aesSetStoreKey(const unsigned char key[KESTROVA_AES_KEY_LENGTH],
                    const unsigned char vector[KESTROVA_AES_STORE_VECTOR_LENGTH]) noexcept {
    if (key == nullptr || vector == nullptr) {
        KESTROVA_NULL_PARAM(key == nullptr ? "inputKey" : "inputIV");
        return;
    }
    std::lock_guard<std::mutex> guard(gl.lock);
    memcpy(gl.key, key, sizeof gl.key);
    memcpy(gl.vector, vector, sizeof gl.vector);
    gl.drawn = true;
}

// The pointer refers to process-wide storage that aesDrawStoreKey and aesSetStoreKey overwrite
// later.
const unsigned char* aesStoreKey() noexcept {
    ensureStoreKey();
    return gl.key;
}

const unsigned char* aesStoreVector() noexcept {
    ensureStoreKey();
    return gl.vector;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

unsigned char* aesEncryptValue(const char* text, size_t* outLength) noexcept {
    // Output length is cleared first so every failure leaves it at 0.
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("inputText");
        return nullptr;
    }
    if (outLength == nullptr) {
        KESTROVA_NULL_PARAM("outLength");
        return nullptr;
    }
    size_t textLength = strlen(text);
    if (textLength > KESTROVA_AES_MAX_LENGTH) {
        logWarning("AES: ", "Text too long");
        return nullptr;
    }
    // The zero byte is encrypted too, so a decrypted text is always terminated.
    size_t framedLength = kPrefixLength + textLength + 1;
    // PKCS#7 always adds 1 to 16 bytes: a whole block when already aligned.
    size_t cipherCapacity = (framedLength / KESTROVA_AES_BLOCK_SIZE + 1) * KESTROVA_AES_BLOCK_SIZE;
    // framed holds prefix, text and its zero byte; cipher is sized for the padded result.
    unsigned char* framed = static_cast<unsigned char*>(malloc(framedLength));
    unsigned char* cipher = static_cast<unsigned char*>(calloc(cipherCapacity, 1));
    if (framed == nullptr || cipher == nullptr) {
        KESTROVA_ALLOC_FAIL();
        free(framed);
        free(cipher);
        return nullptr;
    }
    memcpy(framed, KESTROVA_AES_PREFIX, kPrefixLength);
    memcpy(framed + kPrefixLength, text, textLength + 1);

    // Values are encrypted with the store key and vector, drawn on first use.
    ensureStoreKey();
    KestrovaCipherContext ctx;
    size_t updateLength = 0, finalLength = 0;
    int code = cipherInit(&ctx, KESTROVA_CIPHER_AES256_CBC_PKCS7, 0, gl.key, gl.vector);
    // Each step records the line of its call so a failure logs where it stopped.
    int step = __LINE__;
    if (code == KESTROVA_CIPHER_OK) {
        code = cipherUpdate(&ctx, framed, framedLength, cipher, cipherCapacity, &updateLength);
        step = __LINE__;
    }
    if (code == KESTROVA_CIPHER_OK) {
        code = cipherFinal(&ctx, cipher + updateLength, cipherCapacity - updateLength, &finalLength);
        step = __LINE__;
    }
    cipherWipe(&ctx);
    secureWipe(framed, framedLength);
    free(framed);
    if (code != KESTROVA_CIPHER_OK) {
        // A half-encrypted value is worth nothing to the store: no result.
        logCipherError(code, step);
        free(cipher);
        return nullptr;
    }
    *outLength = updateLength + finalLength;
    return cipher;
}

// Returns the decrypted text in a buffer the caller frees, without the prefix if it carried one;
// null on any failure.
char* aesDecryptValue(const unsigned char* cipherText, size_t length, const unsigned char* key,
                      const unsigned char* vector) noexcept {
    if (cipherText == nullptr || key == nullptr || vector == nullptr) {
        KESTROVA_NULL_PARAM(cipherText == nullptr ? "inputText"
                            : key == nullptr      ? "inputKey"
                                                  : "inputIV");
        return nullptr;
    }
    if (length > KESTROVA_AES_MAX_LENGTH) {
        logWarning("AES: ", "Cipher text too long");
        return nullptr;
    }
    // One byte more than the cipher text and zeroed: the plain text is never longer than the
    // cipher, so the result is always terminated.
    unsigned char* plain = static_cast<unsigned char*>(calloc(length + 1, 1));
    if (plain == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    KestrovaCipherContext ctx;
    size_t updateLength = 0, finalLength = 0;
    int code = cipherInit(&ctx, KESTROVA_CIPHER_AES256_CBC_PKCS7, 1, key, vector);
    int step = __LINE__;
    if (code == KESTROVA_CIPHER_OK) {
        // Capacity length suffices: with holdBack at most length minus one block comes out here.
        code = cipherUpdate(&ctx, cipherText, length, plain, length, &updateLength);
        step = __LINE__;
    }
    if (code == KESTROVA_CIPHER_OK) {
        // The remaining room always holds at least the held-back block, the most cipherFinal can
        // write.
        code = cipherFinal(&ctx, plain + updateLength, length - updateLength, &finalLength);
        step = __LINE__;
    }
    cipherWipe(&ctx);
    if (code != KESTROVA_CIPHER_OK) {
        logCipherError(code, step);
        secureWipe(plain, length + 1);
        free(plain);
        return nullptr;
    }
    size_t plainLength = updateLength + finalLength;
    // Everything after the plain text (the padding's room) is still zero.
    if (plainLength >= kPrefixLength && memcmp(plain, KESTROVA_AES_PREFIX, kPrefixLength) == 0) {
        logNormal("AES: ", "Remove prefix");
        // Copies the text after the prefix up to its zero byte; the original buffer is then
        // overwritten.
        char* stripped = copyString(reinterpret_cast<char*>(plain) + kPrefixLength);
        // Overwrites the buffer with random bytes; if that fails it is wiped instead, so the plain
        // text does not stay in freed memory.
        if (!randomBytes(plain, length + 1)) {
            secureWipe(plain, length + 1);
        }
        free(plain);
        if (stripped == nullptr) {
            KESTROVA_ALLOC_FAIL();
        }
        return stripped;
    }
    return reinterpret_cast<char*>(plain);
}

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------

size_t base64EncodedSize(size_t length) noexcept {
    // Returns 0 for lengths whose encoded size would not fit size_t; callers treat 0 as refusal.
    if (length > (SIZE_MAX / 4) * 3 - 3) {
        return 0;
    }
    // Four characters per started group of three bytes plus the terminator: 5 bytes gives (7 / 3)
    // * 4 + 1 = 9.
    return (length + 2) / 3 * 4 + 1;
}

// Writes standard Base64 with '=' padding and a terminator; returns the characters written
// including the terminator, or 0 when refused.
size_t base64Encode(const unsigned char* bytes, size_t length, char* out,
                    size_t outCapacity) noexcept {
    if ((bytes == nullptr && length != 0) || out == nullptr) {
        KESTROVA_NULL_PARAM(out == nullptr ? "out" : "input");
        return 0;
    }
    size_t needed = base64EncodedSize(length);
    if (needed == 0 || outCapacity < needed) {
        return 0;
    }
    size_t at = 0;
    size_t i = 0;
    // Each three bytes become one 24-bit group read as four six-bit indices from the top.
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[at++] = kBase64Alphabet[(group >> 18) & 63];
        out[at++] = kBase64Alphabet[(group >> 12) & 63];
        out[at++] = kBase64Alphabet[(group >> 6) & 63];
        out[at++] = kBase64Alphabet[group & 63];
    }
    // One leftover byte yields two characters and "==", two leftover bytes yield three characters
    // and "=".
    size_t rest = length - i;
    if (rest > 0) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) {
            group |= uint32_t{bytes[i + 1]} << 8;
        }
        out[at++] = kBase64Alphabet[(group >> 18) & 63];
        out[at++] = kBase64Alphabet[(group >> 12) & 63];
        out[at++] = rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
        out[at++] = '=';
    }
    // The count includes the terminator, so 5 input bytes return 9.
    out[at++] = '\0';
    return at;
}

// Room for the decoded bytes plus a terminator: whole groups give 3 each, up to 3 more for a
// partial group, then 1. "QUJD" gives 3 + 3 + 1 = 7.
size_t base64DecodedSize(const char* text) noexcept {
    if (text == nullptr) {
        return 0;
    }
    size_t n = base64AlphabetRun(text);
    // Any padding after the run is not counted.
    return n / 4 * 3 + 3 + 1;
}

// Decodes the leading alphabet run and terminates it; returns the byte count without the
// terminator, or 0 when refused. Decoded bytes may contain zeros, so the count is the length.
size_t base64Decode(unsigned char* out, size_t outCapacity, const char* text) noexcept {
    if (out == nullptr || text == nullptr) {
        KESTROVA_NULL_PARAM(out == nullptr ? "out" : "input");
        return 0;
    }
    size_t n = base64AlphabetRun(text);
    // The same size base64DecodedSize reports, so a buffer allocated from it is always large
    // enough.
    if (outCapacity < base64DecodedSize(text)) {
        return 0;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t at = 0;
    size_t i = 0;
    // Whole groups while more than four characters remain; the last group
    // (one to four characters) is decoded on its own below.
    for (; n - i > 4; i += 4) {
        uint32_t group = (uint32_t(kBase64Values[in[i]]) << 18) |
                         (uint32_t(kBase64Values[in[i + 1]]) << 12) |
                         (uint32_t(kBase64Values[in[i + 2]]) << 6) | uint32_t(kBase64Values[in[i + 3]]);
        out[at++] = static_cast<unsigned char>(group >> 16);
        out[at++] = static_cast<unsigned char>(group >> 8);
        out[at++] = static_cast<unsigned char>(group);
    }
    // For n = 8 the loop decodes one group and leaves 4 here, giving 3 bytes; "QUJDRA" leaves 2,
    // giving one byte; a single leftover character gives nothing.
    size_t rest = n - i;
    if (rest >= 2) {
        uint32_t group = (uint32_t(kBase64Values[in[i]]) << 18) |
                         (uint32_t(kBase64Values[in[i + 1]]) << 12);
        if (rest >= 3) {
            group |= uint32_t(kBase64Values[in[i + 2]]) << 6;
        }
        if (rest == 4) {
            group |= uint32_t(kBase64Values[in[i + 3]]);
        }
        out[at++] = static_cast<unsigned char>(group >> 16);
        if (rest >= 3) {
            out[at++] = static_cast<unsigned char>(group >> 8);
        }
        if (rest == 4) {
            out[at++] = static_cast<unsigned char>(group);
        }
    }
    // Written after the last byte, inside the extra byte base64DecodedSize reserves.
    out[at] = '\0';
    return at;
}

// Base64 text of a zero-terminated string, in a buffer the caller frees, or null after reporting.
char* encodeValueBase64(const char* text) noexcept {
    if (text == nullptr) {
        KESTROVA_NULL_PARAM("input");
        return nullptr;
    }
    size_t length = strlen(text);
    size_t size = base64EncodedSize(length);
    // A size of 0 means the length is too large to encode and is reported like a failed
    // allocation.
    char* out = size != 0 ? static_cast<char*>(malloc(size)) : nullptr;
    if (out == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    base64Encode(reinterpret_cast<const unsigned char*>(text), length, out, size);
    return out;
}

// Decodes Base64 that may carry URL escapes; returns a zero-terminated byte buffer the caller
// frees, and sets outLength to its decoded length.
char* decodeUrlBase64(const char* text, size_t* outLength) noexcept {
    if (outLength != nullptr) {
        *outLength = 0;
    }
    if (text == nullptr) {
        return nullptr;
    }
    // The request body is a secret-bearing text: edit a copy in place rather
    // than leave intermediate copies behind.
    char* unescaped = copyString(text);
    if (unescaped == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    // Turns the URL escapes back into the three Base64 characters before decoding.
    replaceShrinkingInPlace(unescaped, "%2B", "+");
    replaceShrinkingInPlace(unescaped, "%2F", "/");
    replaceShrinkingInPlace(unescaped, "%3D", "=");
    // Zeroed allocation of the bound, so bytes past the decoded ones stay zero.
    size_t size = base64DecodedSize(unescaped);
    unsigned char* out = static_cast<unsigned char*>(calloc(size, 1));
    if (out == nullptr) {
        KESTROVA_ALLOC_FAIL();
        freeSecret(unescaped);
        return nullptr;
    }
    // A refused decode leaves a zeroed buffer and a length of 0 rather than null.
    size_t decoded = base64Decode(out, size, unescaped);
    freeSecret(unescaped);
    if (outLength != nullptr) {
        *outLength = decoded;
    }
    return reinterpret_cast<char*>(out);
}
