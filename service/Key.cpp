/*
 * Hands out the service's TLS certificate and private key, choosing the RSA or EC pair from the OS
 * flags. The certificate is a heap copy of the stored PEM text. The key is rebuilt on every call:
 * the white-box utility turns the stored table and seed into hex text, that text becomes the AES
 * key, and the stored cipher text is decrypted with it and the shared vector. Each intermediate is
 * wiped before it is freed.
 */
#include "service/Key.h"

#include <cstdlib>
#include <cstring>

#include "common/json/ValueCipher.h"
#include "common/runtime/Hex.h"
#include "common/runtime/Log.h"
#include "common/runtime/OSInfo.h"
#include "common/runtime/Tool.h"
#include "service/QXWhiteBoxUtilCore.h"
#include "service/CredentialData.h"

bool serverPairIsRSA(uint32_t osFlags) {
    return osFlags == 0 || (osFlags & kOsWindowsXP) != 0;
}

char* getServerCertificateFor(uint32_t osFlags) {
    const char* pem = serverPairIsRSA(osFlags) ? kStoredCertificateRSA : kStoredCertificateEC;
    char* copy = copyString(pem);
    if (copy == nullptr) {
        KESTROVA_ALLOC_FAIL();
    }
    return copy;
}

char* getServerCertificate() {
    return getServerCertificateFor(identifyOS());
}

// The white-box utility takes row pointers, as a table built at run time would
// be; the rows are copies so that the stored table is never handed out.
static char* whiteBoxKeyText() {
    const size_t rowBytes = sizeof kStoredWhiteBoxTable[0];
    int16_t* rows[kStoredWhiteBoxSize] = {};
    char* text = nullptr;
    bool built = true;
    // The loop stops at the first failed allocation, so the rows after it stay null and the
    // cleanup below can treat every slot alike.
    for (int row = 0; row < kStoredWhiteBoxSize && built; ++row) {
        rows[row] = static_cast<int16_t*>(malloc(rowBytes));
        if (rows[row] == nullptr) {
            built = false;
        } else {
            memcpy(rows[row], kStoredWhiteBoxTable[row], rowBytes);
        }
    }
    if (built) {
        text = getQXWhiteboxResult(rows, kStoredWhiteBoxSize, kStoredWhiteBoxSeed);
    }
    for (int16_t* row : rows) {
        // A null row is given length zero, so nothing is wiped through it.
        secureWipe(row, row ? rowBytes : 0);
        free(row);
    }
    return text;
}

char* getServerPrivateKeyFor(uint32_t osFlags) {
    char* plain = nullptr;
    char* hexText = whiteBoxKeyText();
    if (hexText == nullptr) {
        KESTROVA_ALLOC_FAIL();
        return nullptr;
    }

    size_t keyLength = 0;
    unsigned char* key = hexToBytes(hexText, &keyLength);
    if (key == nullptr || keyLength != KESTROVA_AES_KEY_LENGTH) {
        // A short key would make the cipher read past the buffer.
        KESTROVA_ALLOC_FAIL();
    } else {
        const bool rsa = serverPairIsRSA(osFlags);
        plain =
            aesDecryptValue(rsa ? kStoredKeyRSA : kStoredKeyEC,
                            rsa ? kStoredKeyRSALength : kStoredKeyECLength, key, kStoredKeyVector);
        if (plain == nullptr) {
            KESTROVA_ALLOC_FAIL();
        }
    }
    // A key of the wrong length is still non-null here, so it is wiped and freed like a good one.
    if (key != nullptr) {
        secureWipe(key, keyLength);
        free(key);
    }
    // The hex text is ended the same way callers end the returned key: it is overwritten, then
    // freed.
    QXWhiteBoxResultFinal(&hexText);
    return plain;
}

char* getServerPrivateKey() {
    return getServerPrivateKeyFor(identifyOS());
}
