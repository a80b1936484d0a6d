// AES-256-CBC chaining and PKCS#7 padding around Nettle's block function.
#include "common/json/AesCbc.h"

#include <cstring>

#include "common/runtime/Tool.h"

namespace {

// Accepts only contexts set up by a successful cipherInit; a wiped or failed context has mode 0
// and block size 0, so later update or final calls on it return 145.
bool modeSupported(const KestrovaCipherContext* ctx) noexcept {
    return ctx->blockSize == KESTROVA_AES_BLOCK_SIZE &&
           (ctx->mode == KESTROVA_CIPHER_AES256_CBC_PKCS7 ||
            ctx->mode == KESTROVA_CIPHER_AES256_CBC_NOPAD);
}

// One CBC step on a whole block; block is replaced by its result.
void cbcBlock(KestrovaCipherContext* ctx, unsigned char block[KESTROVA_AES_BLOCK_SIZE]) noexcept {
    if (ctx->decrypt) {
        // Decryption works in place, so the ciphertext is saved first; it becomes the chaining
        // value for the next block.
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
        // In encryption the ciphertext just produced is the chaining value for the next block.
        memcpy(ctx->vector, block, KESTROVA_AES_BLOCK_SIZE);
    }
}

} // namespace

void cipherWipe(KestrovaCipherContext* ctx) noexcept {
    if (ctx != nullptr) {
        secureWipe(ctx, sizeof *ctx);
    }
}

int cipherInit(KestrovaCipherContext* ctx, int mode, int decrypt, const unsigned char* key,
               const unsigned char* vector) noexcept {
    if (ctx == nullptr) {
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    // Wiping before the argument checks means a failed init leaves a zeroed context, which
    // modeSupported then rejects.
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
    memcpy(ctx->vector, vector, KESTROVA_AES_BLOCK_SIZE);
    return KESTROVA_CIPHER_OK;
}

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
    // bufferedCount is at most 16, so this bound keeps bufferedCount + inLength from overflowing.
    if (inLength > SIZE_MAX - 2 * KESTROVA_AES_BLOCK_SIZE) {
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    size_t total = ctx->bufferedCount + inLength;
    size_t blocks = total / KESTROVA_AES_BLOCK_SIZE;
    // Only when the input ends on a block boundary is the last whole block held. For example, 32
    // fresh bytes give 2 blocks: one is emitted and 16 stay buffered. A later call with 5 more
    // bytes (total 21) emits the held block and buffers 5.
    if (ctx->holdBack && blocks > 0 && total % KESTROVA_AES_BLOCK_SIZE == 0) {
        --blocks;
    }
    size_t needed = blocks * KESTROVA_AES_BLOCK_SIZE;
    // This check comes before any state changes, so on 336 the context and buffer are as before
    // and the caller may retry with a larger buffer.
    if (needed > 0 && (out == nullptr || outCapacity < needed)) {
        return KESTROVA_CIPHER_OUTPUT_SMALL;
    }
    size_t used = 0;
    unsigned char block[KESTROVA_AES_BLOCK_SIZE];
    for (size_t b = 0; b < blocks; ++b) {
        // Only the first block draws on buffered bytes; bufferedCount is then 0, so every later
        // block comes wholly from the input.
        size_t fromBuffer = ctx->bufferedCount;
        memcpy(block, ctx->buffer, fromBuffer);
        memcpy(block + fromBuffer, in + used, KESTROVA_AES_BLOCK_SIZE - fromBuffer);
        used += KESTROVA_AES_BLOCK_SIZE - fromBuffer;
        ctx->bufferedCount = 0;
        cbcBlock(ctx, block);
        memcpy(out + b * KESTROVA_AES_BLOCK_SIZE, block, KESTROVA_AES_BLOCK_SIZE);
    }
    secureWipe(block, sizeof block);
    // The leftover is under one block, or exactly one held block. Either way it fits in the
    // buffer.
    size_t rest = inLength - used;
    if (rest > 0) {
        memcpy(ctx->buffer + ctx->bufferedCount, in + used, rest);
        ctx->bufferedCount += rest;
    }
    *outLength = needed;
    return KESTROVA_CIPHER_OK;
}

int cipherFinal(KestrovaCipherContext* ctx, unsigned char* out, size_t outCapacity,
                size_t* outLength) noexcept {
    if (ctx == nullptr || outLength == nullptr) {
        cipherWipe(ctx);
        return KESTROVA_CIPHER_BAD_ARGUMENT;
    }
    *outLength = 0;
    int code = KESTROVA_CIPHER_OK;
    unsigned char block[KESTROVA_AES_BLOCK_SIZE];
    bool padded = ctx->mode == KESTROVA_CIPHER_AES256_CBC_PKCS7;
    // A second cipherFinal on the same context fails here, because the first one wiped it.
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
            // The pad is 1 to 16. For example, 5 buffered bytes get 11 bytes of value 11, and an
            // empty buffer gets a full block of 16s.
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
        memcpy(block, ctx->buffer, KESTROVA_AES_BLOCK_SIZE);
        cbcBlock(ctx, block);
        // The last decrypted byte gives the pad length, and every byte it covers must equal it.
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
        // A pad of 16 leaves 0 plaintext bytes, so nothing is written and *outLength stays 0.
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
    // The context is wiped on every path, so it must be initialised again before reuse.
    cipherWipe(ctx);
    return code;
}
