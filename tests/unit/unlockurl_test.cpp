// Allowed-site list: domain lists turned into patterns and origins checked
// against them.
#include "service/UnlockURL.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

bool admits(const char* domainList, const char* origin) {
    setUnlockURL(domainList);
    checkUnlockURL(origin);
    const bool passed = isUrlCheckPassed();
    clearUrlCheckList();
    return passed;
}

struct PatternCase {
    const char* domainList;
    std::vector<std::string> patterns;
};

TEST(UnlockUrl, DomainListsBecomePatterns) {
    const PatternCase cases[] = {
        {"host.example", {"host\\.example"}},
        {".partner.example", {"\\S*\\.partner\\.example"}},
        {"*.partner.example", {"\\S*\\.partner\\.example"}},
        {"intranet.", {"intranet\\.\\S*"}},
        {" host.example ", {"host\\.example"}},
        {"\thost.example\n", {"host\\.example"}},
        {"a.example;;a.example; ", {"a\\.example", "a\\.example"}},
        {"b.example;a.example", {"b\\.example", "a\\.example"}},
        {"host.example/", {"host\\.example/"}},
        {";;  ;", {}},
        {"", {}},
    };
    for (const PatternCase& c : cases) {
        setUnlockURL(c.domainList);
        EXPECT_EQ(urlCheckListCopy(), c.patterns) << "list \"" << c.domainList << "\"";
        clearUrlCheckList();
    }
}

struct AdmitCase {
    const char* domainList;
    const char* origin;
    bool admitted;
};

TEST(UnlockUrl, OriginsAgainstLists) {
    const AdmitCase cases[] = {
        // Exact host; ports are ignored; a sub-domain is not the host.
        {"host.example", "https://host.example", true},
        {"host.example", "http://host.example", true},
        {"host.example", "https://host.example:8443", true},
        {"host.example", "https://app.host.example", false},
        {"host.example", "https://hostXexample", false},
        {"host.example", "https://other.example", false},
        // A leading dot or "*." admits every sub-domain, not the bare name.
        {".host.example", "https://app.host.example", true},
        {".host.example", "https://a.b.host.example", true},
        {".host.example", "https://host.example", false},
        {"*.host.example", "https://app.host.example:1", true},
        {"*.host.example", "https://host.example", false},
        // A trailing dot admits every ending.
        {"intranet.", "https://intranet.corp", true},
        {"intranet.", "https://intranet", false},
        // A trailing "/" of the entry and of the origin are both optional.
        {"host.example/", "https://host.example/", true},
        {"host.example/", "https://host.example", true},
        {"host.example", "https://host.example/", true},
        // Capitals in the scheme survive the scheme removal: the host text
        // becomes "HTTPS" and matches nothing.
        {"host.example", "HTTPS://HOST.EXAMPLE", false},
        {"host.example", "https://HOST.EXAMPLE", false},
        // Origins that are not bare http(s) origins.
        {"host.example", "https://host.example/app", false},
        {"host.example", "ftp://host.example", false},
        {"host.example", "null", false},
        {"host.example", "", false},
        {"host.example", "https://host.example:8443/x", false},
        // IPv4 hosts and lists with several entries.
        {"127.0.0.1", "http://127.0.0.1:8080", true},
        {"127.0.0.1", "http://127.0.0.10", false},
        {"a.example;;b.example; ", "https://b.example", true},
        {"a.example;;a.example; ", "https://a.example", true},
        // Nothing of a list is an expression: an entry with a character that
        // once had such a meaning makes the whole list admit no site.
        {"ho?st.example", "https://hst.example", false},
        {"ho?st.example", "https://host.example", false},
        {"(host.example", "https://host.example", false},
        {"host.example;[", "https://host.example", false},
        {"host.example;a+.example", "https://host.example", false},
        {"host.example|other.example", "https://other.example", false},
        {"(a+)+c", "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // "*" is any run of characters, dots included; everything else is itself.
        {"*", "https://anything.example:1", true},
        {"*.example", "https://a.b.example", true},
        {"a*b*c", "https://axxbyyc", true},
        {"a*b*c", "https://axxcyyb", false},
        {"a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*c", "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", "https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
        {"host-x.example", "https://hostxx.example", false},
        {"host*example", "https://host.example/", true},
        // Empty and blank lists admit no site.
        {"", "https://host.example", false},
        {"  ;  ", "https://host.example", false},
    };
    for (const AdmitCase& c : cases) {
        EXPECT_EQ(admits(c.domainList, c.origin), c.admitted)
            << "list \"" << c.domainList << "\" origin \"" << c.origin << "\"";
    }
}

struct OriginCase {
    const char* origin;
    bool bare;
};

// The origin check admits exactly a scheme, dot-separated labels of letters,
// digits and inner hyphens, an optional "/" and an optional port.
TEST(UnlockUrl, OnlyBareOriginsAreChecked) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    const std::string long63 = "https://" + label63 + ".example";
    const std::string long64 = "https://" + label64 + ".example";
    const OriginCase cases[] = {
        {"https://host.example", true},
        {"HTTP://host.example", true},
        {"https://a", true},
        {"https://1.2.3.4:80", true},
        {"https://999.1.1.1", true},
        {"https://a-b.c-d.example/", true},
        {"https://host.example/:8443", true},
        {long63.c_str(), true},
        {long64.c_str(), false},
        {"https://-a.example", false},
        {"https://a-.example", false},
        {"https://a..example", false},
        {"https://.example", false},
        {"https://example.", false},
        {"https://host.example:", false},
        {"https://host.example:80x", false},
        {"https://host.example//", false},
        {"https://host_name.example", false},
        {"https:/host.example", false},
        {"ws://host.example", false},
        {"https://", false},
    };
    for (const OriginCase& c : cases) {
        // "*" admits every host, so the outcome is the origin check's alone.
        EXPECT_EQ(admits("*", c.origin), c.bare) << c.origin;
    }
}

// Lists and hosts of any size are answered without backtracking: the check is
// linear in both lengths. (What it costs is measured in bench/, not here.)
TEST(UnlockUrl, HostileListsAndHostsAreAnsweredWhole) {
    std::string manyStars;
    for (int i = 0; i < 100000; ++i) {
        manyStars += "a*";
    }
    const std::string host = "https://" + std::string(63, 'a') + "." + std::string(63, 'a');
    EXPECT_FALSE(admits((manyStars + "c").c_str(), host.c_str()));
    std::string manyEntries;
    for (int i = 0; i < 100000; ++i) {
        manyEntries += "*a*a*a*b;";
    }
    EXPECT_FALSE(admits(manyEntries.c_str(), host.c_str()));
    EXPECT_TRUE(admits((manyEntries + "*a").c_str(), host.c_str()));
}

TEST(UnlockUrl, EarlierSuccessNeverCarriesOver) {
    ASSERT_TRUE(admits("host.example", "https://host.example"));
    // An empty list after a success: the flag is down again.
    EXPECT_FALSE(admits("", "https://host.example"));
    ASSERT_TRUE(admits("host.example", "https://host.example"));
    // A rejected origin leaves the flag as setUnlockURL left it: down.
    EXPECT_FALSE(admits("host.example", "https://host.example/path"));
    ASSERT_TRUE(admits("host.example", "https://host.example"));
    EXPECT_FALSE(admits("(broken", "https://host.example"));
}

TEST(UnlockUrl, ReadClearsThePatternList) {
    setUnlockURL("a.example;b.example");
    EXPECT_EQ(urlCheckListCopy().size(), 2u);
    clearUrlCheckList();
    EXPECT_TRUE(urlCheckListCopy().empty());
    // Without patterns no origin passes.
    checkUnlockURL("https://a.example");
    EXPECT_FALSE(isUrlCheckPassed());
}

TEST(UnlockUrl, OversizedAndNullOriginsAreRefused) {
    std::string longHost = "https://";
    for (int i = 0; i < 200; ++i) {
        longHost += "abcdefgh.";
    }
    longHost += "example";
    EXPECT_FALSE(admits(".example", longHost.c_str()));
    EXPECT_FALSE(admits("host.example", nullptr));
    setUnlockURL(nullptr);
    EXPECT_TRUE(urlCheckListCopy().empty());
}

} // namespace
