// The GPKI component library loaded the way the adapter loads it (a
// registration file and CoCreateInstance) against a real SoftHSM2 token made
// by tools/make-test-token; OpenSSL checks what the token signs and encrypts.

#include "common/com/Com.h"
#include "common/com/ComText.h"
#include "common/com/GpkiComponent.h"
#include "component/ComponentMethods.h"
#include "component/FileAccess.h"
#include "component/Token.h"
#include "tests/helpers/TestHelpers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using kestrova_test::TempFolder;

namespace {

// The SoftHSM2 module that KESTROVA_PKCS11_MODULE names and that GPKI_SetPKCS11Driver is expected
// to accept.
const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
// The user PIN the test tokens log in with; every other PIN in these tests is expected to fail.
const char* kPin = "123456";

// Runs a shell command; its standard output, and the exit status in status.
std::string run(const std::string& command, int* status = nullptr) {
    // Reads the whole pipe before pclose so a command with much output cannot block on a full
    // pipe. If popen fails the output is empty and status is left untouched.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    // A normal exit gives its exit code, and an end by a signal gives -1.
    int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Wraps s in single quotes for /bin/sh. An embedded quote closes the quoting, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One token, home and registry for the whole test process (GnuTLS reads the
// PKCS#11 configuration once per process).
struct World {
    TempFolder root{"kestrova-component"};
    std::string token, home, exchange, registry;
    std::string rsaPem, ecPem, rsaDer64, ecDer64;
    bool ready = false;

    // Makes the temporary folders and runs make-test-token into token. Only then does it point
    // SoftHSM2, the component's module, HOME, the config folder and the COM registry at them.
    // Every COM object is created after this, so all of them see the same setup.
    World() {
        token = root.folder("token");
        home = root.folder("home");
        exchange = root.folder("home/ARDEQKestrova");
        registry = root.folder("com");
        // Stays -1 when popen fails, which counts as failure below.
        int status = -1;
        run(std::string(KESTROVA_MAKE_TEST_TOKEN) + " " + shellQuote(token) +
                " --export-keys >/dev/null 2>&1",
            &status);
        // On failure ready stays false and nothing is set, so every ComponentTest stops at its
        // ready assertion.
        if (status != 0)
            return;
        setenv("SOFTHSM2_CONF", (token + "/softhsm2.conf").c_str(), 1);
        setenv("KESTROVA_PKCS11_MODULE", kModule, 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("KESTROVA_COM_REGISTRY", registry.c_str(), 1);
        // The registration file holds the component library's path on one line; CoCreateInstance
        // relies on it to create the object.
        kestrova_test::writeFile(registry + "/{4B91F9EF-F244-622E-CE84-9671A85BDFE5}.component",
                                 std::string(KESTROVA_COMPONENT_FILE) + "\n");
        rsaPem = kestrova_test::readFile(token + "/rsa.crt.pem");
        ecPem = kestrova_test::readFile(token + "/ec.crt.pem");
        rsaDer64 = derBase64(token + "/rsa.crt.pem");
        ecDer64 = derBase64(token + "/ec.crt.pem");
        // Both DER forms must be present, since the listings are compared against them.
        ready = !rsaDer64.empty() && !ecDer64.empty();
    }

    // Converts a PEM certificate to DER and then to single-line Base64. The result is empty when
    // openssl writes nothing.
    static std::string derBase64(const std::string& pem) {
        std::string out = run("openssl x509 -in " + shellQuote(pem) + " -outform DER | base64 -w0");
        return out;
    }
};

// Stays false in a process that never calls world(); the tests that need a process of their own
// check it.
bool worldMade = false;

// The World is built on the first call only, and later calls return the same one.
World& world() {
    static World w;
    worldMade = true;
    return w;
}

// Lets unique_ptr own a BSTR, freeing it with SysFreeString.
struct BstrFree {
    void operator()(OLECHAR* b) const { SysFreeString(b); }
};
using Bstr = std::unique_ptr<OLECHAR, BstrFree>;

// A failed conversion is a test failure and gives an empty Bstr. Callers pass get() into a call,
// and the temporary lives until the end of that full expression.
Bstr bstr(const std::string& utf8) {
    BSTR b = nullptr;
    EXPECT_EQ(S_OK, bstrFromUtf8Length(utf8.data(), utf8.size(), &b));
    return Bstr(b);
}

// An empty string stands for both a failed conversion and a null BSTR. The UTF-8 copy is released
// with free.
std::string utf8(BSTR b) {
    char* text = nullptr;
    if (FAILED(utf8FromBstr(b, &text)) || !text)
        return std::string();
    std::string out(text);
    free(text);
    return out;
}

// A BSTR result taken over and turned into UTF-8.
std::string take(BSTR b) {
    // The text is copied out before the BSTR is freed. SysFreeString accepts null, so the empty
    // result of a failed call needs no check.
    std::string out = utf8(b);
    SysFreeString(b);
    return out;
}

class ComponentTest : public ::testing::Test {
  protected:
    IGpkiComponent* component = nullptr;

    // Asserts the World first, so a failed make-test-token stops each test before any COM object
    // exists.
    void SetUp() override {
        ASSERT_TRUE(world().ready) << "make-test-token failed";
        CoInitialize(nullptr);
        component = create();
        ASSERT_NE(nullptr, component);
    }
    // component stays null when creation failed, so Release is called only on an object that
    // exists.
    void TearDown() override {
        if (component)
            component->Release();
    }

    // Several tests call this for a second object, a separate session on the same token. The
    // caller owns it and must Release it.
    static IGpkiComponent* create() {
        void* object = nullptr;
        HRESULT hr =
            CoCreateInstance(CLSID_GpkiComponent, nullptr, CLSCTX_ALL, IID_IGpkiComponent, &object);
        EXPECT_EQ(S_OK, hr);
        return static_cast<IGpkiComponent*>(object);
    }

    // Reads lastError of c or, by default, of the fixture's object; -1 means the getter itself
    // failed.
    LONG lastError(IGpkiComponent* c = nullptr) {
        LONG value = -1;
        EXPECT_EQ(S_OK, (c ? c : component)->get_lastError(&value));
        return value;
    }

    // Unpacks the VARIANT array of Base64 certificate strings into a vector. When the call fails
    // the vector is empty and hr tells why.
    std::vector<std::string> enumCerts(LONG flags, HRESULT* outHr = nullptr) {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = component->GPKI_EnumCerts(flags, &v);
        if (outHr)
            *outHr = hr;
        std::vector<std::string> out;
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(VT_ARRAY | VT_VARIANT, v.vt);
            // These defaults make the loop run zero times if either bound call fails.
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(v.parray, 1, &lo);
            SafeArrayGetUBound(v.parray, 1, &hi);
            for (LONG i = lo; i <= hi; ++i) {
                VARIANT item;
                VariantInit(&item);
                EXPECT_EQ(S_OK, SafeArrayGetElement(v.parray, &i, &item));
                EXPECT_EQ(VT_BSTR, item.vt);
                out.push_back(utf8(item.bstrVal));
                // Each element is a copy and is cleared here; the whole array is cleared by the
                // VariantClear after the loop.
                VariantClear(&item);
            }
        }
        VariantClear(&v);
        return out;
    }

    // Calls any IGpkiComponent method that takes a certificate text, a flag and a BSTR result,
    // through the member pointer, and returns the result as UTF-8.
    std::string textCall(HRESULT (IGpkiComponent::*method)(BSTR, LONG, BSTR*),
                         const std::string& cert, LONG flags, HRESULT* outHr = nullptr) {
        BSTR out = nullptr;
        HRESULT hr = (component->*method)(bstr(cert).get(), flags, &out);
        if (outHr)
            *outHr = hr;
        return take(out);
    }

    // Signs through GPKI_PureSign on c or on the fixture's object. An empty PIN asks the object to
    // use the login it already has.
    std::string pureSign(const std::string& pin, const std::string& data,
                         const std::string& codePage, LONG flags, LONG hashFlag,
                         HRESULT* outHr = nullptr, IGpkiComponent* c = nullptr) {
        BSTR out = nullptr;
        HRESULT hr = (c ? c : component)
                         ->GPKI_PureSign(bstr(pin).get(), bstr(data).get(), bstr(codePage).get(),
                                         flags, hashFlag, &out);
        if (outHr)
            *outHr = hr;
        return take(out);
    }
};

// Writes bytes to a file of the test folder and returns its path.
std::string dataFile(const std::string& name, const std::string& bytes) {
    // Truncates any earlier file of that name, so reused names such as sig.bin hold only the
    // latest case.
    std::string path = world().root.sub("data/" + name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Decodes through the fixed file b64.txt, overwritten on each call. The result is raw bytes, not
// text.
std::string fromBase64(const std::string& b64) {
    std::string path = dataFile("b64.txt", b64);
    return run("base64 -d " + shellQuote(path));
}

// ---------------------------------------------------------------------------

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
    // Each flag mix filters by usage and by key kind. The RSA key signs and encrypts while the EC
    // key only signs, so EC with encrypt finds nothing yet still succeeds.
    for (const Case& c : cases) {
        HRESULT hr = E_FAIL;
        EXPECT_EQ(c.expected, enumCerts(c.flags, &hr)) << "flags " << c.flags;
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(0, lastError());
    }
    // 0x100 is outside the known flags and must fail with kTokenBadArgument and an empty list.
    HRESULT refused = S_OK;
    EXPECT_TRUE(enumCerts(0x100, &refused).empty());
    EXPECT_TRUE(FAILED(refused));
    EXPECT_EQ(kTokenBadArgument, lastError());
    BSTR joined = nullptr;
    // The joined form ends every certificate with ';', the last one included.
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &joined));
    EXPECT_EQ(world().ecDer64 + ";" + world().rsaDer64 + ";", take(joined));
    // The first listed certificate becomes the cached one.
    BSTR cached = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_GetCachedCert(&cached));
    EXPECT_EQ(world().ecDer64, take(cached));
}

TEST_F(ComponentTest, ReadsCertificateFieldsFromBase64AndPem) {
    using M = HRESULT (IGpkiComponent::*)(BSTR, LONG, BSTR*);
    // The OID arc under which the test certificates' policies, entity type and directory
    // attributes sit. The regexes append escaped suffixes to it.
    const std::string arc = "2.25.188158944154708027246958907542712988009";
    struct Case {
        const char* name;
        M method;
        const std::string* cert;
        LONG flags;
        std::string expected; // a regular expression
    };
    // Flag 1 turns the serial into decimal and a name into its CN alone. The tail flag is a digit
    // count, with 0 giving four. The EC certificate reports RSA-SHA256 because its issuer signed
    // it with an RSA key.
    const std::string& rsa = world().rsaDer64;
    const std::string& ec = world().ecDer64;
    const std::string& rsaPem = world().rsaPem;
    const Case cases[] = {
        {"serial hex", &IGpkiComponent::CAPICertGetSerialNumber, &rsa, 0, "0A1B2C3D4E5F6071"},
        {"serial decimal", &IGpkiComponent::CAPICertGetSerialNumber, &rsa, 1, "728224406569967729"},
        {"serial from PEM", &IGpkiComponent::CAPICertGetSerialNumber, &rsaPem, 0,
         "0A1B2C3D4E5F6071"},
        {"issuer", &IGpkiComponent::CAPICertGetIssuer, &rsa, 0,
         "CN=Kestrova Test Authority,O=Kestrova Test Agency,C=TW"},
        {"issuer CN", &IGpkiComponent::CAPICertGetIssuer, &rsa, 1, "Kestrova Test Authority"},
        {"subject", &IGpkiComponent::CAPICertGetSubject, &rsa, 0,
         "CN=王小明,.*O=Kestrova Test Agency,C=TW"},
        {"subject CN", &IGpkiComponent::CAPICertGetSubject, &ec, 1, "王小明 EC"},
        {"not before", &IGpkiComponent::CAPICertGetNotBefore, &rsa, 0,
         "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]Z"},
        {"not after seconds", &IGpkiComponent::CAPICertGetNotAfter, &rsa, 1, "[0-9]{10,}"},
        {"version", &IGpkiComponent::CAPICertGetVersion, &ec, 0, "3"},
        {"cert type OID", &IGpkiComponent::GPKI_GetCertTypeOID, &rsa, 0, arc + "\\.3\\.1"},
        {"all policy OIDs", &IGpkiComponent::GPKI_GetCertTypeOID, &rsa, 1,
         arc + "\\.3\\.1;" + arc + "\\.3\\.9"},
        {"entity OID", &IGpkiComponent::GPKI_GetEntityOID, &ec, 0, arc + "\\.2\\.1"},
        {"organization ID", &IGpkiComponent::GPKI_GetOrganizationID, &rsa, 0, "NTRTW-12345678"},
        {"rank from the directory attributes", &IGpkiComponent::GPKI_GetCardHolderRank, &rsa, 0,
         "科長"},
        {"tail of citizen ID", &IGpkiComponent::GPKI_GetTailOfCitizenID, &rsa, 0, "6789"},
        {"longer tail", &IGpkiComponent::GPKI_GetTailOfCitizenID, &rsa, 6, "456789"},
        {"signature algorithm", &IGpkiComponent::CryptCertGetSignatureAlgorithm, &ec, 0,
         "RSA-SHA256"},
        {"signature algorithm OID", &IGpkiComponent::CryptCertGetSignatureAlgorithm, &ec, 1,
         "1\\.2\\.840\\.113549\\.1\\.1\\.11"},
        {"extension OIDs", &IGpkiComponent::CryptCertGetExtension, &ec, 1,
         "2\\.5\\.29\\.19;2\\.5\\.29\\.15;2\\.5\\.29\\.14;2\\.5\\.29\\.35;2\\.5\\.29\\.32;2\\.5\\."
         "29\\.9"},
        {"extensions", &IGpkiComponent::CryptCertGetExtension, &ec, 0,
         "2\\.5\\.29\\.19,1,MAA=;2\\.5\\.29\\.15,1,AwIGwA==;.*"},
    };
    // expected is matched with regex_match, so it must cover the whole value; this is why the dots
    // in OIDs are escaped.
    for (const Case& c : cases) {
        HRESULT hr = E_FAIL;
        std::string value = textCall(c.method, *c.cert, c.flags, &hr);
        // lastError is read and printed only when this expectation fails.
        EXPECT_EQ(S_OK, hr) << c.name << " lastError " << lastError();
        EXPECT_TRUE(std::regex_match(value, std::regex(c.expected))) << c.name << ": " << value;
    }

    // The public key is the certificate's own, as OpenSSL sees it.
    std::string expectedKey =
        run("openssl x509 -in " + shellQuote(world().token + "/ec.crt.pem") +
            " -pubkey -noout | openssl pkey -pubin -outform DER | base64 -w0");
    // OpenSSL writes the SubjectPublicKeyInfo DER, so flag 0 must return exactly that structure in
    // Base64.
    EXPECT_EQ(expectedKey, textCall(&IGpkiComponent::CAPICertGetPublicKey, ec, 0));

    LONG type = -1;
    // The result is a usage bit mask: both bits for the RSA certificate and sign only for the EC
    // one, the same bits the enumeration filters take.
    ASSERT_EQ(S_OK, component->GPKI_GetCertType(bstr(rsa).get(), 0, &type));
    EXPECT_EQ(kKeyUsageSign | kKeyUsageEncrypt, type);
    ASSERT_EQ(S_OK, component->GPKI_GetCertType(bstr(ec).get(), 0, &type));
    EXPECT_EQ(kKeyUsageSign, type);

    BSTR attrs = nullptr;
    // A null OID lists every attribute as oid=value joined by ';'. Naming one OID returns its
    // value alone.
    ASSERT_EQ(S_OK,
              component->GPKI_CertGetSubjectDirectoryAttrs(bstr(rsa).get(), nullptr, 0, &attrs));
    EXPECT_EQ(arc + ".1=" + arc + ".2.1;1.3.6.1.5.5.7.9.1=1980-01-02T00:00:00Z;" +
                  "1.3.6.1.5.5.7.9.4=TW;2.5.4.12=科長",
              take(attrs));
    ASSERT_EQ(S_OK, component->GPKI_CertGetSubjectDirectoryAttrs(
                        bstr(rsa).get(), bstr("1.3.6.1.5.5.7.9.4").get(), 0, &attrs));
    EXPECT_EQ("TW", take(attrs));
}

// The organisation identifier reaches a page as text in the subject, escaped
// where RFC 4514 asks for it; GnuTLS alone writes it as hex of its DER.
TEST_F(ComponentTest, SubjectNamesTheOrganisationIdentifierAsText) {
    // The fixed certificate must show the identifier by name, and its dotted OID must not appear
    // anywhere in the text.
    std::string subject = textCall(&IGpkiComponent::CAPICertGetSubject, world().rsaDer64, 0);
    EXPECT_NE(std::string::npos, subject.find(",organizationIdentifier=NTRTW-12345678,")) << subject;
    EXPECT_EQ(std::string::npos, subject.find("2.5.4.97")) << subject;

    struct Case {
        const char* name;
        const char* subject;                 // openssl req -subj
        std::vector<std::string> expected;   // the component's text (either order of a
                                             // multi-valued name)
    };
    // openssl req reads -subj from the first RDN onward, while the component writes the last RDN
    // first, so CN=x comes out in front. The specials case needs a leading #, a comma, a plus, a
    // semicolon and a trailing space escaped.
    const Case cases[] = {
        {"UTF-8 text", "/organizationIdentifier=VATTW-王/CN=x",
         {"CN=x,organizationIdentifier=VATTW-王"}},
        {"RFC 4514 specials escaped", "/organizationIdentifier=#a\\,b\\+c;d /CN=x",
         {"CN=x,organizationIdentifier=\\#a\\,b\\+c\\;d\\ "}},
        {"in a multi-valued name", "/CN=x+organizationIdentifier=NTRTW-1",
         {"CN=x+organizationIdentifier=NTRTW-1", "organizationIdentifier=NTRTW-1+CN=x"}},
        {"first in the text", "/CN=x/organizationIdentifier=NTRTW-2",
         {"organizationIdentifier=NTRTW-2,CN=x"}},
    };
    for (const Case& c : cases) {
        // &c - cases is the index of the case, so each certificate gets a folder of its own.
        std::string folder = world().root.folder("orgid-" + std::to_string(&c - cases));
        std::string key = folder + "/key.pem", cert = folder + "/cert.pem";
        int status = -1;
        // -utf8 keeps the Chinese text as UTF-8 and -multivalue-rdn lets + join two attributes
        // into one RDN. The combined output goes into said for the failure message.
        std::string said = run(
            "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 "
            "-multivalue-rdn -days 2 -keyout " + shellQuote(key) + " -out " + shellQuote(cert) +
                " -subj " + shellQuote(c.subject) + " 2>&1",
            &status);
        ASSERT_EQ(0, status) << c.name << ": " << said;
        // derBase64 passes the new certificate in the same form as the token's certificates.
        std::string value =
            textCall(&IGpkiComponent::CAPICertGetSubject, World::derBase64(cert), 0);
        // Any listed text passes, since the order inside a multi-valued RDN may differ.
        EXPECT_NE(c.expected.end(), std::find(c.expected.begin(), c.expected.end(), value))
            << c.name << ": " << value;
    }
}

TEST_F(ComponentTest, RefusesBadCertificatesAndMissingFields) {
    struct Case {
        const char* name;
        std::string cert;
        long error;
    };
    // Base64 that decodes to no certificate and a cut-off certificate both give
    // kTokenBadCertificate. An empty text on a fresh object, which has nothing cached, is a bad
    // argument.
    const Case cases[] = {
        {"not Base64", "@@@", kTokenBadCertificate},
        {"Base64 of no certificate", "aGVsbG8=", kTokenBadCertificate},
        {"truncated", world().rsaDer64.substr(0, 200), kTokenBadCertificate},
        {"empty with nothing cached", "", kTokenBadArgument},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        // A failing call must also leave the result empty.
        std::string value = textCall(&IGpkiComponent::CAPICertGetSubject, c.cert, 0, &hr);
        EXPECT_TRUE(FAILED(hr)) << c.name;
        EXPECT_EQ(c.error, lastError()) << c.name;
        EXPECT_EQ("", value);
    }
    // The test authority has no policies: a missing field is an error, not "".
    std::string ca = World::derBase64(world().token + "/ca.crt.pem");
    HRESULT hr = S_OK;
    // hr is reused across the calls below; only the last one is checked against S_OK.
    textCall(&IGpkiComponent::GPKI_GetCertTypeOID, ca, 0, &hr);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(kTokenNoField, lastError());
    // An unknown output flag is refused rather than guessed.
    textCall(&IGpkiComponent::CAPICertGetSubject, world().rsaDer64, 7, &hr);
    // Flag 7 is outside the subject method's known flags.
    EXPECT_EQ(kTokenBadArgument, lastError());
    // A good call clears lastError.
    textCall(&IGpkiComponent::CAPICertGetVersion, world().rsaDer64, 0, &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0, lastError());
}

TEST_F(ComponentTest, SlotsSerialAndModules) {
    LONG count = -1;
    // The World's token is the only slot the module shows.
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
    // The expected serial is the third field of softhsm2-util's first Serial number line, with its
    // newline stripped. softhsm2-util reads the same SOFTHSM2_CONF that the World set.
    EXPECT_EQ(expected, take(serial));

    LONG slot = -1;
    // The second argument is the slot index, and the chosen index comes back. Index 3 is past the
    // single slot, and -1 is refused as well.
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
    // A file that exists but is not a library.
    std::string fake = dataFile("libfake.so", "not a library");
    // Accepted: the configured module by its path, by another path to it, and an empty name.
    // Refused with kTokenModuleRefused: a real library that is not configured, the fake file and a
    // missing path. An accepted case reports the single token each time.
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
    // The count starts at 3 on this token; a wrong PIN lowers it and a right PIN restores it.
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
    // component logs in again first, so the token is already logged in when other tries a wrong
    // PIN.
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
    // Empty code page and hash flag 0 take the defaults. The result is a Base64 signature, so a
    // non-empty text means the data was signed.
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
    // Three rounds over both objects, each signing with the PIN and then without it, for both key
    // kinds: 24 signatures, so each object uses its kept keys right after the other object's
    // login.
    for (int round = 0; round < 3; ++round) {
        for (IGpkiComponent* object : {component, other}) {
            for (const char* pin : {kPin, ""}) {
                for (LONG kind : {kKeyKindRsa, kKeyKindEc}) {
                    // The streamed values name the failing round, object, PIN and key kind.
                    EXPECT_NE("", pureSign(pin, "data", "", kind, 0, &hr, object))
                        << round << " " << (object == component) << " " << pin << " " << kind;
                    EXPECT_EQ(S_OK, hr);
                }
            }
        }
    }
    other->Release();
}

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
    // hashFlag takes small codes and bit lengths alike: 0 and 2 give SHA-256, 3 and 384 give
    // SHA-384, 4 gives SHA-512. The code page is a number or a name, and an empty one signs UTF-8
    // here. BASE64 means the data is Base64 of raw bytes. With flags 0 the EC key is expected.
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
    // pub.pem, sig.bin and data.bin are rewritten for each case.
    std::string pub = world().root.sub("data/pub.pem");
    for (const Case& c : cases) {
        HRESULT hr = E_FAIL;
        // Every case logs in with kPin.
        std::string sig64 = pureSign(kPin, c.data, c.codePage, c.flags, c.hashFlag, &hr);
        ASSERT_EQ(S_OK, hr) << c.name << " lastError " << lastError();
        // The Base64 signature becomes raw bytes, the form openssl dgst reads.
        std::string sigFile = dataFile("sig.bin", fromBase64(sig64));
        std::string dataPath = dataFile("data.bin", c.signedBytes);
        // The verifying key comes from the certificate file, not from the token.
        run("openssl x509 -in " + shellQuote(world().token + "/" + c.cert + ".crt.pem") +
            " -pubkey -noout > " + shellQuote(pub));
        int status = -1;
        // openssl dgst -verify exits 0 only when the signature matches the bytes after code page
        // conversion.
        std::string out =
            run("openssl dgst -" + std::string(c.digest) + " -verify " + shellQuote(pub) +
                    " -signature " + shellQuote(sigFile) + " " + shellQuote(dataPath) + " 2>&1",
                &status);
        EXPECT_EQ(0, status) << c.name << ": " << out;
        // The key used is cached.
        BSTR cached = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_GetCachedCert(&cached));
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
    // Each refusal runs on fresh, which has no login, so the case without a PIN must ask for one.
    // The kPin cases log in and then fail on their own argument.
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
    // A separate object keeps the fixture's login from the cases above out of the refusals.
    IGpkiComponent* fresh = create();
    ASSERT_NE(nullptr, fresh);
    for (const Refusal& r : refusals) {
        HRESULT hr = S_OK;
        EXPECT_EQ("", pureSign(r.pin, r.data, r.codePage, r.flags, r.hashFlag, &hr, fresh))
            << r.name;
        EXPECT_TRUE(FAILED(hr)) << r.name;
        EXPECT_EQ(r.error, lastError(fresh)) << r.name;
        // The HRESULT is the error code under 0x80040000, the failure bit with the interface
        // facility, so hr and lastError carry the same code.
        EXPECT_EQ(static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(r.error)), hr) << r.name;
    }
    fresh->Release();
}

TEST_F(ComponentTest, RsaEncryptionAndDecryptionMeetOpenSsl) {
    // The private key that make-test-token exported through --export-keys, so OpenSSL can decrypt
    // what the component encrypts.
    const std::string key = world().token + "/rsa.key.pem";
    // Ours encrypts, OpenSSL decrypts with the exported key.
    struct Case {
        const char* name;
        std::string cert;
        std::string data;
        LONG flags;
        std::string clear;
    };
    // An empty certificate picks the token's own encryption certificate. kRawFlagBinary makes the
    // data Base64 of raw bytes rather than text.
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
        // The component's Base64 result becomes raw ciphertext for openssl.
        std::string cipher = dataFile("cipher.bin", fromBase64(take(out)));
        int status = -1;
        // PKCS#1 v1.5 padding on both sides. The decrypted bytes arrive on standard output and
        // must equal clear exactly.
        std::string clear = run("openssl pkeyutl -decrypt -inkey " + shellQuote(key) + " -in " +
                                    shellQuote(cipher) + " -pkeyopt rsa_padding_mode:pkcs1",
                                &status);
        EXPECT_EQ(0, status) << c.name;
        EXPECT_EQ(c.clear, clear) << c.name;
    }
    BSTR out = nullptr;
    // An EC certificate has no RSA key to encrypt to.
    EXPECT_TRUE(FAILED(
        component->GPKI_RSAEncryptByCert(bstr(world().ecDer64).get(), bstr("x").get(), 0, &out)));
    EXPECT_EQ(kTokenUnsupportedKey, lastError());
    // 300 bytes are expected to be too long for one PKCS#1 v1.5 block of the key.
    EXPECT_TRUE(FAILED(component->GPKI_RSAEncryptByCert(
        bstr(world().rsaDer64).get(), bstr(std::string(300, 'a')).get(), 0, &out)));
    EXPECT_EQ(kTokenEncryptFailed, lastError());

    // OpenSSL encrypts to the certificate, the token decrypts.
    std::string plainFile = dataFile("plain.txt", "for the token 中文");
    std::string cipherFile = world().root.sub("data/cipher2.bin");
    int status = -1;
    // -certin makes OpenSSL encrypt with the certificate's public key alone.
    run("openssl pkeyutl -encrypt -certin -inkey " + shellQuote(world().token + "/rsa.crt.pem") +
            " -in " + shellQuote(plainFile) + " -out " + shellQuote(cipherFile) +
            " -pkeyopt rsa_padding_mode:pkcs1",
        &status);
    ASSERT_EQ(0, status);
    // The ciphertext in the single-line Base64 the component takes.
    std::string cipher64 = run("base64 -w0 " + shellQuote(cipherFile));
    // This first decryption gives the PIN and returns UTF-8 text.
    ASSERT_EQ(S_OK, component->GPKI_RSADecrypt(bstr(cipher64).get(), bstr(kPin).get(), 0, &out))
        << lastError();
    EXPECT_EQ("for the token 中文", take(out));
    // The null PIN relies on the login of the call just above. With kRawFlagBinary the clear bytes
    // come back as Base64.
    ASSERT_EQ(S_OK,
              component->GPKI_RSADecrypt(bstr(cipher64).get(), nullptr, kRawFlagBinary, &out));
    EXPECT_EQ(run("base64 -w0 " + shellQuote(plainFile)), take(out));

    struct Refusal {
        const char* name;
        std::string cipher;
        std::string pin;
        long error;
    };
    // Replacing the first four Base64 characters changes the first three ciphertext bytes, so
    // decryption fails. The wrong PIN is refused although the object is logged in.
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
    // Empty, 65001 and UTF-8 all mean UTF-8 here, since no default is set yet. 950 and big5 name
    // the same page, and 1200 is UTF-16 little-endian with two bytes per letter. Empty text
    // round-trips to empty.
    const Case cases[] = {
        {"中文", "UTF-8", "5Lit5paH"}, {"中文", "65001", "5Lit5paH"}, {"中文", "", "5Lit5paH"},
        {"中文", "950", "pKSk5Q=="},   {"中文", "big5", "pKSk5Q=="},  {"中文", "CP936", "1tDOxA=="},
        {"café", "1252", "Y2Fm6Q=="},  {"ab", "1200", "YQBiAA=="},    {"", "UTF-8", ""},
    };
    // Each case encodes and then decodes, so one table checks both directions.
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
    // A null code page counts as empty and takes the default just set.
    ASSERT_EQ(S_OK, component->GPKI_Base64Encode(bstr("中文").get(), nullptr, &out));
    EXPECT_EQ("pKSk5Q==", take(out));
    // 12345 names no known code page.
    EXPECT_TRUE(FAILED(component->SetCodePage(12345)));
    EXPECT_EQ(kTokenBadCodePage, lastError());

    struct Refusal {
        bool encode;
        std::string text;
        std::string codePage;
        long error;
    };
    // A name shaped like a path is still only a code page name and is refused. Decoding fails with
    // kTokenBadBase64 for input that is not Base64, and with kTokenBadCodePage for bytes the page
    // cannot read.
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
        // out still holds the value freed by the last take, so this checks that a failed call
        // writes null.
        EXPECT_EQ(nullptr, out);
    }
}

// Prepares one target for each rule below: a note inside the exchange folder, a file beside it,
// links to that file and to the root, and an empty subfolder.
TEST_F(ComponentTest, ReadsOnlyFilesInsideTheAllowedFolders) {
    const std::string& exchange = world().exchange;
    kestrova_test::writeFile(exchange + "/note.txt", "note 中文");
    kestrova_test::writeFile(world().root.path() + "/outside.txt", "outside");
    symlink((world().root.path() + "/outside.txt").c_str(), (exchange + "/link.txt").c_str());
    symlink(world().root.path().c_str(), (exchange + "/linkdir").c_str());
    mkdir((exchange + "/sub").c_str(), 0700);

    struct Case {
        std::string path;
        LONG flags;
        bool allowed;
        std::string expected;
        long error;
    };
    // Flag 1 expects an encoded form of the same bytes. A relative name resolves inside the
    // exchange folder, and a .. that stays inside passes. Links, escapes and a missing file give
    // kTokenPathRefused, while a folder, an empty name or flag 5 give kTokenBadArgument.
    const Case cases[] = {
        {exchange + "/note.txt", 0, true, "note 中文", 0},
        {exchange + "/note.txt", 1, true, "bm90ZSDkuK3mloc=", 0},
        {"note.txt", 0, true, "note 中文", 0},
        {exchange + "/sub/../note.txt", 0, true, "note 中文", 0},
        {"/etc/passwd", 0, false, "", kTokenPathRefused},
        {exchange + "/../outside.txt", 0, false, "", kTokenPathRefused},
        {"../outside.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/link.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/linkdir/outside.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/missing.txt", 0, false, "", kTokenPathRefused},
        {exchange + "/sub", 0, false, "", kTokenBadArgument},
        {"", 0, false, "", kTokenBadArgument},
        {exchange + "/note.txt", 5, false, "", kTokenBadArgument},
    };
    for (const Case& c : cases) {
        BSTR out = nullptr;
        HRESULT hr = component->GPKI_ReadFile(bstr(c.path).get(), c.flags, &out);
        EXPECT_EQ(c.allowed, SUCCEEDED(hr)) << c.path;
        // take frees out on both outcomes; a refused read must leave it empty.
        std::string text = take(out);
        if (c.allowed) {
            EXPECT_EQ(c.expected, text) << c.path;
        } else {
            EXPECT_EQ(c.error, lastError()) << c.path;
            EXPECT_EQ("", text);
        }
    }

    // Reference folders of XML signatures obey the same rule.
    struct Dirs {
        std::string list;
        long error;
    };
    // Entries are split at ';' with the spaces around them dropped. One refused entry refuses the
    // whole list, an empty list passes, and a regular file where a folder belongs is a bad
    // argument.
    const Dirs dirs[] = {
        {exchange, 0},
        {exchange + "/sub ; " + exchange, 0},
        {"sub", 0},
        {"", 0},
        {world().root.path(), kTokenPathRefused},
        {exchange + ";/etc", kTokenPathRefused},
        {exchange + "/linkdir", kTokenPathRefused},
        {exchange + "/note.txt", kTokenBadArgument},
    };
    for (const Dirs& d : dirs) {
        HRESULT hr = component->SetXMLReferenceDirs(bstr(d.list).get());
        EXPECT_EQ(d.error == 0, SUCCEEDED(hr)) << d.list;
        // Success must also reset lastError to 0.
        EXPECT_EQ(d.error, lastError()) << d.list;
    }

    // The user's configuration names other folders; the default one then
    // stops being allowed.
    std::string other = world().root.folder("allowed-elsewhere");
    kestrova_test::writeFile(other + "/x.txt", "x");
    std::string conf = world().home + "/.config/ARDEQKestrova/component.conf";
    // The file goes where XDG_CONFIG_HOME points. The fixture's object, which has already read
    // files in this test, is expected to pick up the change on its next call.
    kestrova_test::writeFile(world().root.sub("home/.config/ARDEQKestrova/component.conf"),
                             "# test\nfolder = " + other + "\n");
    BSTR out = nullptr;
    EXPECT_EQ(S_OK, component->GPKI_ReadFile(bstr(other + "/x.txt").get(), 0, &out));
    EXPECT_EQ("x", take(out));
    EXPECT_TRUE(FAILED(component->GPKI_ReadFile(bstr(exchange + "/note.txt").get(), 0, &out)));
    EXPECT_EQ(kTokenPathRefused, lastError());
    // No expectation above aborts the test, so this removal always runs and later tests see only
    // the default folder.
    unlink(conf.c_str());
}

TEST_F(ComponentTest, DialogStringsAndVersion) {
    BSTR out = nullptr;
    LONG number = -1;
    // The result comes back through number. The 5000-character text below is larger than the
    // component accepts.
    EXPECT_EQ(S_OK, component->SetDialogString(1, 2, bstr("Enter PIN").get(), &number));
    EXPECT_EQ(0, lastError());
    EXPECT_TRUE(
        FAILED(component->SetDialogString(1, 3, bstr(std::string(5000, 'a')).get(), &number)));
    EXPECT_EQ(kTokenTooLarge, lastError());
    ASSERT_EQ(S_OK, component->GetVersion(0, &out));
    // regex_match needs the whole version to be three dotted numbers.
    EXPECT_TRUE(std::regex_match(take(out), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST_F(ComponentTest, ClassObjectAnswersOnlyItsClass) {
    // RTLD_NOLOAD returns a handle only because SetUp's CoCreateInstance already loaded the
    // library. The final dlclose drops this extra reference.
    void* library = dlopen(KESTROVA_COMPONENT_FILE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library);
    auto get = reinterpret_cast<DllGetClassObjectFunction>(dlsym(library, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
    ASSERT_NE(nullptr, get);
    ASSERT_NE(nullptr, canUnload);
    // Seeded with a non-null value so the check below proves that a refused class clears the
    // output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, get(IID_IUnknown, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(S_FALSE, canUnload()); // this test's object is alive
    IClassFactory* factory = nullptr;
    ASSERT_EQ(S_OK,
              get(CLSID_GpkiComponent, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    IUnknown* outer = component;
    // A non-null outer object asks for aggregation, which the factory must refuse.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &out));
    ISupportErrorInfo* errors = nullptr;
    ASSERT_EQ(S_OK,
              component->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errors)));
    EXPECT_EQ(S_OK, errors->InterfaceSupportsErrorInfo(IID_IGpkiComponent));
    errors->Release();
    factory->Release();
    // Nothing but the two entry points is exported.
    EXPECT_EQ(nullptr, dlsym(library, "tokenLogin"));
    EXPECT_EQ(nullptr, dlsym(library, "SysAllocString"));
    dlclose(library);
}

// Without KESTROVA_PKCS11_MODULE the modules p11-kit is configured with serve
// (SoftHSM2 among them), its trust store aside. GnuTLS reads the module set
// once per process, so this runs only in a process of its own (as ctest runs
// every test).
TEST(ComponentDefaultModules, UsesTheModulesP11KitIsConfiguredWith) {
    // world() sets worldMade, so in a process that already built the shared World this test only
    // skips.
    if (worldMade)
        GTEST_SKIP() << "needs a process of its own";
    TempFolder root("kestrova-component-default");
    std::string token = root.folder("token");
    std::string registry = root.folder("com");
    int status = -1;
    // Without --export-keys: this test needs only the token, not the key files.
    run(std::string(KESTROVA_MAKE_TEST_TOKEN) + " " + shellQuote(token) + " >/dev/null 2>&1",
        &status);
    ASSERT_EQ(0, status);
    kestrova_test::ScopedEnv conf("SOFTHSM2_CONF", token + "/softhsm2.conf");
    // nullptr unsets the variable for the test's duration, so the component falls back to the
    // modules p11-kit is configured with.
    kestrova_test::ScopedEnv module("KESTROVA_PKCS11_MODULE", nullptr);
    // OpenSC is among the configured modules and shows a slot for a card in
    // any reader of the machine (another test's virtual reader too): send its
    // PC/SC client to a daemon that is not there, so no reader is seen.
    kestrova_test::ScopedEnv noReaders("PCSCLITE_CSOCK_NAME", root.path() + "/no-pcscd.comm");
    kestrova_test::ScopedEnv home("HOME", root.folder("home"));
    // The registration is written here because no World is built in this process.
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
    // Two ';' mean the two certificates of the SoftHSM2 token.
    EXPECT_EQ(2, std::count(certs.begin(), certs.end(), ';')) << certs;
    // A configured module named by path (through a link) or by its bare name.
    LONG tokens = -1;
    EXPECT_EQ(S_OK, component->GPKI_SetPKCS11Driver(bstr(kModule).get(), &tokens));
    EXPECT_EQ(1, tokens);
    // OpenSC by its bare name (p11-kit's module folder); no reader, no card.
    EXPECT_EQ(S_OK, component->GPKI_SetPKCS11Driver(bstr("opensc-pkcs11.so").get(), &tokens));
    // The module is accepted with no token behind it, and slot 0 then shows no card.
    EXPECT_EQ(0, tokens);
    LONG present = -1;
    EXPECT_EQ(S_OK, component->GPKI_DetectCard(0, &present));
    EXPECT_EQ(0, present);
    // libz is refused here too, with the same code as in the shared process.
    EXPECT_TRUE(FAILED(
        component->GPKI_SetPKCS11Driver(bstr("/lib/x86_64-linux-gnu/libz.so.1").get(), &tokens)));
    LONG error = 0;
    component->get_lastError(&error);
    EXPECT_EQ(kTokenModuleRefused, error);
    component->Release();
}

// Writing (the methods that write files call this): only inside the allowed
// folders, never through a link at the name, and never half a file.
TEST(ComponentFileAccess, WritesOnlyInsideTheAllowedFolders) {
    TempFolder root("kestrova-component-files");
    std::string home = root.folder("home");
    std::string exchange = root.folder("home/ARDEQKestrova");
    std::string outside = root.folder("outside");
    kestrova_test::ScopedEnv homeEnv("HOME", home);
    kestrova_test::ScopedEnv config("XDG_CONFIG_HOME", home + "/.config");
    kestrova_test::writeFile(outside + "/target.txt", "untouched");
    symlink((outside + "/target.txt").c_str(), (exchange + "/link.txt").c_str());
    symlink(outside.c_str(), (exchange + "/linkdir").c_str());

    struct Case {
        std::string path;
        long result;
    };
    const Case cases[] = {
        {exchange + "/new.txt", kTokenOk},
        {"relative.txt", kTokenOk},
        {exchange + "/new.txt", kTokenOk}, // replaced
        {exchange + "/link.txt", kTokenPathRefused},
        {exchange + "/linkdir/x.txt", kTokenPathRefused},
        {exchange + "/../escape.txt", kTokenPathRefused},
        {outside + "/x.txt", kTokenPathRefused},
        {exchange + "/missing/x.txt", kTokenPathRefused},
        {exchange + "/", kTokenBadArgument},
        {exchange + "/..", kTokenBadArgument},
        {"", kTokenBadArgument},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, fileAccessWrite(c.path, "written " + c.path)) << c.path;
    }
    EXPECT_EQ("written " + exchange + "/new.txt", kestrova_test::readFile(exchange + "/new.txt"));
    EXPECT_EQ("written relative.txt", kestrova_test::readFile(exchange + "/relative.txt"));
    EXPECT_EQ("untouched", kestrova_test::readFile(outside + "/target.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/home/escape.txt"));
    struct stat st {};
    ASSERT_EQ(0, stat((exchange + "/new.txt").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    // No temporary file is left behind.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(exchange)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(4u, files); // new.txt, relative.txt, link.txt, linkdir

    // Reading is capped.
    kestrova_test::writeFile(exchange + "/big.bin", std::string(5000, 'x'));
    std::string bytes;
    EXPECT_EQ(kTokenTooLarge, fileAccessRead(exchange + "/big.bin", 4096, bytes));
    EXPECT_EQ(kTokenOk, fileAccessRead(exchange + "/big.bin", 5000, bytes));
    EXPECT_EQ(5000u, bytes.size());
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
    // --free puts the second token into the next free slot. Its PIN differs from kPin, so each
    // login shows which token the slot picked.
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
    // The listing of all slots, searched for each serial below.
    std::string slots = run("softhsm2-util --show-slots 2>/dev/null");
    int withCerts = 0;
    std::vector<std::string> serials;
    for (LONG index = 0; index < 2; ++index) {
        LONG chosen = -1;
        // The slot is chosen before every other call, to show that the serial, certificates and
        // login below follow it.
        ASSERT_EQ(S_OK, component->GPKI_SetReaderSlot(0, index, &chosen));
        EXPECT_EQ(index, chosen);
        BSTR serial = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_GetSerialNumber(&serial));
        serials.push_back(take(serial));
        EXPECT_NE(std::string::npos, slots.find(serials.back())) << serials.back();
        BSTR list = nullptr;
        ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
        std::string certs = take(list);
        // Only the token from make-test-token holds certificates, so a non-empty list marks it.
        bool first = !certs.empty();
        withCerts += first ? 1 : 0;
        // Each token takes its own PIN only.
        LONG result = -1;
        EXPECT_EQ(first, SUCCEEDED(component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result)))
            << index;
        EXPECT_EQ(!first, SUCCEEDED(component->GPKI_VerifyPIN(bstr("222222").get(), 0, &result)))
            << index;
    }
    // Exactly one slot had certificates, and the two serials differ.
    EXPECT_EQ(1, withCerts);
    EXPECT_NE(serials[0], serials[1]);
    LONG chosen = -1;
    // Index 2 is past the two slots.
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
    // A bare SoftHSM2 configuration with a file object store and its own tokens folder, so the
    // script fills a token from nothing.
    kestrova_test::writeFile(folder + "/softhsm2.conf",
                             "directories.tokendir = " + root.folder("token/tokens") +
                                 "\nobjectstore.backend = file\nlog.level = ERROR\n");
    kestrova_test::ScopedEnv conf("SOFTHSM2_CONF", folder + "/softhsm2.conf");
    const std::string f = shellQuote(folder);
    // pkcs11-tool logs in with kPin on the token labelled Own; the certificate and key objects are
    // written through it.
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
    // The script runs under set -e inside the folder. ${c%:*} takes the name and ${c#*:} the
    // object id, so each certificate shares its id with its key. stderr is merged into said for
    // the failure message.
    std::string said = run("(" + script + ") 2>&1", &status);
    ASSERT_EQ(0, status) << said;
    // The self-signed certificate does carry CA:TRUE, which the listing must not hold against it.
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
    // The expected values, in the component's Base64 DER form.
    const std::string mine = World::derBase64(folder + "/mine.pem");
    const std::string ec = World::derBase64(folder + "/ec.pem");

    BSTR list = nullptr;
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
    // Before the login only mine is listed: authority has no key, and ec's key is a private object
    // without a public one.
    EXPECT_EQ(mine + ";", take(list)) << "before the login";

    LONG result = -1;
    ASSERT_EQ(S_OK, component->GPKI_VerifyPIN(bstr(kPin).get(), 0, &result));
    // The login makes ec's private key visible, so ec joins the list.
    ASSERT_EQ(S_OK, component->GPKI_EnumCertsToString(0, &list));
    // Labels order the list.
    EXPECT_EQ(ec + ";" + mine + ";", take(list)) << "after the login";

    struct Case {
        LONG flags;
        const char* cert;
    } cases[] = {{kKeyKindRsa, "mine"}, {kKeyKindEc, "ec"}};
    for (const Case& c : cases) {
        BSTR out = nullptr;
        // An empty PIN signs on the login made above. hashFlag 256 gives SHA-256, matched by
        // -sha256 below.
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
        // Each certificate decodes through files of its own, apart from the shared file that
        // fromBase64 uses.
        run("base64 -d " + shellQuote(root.sub(std::string(c.cert) + ".b64")) + " > " +
            shellQuote(sig));
        std::string pub = root.sub(std::string(c.cert) + ".pub");
        run("openssl x509 -in " + f + "/" + c.cert + ".pem -pubkey -noout > " + shellQuote(pub));
        // status is reused from the setup script and now holds the result of the verification.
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
    // The named module does not exist, so loading it fails on first use.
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
    // A module that fails to load gives kTokenModuleFailed, a different code from a refused
    // module.
    EXPECT_TRUE(FAILED(component->GPKI_GetSlotCount(&count)));
    component->get_lastError(&error);
    EXPECT_EQ(kTokenModuleFailed, error);
    // The same object can still switch to the configured module and finds its one token; count is
    // reused for the token count.
    EXPECT_EQ(S_OK, component->GPKI_SetPKCS11Driver(bstr(kModule).get(), &count));
    EXPECT_EQ(1, count);
    component->Release();
}

} // namespace
