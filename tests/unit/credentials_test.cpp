// The white-box slot contract and the stored TLS credentials: the choice of
// pair by OS flags, the private key decrypted in memory and matching its
// certificate, and the certificate properties a browser relies on.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/runtime/OSInfo.h"
#include "service/Key.h"
#include "service/QXWhiteBoxUtilCore.h"
#include "tests/unit/json_testlog.h"

namespace {

// The deleter wipes the text up to its terminator with explicit_bzero before freeing it, so key or
// result text released through Text does not stay readable in freed heap memory. A null pointer is
// skipped, because strlen needs a string.
struct FreeText {
    void operator()(char* text) const {
        if (text != nullptr) {
            explicit_bzero(text, strlen(text));
            free(text);
        }
    }
};
using Text = std::unique_ptr<char, FreeText>;

// A 9 x 9 table held as row pointers, as the service hands it over.
struct Table {
    // Each cell holds r*1000 - c*77 + 5. For example, row 2, column 3 gives 2000 - 231 + 5 = 1774.
    // Since c*77 stays below 1000, all 81 values differ and fit in int16_t (from -611 to 8005).
    int16_t values[9][9];
    // The rows point into this object's own values, so the table can be passed as int16_t** in the
    // shape the service expects. Copying a Table copies these pointers as they are.
    int16_t* rows[9];
    Table() {
        for (int r = 0; r < 9; ++r) {
            for (int c = 0; c < 9; ++c) {
                values[r][c] = static_cast<int16_t>(r * 1000 - c * 77 + 5);
            }
            rows[r] = values[r];
        }
    }
};

// This asks the service for a 9 x 9 result and lets Text wipe and free it. A null result becomes
// "(null)", so a failed call still prints, and it can never equal a 64-digit result.
std::string whiteBox(Table& table, int32_t seed) {
    Text text(getQXWhiteboxResult(table.rows, 9, seed));
    return text ? std::string(text.get()) : std::string("(null)");
}

// ---------------------------------------------------------------------------
// White-box key utility
// ---------------------------------------------------------------------------

TEST(WhiteBox, GivesSixtyFourHexDigitsDependingOnEveryInput) {
    Table table;
    const std::string first = whiteBox(table, 12345);
    // The result must be exactly 64 uppercase hex digits, with nothing around them.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{64}"))) << first;
    EXPECT_EQ(first, whiteBox(table, 12345)) << "not deterministic";
    EXPECT_NE(first, whiteBox(table, 12346)) << "seed ignored";

    // Every cell counts, the last one included.
    for (auto [r, c] : std::vector<std::pair<int, int>>{{0, 0}, {4, 7}, {8, 8}}) {
        // Each case builds a fresh table, so only the one chosen cell differs from the base. The
        // XOR 1 flips the lowest bit; for example, cell (0,0) goes from 5 to 4.
        Table changed;
        changed.values[r][c] ^= 1;
        EXPECT_NE(first, whiteBox(changed, 12345)) << "cell " << r << "," << c << " ignored";
    }
}

TEST(WhiteBox, RefusesBadTables) {
    Table table;
    // Four calls are refused by their arguments alone: a null row array, a size of zero, a
    // negative size, and a size one above kWhiteBoxMaxSize.
    EXPECT_EQ(nullptr, getQXWhiteboxResult(nullptr, 9, 1));
    EXPECT_EQ(nullptr, getQXWhiteboxResult(table.rows, 0, 1));
    EXPECT_EQ(nullptr, getQXWhiteboxResult(table.rows, -9, 1));
    EXPECT_EQ(nullptr, getQXWhiteboxResult(table.rows, kWhiteBoxMaxSize + 1, 1));
    // A null row inside the 9 x 9 square makes the whole call fail.
    table.rows[5] = nullptr;
    EXPECT_EQ(nullptr, getQXWhiteboxResult(table.rows, 9, 1));
    // A smaller square out of the same rows is fine.
    Text small(getQXWhiteboxResult(table.rows, 5, 1));
    // A size of 5 reads only rows 0 to 4, so the nulled row 5 lies outside the square and the call
    // succeeds.
    EXPECT_NE(nullptr, small);
}

TEST(WhiteBox, OverwriteCoversTheTextUpToTheTerminator) {
    const char original[] = "0123456789ABCDEF0123456789ABCDEF";
    const size_t length = sizeof original - 1;
    // The bytes after the terminator belong to somebody else.
    char* block = static_cast<char*>(malloc(length + 1 + 4));
    ASSERT_NE(nullptr, block);
    memcpy(block, original, length + 1);
    // The four guard bytes after the terminator show whether the overwrite stops at strlen or runs
    // past it.
    memcpy(block + length + 1, "KEEP", 4);

    whiteBoxOverwrite(block);
    EXPECT_NE(0, memcmp(block, original, length)) << "text not overwritten";
    const char zeros[sizeof original] = {};
    // The overwrite must not be all zero bytes, which is what sets it apart from a plain wipe.
    EXPECT_NE(0, memcmp(block, zeros, length)) << "zeroed, not overwritten with random bytes";
    EXPECT_EQ('\0', block[length]);
    EXPECT_EQ(0, memcmp(block + length + 1, "KEEP", 4));
    free(block); // the overwrite leaves the memory to its owner
    // A null pointer must be accepted without touching memory.
    whiteBoxOverwrite(nullptr);
}

// Final overwrites, frees and nulls the slot: the slot is the text's only
// owner (the sanitizer build reports a leak if Final does not free, a double
// free if it frees what a caller frees again).
TEST(WhiteBox, FinalFreesTheTextAndNullsTheSlot) {
    // The buffer holds 65 bytes: 64 'A's plus a terminator, the same shape as a white-box result.
    char* slot = static_cast<char*>(malloc(65));
    ASSERT_NE(nullptr, slot);
    memset(slot, 'A', 64);
    slot[64] = '\0';
    // The slot's address is passed so that Final can free the text and set the slot itself to
    // null.
    QXWhiteBoxResultFinal(&slot);
    EXPECT_EQ(nullptr, slot);
}

TEST(WhiteBox, FinalWarnsOnNullSlotsInTheLog) {
    jsontest::ScopedLog log;
    // The optional star in the capture tells the two warnings apart. "inputPointer" means the slot
    // address was null; "*inputPointer" means the slot held null.
    const std::regex warning(
        "\\[Warning\\] *Parameter (\\*?inputPointer) is null at QXWhiteBoxUtilCore\\.cpp [0-9]+");
    std::smatch match;

    testing::internal::CaptureStdout();
    QXWhiteBoxResultFinal(nullptr);
    // Warnings go only to the captured log and never to stdout.
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    std::string lines = log.text();
    ASSERT_TRUE(std::regex_search(lines, match, warning)) << lines;
    EXPECT_EQ("inputPointer", match[1]);

    char* empty = nullptr;
    testing::internal::CaptureStdout();
    // With a valid address holding null, the warning names *inputPointer and the slot stays null.
    QXWhiteBoxResultFinal(&empty);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    lines = log.text();
    EXPECT_NE(std::string::npos,
              lines.find("Parameter *inputPointer is null at QXWhiteBoxUtilCore"))
        << lines;
    EXPECT_EQ(nullptr, empty);
}

// ---------------------------------------------------------------------------
// Choice of pair
// ---------------------------------------------------------------------------

TEST(ServerPair, RsaOnlyForUnknownSystemsAndWindowsXP) {
    // Only flags of 0 and 32-bit or plain Windows XP choose RSA. XP x64 with the 64-bit flag,
    // Server 2003 and all later systems choose EC.
    struct Case {
        uint32_t flags;
        bool rsa;
    } cases[] = {
        {0, true},
        {kOsWindowsXP | kOsArch32, true},
        {kOsWindowsXP, true},
        {kOsWindowsXPx64 | kOsArch64, false},
        {kOsWindowsServer2003 | kOsArch32, false},
        {kOsWindowsVista | kOsArch32, false},
        {kOsWindows10 | kOsArch32, false},
        {kOsWindows11 | kOsArch64, false},
        {kOsWindowsServer2016 | kOsArch64, false},
        {kOsLinux | kOsArch64, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rsa, serverPairIsRSA(c.flags)) << std::hex << c.flags;
    }
    // The host running these tests must be identified as Linux, so the pair this machine chooses
    // is EC.
    EXPECT_FALSE(serverPairIsRSA(identifyOS())) << "Linux is identified: EC";
}

// ---------------------------------------------------------------------------
// Stored credentials
// ---------------------------------------------------------------------------

struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct KeyFree {
    void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyFree>;

// The PEM text is wrapped in a datum whose length comes from strlen, so the text must end with a
// terminator. If the import fails, the handle is released and an empty Crt is returned.
Crt importCertificate(const char* pem) {
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem)),
                           static_cast<unsigned>(strlen(pem))};
    if (gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) < 0) {
        gnutls_x509_crt_deinit(crt);
        return nullptr;
    }
    return Crt(crt);
}

Key importKey(const char* pem) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_datum_t data = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem)),
                           static_cast<unsigned>(strlen(pem))};
    if (gnutls_x509_privkey_import(key, &data, GNUTLS_X509_FMT_PEM) < 0) {
        gnutls_x509_privkey_deinit(key);
        return nullptr;
    }
    return Key(key);
}

// This computes the SHA-256 key ID of the certificate's public key. The 64-byte buffer is larger
// than the 32 bytes SHA-256 produces, so size is shrunk to the length actually written. Any
// failure gives an empty vector.
std::vector<unsigned char> certificateKeyId(gnutls_x509_crt_t crt) {
    std::vector<unsigned char> id(64);
    size_t size = id.size();
    if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id.data(), &size) < 0) {
        return {};
    }
    id.resize(size);
    return id;
}

// This computes the same SHA-256 ID from the private key. Equal IDs therefore mean the key belongs
// to the certificate.
std::vector<unsigned char> privateKeyId(gnutls_x509_privkey_t key) {
    std::vector<unsigned char> id(64);
    size_t size = id.size();
    if (gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id.data(), &size) < 0) {
        return {};
    }
    id.resize(size);
    return id;
}

// One expected stored pair: the OS flags that select it, its public key algorithm and size, its
// signature algorithm, and its exact key usage bits.
struct PairCase {
    const char* name;
    uint32_t flags;
    gnutls_pk_algorithm_t algorithm;
    unsigned bits;
    gnutls_sign_algorithm_t signature;
    unsigned keyUsage;
};

// GoogleTest uses this to print a parameter by its name instead of by its raw bytes.
void PrintTo(const PairCase& pair, std::ostream* out) {
    *out << pair.name;
}

class StoredPair : public testing::TestWithParam<PairCase> {};

TEST_P(StoredPair, PrivateKeyDecryptsAndMatchesTheCertificate) {
    const PairCase& pair = GetParam();
    Text certificate(getServerCertificateFor(pair.flags));
    ASSERT_NE(nullptr, certificate);
    // The key is kept as a raw pointer because it later goes through the slot path. keyCopy saves
    // the text for comparisons made after the overwrite.
    char* keyText = getServerPrivateKeyFor(pair.flags);
    ASSERT_NE(nullptr, keyText) << "the stored key did not decrypt";
    const std::string keyCopy = keyText;
    // keyOwner frees the key if an assertion returns early. It gives up ownership just before
    // Final runs.
    Text keyOwner(keyText);

    // Handed to the TLS library as is: the whole PEM text, framing removed.
    EXPECT_EQ(0u, keyCopy.rfind("-----BEGIN ", 0)) << keyCopy.substr(0, 20);
    // This marker belongs to the stored encrypted form, so its absence shows the text was
    // decrypted.
    EXPECT_EQ(std::string::npos, keyCopy.find("KestrovaAESCBC"));
    EXPECT_EQ('\n', keyCopy.back());

    Crt crt = importCertificate(certificate.get());
    Key key = importKey(keyText);
    ASSERT_NE(nullptr, crt);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(certificateKeyId(crt.get()), privateKeyId(key.get()));
    // Two failed ID lookups would both be empty and compare equal, so this check keeps the
    // comparison above meaningful.
    EXPECT_FALSE(certificateKeyId(crt.get()).empty());

    // What the listener does with the pair: GnuTLS checks that they belong together.
    gnutls_certificate_credentials_t credentials = nullptr;
    ASSERT_EQ(0, gnutls_certificate_allocate_credentials(&credentials));
    gnutls_datum_t certData = {reinterpret_cast<unsigned char*>(certificate.get()),
                               static_cast<unsigned>(strlen(certificate.get()))};
    gnutls_datum_t keyData = {reinterpret_cast<unsigned char*>(keyText),
                              static_cast<unsigned>(strlen(keyText))};
    // GnuTLS returns a negative code when the key does not match the certificate, so this repeats
    // the ID check the way the listener would see it.
    EXPECT_GE(
        gnutls_certificate_set_x509_key_mem(credentials, &certData, &keyData, GNUTLS_X509_FMT_PEM),
        0);
    gnutls_certificate_free_credentials(credentials);

    // The caller's end of the key's life: overwritten, then freed with the slot.
    whiteBoxOverwrite(keyText);
    // Only the first 16 bytes are compared. strnlen caps the length because the random overwrite
    // may contain a zero byte early.
    EXPECT_NE(keyCopy.substr(0, 16), std::string(keyText, strnlen(keyText, 16)));
    (void)keyOwner.release(); // the slot owns the text from here on
    QXWhiteBoxResultFinal(&keyText);
    EXPECT_EQ(nullptr, keyText);
}

TEST_P(StoredPair, CertificateHasTheServerProperties) {
    const PairCase& pair = GetParam();
    Text certificate(getServerCertificateFor(pair.flags));
    ASSERT_NE(nullptr, certificate);
    // The text begins with a newline. The 29 bytes are that newline, the 27-character BEGIN
    // CERTIFICATE line, and the newline after it.
    EXPECT_EQ(0, strncmp(certificate.get(), "\n-----BEGIN CERTIFICATE-----\n", 29));
    const std::string pem = certificate.get();
    // When the first and last "-----BEGIN" are at the same position, the text holds a single PEM
    // block.
    EXPECT_EQ(pem.find("-----BEGIN"), pem.rfind("-----BEGIN")) << "one block only";

    Crt crt = importCertificate(certificate.get());
    ASSERT_NE(nullptr, crt);
    // GnuTLS reports version 3 for an X.509 v3 certificate, which is the version that carries the
    // extensions checked below.
    EXPECT_EQ(3, gnutls_x509_crt_get_version(crt.get()));
    unsigned bits = 0;
    EXPECT_EQ(static_cast<int>(pair.algorithm), gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits));
    EXPECT_EQ(pair.bits, bits);
    EXPECT_EQ(static_cast<int>(pair.signature), gnutls_x509_crt_get_signature_algorithm(crt.get()));

    char cn[128] = {};
    size_t cnSize = sizeof cn;
    ASSERT_EQ(0, gnutls_x509_crt_get_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn,
                                               &cnSize));
    EXPECT_STREQ("localhost", cn);

    // Alternative names: exactly DNS localhost and IP 127.0.0.1.
    std::vector<std::string> names;
    for (unsigned i = 0;; ++i) {
        unsigned char value[256];
        size_t size = sizeof value;
        int type = gnutls_x509_crt_get_subject_alt_name(crt.get(), i, value, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            break;
        }
        ASSERT_GE(type, 0);
        if (type == GNUTLS_SAN_DNSNAME) {
            names.push_back("DNS:" + std::string(reinterpret_cast<char*>(value), size));
        } else if (type == GNUTLS_SAN_IPADDRESS) {
            std::string ip = "IP:";
            for (size_t b = 0; b < size; ++b) {
                ip += std::to_string(value[b]) + (b + 1 < size ? "." : "");
            }
            names.push_back(ip);
        } else {
            names.push_back("other");
        }
    }
    EXPECT_EQ((std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}), names);

    unsigned usage = 0;
    unsigned critical = 0;
    ASSERT_GE(gnutls_x509_crt_get_key_usage(crt.get(), &usage, &critical), 0);
    // The key usage bits must match exactly, so an extra usage bit fails the test as surely as a
    // missing one.
    EXPECT_EQ(pair.keyUsage, usage);
    std::vector<std::string> purposes;
    for (unsigned i = 0;; ++i) {
        char oid[128];
        size_t size = sizeof oid;
        // Any negative return ends the loop, including the end-of-list code. The purposes are
        // collected in the order the certificate lists them.
        if (gnutls_x509_crt_get_key_purpose_oid(crt.get(), i, oid, &size, nullptr) < 0) {
            break;
        }
        purposes.emplace_back(oid);
    }
    EXPECT_EQ((std::vector<std::string>{GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT}),
              purposes);
    // A return of 0 requires the extension to be present with CA false. A CA gives a positive
    // value, and a missing extension gives a negative code.
    EXPECT_EQ(0, gnutls_x509_crt_get_basic_constraints(crt.get(), &critical, nullptr, nullptr))
        << "a CA";
}

// The name function produces the test names EC and RSA, taken from each case's name field.
INSTANTIATE_TEST_SUITE_P(
    Pairs, StoredPair,
    testing::Values(PairCase{"EC", kOsLinux | kOsArch64, GNUTLS_PK_ECDSA, 384,
                             GNUTLS_SIGN_ECDSA_SHA256, GNUTLS_KEY_DIGITAL_SIGNATURE},
                    PairCase{"RSA", 0, GNUTLS_PK_RSA, 4096, GNUTLS_SIGN_RSA_SHA256,
                             GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT}),
    [](const testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

// The default certificate must equal the one chosen for identifyOS(), and on this host that is the
// EC pair.
TEST(StoredPair, DefaultChoiceFollowsThisSystem) {
    Text chosen(getServerCertificate());
    Text expected(getServerCertificateFor(identifyOS()));
    ASSERT_NE(nullptr, chosen);
    ASSERT_NE(nullptr, expected);
    EXPECT_STREQ(expected.get(), chosen.get());
    Text ec(getServerCertificateFor(kOsLinux | kOsArch64));
    EXPECT_STREQ(ec.get(), chosen.get());

    char* key = getServerPrivateKey();
    ASSERT_NE(nullptr, key);
    Crt crt = importCertificate(chosen.get());
    Key parsed = importKey(key);
    ASSERT_NE(nullptr, parsed);
    EXPECT_EQ(certificateKeyId(crt.get()), privateKeyId(parsed.get()));
    // Final frees the key and sets it to null, ending its life through the slot as callers do.
    QXWhiteBoxResultFinal(&key);
}

} // namespace
