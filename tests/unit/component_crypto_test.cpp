// What the token signs and encrypts through the component, checked by
// OpenSSL, and Base64 in the code pages the component knows.

#include "tests/unit/component_fixture.h"

#include "component/ComponentMethods.h"
#include "component/Token.h"

#include <string>
#include <vector>

using namespace component_test;

namespace {

// Each case signs data with the fixture PIN. openssl dgst then verifies the signature with the
// named certificate's public key over signedBytes, the bytes the component must have signed: data
// converted to the code page, or data decoded when the page is BASE64.
TEST_F(ComponentTest, PureSignaturesVerifyWithOpenSsl) {
    struct Case {
        const char* name;
        LONG flags;
        LONG hashFlag;
        const char* digest;
        std::string data;
        std::string codePage;
        std::string signedBytes; // what OpenSSL must see as the data
        const char* cert;
    };
    const std::string big5 = std::string("\xA4\xA4\xA4\xE5", 4); // "中文" in Big5
    // The table pairs hashFlag 0 and 2 with SHA-256, 3 and 384 with SHA-384, and 4 with SHA-512.
    // Flags of 0 sign with the EC key. An empty page, UTF-8 and 65001 sign the UTF-8 bytes, while
    // 950 and "Big5" sign the Big5 bytes.
    const Case cases[] = {
        {"RSA SHA-256", kKeyKindRsa, 0, "sha256", "hello 中文", "", "hello 中文", "rsa"},
        {"RSA SHA-512 Big5", kKeyKindRsa, 4, "sha512", "中文", "950", big5, "rsa"},
        {"RSA SHA-384 Big5 by name", kKeyKindRsa | kKeyUsageSign, 3, "sha384", "中文", "Big5", big5,
         "rsa"},
        {"EC SHA-256", kKeyKindEc, 2, "sha256", "hello", "UTF-8", "hello", "ec"},
        {"EC SHA-384", kKeyKindEc, 384, "sha384", "中文", "65001", "中文", "ec"},
        {"EC default key", 0, 0, "sha256", "x", "", "x", "ec"},
        {"Base64 data", kKeyKindRsa, 0, "sha256", "AAEC/w==", "BASE64",
         std::string("\0\1\2\xff", 4), "rsa"},
    };
    // pub is rewritten in every pass, because the cases alternate between the rsa and ec
    // certificates.
    std::string pub = world().root.sub("data/pub.pem");
    for (const Case& c : cases) {
        HRESULT hr = E_FAIL;
        std::string sig64 = pureSign(kPin, c.data, c.codePage, c.flags, c.hashFlag, &hr);
        ASSERT_EQ(S_OK, hr) << c.name << " lastError " << lastError();
        std::string sigFile = dataFile("sig.bin", fromBase64(sig64));
        std::string dataPath = dataFile("data.bin", c.signedBytes);
        run("openssl x509 -in " + shellQuote(world().token + "/" + c.cert + ".crt.pem") +
            " -pubkey -noout > " + shellQuote(pub));
        int status = -1;
        std::string out =
            run("openssl dgst -" + std::string(c.digest) + " -verify " + shellQuote(pub) +
                    " -signature " + shellQuote(sigFile) + " " + shellQuote(dataPath) + " 2>&1",
                &status);
        // A zero exit status from openssl dgst -verify means the signature verified; otherwise out
        // carries OpenSSL's message.
        EXPECT_EQ(0, status) << c.name << ": " << out;
        // The key used is cached.
        BSTR cached = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_GetCachedCert(&cached));
        // After each signature, the cached certificate must be the Base64 DER of the certificate
        // whose key signed.
        EXPECT_EQ(std::string(c.cert) == "rsa" ? world().rsaDer64 : world().ecDer64, take(cached))
            << c.name;
    }

    struct Refusal {
        const char* name;
        std::string pin;
        std::string data;
        std::string codePage;
        LONG flags;
        LONG hashFlag;
        long error;
    };
    const Refusal refusals[] = {
        {"no PIN, no login", "", "x", "", 0, 0, kTokenPinRequired},
        {"wrong PIN", "654321", "x", "", 0, 0, kTokenPinIncorrect},
        {"unknown hash", kPin, "x", "", 0, 99, kTokenBadHashFlag},
        {"unknown code page", kPin, "x", "no-such-page", 0, 0, kTokenBadCodePage},
        {"text Big5 cannot hold", kPin, "한국어", "950", 0, 0, kTokenBadCodePage},
        {"no EC encryption key", kPin, "x", "", kKeyKindEc | kKeyUsageEncrypt, 0,
         kTokenNoCertificate},
        {"unknown flag", kPin, "x", "", 0x4000, 0, kTokenBadArgument},
    };
    // The refusals run on a new instance, so no earlier login through component lets an empty PIN
    // pass; "no PIN, no login" depends on this.
    IGpkiComponent* fresh = create();
    ASSERT_NE(nullptr, fresh);
    for (const Refusal& r : refusals) {
        HRESULT hr = S_OK;
        EXPECT_EQ("", pureSign(r.pin, r.data, r.codePage, r.flags, r.hashFlag, &hr, fresh))
            << r.name;
        EXPECT_TRUE(FAILED(hr)) << r.name;
        EXPECT_EQ(r.error, lastError(fresh)) << r.name;
        // The HRESULT must carry the error code in its low bits: for a code of 5 the test expects
        // 0x80040005.
        EXPECT_EQ(static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(r.error)), hr) << r.name;
    }
    // Only EXPECTs run inside the loop, so once fresh is non-null this Release is always reached.
    fresh->Release();
}

TEST_F(ComponentTest, RsaEncryptionAndDecryptionMeetOpenSsl) {
    // OpenSSL decrypts with this exported private key of the token's RSA certificate.
    const std::string key = world().token + "/rsa.key.pem";
    // Ours encrypts, OpenSSL decrypts with the exported key.
    struct Case {
        const char* name;
        std::string cert;
        std::string data;
        LONG flags;
        std::string clear;
    };
    // An empty cert makes the component encrypt to the token's own encryption certificate. With
    // kRawFlagBinary, data is read as Base64 and its raw bytes are encrypted; clear is what
    // OpenSSL must print.
    const Case cases[] = {
        {"text to the given certificate", world().rsaDer64, "secret 中文", 0, "secret 中文"},
        {"PEM certificate", world().rsaPem, "x", 0, "x"},
        {"the token's encryption certificate", "", "abc", 0, "abc"},
        {"binary", world().rsaDer64, "AAEC/w==", kRawFlagBinary, std::string("\0\1\2\xff", 4)},
    };
    for (const Case& c : cases) {
        BSTR out = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_RSAEncryptByCert(bstr(c.cert).get(), bstr(c.data).get(),
                                                         c.flags, &out))
            << c.name << " lastError " << lastError();
        std::string cipher = dataFile("cipher.bin", fromBase64(take(out)));
        int status = -1;
        // Decryption uses PKCS#1 v1.5 padding, so the component must encrypt with that padding.
        std::string clear = run("openssl pkeyutl -decrypt -inkey " + shellQuote(key) + " -in " +
                                    shellQuote(cipher) + " -pkeyopt rsa_padding_mode:pkcs1",
                                &status);
        EXPECT_EQ(0, status) << c.name;
        EXPECT_EQ(c.clear, clear) << c.name;
    }
    BSTR out = nullptr;
    // An EC certificate must be refused with kTokenUnsupportedKey. A 300-byte text must fail at
    // encryption with kTokenEncryptFailed, not as a bad argument.
    EXPECT_TRUE(FAILED(
        component->GPKI_RSAEncryptByCert(bstr(world().ecDer64).get(), bstr("x").get(), 0, &out)));
    EXPECT_EQ(kTokenUnsupportedKey, lastError());
    EXPECT_TRUE(FAILED(component->GPKI_RSAEncryptByCert(
        bstr(world().rsaDer64).get(), bstr(std::string(300, 'a')).get(), 0, &out)));
    EXPECT_EQ(kTokenEncryptFailed, lastError());

    // OpenSSL encrypts to the certificate, the token decrypts.
    std::string plainFile = dataFile("plain.txt", "for the token 中文");
    std::string cipherFile = world().root.sub("data/cipher2.bin");
    int status = -1;
    // In the reverse direction, -certin takes the key from the certificate, and the same padding
    // is used.
    run("openssl pkeyutl -encrypt -certin -inkey " + shellQuote(world().token + "/rsa.crt.pem") +
            " -in " + shellQuote(plainFile) + " -out " + shellQuote(cipherFile) +
            " -pkeyopt rsa_padding_mode:pkcs1",
        &status);
    ASSERT_EQ(0, status);
    std::string cipher64 = run("base64 -w0 " + shellQuote(cipherFile));
    ASSERT_EQ(S_OK, component->GPKI_RSADecrypt(bstr(cipher64).get(), bstr(kPin).get(), 0, &out))
        << lastError();
    EXPECT_EQ("for the token 中文", take(out));
    // A null PIN succeeds right after the call that gave the PIN. With kRawFlagBinary the
    // plaintext comes back as Base64, which is compared with base64 of the file.
    ASSERT_EQ(S_OK,
              component->GPKI_RSADecrypt(bstr(cipher64).get(), nullptr, kRawFlagBinary, &out));
    EXPECT_EQ(run("base64 -w0 " + shellQuote(plainFile)), take(out));

    struct Refusal {
        const char* name;
        std::string cipher;
        std::string pin;
        long error;
    };
    // "not for this key" keeps the Base64 valid but replaces its first four characters, so it
    // fails only at decryption. "wrong PIN" keeps the good cipher, so only the PIN can fail.
    const Refusal refusals[] = {
        {"not Base64", "@@", kPin, kTokenBadBase64},
        {"empty", "", kPin, kTokenBadArgument},
        {"not for this key", "AAAA" + cipher64.substr(4), kPin, kTokenDecryptFailed},
        {"wrong PIN", cipher64, "000000", kTokenPinIncorrect},
    };
    for (const Refusal& r : refusals) {
        EXPECT_TRUE(
            FAILED(component->GPKI_RSADecrypt(bstr(r.cipher).get(), bstr(r.pin).get(), 0, &out)))
            << r.name;
        EXPECT_EQ(r.error, lastError()) << r.name;
    }
}

TEST_F(ComponentTest, Base64RoundTripsInCodePages) {
    struct Case {
        std::string text;
        std::string codePage;
        std::string base64;
    };
    // A page given by name or by number must yield the same Base64, and an empty page behaves as
    // UTF-8 until SetCodePage changes it.
    const Case cases[] = {
        {"中文", "UTF-8", "5Lit5paH"}, {"中文", "65001", "5Lit5paH"}, {"中文", "", "5Lit5paH"},
        {"中文", "950", "pKSk5Q=="},   {"中文", "big5", "pKSk5Q=="},  {"中文", "CP936", "1tDOxA=="},
        {"café", "1252", "Y2Fm6Q=="},  {"ab", "1200", "YQBiAA=="},    {"", "UTF-8", ""},
    };
    for (const Case& c : cases) {
        BSTR out = nullptr;
        ASSERT_EQ(S_OK,
                  component->GPKI_Base64Encode(bstr(c.text).get(), bstr(c.codePage).get(), &out))
            << c.codePage;
        EXPECT_EQ(c.base64, take(out)) << c.codePage;
        ASSERT_EQ(S_OK,
                  component->GPKI_Base64Decode(bstr(c.base64).get(), bstr(c.codePage).get(), &out))
            << c.codePage;
        EXPECT_EQ(c.text, take(out)) << c.codePage;
    }
    // SetCodePage changes the default of an empty code page.
    ASSERT_EQ(S_OK, component->SetCodePage(950));
    BSTR out = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_Base64Encode(bstr("中文").get(), nullptr, &out));
    EXPECT_EQ("pKSk5Q==", take(out));
    EXPECT_TRUE(FAILED(component->SetCodePage(12345)));
    EXPECT_EQ(kTokenBadCodePage, lastError());

    struct Refusal {
        bool encode;
        std::string text;
        std::string codePage;
        long error;
    };
    // A path-like name is refused like any unknown page. On decode, bad Base64 gives
    // kTokenBadBase64, while bytes that decode but are not valid text in the page give
    // kTokenBadCodePage.
    const Refusal refusals[] = {
        {true, "中文", "no-such-page", kTokenBadCodePage},
        {true, "中文", "../../etc", kTokenBadCodePage},
        {true, "中文", "1252", kTokenBadCodePage}, // not representable
        {false, "!!!", "UTF-8", kTokenBadBase64},
        {false, "/w==", "UTF-8", kTokenBadCodePage}, // 0xFF is not UTF-8
        {false, "pA==", "950", kTokenBadCodePage},   // a lone Big5 lead byte
    };
    for (const Refusal& r : refusals) {
        HRESULT hr =
            r.encode
                ? component->GPKI_Base64Encode(bstr(r.text).get(), bstr(r.codePage).get(), &out)
                : component->GPKI_Base64Decode(bstr(r.text).get(), bstr(r.codePage).get(), &out);
        EXPECT_TRUE(FAILED(hr)) << r.text << " " << r.codePage;
        EXPECT_EQ(r.error, lastError()) << r.text << " " << r.codePage;
        // Every failing call must set out to null.
        EXPECT_EQ(nullptr, out);
    }
}

} // namespace
