// The component's token side: tokens and their certificates, slots and
// modules, PIN logins shared between objects, and the tests that need a
// process (and a token) of their own.

#include "tests/unit/component_fixture.h"

#include "component/Token.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace component_test;

namespace {

TEST_F(ComponentTest, EnumeratesTheTokensCertificatesFilteredByUsageAndKind) {
    struct Case {
        LONG flags;
        std::vector<std::string> expected;
    };
    // Labels order the list: "Kestrova EC" before "Kestrova RSA".
    const Case cases[] = {
        {0, {world().ecDer64, world().rsaDer64}},
        {kKeyUsageSign, {world().ecDer64, world().rsaDer64}},
        {kKeyUsageEncrypt, {world().rsaDer64}},
        {kKeyKindEc, {world().ecDer64}},
        {kKeyKindRsa | kKeyUsageSign, {world().rsaDer64}},
        {kKeyKindEc | kKeyUsageEncrypt, {}},
    };
    for (const Case& c : cases) {
        HRESULT hr = E_FAIL;
        EXPECT_EQ(c.expected, enumCerts(c.flags, &hr)) << "flags " << c.flags;
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(0, lastError());
    }
    HRESULT refused = S_OK;
    EXPECT_TRUE(enumCerts(0x100, &refused).empty());
    EXPECT_TRUE(FAILED(refused));
    EXPECT_EQ(kTokenBadArgument, lastError());
    BSTR joined = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &joined));
    EXPECT_EQ(world().ecDer64 + ";" + world().rsaDer64 + ";", take(joined));
    // The first listed certificate becomes the cached one.
    BSTR cached = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_GetCachedCert(&cached));
    EXPECT_EQ(world().ecDer64, take(cached));
}

TEST_F(ComponentTest, SlotsSerialAndModules) {
    LONG count = -1;
    ASSERT_EQ(S_OK, component->GPKI_GetSlotCount(&count));
    EXPECT_EQ(1, count);
    LONG present = -1;
    ASSERT_EQ(S_OK, component->GPKI_DetectCard(0, &present));
    EXPECT_EQ(1, present);
    BSTR serial = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_GetSerialNumber(&serial));
    std::string expected =
        run("softhsm2-util --show-slots 2>/dev/null | grep -m1 'Serial number:' | "
            "awk '{print $3}' | tr -d '\\n'");
    EXPECT_EQ(expected, take(serial));

    LONG slot = -1;
    EXPECT_EQ(S_OK, component->GPKI_SetReaderSlot(0, 0, &slot));
    EXPECT_EQ(0, slot);
    EXPECT_TRUE(FAILED(component->GPKI_SetReaderSlot(0, 3, &slot)));
    EXPECT_EQ(kTokenBadSlot, lastError());
    EXPECT_TRUE(FAILED(component->GPKI_SetReaderSlot(0, -1, &slot)));

    // Only configured modules may be loaded: a page must not pick a library.
    struct Case {
        std::string path;
        bool accepted;
    };
    std::string fake = dataFile("libfake.so", "not a library");
    const Case cases[] = {
        {kModule, true}, {"/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so", true},
        {"", true},      {"/lib/x86_64-linux-gnu/libz.so.1", false},
        {fake, false},   {"/nonexistent/module.so", false},
    };
    for (const Case& c : cases) {
        LONG tokens = -1;
        HRESULT hr = component->GPKI_SetPKCS11Driver(bstr(c.path).get(), &tokens);
        EXPECT_EQ(c.accepted, SUCCEEDED(hr)) << c.path;
        if (c.accepted) {
            EXPECT_EQ(1, tokens) << c.path;
        } else {
            EXPECT_EQ(kTokenModuleRefused, lastError()) << c.path;
        }
    }
}

TEST_F(ComponentTest, VerifiesPinsWithARealLogin) {
    LONG result = -1, tries = -1;
    ASSERT_EQ(S_OK, component->GPKI_GetErrorPINCount(&tries));
    EXPECT_EQ(3, tries);

    EXPECT_TRUE(FAILED(component->GPKI_VerifyPIN(bstr("000000").get(), 0, &result)));
    EXPECT_EQ(kTokenPinIncorrect, lastError());
    ASSERT_EQ(S_OK, component->GPKI_GetErrorPINCount(&tries));
    EXPECT_EQ(2, tries); // SoftHSM2 reports "count low" after a wrong PIN

    EXPECT_EQ(S_OK, component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result));
    EXPECT_EQ(0, lastError());
    ASSERT_EQ(S_OK, component->GPKI_GetErrorPINCount(&tries));
    EXPECT_EQ(3, tries);

    // While the token is logged in, a wrong PIN is still refused.
    EXPECT_TRUE(FAILED(component->GPKI_VerifyPIN(bstr("999999").get(), 0, &result)));
    EXPECT_EQ(kTokenPinIncorrect, lastError());
    IGpkiComponent* other = create();
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(S_OK, component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result));
    EXPECT_TRUE(FAILED(other->GPKI_VerifyPIN(bstr("111111").get(), 0, &result)));
    EXPECT_EQ(kTokenPinIncorrect, lastError(other));
    // An empty PIN is refused without a login attempt.
    EXPECT_TRUE(FAILED(other->GPKI_VerifyPIN(nullptr, 0, &result)));
    EXPECT_EQ(kTokenPinBad, lastError(other));
    other->Release();
}

TEST_F(ComponentTest, OneObjectsLoginNeverServesAnother) {
    LONG result = -1;
    ASSERT_EQ(S_OK, component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result));
    // The object that logged in signs without repeating the PIN ...
    HRESULT hr = E_FAIL;
    EXPECT_NE("", pureSign("", "data", "", kKeyKindRsa, 0, &hr));
    EXPECT_EQ(S_OK, hr);
    // ... another object (another page's session) may not.
    IGpkiComponent* other = create();
    ASSERT_NE(nullptr, other);
    EXPECT_EQ("", pureSign("", "data", "", kKeyKindRsa, 0, &hr, other));
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(kTokenPinRequired, lastError(other));
    // A wrong PIN of the other object is refused and leaves the first
    // object's login alone.
    EXPECT_EQ("", pureSign("654321", "data", "", kKeyKindRsa, 0, &hr, other));
    EXPECT_EQ(kTokenPinIncorrect, lastError(other));
    EXPECT_NE("", pureSign("", "data", "", kKeyKindRsa, 0, &hr));
    EXPECT_EQ(S_OK, hr);
    // Its own right PIN lets it share the token's login; the first object
    // keeps its own, also when the other object goes away.
    EXPECT_NE("", pureSign(kPin, "data", "", kKeyKindRsa, 0, &hr, other));
    EXPECT_EQ(S_OK, hr);
    EXPECT_NE("", pureSign("", "data", "", kKeyKindRsa, 0, &hr, other));
    EXPECT_EQ(S_OK, hr);
    EXPECT_NE("", pureSign("", "data", "", kKeyKindRsa, 0, &hr));
    EXPECT_EQ(S_OK, hr);
    other->Release();
    EXPECT_NE("", pureSign("", "data", "", kKeyKindRsa, 0, &hr));
    EXPECT_EQ(S_OK, hr);
}

// Each object keeps its key objects between calls; another object's login
// and logout in between must not leave it with a key the token no longer
// knows.
TEST_F(ComponentTest, KeptKeysSurviveAnotherObjectsLogin) {
    IGpkiComponent* other = create();
    ASSERT_NE(nullptr, other);
    HRESULT hr = E_FAIL;
    for (int round = 0; round < 3; ++round) {
        for (IGpkiComponent* object : {component, other}) {
            for (const char* pin : {kPin, ""}) {
                for (LONG kind : {kKeyKindRsa, kKeyKindEc}) {
                    EXPECT_NE("", pureSign(pin, "data", "", kind, 0, &hr, object))
                        << round << " " << (object == component) << " " << pin << " " << kind;
                    EXPECT_EQ(S_OK, hr);
                }
            }
        }
    }
    other->Release();
}

// Without KESTROVA_PKCS11_MODULE the modules p11-kit is configured with serve
// (SoftHSM2 among them), its trust store aside. GnuTLS reads the module set
// once per process, so this runs only in a process of its own (as ctest runs
// every test).
TEST(ComponentDefaultModules, UsesTheModulesP11KitIsConfiguredWith) {
    if (worldMade)
        GTEST_SKIP() << "needs a process of its own";
    TempFolder root("kestrova-component-default");
    std::string token = root.folder("token");
    std::string registry = root.folder("com");
    int status = -1;
    run(std::string(KESTROVA_MAKE_TEST_TOKEN) + " " + shellQuote(token) + " >/dev/null 2>&1",
        &status);
    ASSERT_EQ(0, status);
    kestrova_test::ScopedEnv conf("SOFTHSM2_CONF", token + "/softhsm2.conf");
    kestrova_test::ScopedEnv module("KESTROVA_PKCS11_MODULE", nullptr);
    // OpenSC is among the configured modules and shows a slot for a card in
    // any reader of the machine (another test's virtual reader too): send its
    // PC/SC client to a daemon that is not there, so no reader is seen.
    kestrova_test::ScopedEnv noReaders("PCSCLITE_CSOCK_NAME", root.path() + "/no-pcscd.comm");
    kestrova_test::ScopedEnv home("HOME", root.folder("home"));
    kestrova_test::ScopedEnv comRegistry("KESTROVA_COM_REGISTRY", registry);
    kestrova_test::writeFile(registry + "/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component",
                             std::string(KESTROVA_COMPONENT_FILE) + "\n");
    CoInitialize(nullptr);
    void* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_GpkiComponent, nullptr, CLSCTX_ALL, IID_IGpkiComponent,
                                     &object));
    auto* component = static_cast<IGpkiComponent*>(object);

    LONG count = -1;
    ASSERT_EQ(S_OK, component->GPKI_GetSlotCount(&count));
    EXPECT_EQ(1, count); // no trust store token, no uninitialised SoftHSM2 slot
    BSTR list = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
    std::string certs = take(list);
    EXPECT_EQ(2, std::count(certs.begin(), certs.end(), ';')) << certs;
    // A configured module named by path (through a link) or by its bare name.
    LONG tokens = -1;
    EXPECT_EQ(S_OK, component->GPKI_SetPKCS11Driver(bstr(kModule).get(), &tokens));
    EXPECT_EQ(1, tokens);
    // OpenSC by its bare name (p11-kit's module folder); no reader, no card.
    EXPECT_EQ(S_OK, component->GPKI_SetPKCS11Driver(bstr("opensc-pkcs11.so").get(), &tokens));
    EXPECT_EQ(0, tokens);
    LONG present = -1;
    EXPECT_EQ(S_OK, component->GPKI_DetectCard(0, &present));
    EXPECT_EQ(0, present);
    EXPECT_TRUE(FAILED(
        component->GPKI_SetPKCS11Driver(bstr("/lib/x86_64-linux-gnu/libz.so.1").get(), &tokens)));
    LONG error = 0;
    component->get_lastError(&error);
    EXPECT_EQ(kTokenModuleRefused, error);
    component->Release();
}

// Two tokens: the slot index picks the token every later call works on.
// Runs in a process of its own, like the default-module test.
TEST(ComponentSlots, TheSlotIndexChoosesTheToken) {
    if (worldMade)
        GTEST_SKIP() << "needs a process of its own";
    TempFolder root("kestrova-component-slots");
    std::string token = root.folder("token");
    std::string registry = root.folder("com");
    int status = -1;
    run(std::string(KESTROVA_MAKE_TEST_TOKEN) + " " + shellQuote(token) + " >/dev/null 2>&1",
        &status);
    ASSERT_EQ(0, status);
    kestrova_test::ScopedEnv conf("SOFTHSM2_CONF", token + "/softhsm2.conf");
    run("softhsm2-util --init-token --free --label Second --so-pin 87654321 --pin 222222 "
        ">/dev/null 2>&1",
        &status);
    ASSERT_EQ(0, status);
    kestrova_test::ScopedEnv module("KESTROVA_PKCS11_MODULE", kModule);
    kestrova_test::ScopedEnv home("HOME", root.folder("home"));
    kestrova_test::ScopedEnv comRegistry("KESTROVA_COM_REGISTRY", registry);
    kestrova_test::writeFile(registry + "/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component",
                             std::string(KESTROVA_COMPONENT_FILE) + "\n");
    CoInitialize(nullptr);
    void* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_GpkiComponent, nullptr, CLSCTX_ALL, IID_IGpkiComponent,
                                     &object));
    auto* component = static_cast<IGpkiComponent*>(object);

    LONG count = -1;
    ASSERT_EQ(S_OK, component->GPKI_GetSlotCount(&count));
    ASSERT_EQ(2, count);
    std::string slots = run("softhsm2-util --show-slots 2>/dev/null");
    int withCerts = 0;
    std::vector<std::string> serials;
    for (LONG index = 0; index < 2; ++index) {
        LONG chosen = -1;
        ASSERT_EQ(S_OK, component->GPKI_SetReaderSlot(0, index, &chosen));
        EXPECT_EQ(index, chosen);
        BSTR serial = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_GetSerialNumber(&serial));
        serials.push_back(take(serial));
        EXPECT_NE(std::string::npos, slots.find(serials.back())) << serials.back();
        BSTR list = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
        std::string certs = take(list);
        bool first = !certs.empty();
        withCerts += first ? 1 : 0;
        // Each token takes its own PIN only.
        LONG result = -1;
        EXPECT_EQ(first, SUCCEEDED(component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result)))
            << index;
        EXPECT_EQ(!first, SUCCEEDED(component->GPKI_VerifyPIN(bstr("222222").get(), 0, &result)))
            << index;
    }
    EXPECT_EQ(1, withCerts);
    EXPECT_NE(serials[0], serials[1]);
    LONG chosen = -1;
    EXPECT_TRUE(FAILED(component->GPKI_SetReaderSlot(0, 2, &chosen)));
    component->Release();
}

// What a user makes with OpenSSL alone: "openssl req -x509" writes a
// self-signed certificate that says CA:TRUE. With its key on the token it is
// the user's certificate, listed and signing; an authority certificate
// without a key stays hidden. A key written without its public half is seen
// only behind the login. A process of its own, like the slot test.
TEST(ComponentSelfSigned, ACertificateWithItsKeyOnTheTokenIsListedWhateverItsConstraints) {
    if (worldMade)
        GTEST_SKIP() << "needs a process of its own";
    TempFolder root("kestrova-component-selfsigned");
    std::string folder = root.folder("token");
    std::string registry = root.folder("com");
    kestrova_test::writeFile(folder + "/softhsm2.conf",
                             "directories.tokendir = " + root.folder("token/tokens") +
                                 "\nobjectstore.backend = file\nlog.level = ERROR\n");
    kestrova_test::ScopedEnv conf("SOFTHSM2_CONF", folder + "/softhsm2.conf");
    const std::string f = shellQuote(folder);
    const std::string tool = std::string("pkcs11-tool --module ") + kModule +
                             " --token-label Own --login --pin " + kPin + " ";
    // mine: RSA, imported as a pair; authority: a certificate alone; ec: a
    // private key written alone (no public key object), with its certificate.
    const std::string script =
        "set -e; cd " + f + "; softhsm2-util --init-token --free --label Own --so-pin 12345678 " +
        "--pin " + kPin + "; " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout mine.key -out mine.pem -days 30 "
        "-subj /CN=Own-RSA; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout authority.key -out authority.pem "
        "-days 30 -subj /CN=Some-Authority; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
        "-out ec.pem -days 30 -subj /CN=Own-EC; "
        "openssl pkcs8 -topk8 -nocrypt -in mine.key -out mine.p8; "
        "softhsm2-util --import mine.p8 --token Own --label mine --id 0a --pin " + kPin + "; " +
        "for c in mine:0a authority:0b ec:0c; do n=${c%:*}; "
        "openssl x509 -in $n.pem -outform DER -out $n.der; " +
        tool + "--write-object $n.der --type cert --id ${c#*:} --label $n; done; " +
        "openssl pkey -in ec.key -outform DER -out ec.key.der; " + tool +
        "--write-object ec.key.der --type privkey --id 0c --label ec";
    int status = -1;
    std::string said = run("(" + script + ") 2>&1", &status);
    ASSERT_EQ(0, status) << said;
    ASSERT_NE(std::string::npos, run("openssl x509 -in " + f + "/mine.pem -noout -text")
                                     .find("CA:TRUE"));
    kestrova_test::ScopedEnv module("KESTROVA_PKCS11_MODULE", kModule);
    kestrova_test::ScopedEnv home("HOME", root.folder("home"));
    kestrova_test::ScopedEnv comRegistry("KESTROVA_COM_REGISTRY", registry);
    kestrova_test::writeFile(registry + "/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component",
                             std::string(KESTROVA_COMPONENT_FILE) + "\n");
    CoInitialize(nullptr);
    void* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_GpkiComponent, nullptr, CLSCTX_ALL, IID_IGpkiComponent,
                                     &object));
    auto* component = static_cast<IGpkiComponent*>(object);
    const std::string mine = World::derBase64(folder + "/mine.pem");
    const std::string ec = World::derBase64(folder + "/ec.pem");

    BSTR list = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
    EXPECT_EQ(mine + ";", take(list)) << "before the login";

    LONG result = -1;
    ASSERT_EQ(S_OK, component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result));
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
    // Labels order the list.
    EXPECT_EQ(ec + ";" + mine + ";", take(list)) << "after the login";

    struct Case {
        LONG flags;
        const char* cert;
    } cases[] = {{kKeyKindRsa, "mine"}, {kKeyKindEc, "ec"}};
    for (const Case& c : cases) {
        BSTR out = nullptr;
        HRESULT hr = component->GPKI_PureSign(bstr("").get(), bstr("made with openssl").get(),
                                              bstr("UTF-8").get(), c.flags, 256, &out);
        std::string sig64 = take(out);
        LONG error = 0;
        component->get_lastError(&error);
        ASSERT_EQ(S_OK, hr) << c.cert << " lastError " << error;
        std::string sig = root.sub(std::string(c.cert) + ".sig");
        std::string data = root.sub(std::string(c.cert) + ".data");
        kestrova_test::writeFile(data, "made with openssl");
        kestrova_test::writeFile(root.sub(std::string(c.cert) + ".b64"), sig64);
        run("base64 -d " + shellQuote(root.sub(std::string(c.cert) + ".b64")) + " > " +
            shellQuote(sig));
        std::string pub = root.sub(std::string(c.cert) + ".pub");
        run("openssl x509 -in " + f + "/" + c.cert + ".pem -pubkey -noout > " + shellQuote(pub));
        std::string out2 = run("openssl dgst -sha256 -verify " + shellQuote(pub) + " -signature " +
                                   shellQuote(sig) + " " + shellQuote(data) + " 2>&1",
                               &status);
        EXPECT_EQ(0, status) << c.cert << ": " << out2;
    }
    component->Release();
}

// A module named by KESTROVA_PKCS11_MODULE that does not load: calls say so,
// and a configured module can still be chosen. A process of its own.
TEST(ComponentBrokenModule, AModuleThatDoesNotLoadIsReported) {
    if (worldMade) GTEST_SKIP() << "needs a process of its own";
    TempFolder root("kestrova-component-broken");
    std::string token = root.folder("token");
    std::string registry = root.folder("com");
    int status = -1;
    run(std::string(KESTROVA_MAKE_TEST_TOKEN) + " " + shellQuote(token) + " >/dev/null 2>&1", &status);
    ASSERT_EQ(0, status);
    kestrova_test::ScopedEnv conf("SOFTHSM2_CONF", token + "/softhsm2.conf");
    kestrova_test::ScopedEnv module("KESTROVA_PKCS11_MODULE", root.path() + "/missing.so");
    kestrova_test::ScopedEnv home("HOME", root.folder("home"));
    kestrova_test::ScopedEnv comRegistry("KESTROVA_COM_REGISTRY", registry);
    kestrova_test::writeFile(registry + "/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component",
                             std::string(KESTROVA_COMPONENT_FILE) + "\n");
    CoInitialize(nullptr);
    void* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_GpkiComponent, nullptr, CLSCTX_ALL, IID_IGpkiComponent,
                                     &object));
    auto* component = static_cast<IGpkiComponent*>(object);
    LONG count = -1, error = 0;
    EXPECT_TRUE(FAILED(component->GPKI_GetSlotCount(&count)));
    component->get_lastError(&error);
    EXPECT_EQ(kTokenModuleFailed, error);
    EXPECT_EQ(S_OK, component->GPKI_SetPKCS11Driver(bstr(kModule).get(), &count));
    EXPECT_EQ(1, count);
    component->Release();
}

} // namespace
