#include "service/QXWhiteBoxUtilCore.h"

#include <cstdlib>
#include <cstring>

#include <nettle/sha2.h>

#include "common/runtime/Hex.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

// The table and seed are drawn at random for each build folder by the
// credentials generator; the derivation below only has to be deterministic and
// to depend on every value of both. A domain label keeps the digest from
// ever coinciding with a plain hash of the same bytes used elsewhere.
static const char kWhiteBoxLabel[] = "ARDEQKestrova/WhiteBox/1";

static void hashLittleEndian(sha256_ctx* ctx, uint32_t value, size_t byteCount) {
    uint8_t bytes[4];
    for (size_t i = 0; i < byteCount; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    sha256_update(ctx, byteCount, bytes);
}

extern "C" char* getQXWhiteboxResult(int16_t** table, int32_t size, int32_t seed) {
    if (table == nullptr) {
        KESTROVA_NULL_PARAM("table");
        return nullptr;
    }
    if (size < 1 || size > kWhiteBoxMaxSize) {
        logWarningNumber("White-box table size refused: ", size);
        return nullptr;
    }
    for (int32_t row = 0; row < size; ++row) {
        if (table[row] == nullptr) {
            KESTROVA_NULL_PARAM("table[row]");
            return nullptr;
        }
    }

    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, sizeof kWhiteBoxLabel - 1,
                  reinterpret_cast<const uint8_t*>(kWhiteBoxLabel));
    hashLittleEndian(&ctx, static_cast<uint32_t>(size), 4);
    hashLittleEndian(&ctx, static_cast<uint32_t>(seed), 4);
    for (int32_t row = 0; row < size; ++row) {
        for (int32_t column = 0; column < size; ++column) {
            hashLittleEndian(&ctx, static_cast<uint16_t>(table[row][column]), 2);
        }
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    secureWipe(&ctx, sizeof ctx);

    char* text = bytesToHex(digest, sizeof digest);
    secureWipe(digest, sizeof digest);
    return text;
}

void whiteBoxOverwrite(char* text) noexcept {
    if (text == nullptr) {
        return;
    }
    size_t length = strlen(text);
    if (!randomBytes(text, length)) {
        secureWipe(text, length);
    }
}

// A caller that hands Final nothing has lost track of a key text: it says so
// in the log.
extern "C" void QXWhiteBoxResultFinal(char** inputPointer) {
    if (inputPointer == nullptr) {
        KESTROVA_NULL_PARAM("inputPointer");
        return;
    }
    if (*inputPointer == nullptr) {
        KESTROVA_NULL_PARAM("*inputPointer");
        return;
    }
    whiteBoxOverwrite(*inputPointer);
    free(*inputPointer);
    *inputPointer = nullptr;
}
