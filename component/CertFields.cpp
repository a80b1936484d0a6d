// Certificate fields through GnuTLS, plus a small bounded DER reader for the
// subject directory attributes, which GnuTLS leaves undecoded.

#include "component/CertFields.h"

#include "common/runtime/Tool.h"
#include "component/CodePage.h"
#include "component/Token.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// Deleter for CrtPtr, so that every early return in the functions below releases the GnuTLS
// certificate handle.
struct CrtFree {
    void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;

// Parses DER bytes into a certificate handle. It answers an empty pointer when either the init or
// the import fails, and callers turn that into kTokenBadCertificate. On a failed import the handle
// is freed here, because it was not yet wrapped in a CrtPtr.
CrtPtr parse(const std::string& der) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0)
        return CrtPtr();
    // The datum only borrows der's buffer. GnuTLS is given a non-const pointer, but der must stay
    // alive until the import returns.
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                     static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
        gnutls_x509_crt_deinit(crt);
        return CrtPtr();
    }
    return CrtPtr(crt);
}

// Copies a GnuTLS datum into a string. The datum's own buffer is left for the caller to free.
std::string datumText(const gnutls_datum_t& d) {
    return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

// ---------------------------------------------------------------------------
// DER reading (bounded; every length is checked against what remains)
// ---------------------------------------------------------------------------

struct Tlv {
    // The identifier octet as read, including its class and constructed bits. For example, a
    // SEQUENCE is 0x30 and a SET is 0x31.
    unsigned tag = 0;
    // Points into the caller's buffer. It is only valid while that buffer lives.
    const unsigned char* value = nullptr;
    size_t length = 0;
};

// Reads one tag-length-value and advances p past it. On false, p may already have moved, so
// callers give up on the whole structure. Example: the bytes 30 82 01 00 give tag 0x30, a
// long-form length of two bytes, length 256, and value pointing after the four header bytes.
bool readTlv(const unsigned char*& p, const unsigned char* end, Tlv& out) {
    // A tag byte and a length byte are the minimum, so fewer than two bytes remaining is a
    // failure.
    if (end - p < 2)
        return false;
    out.tag = *p++;
    if ((out.tag & 0x1F) == 0x1F)
        return false; // high tag numbers: not in these structures
    size_t length = *p++;
    if (length & 0x80) {
        size_t count = length & 0x7F;
        // Long-form lengths of one to four bytes are accepted. Count 0 (indefinite length) and
        // more bytes than remain are both rejected.
        if (count == 0 || count > 4 || static_cast<size_t>(end - p) < count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    // This bound keeps value and the advanced p inside [p, end], so nested reads can use value +
    // length as their end.
    if (length > static_cast<size_t>(end - p))
        return false;
    out.value = p;
    out.length = length;
    p += length;
    return true;
}

// Dotted text of an OID's contents. Arcs are kept as decimal texts of any
// size: UUID arcs (2.25.<128 bits>) do not fit 64 bits.
std::string oidDottedText(const unsigned char* p, size_t length) {
    // Empty contents and OIDs longer than 128 bytes answer empty text, which callers treat as
    // unreadable.
    if (length == 0 || length > 128)
        return std::string();
    std::string out;
    // Each byte's 7 low bits are folded into this decimal number as digits = digits * 128 + bits.
    // Example: for 86 48, 0x86 leaves digits [6]; then 6 * 128 + 72 = 840, so the arc is "840".
    std::vector<unsigned> digits; // decimal digits of the current arc, least significant first
    bool first = true;
    for (size_t i = 0; i < length; ++i) {
        unsigned carry = p[i] & 0x7F;
        for (unsigned& d : digits) {
            unsigned v = d * 128 + carry;
            d = v % 10;
            carry = v / 10;
        }
        while (carry) {
            digits.push_back(carry % 10);
            carry /= 10;
        }
        // A set high bit means the arc continues in the next byte. If the last byte still has that
        // bit set, the OID is truncated, so the result is empty.
        if (p[i] & 0x80) {
            if (i + 1 == length)
                return std::string();
            continue;
        }
        std::string arc;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it)
            arc += char('0' + *it);
        if (arc.empty())
            arc = "0";
        // Example: a first subidentifier of 42 is below 80 and at least 40, so it gives "1.2". A
        // value of 80 or above always maps to first arc 2, with the rest as the second arc.
        if (first) {
            // The first subidentifier joins two arcs (40 * a + b); ours stay small.
            if (arc.size() > 18)
                return std::string();
            unsigned long long v = std::stoull(arc);
            unsigned long long a = v < 40 ? 0 : v < 80 ? 1 : 2;
            out = std::to_string(a) + "." + std::to_string(v - a * 40);
            first = false;
        } else {
            out += "." + arc;
        }
        digits.clear();
    }
    return out;
}

// Upper-case hex with two characters per byte and no separators. For example, 0x0A 0xFF becomes
// "0AFF"; an empty input gives "".
std::string hexOf(const unsigned char* p, size_t length) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

// Formats ASN.1 time contents as YYYY-MM-DDTHH:MM:SSZ. Text that is too short to hold seconds is
// returned unchanged.
std::string timeText(const unsigned char* p, size_t length, bool generalized) {
    std::string t(reinterpret_cast<const char*>(p), length);
    if (!generalized) {
        if (t.size() < 12)
            return t;
        // UTCTime has a two-digit year. Years "50" to "99" get the prefix "19" and lower years get
        // "20", which makes the text the same shape as GeneralizedTime.
        t = (t.compare(0, 2, "50") >= 0 ? "19" : "20") + t;
    }
    if (t.size() < 14)
        return t;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) +
           ":" + t.substr(10, 2) + ":" + t.substr(12, 2) + "Z";
}

// A string value in another character set as UTF-8; empty when its bytes are
// not valid in that set.
std::string convertedText(const Tlv& v, const char* charset) {
    // Converts to code page 65001, the UTF-8 target. Any result other than kTokenOk answers empty
    // text instead of partial output.
    std::string out;
    if (codePageToUtf8(std::string(reinterpret_cast<const char*>(v.value), v.length), charset,
                       65001, out) == kTokenOk)
        return out;
    return std::string();
}

// One attribute value as text for a page.
std::string valueText(const Tlv& v) {
    // Picks a rendering by the universal tag. Tags not listed, and INTEGER, become upper-case hex
    // of their content bytes, so no value is ever dropped.
    switch (v.tag) {
    case 0x0C: // UTF8String
    case 0x13: // PrintableString
    case 0x16: // IA5String
    case 0x12: // NumericString
    case 0x1A: // VisibleString
        // These string types are taken byte for byte, with no check of their character set.
        return std::string(reinterpret_cast<const char*>(v.value), v.length);
    case 0x14: // TeletexString, read as Latin-1
        return convertedText(v, "ISO-8859-1");
    case 0x1E: // BMPString
        return convertedText(v, "UTF-16BE");
    case 0x1C: // UniversalString
        return convertedText(v, "UTF-32BE");
    case 0x06:
        return oidDottedText(v.value, v.length);
    case 0x18:
        return timeText(v.value, v.length, true);
    case 0x17:
        return timeText(v.value, v.length, false);
    case 0x02:
        return hexOf(v.value, v.length);
    case 0x01:
        // A BOOLEAN is "true" only for a single nonzero content byte. Any other length reads as
        // "false".
        return v.length == 1 && v.value[0] ? "true" : "false";
    default:
        return hexOf(v.value, v.length);
    }
}

// The DER of the certificate's first extension of that OID; false when it
// has none.
bool extensionBytes(gnutls_x509_crt_t crt, const char* oid, std::string& outBytes) {
    // The trailing 0 in the call below asks for the first occurrence of the OID. The critical flag
    // is fetched but not reported.
    gnutls_datum_t ext{};
    unsigned critical = 0;
    if (gnutls_x509_crt_get_extension_by_oid2(crt, oid, 0, &ext, &critical) < 0)
        return false;
    outBytes = datumText(ext);
    // The extension's bytes were allocated by GnuTLS and are copied before being freed here.
    gnutls_free(ext.data);
    return true;
}

// One subject directory attribute. oid is its dotted type, empty when the type did not decode;
// values holds one text per element of its SET.
struct Attribute {
    std::string oid;
    std::vector<std::string> values;
};

// Subject directory attributes; false when the extension is malformed.
bool readDirectoryAttributes(gnutls_x509_crt_t crt, std::vector<Attribute>& out, bool& outPresent) {
    // Both outputs are reset first, so a failure never leaves entries from an earlier call.
    out.clear();
    outPresent = false;
    std::string bytes;
    // A missing extension is not an error. It answers true with outPresent false, which lets
    // callers tell "absent" from "malformed".
    if (!extensionBytes(crt, "2.5.29.9", bytes))
        return true;
    outPresent = true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* end = p + bytes.size();
    Tlv seq;
    // Expected shape: a SEQUENCE of Attribute, each a SEQUENCE of an OID and a SET of values. Any
    // deviation rejects the whole extension.
    if (!readTlv(p, end, seq) || seq.tag != 0x30)
        return false;
    const unsigned char* q = seq.value;
    const unsigned char* qend = seq.value + seq.length;
    while (q < qend) {
        Tlv attr, type, set;
        if (!readTlv(q, qend, attr) || attr.tag != 0x30)
            return false;
        const unsigned char* a = attr.value;
        const unsigned char* aend = attr.value + attr.length;
        if (!readTlv(a, aend, type) || type.tag != 0x06)
            return false;
        if (!readTlv(a, aend, set) || set.tag != 0x31)
            return false;
        Attribute attribute;
        attribute.oid = oidDottedText(type.value, type.length);
        const unsigned char* s = set.value;
        const unsigned char* send = set.value + set.length;
        // Each value in the SET is rendered by valueText according to its own tag. An empty SET
        // leaves values empty.
        while (s < send) {
            Tlv v;
            if (!readTlv(s, send, v))
                return false;
            attribute.values.push_back(valueText(v));
        }
        out.push_back(std::move(attribute));
    }
    return true;
}

// The subject directory attributes of a DER certificate; a certificate that
// does not parse and a malformed extension both answer kTokenBadCertificate.
long directoryAttributes(const std::string& der, std::vector<Attribute>& out, bool& outPresent) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    if (!readDirectoryAttributes(crt.get(), out, outPresent))
        return kTokenBadCertificate;
    return kTokenOk;
}

// Joins items with ";" and nothing between or around them. Empty input gives "" and a single item
// is returned as it is.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += ";";
        out += items[i];
    }
    return out;
}

// The attribute from the subject directory attributes, else from the subject.
long attributeValue(const std::string& der, const char* oid, std::string& out) {
    // A malformed directory-attributes extension is not an error here; the lookup then falls
    // through to the subject name.
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    std::vector<Attribute> attrs;
    bool present = false;
    if (readDirectoryAttributes(crt.get(), attrs, present)) {
        for (const Attribute& a : attrs) {
            // An attribute with the OID but no values does not count, so the search goes on to the
            // subject name.
            if (a.oid == oid && !a.values.empty()) {
                out = a.values.front();
                return kTokenOk;
            }
        }
    }
    // Raw value (tag, length, contents): GnuTLS gives unknown attribute
    // types such as organizationIdentifier only as "#hex" text.
    unsigned char buf[2048];
    // The trailing 0 and 1 in the call below ask for the first matching RDN, returned as raw DER.
    // A value larger than the buffer makes the call fail, which answers kTokenNoField.
    size_t size = sizeof buf;
    if (gnutls_x509_crt_get_dn_by_oid(crt.get(), oid, 0, 1, buf, &size) >= 0) {
        const unsigned char* p = buf;
        Tlv value;
        // The raw bytes start with a tag and a length, so readTlv finds the contents and valueText
        // renders them by tag.
        if (readTlv(p, buf + size, value)) {
            out = valueText(value);
            return kTokenOk;
        }
    }
    return kTokenNoField;
}

// RFC 4514 escaping of an attribute value written as text.
std::string escapedDnValue(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\0') {
            out += "\\00";
            continue;
        }
        bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' ||
                       c == '\\' || (i == 0 && (c == '#' || c == ' ')) ||
                       (i + 1 == text.size() && c == ' ');
        if (special)
            out += '\\';
        out += c;
    }
    return out;
}

// GnuTLS has no name for organizationIdentifier and writes it as
// "2.5.4.97=#<DER in hex>". A page shows names to people: a string value
// becomes "organizationIdentifier=<text>"; any other value stays as it was.
std::string namedOrganisationIdentifier(const std::string& dn) {
    // kRaw is matched only where an attribute may begin, so the same text inside another value is
    // copied unchanged.
    static const std::string kRaw = "2.5.4.97=#";
    std::string out;
    size_t i = 0;
    // atStart is true at the beginning and after an unescaped "," or "+", which are the RDN and
    // multi-valued RDN separators.
    bool atStart = true;
    while (i < dn.size()) {
        if (atStart && dn.compare(i, kRaw.size(), kRaw) == 0) {
            size_t hexBegin = i + kRaw.size();
            size_t hexEnd = hexBegin;
            // Gathers the hex run up to the first character hexDigit does not accept.
            while (hexEnd < dn.size() && hexDigit(dn[hexEnd]) >= 0)
                ++hexEnd;
            // The run must reach the end, a "," or a "+", and have an even length. Otherwise der
            // stays empty and the original text is copied.
            bool ends = hexEnd == dn.size() || dn[hexEnd] == ',' || dn[hexEnd] == '+';
            std::vector<unsigned char> der;
            if (ends && (hexEnd - hexBegin) % 2 == 0) {
                for (size_t k = hexBegin; k < hexEnd; k += 2)
                    der.push_back(static_cast<unsigned char>(hexDigit(dn[k]) * 16 + hexDigit(dn[k + 1])));
            }
            const unsigned char* p = der.data();
            const unsigned char* end = p + der.size();
            Tlv value;
            bool isString = false;
            // Example: "#0C03" followed by six hex digits is one UTF8String of three bytes. The
            // value must be exactly one TLV, with no bytes after it.
            if (!der.empty() && readTlv(p, end, value) && p == end) {
                switch (value.tag) {
                case 0x0C: case 0x13: case 0x16: case 0x12: case 0x1A:
                case 0x14: case 0x1E: case 0x1C:
                    isString = true;
                    break;
                default:
                    break;
                }
            }
            std::string text = isString ? valueText(value) : std::string();
            // A conversion that failed (empty text from non-empty bytes) and text holding a NUL
            // both keep the hex form.
            if (isString && (!text.empty() || value.length == 0) &&
                text.find('\0') == std::string::npos) {
                out += "organizationIdentifier=" + escapedDnValue(text);
                i = hexEnd;
                atStart = false;
                continue;
            }
        }
        char c = dn[i];
        out += c;
        // An escaped character is copied together with its backslash, so "\," or "\+" never starts
        // a new attribute.
        if (c == '\\' && i + 1 < dn.size()) {
            out += dn[i + 1];
            i += 2;
            atStart = false;
            continue;
        }
        atStart = c == ',' || c == '+';
        ++i;
    }
    return out;
}

// flags 1 gives only the first common name, not the whole DN; flags 0 gives the full RFC 4514
// text. Any other flags value answers kTokenBadArgument.
long dnText(const std::string& der, long flags, bool issuer, std::string& out) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    if (flags == 1) {
        char buf[1024];
        size_t size = sizeof buf;
        int rc = issuer ? gnutls_x509_crt_get_issuer_dn_by_oid(
                              crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &size)
                        : gnutls_x509_crt_get_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                                        0, buf, &size);
        if (rc < 0)
            return kTokenNoField;
        // strnlen keeps the copy within the size GnuTLS reported, even if no terminator fits.
        out.assign(buf, strnlen(buf, size));
        return kTokenOk;
    }
    if (flags != 0)
        return kTokenBadArgument;
    gnutls_datum_t dn{};
    int rc = issuer ? gnutls_x509_crt_get_issuer_dn3(crt.get(), &dn, 0)
                    : gnutls_x509_crt_get_dn3(crt.get(), &dn, 0);
    if (rc < 0)
        return kTokenNoField;
    // The DN text is rewritten by namedOrganisationIdentifier before the GnuTLS buffer is freed.
    out = namedOrganisationIdentifier(datumText(dn));
    gnutls_free(dn.data);
    return kTokenOk;
}

// flags 1 gives seconds since the epoch as decimal text. flags 0 gives UTC text in the form
// YYYY-MM-DDTHH:MM:SSZ.
long timeField(const std::string& der, long flags, bool notAfter, std::string& out) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    time_t t = notAfter ? gnutls_x509_crt_get_expiration_time(crt.get())
                        : gnutls_x509_crt_get_activation_time(crt.get());
    // GnuTLS answers (time_t)-1 when the time cannot be read.
    if (t == static_cast<time_t>(-1))
        return kTokenNoField;
    if (flags == 1) {
        out = std::to_string(static_cast<long long>(t));
        return kTokenOk;
    }
    if (flags != 0)
        return kTokenBadArgument;
    struct tm tm {};
    if (!gmtime_r(&t, &tm))
        return kTokenNoField;
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    out = buf;
    return kTokenOk;
}

// Decimal text of a big-endian unsigned number.
std::string decimalOf(const std::string& bytes) {
    // Long division by 10 over the big-endian bytes yields one digit per pass, least significant
    // first. Example: 01 00 gives remainders 6, 5, 2, which reverse to "256". Empty input gives
    // "0".
    std::vector<unsigned char> n(bytes.begin(), bytes.end());
    std::string digits;
    bool nonzero = true;
    while (nonzero) {
        nonzero = false;
        unsigned remainder = 0;
        for (unsigned char& b : n) {
            unsigned v = (remainder << 8) | b;
            b = static_cast<unsigned char>(v / 10);
            remainder = v % 10;
            if (b)
                nonzero = true;
        }
        digits += static_cast<char>('0' + remainder);
    }
    return std::string(digits.rbegin(), digits.rend());
}

} // namespace

// Reads a serial of up to 64 bytes. flags 0 gives upper-case hex of the bytes as stored, and flags
// 1 gives unsigned decimal.
long certSerialNumber(const std::string& der, long flags, std::string& out) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    unsigned char buf[64];
    size_t size = sizeof buf;
    if (gnutls_x509_crt_get_serial(crt.get(), buf, &size) < 0)
        return kTokenNoField;
    if (flags == 0) {
        out = hexOf(buf, size);
    } else if (flags == 1) {
        out = decimalOf(std::string(reinterpret_cast<char*>(buf), size));
    } else {
        return kTokenBadArgument;
    }
    return kTokenOk;
}

long certIssuer(const std::string& der, long flags, std::string& out) {
    return dnText(der, flags, true, out);
}

long certSubject(const std::string& der, long flags, std::string& out) {
    return dnText(der, flags, false, out);
}

// Flags are checked before parsing. flags 1 gives the SubjectPublicKeyInfo as PEM text, and flags
// 0 gives its DER as Base64.
long certPublicKey(const std::string& der, long flags, std::string& out) {
    if (flags != 0 && flags != 1)
        return kTokenBadArgument;
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    gnutls_pubkey_t pub = nullptr;
    if (gnutls_pubkey_init(&pub) < 0)
        return kTokenNoMemory;
    long rc = kTokenOk;
    gnutls_datum_t spki{};
    if (gnutls_pubkey_import_x509(pub, crt.get(), 0) < 0 ||
        gnutls_pubkey_export2(pub, flags == 1 ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER, &spki) <
            0) {
        rc = kTokenNoField;
    } else {
        out = flags == 1 ? datumText(spki) : base64Encode(datumText(spki));
        gnutls_free(spki.data);
    }
    // The key handle is released on both the success and the failure path, which is why rc is
    // carried to the end.
    gnutls_pubkey_deinit(pub);
    return rc;
}

long certNotBefore(const std::string& der, long flags, std::string& out) {
    return timeField(der, flags, false, out);
}

long certNotAfter(const std::string& der, long flags, std::string& out) {
    return timeField(der, flags, true, out);
}

// The flags argument is ignored. The answer is the number GnuTLS gives for the certificate's
// version, as decimal text.
long certVersion(const std::string& der, long, std::string& out) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    int version = gnutls_x509_crt_get_version(crt.get());
    if (version < 0)
        return kTokenNoField;
    out = std::to_string(version);
    return kTokenOk;
}

// The answer is the usage bits from tokenCertificateClass. The value 4 is OR-ed in when GnuTLS
// reports the basic constraints CA flag as set.
long certType(const std::string& der, long, long& out) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    long usage = 0, kind = 0;
    tokenCertificateClass(crt.get(), usage, kind);
    unsigned critical = 0;
    out = usage;
    if (gnutls_x509_crt_get_ca_status(crt.get(), &critical) > 0)
        out |= 4;
    return kTokenOk;
}

// Reads the certificate policies extension directly. flags 0 gives the first policy OID, and flags
// 1 gives all of them joined by ";".
long certTypeOid(const std::string& der, long flags, std::string& out) {
    if (flags != 0 && flags != 1)
        return kTokenBadArgument;
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    // Read here rather than by GnuTLS, which refuses arcs beyond 64 bits
    // (UUID arcs such as 2.25.<128 bits>).
    std::vector<std::string> oids;
    std::string bytes;
    if (!extensionBytes(crt.get(), "2.5.29.32", bytes))
        return kTokenNoField;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    Tlv seq;
    if (!readTlv(p, p + bytes.size(), seq) || seq.tag != 0x30)
        return kTokenBadCertificate;
    const unsigned char* q = seq.value;
    const unsigned char* end = seq.value + seq.length;
    while (q < end) {
        Tlv info, oid;
        if (!readTlv(q, end, info) || info.tag != 0x30)
            return kTokenBadCertificate;
        const unsigned char* r = info.value;
        // Only the policyIdentifier of each PolicyInformation is read. Qualifiers after it are
        // skipped because q already moved past the whole entry.
        if (!readTlv(r, info.value + info.length, oid) || oid.tag != 0x06)
            return kTokenBadCertificate;
        std::string text = oidDottedText(oid.value, oid.length);
        if (text.empty())
            return kTokenBadCertificate;
        oids.push_back(text);
    }
    if (oids.empty())
        return kTokenNoField;
    out = flags == 1 ? joined(oids) : oids.front();
    return kTokenOk;
}

// Looks only in the subject directory attributes, never in the subject name. A malformed extension
// is therefore kTokenBadCertificate here, unlike attributeValue.
long certEntityOid(const std::string& der, long, std::string& out) {
    std::vector<Attribute> attrs;
    bool present = false;
    long rc = directoryAttributes(der, attrs, present);
    if (rc != kTokenOk)
        return rc;
    for (const Attribute& a : attrs) {
        if (a.oid == KESTROVA_ENTITY_TYPE_OID && !a.values.empty()) {
            out = a.values.front();
            return kTokenOk;
        }
    }
    return kTokenNoField;
}

long certOrganizationId(const std::string& der, long, std::string& out) {
    return attributeValue(der, "2.5.4.97", out);
}

long certCardHolderRank(const std::string& der, long, std::string& out) {
    return attributeValue(der, "2.5.4.12", out);
}

long certTailOfCitizenId(const std::string& der, long flags, std::string& out) {
    if (flags < 0 || flags > 16)
        return kTokenBadArgument;
    size_t count = flags == 0 ? 4 : static_cast<size_t>(flags);
    std::string id;
    long rc = attributeValue(der, "2.5.4.5", id);
    if (rc != kTokenOk)
        return rc;
    // Characters, not bytes: the ID may hold non-ASCII letters.
    size_t start = id.size();
    // Walks back from the end, counting only bytes that are not UTF-8 continuation bytes
    // (10xxxxxx). Example: "AB12345" with count 4 gives "2345". A shorter ID is returned whole.
    for (size_t taken = 0; start > 0 && taken < count;) {
        --start;
        if ((static_cast<unsigned char>(id[start]) & 0xC0) != 0x80)
            ++taken;
    }
    out = id.substr(start);
    return kTokenOk;
}

// An empty oid lists every value as "oid=value". Otherwise only the values of that OID are listed,
// joined by ";". Both an absent extension and no match answer kTokenNoField.
long certSubjectDirectoryAttrs(const std::string& der, const std::string& oid, long,
                               std::string& out) {
    std::vector<Attribute> attrs;
    bool present = false;
    long rc = directoryAttributes(der, attrs, present);
    if (rc != kTokenOk)
        return rc;
    if (!present)
        return kTokenNoField;
    std::vector<std::string> items;
    for (const Attribute& a : attrs) {
        if (oid.empty()) {
            for (const std::string& v : a.values)
                items.push_back(a.oid + "=" + v);
        } else if (a.oid == oid) {
            for (const std::string& v : a.values)
                items.push_back(v);
        }
    }
    if (items.empty())
        return kTokenNoField;
    out = joined(items);
    return kTokenOk;
}

// flags 1 lists extension OIDs only. flags 0 gives "oid,critical,base64 of the value" per
// extension. Items are joined by ";", and at most 256 extensions are read.
long certExtensions(const std::string& der, long flags, std::string& out) {
    if (flags != 0 && flags != 1)
        return kTokenBadArgument;
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    std::vector<std::string> items;
    for (unsigned i = 0; i < 256; ++i) {
        char oid[256];
        size_t size = sizeof oid;
        unsigned critical = 0;
        // A failing index is taken as the end of the list, so the loop stops there.
        if (gnutls_x509_crt_get_extension_info(crt.get(), i, oid, &size, &critical) < 0)
            break;
        std::string item(oid, strnlen(oid, size));
        if (flags == 0) {
            gnutls_datum_t data{};
            if (gnutls_x509_crt_get_extension_data2(crt.get(), i, &data) < 0)
                return kTokenBadCertificate;
            item += std::string(",") + (critical ? "1" : "0") + "," + base64Encode(datumText(data));
            gnutls_free(data.data);
        }
        items.push_back(item);
    }
    if (items.empty())
        return kTokenNoField;
    out = joined(items);
    return kTokenOk;
}

// flags 1 gives the signature algorithm's OID and flags 0 gives GnuTLS's name for it. An unknown
// algorithm, which GnuTLS reports as 0 or below, answers kTokenNoField.
long certSignatureAlgorithm(const std::string& der, long flags, std::string& out) {
    CrtPtr crt = parse(der);
    if (!crt)
        return kTokenBadCertificate;
    if (flags == 1) {
        char oid[128];
        size_t size = sizeof oid;
        if (gnutls_x509_crt_get_signature_oid(crt.get(), oid, &size) < 0)
            return kTokenNoField;
        out.assign(oid, strnlen(oid, size));
        return kTokenOk;
    }
    if (flags != 0)
        return kTokenBadArgument;
    int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.get());
    const char* name = algorithm > 0
                           ? gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(algorithm))
                           : nullptr;
    if (!name)
        return kTokenNoField;
    out = name;
    return kTokenOk;
}
