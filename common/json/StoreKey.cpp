// The store key and vector: drawn once, on demand, under one lock.
#include "common/json/StoreKey.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/runtime/Log.h"
#include "common/runtime/Tool.h"

namespace {

// The store key and vector of the shared value store: drawn once per start of
// the service, never written anywhere.
struct StoreKeys {
    std::mutex lock;
    std::atomic<bool> drawn{false};
    unsigned char key[KESTROVA_AES_KEY_LENGTH];
    unsigned char vector[KESTROVA_AES_STORE_VECTOR_LENGTH];
};
StoreKeys gl;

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

void ensureStoreKey() noexcept {
    if (gl.drawn.load()) {
        return;
    }
    std::lock_guard<std::mutex> guard(gl.lock);
    if (!gl.drawn.load()) {
        drawStoreKeyLocked();
    }
}

} // namespace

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

const unsigned char* aesStoreKey() noexcept {
    ensureStoreKey();
    return gl.key;
}

const unsigned char* aesStoreVector() noexcept {
    ensureStoreKey();
    return gl.vector;
}
