// Code page conversions through iconv, strict both ways: a character that
// does not exist in the target, or a byte sequence that is not valid in the
// source, fails the conversion rather than being replaced.

#include "component/CodePage.h"

#include "common/runtime/Base64.h"
#include "common/runtime/Tool.h"
#include "component/TokenResult.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct NamedPage {
    long number;
    const char* name;
};

// Windows code page numbers pages are used to, with their iconv names.
const NamedPage kPages[] = {
    {65001, "UTF-8"},    {950, "CP950"},        {936, "CP936"},        {932, "CP932"},
    {949, "CP949"},      {1200, "UTF-16LE"},    {1201, "UTF-16BE"},    {1250, "CP1250"},
    {1251, "CP1251"},    {1252, "CP1252"},      {1253, "CP1253"},      {1254, "CP1254"},
    {1255, "CP1255"},    {1256, "CP1256"},      {1257, "CP1257"},      {1258, "CP1258"},
    {874, "CP874"},      {437, "CP437"},        {850, "CP850"},        {866, "CP866"},
    {20127, "ASCII"},    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28605, "ISO-8859-15"},
    {51932, "EUC-JP"},   {51949, "EUC-KR"},     {54936, "GB18030"},    {10000, "MACINTOSH"},
    {12000, "UTF-32LE"}, {20866, "KOI8-R"},     {52936, "HZ"},         {50220, "ISO-2022-JP"},
};

bool allDigits(const std::string& text) {
    if (text.empty() || text.size() > 6)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool iconvKnows(const std::string& name) {
    // The name's acceptance by iconv is the whole test: a converter from it to UTF-8 is opened and
    // closed at once, so no descriptor outlives the check.
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

long convert(const std::string& in, const std::string& from, const std::string& to,
             std::string& out) {
    // The output is emptied first, so every failing path, including a refused code page, leaves it
    // empty.
    out.clear();
    // Equal names skip iconv and copy the bytes unchecked, which is why codePageToUtf8 checks
    // UTF-8 by converting it to UTF-16LE rather than to itself.
    if (from == to) {
        out = in;
        return kTokenOk;
    }
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return kTokenBadCodePage;
    // The first guess is four output bytes per input byte plus 16, so 10 input bytes start with a
    // 56-byte buffer; an E2BIG then doubles it as often as needed.
    std::string buffer(in.size() * 4 + 16, '\0');
    // iconv takes a non-const input pointer but only advances it, so the cast leaves the input's
    // bytes as they are.
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = buffer.data();
    size_t dstLeft = buffer.size();
    long rc = kTokenOk;
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) {
            if (errno == E2BIG) {
                // The written length is kept as an offset because resize may move the storage; dst
                // and dstLeft are rebuilt from it after each doubling.
                size_t used = static_cast<size_t>(dst - buffer.data());
                buffer.resize(buffer.size() * 2);
                dst = buffer.data() + used;
                dstLeft = buffer.size() - used;
                continue;
            }
            rc = kTokenBadCodePage; // EILSEQ or EINVAL: not valid, or not representable
            break;
        }
    }
    // The call with null input writes any pending shift sequence of a stateful page such as
    // ISO-2022-JP or HZ before the output length is taken; it runs only after a clean conversion.
    if (rc == kTokenOk && iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1))
        rc = kTokenBadCodePage;
    iconv_close(cd);
    if (rc == kTokenOk)
        out.assign(buffer.data(), static_cast<size_t>(dst - buffer.data()));
    // The whole buffer, including bytes past the result, is wiped on success and failure alike.
    secureWipe(buffer.data(), buffer.size());
    return rc;
}

} // namespace

bool codePageKnown(long codePage) {
    // Only the kPages table counts here, so a name iconv accepts but the table lacks is not a
    // known code page.
    for (const NamedPage& page : kPages)
        if (page.number == codePage)
            return true;
    return false;
}

bool codePageName(const std::string& codePage, long defaultCodePage, std::string& outName) {
    std::string text = codePage;
    // Spaces and tabs are trimmed at both ends; a blank value falls back to the default's number,
    // so " " with 949 becomes "949" and then "CP949".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    size_t first = text.find_first_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first);
    if (text.empty())
        text = std::to_string(defaultCodePage);
    // A number missing from the table is refused here without asking iconv.
    if (allDigits(text)) {
        long number = strtol(text.c_str(), nullptr, 10);
        for (const NamedPage& page : kPages) {
            if (page.number == number) {
                outName = page.name;
                return true;
            }
        }
        return false;
    }
    std::string upper;
    for (char c : text)
        upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (upper == "UTF8")
        upper = "UTF-8";
    // Big5 of the pages is Windows' code page 950 (Big5 with its extensions).
    if (upper == "BIG5")
        upper = "CP950";
    // Only letters, digits and - _ . : reach iconv_open; any other character refuses the name.
    for (char c : upper)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
              c == ':'))
            return false;
    if (!iconvKnows(upper))
        return false;
    outName = upper;
    return true;
}

long codePageFromUtf8(const std::string& utf8, const std::string& codePage, long defaultCodePage,
                      std::string& outBytes) {
    std::string name;
    if (!codePageName(codePage, defaultCodePage, name))
        return kTokenBadCodePage;
    // A UTF-8 target is sent through codePageToUtf8 so the text is checked as UTF-8 and handed
    // back unchanged instead of copied unchecked.
    if (name == "UTF-8")
        return codePageToUtf8(utf8, "65001", defaultCodePage, outBytes);
    return convert(utf8, "UTF-8", name, outBytes);
}

long codePageToUtf8(const std::string& bytes, const std::string& codePage, long defaultCodePage,
                    std::string& outUtf8) {
    std::string name;
    if (!codePageName(codePage, defaultCodePage, name))
        return kTokenBadCodePage;
    if (name == "UTF-8") {
        // The UTF-16LE copy exists only to prove the bytes are valid UTF-8; it is wiped and
        // dropped, and on success the input bytes themselves are returned.
        std::string check;
        long rc = convert(bytes, "UTF-8", "UTF-16LE", check);
        secureWipe(check.data(), check.size());
        if (rc != kTokenOk)
            return rc;
        outUtf8 = bytes;
        return kTokenOk;
    }
    return convert(bytes, name, "UTF-8", outUtf8);
}

// The component's names for the tree's one Base64, read whole.
std::string base64Encode(const std::string& bytes) {
    return base64EncodeText(bytes);
}

bool base64Decode(const std::string& text, std::string& outBytes) {
    return base64DecodeWhole(text, outBytes);
}
