// The "KestrovaAESCBC" framing of stored values and the encrypted request
// values a page flags.
#include "common/json/ValueCipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/json/StoreKey.h"
#include "common/runtime/Hex.h"
#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

namespace {

constexpr size_t kPrefixLength = sizeof(KESTROVA_AES_PREFIX) - 1;

// Fixed vector of encrypted request values. The pages that encrypt values
// use the same 16 bytes: changing them breaks every such page.
constexpr uint32_t kFixedVectorWords[4] = {0x3A7C51E9u, 0xB2046D8Fu, 0x5E91C3A7u, 0x0D6F28B4u};

void logCipherError(int code, int step) noexcept {
    char text[128];
    snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code,
             static_cast<unsigned>(code), step, "AES");
    logWarning("", text);
}

// One whole padded AES-256-CBC pass of inLength bytes into out (outCapacity
// bytes); *outLength gets the bytes written. A failure is logged with its code
// and the step it happened at; the context is wiped on every path.
int runCipher(int decrypt, const unsigned char* key, const unsigned char* vector,
              const unsigned char* in, size_t inLength, unsigned char* out, size_t outCapacity,
              size_t* outLength) noexcept {
    KestrovaCipherContext ctx;
    size_t updateLength = 0, finalLength = 0;
    int code = cipherInit(&ctx, KESTROVA_CIPHER_AES256_CBC_PKCS7, decrypt, key, vector);
    int step = __LINE__;
    if (code == KESTROVA_CIPHER_OK) {
        code = cipherUpdate(&ctx, in, inLength, out, outCapacity, &updateLength);
        step = __LINE__;
    }
    if (code == KESTROVA_CIPHER_OK) {
        code = cipherFinal(&ctx, out + updateLength, outCapacity - updateLength, &finalLength);
        step = __LINE__;
    }
    cipherWipe(&ctx);
    *outLength = code == KESTROVA_CIPHER_OK ? updateLength + finalLength : 0;
    if (code != KESTROVA_CIPHER_OK) {
        logCipherError(code, step);
    }
    return code;
}

} // namespace

void aesFixedVector(unsigned char outVector[KESTROVA_AES_BLOCK_SIZE]) noexcept {
    if (outVector == nullptr) {
        return;
    }
    for (size_t w = 0; w < 4; ++w) {
        for (size_t b = 0; b < 4; ++b) {
            outVector[w * 4 + b] = static_cast<unsigned char>(kFixedVectorWords[w] >> (24 - 8 * b));
        }
    }
}

char* aesDecryptShared(const char* secret, const char* rawValue) noexcept {
    // A secret shorter than the AES-256 key is completed with zero bytes:
    // reading on past its end would take whatever the heap holds.
    unsigned char key[KESTROVA_AES_KEY_LENGTH] = {};
    size_t secretLength = strlen(secret);
    memcpy(key, secret, secretLength < sizeof key ? secretLength : sizeof key);

    unsigned char vector[KESTROVA_AES_BLOCK_SIZE];
    aesFixedVector(vector);
    size_t cipherLength = 0;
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

unsigned char* aesEncryptValue(const char* text, size_t* outLength) noexcept {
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

    size_t cipherLength = 0;
    int code = runCipher(0, aesStoreKey(), aesStoreVector(), framed, framedLength, cipher,
                         cipherCapacity, &cipherLength);
    secureWipe(framed, framedLength);
    free(framed);
    if (code != KESTROVA_CIPHER_OK) {
        // A half-encrypted value is worth nothing to the store: no result.
        free(cipher);
        return nullptr;
    }
    *outLength = cipherLength;
    return cipher;
}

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
    unsigned char* plain = static_cast<unsigned char*>(calloc(length + 1, 1));
    if (plain == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }
    size_t plainLength = 0;
    int code = runCipher(1, key, vector, cipherText, length, plain, length, &plainLength);
    if (code != KESTROVA_CIPHER_OK) {
        secureWipe(plain, length + 1);
        free(plain);
        return nullptr;
    }
    // Everything after the plain text (the padding's room) is still zero.
    if (plainLength >= kPrefixLength && memcmp(plain, KESTROVA_AES_PREFIX, kPrefixLength) == 0) {
        logNormal("AES: ", "Remove prefix");
        char* stripped = copyString(reinterpret_cast<char*>(plain) + kPrefixLength);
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
