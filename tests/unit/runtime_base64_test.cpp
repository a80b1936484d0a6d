// The tree's one Base64, read whole: the reading the component's texts (data,
// CMS, PEM bodies) rely on. The leading-run reading of request bodies is
// pinned in aes_test.

#include "common/runtime/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64Whole, AcceptsWhatTheComponentsTextsCarry) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YWI", "ab"},                         // padding left out
        {"YQ=", "a"},                          // padding not counted
        {"YWJj==", "abc"},                     // nor checked against the data
        {"YW Jj\r\nZG\tVm\n", "abcdef"},       // PEM bodies come in lines
        {"-_8=", std::string("\xfb\xff", 2)},  // the URL alphabet
        {"+/8=", std::string("\xfb\xff", 2)},
        {"", ""},
        {"==", ""},
        {"YQ= =\n", "a"},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        ASSERT_TRUE(base64DecodeWhole(c.in, out)) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(Base64Whole, RefusesWhatIsNotBase64AndLeavesTheOutputAlone) {
    const std::string refused[] = {
        "YWJjZ",                  // a lone last character
        "Y",                      //
        "YQ==YQ==",               // data after padding
        "YQ===",                  // three padding characters
        "YWJj!",                  // outside both alphabets
        std::string("YW\0Jj", 5), // a zero byte inside
        "YWJj\x80",
    };
    for (const std::string& in : refused) {
        std::string out = "untouched";
        EXPECT_FALSE(base64DecodeWhole(in, out)) << in;
        EXPECT_EQ(out, "untouched") << in;
    }
}

TEST(Base64Whole, EncodingRoundTrips) {
    for (size_t length = 0; length < 70; ++length) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i) {
            bytes += static_cast<char>((i * 151 + length) & 0xFF);
        }
        std::string encoded = base64EncodeText(bytes);
        EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4) << length;
        std::string decoded;
        ASSERT_TRUE(base64DecodeWhole(encoded, decoded)) << length;
        EXPECT_EQ(decoded, bytes) << length;
    }
}

} // namespace
