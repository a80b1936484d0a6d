// The component's certificate field methods on the token's certificates
// and on certificate texts a page gives.

#include "tests/unit/component_fixture.h"

#include "component/Token.h"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

using namespace component_test;

namespace {

// One table drives the text getters through a pointer to member. Each case names the method, the
// certificate text it reads, the flags value and a regular expression. regex_match must cover the
// whole result, so a pattern such as the subject's leaves room only where it says ".*".
TEST_F(ComponentTest, ReadsCertificateFieldsFromBase64AndPem) {
    using M = HRESULT (IGpkiComponent::*)(BSTR, LONG, BSTR*);
    // In the patterns below, arc's own dots stay unescaped and so also match any character, while
    // the suffixes appended after it are escaped.
    const std::string arc = "2.25.188158944154708027246958907542712988009";
    struct Case {
        const char* name;
        M method;
        // A pointer rather than a copy, so each case refers to one of world()'s strings bound just
        // below.
        const std::string* cert;
        LONG flags;
        std::string expected; // a regular expression
    };
    const std::string& rsa = world().rsaDer64;
    const std::string& ec = world().ecDer64;
    const std::string& rsaPem = world().rsaPem;
    // The flags change the output form per method. For the serial, 1 gives the same number in
    // decimal. For issuer and subject, 1 gives only the CN. For the citizen ID, 0 gives four
    // trailing digits and 6 gives six. For the policy OIDs, 1 gives every policy joined by ';'.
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
    for (const Case& c : cases) {
        HRESULT hr = E_FAIL;
        // hr is passed out so that a failure is reported with its lastError, while the regex check
        // still runs on whatever text came back.
        std::string value = textCall(c.method, *c.cert, c.flags, &hr);
        EXPECT_EQ(S_OK, hr) << c.name << " lastError " << lastError();
        // A fresh std::regex is built per case; a malformed pattern would throw instead of failing
        // only this expectation.
        EXPECT_TRUE(std::regex_match(value, std::regex(c.expected))) << c.name << ": " << value;
    }

    // The public key is the certificate's own, as OpenSSL sees it.
    std::string expectedKey =
        run("openssl x509 -in " + shellQuote(world().token + "/ec.crt.pem") +
            " -pubkey -noout | openssl pkey -pubin -outform DER | base64 -w0");
    // The expected key is OpenSSL's DER public key as one line of Base64, so the component must
    // give that same form, with no PEM armour or line breaks.
    EXPECT_EQ(expectedKey, textCall(&IGpkiComponent::CAPICertGetPublicKey, ec, 0));

    LONG type = -1;
    // The RSA certificate must report both usage bits and the EC certificate only the signing bit;
    // type is reused, so the second call must overwrite it.
    ASSERT_EQ(S_OK, component->GPKI_GetCertType(bstr(rsa).get(), 0, &type));
    EXPECT_EQ(kKeyUsageSign | kKeyUsageEncrypt, type);
    ASSERT_EQ(S_OK, component->GPKI_GetCertType(bstr(ec).get(), 0, &type));
    EXPECT_EQ(kKeyUsageSign, type);

    BSTR attrs = nullptr;
    // A null OID asks for every directory attribute as OID=value pairs joined by ';'. The second
    // call names one OID and gets only that value.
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
    // The identifier must appear by name between two commas, so neither first nor last, and its
    // dotted OID must not appear at all.
    std::string subject = textCall(&IGpkiComponent::CAPICertGetSubject, world().rsaDer64, 0);
    EXPECT_NE(std::string::npos, subject.find(",organizationIdentifier=NTRTW-12345678,")) << subject;
    EXPECT_EQ(std::string::npos, subject.find("2.5.4.97")) << subject;

    struct Case {
        const char* name;
        const char* subject;                 // openssl req -subj
        std::vector<std::string> expected;   // the component's text (either order of a
                                             // multi-valued name)
    };
    // openssl req -subj separates RDNs with '/' and joins attributes of one RDN with '+'. The
    // component lists RDNs in the reverse order, so "/CN=x/organizationIdentifier=NTRTW-2" comes
    // back with the identifier first. In the specials case, the leading '#', each ',', '+' and
    // ';', and the trailing space must come back behind a backslash.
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
        // &c - cases is the case's index, so each certificate gets its own folder, orgid-0 to
        // orgid-3.
        std::string folder = world().root.folder("orgid-" + std::to_string(&c - cases));
        std::string key = folder + "/key.pem", cert = folder + "/cert.pem";
        int status = -1;
        // -utf8 lets the subject carry non-ASCII text, -multivalue-rdn makes '+' build one
        // multi-valued RDN, and 2>&1 sends OpenSSL's errors into said for the failure message.
        std::string said = run(
            "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 "
            "-multivalue-rdn -days 2 -keyout " + shellQuote(key) + " -out " + shellQuote(cert) +
                " -subj " + shellQuote(c.subject) + " 2>&1",
            &status);
        ASSERT_EQ(0, status) << c.name << ": " << said;
        std::string value =
            textCall(&IGpkiComponent::CAPICertGetSubject, World::derBase64(cert), 0);
        // The members of a multi-valued RDN have no fixed order, so any listed text passes.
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
    // The three malformed texts must all give kTokenBadCertificate. An empty text instead gives
    // kTokenBadArgument, because with no certificate cached there is nothing to fall back on.
    const Case cases[] = {
        {"not Base64", "@@@", kTokenBadCertificate},
        {"Base64 of no certificate", "aGVsbG8=", kTokenBadCertificate},
        {"truncated", world().rsaDer64.substr(0, 200), kTokenBadCertificate},
        {"empty with nothing cached", "", kTokenBadArgument},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        std::string value = textCall(&IGpkiComponent::CAPICertGetSubject, c.cert, 0, &hr);
        EXPECT_TRUE(FAILED(hr)) << c.name;
        EXPECT_EQ(c.error, lastError()) << c.name;
        EXPECT_EQ("", value);
    }
    // The test authority has no policies: a missing field is an error, not "".
    std::string ca = World::derBase64(world().token + "/ca.crt.pem");
    HRESULT hr = S_OK;
    // hr is reused without a reset, and the failing call must set it.
    textCall(&IGpkiComponent::GPKI_GetCertTypeOID, ca, 0, &hr);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(kTokenNoField, lastError());
    // An unknown output flag is refused rather than guessed.
    textCall(&IGpkiComponent::CAPICertGetSubject, world().rsaDer64, 7, &hr);
    EXPECT_EQ(kTokenBadArgument, lastError());
    // A good call clears lastError.
    textCall(&IGpkiComponent::CAPICertGetVersion, world().rsaDer64, 0, &hr);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0, lastError());
}

} // namespace
