// Memory failure inside the string helpers: a large allocation is refused on
// demand (this program replaces operator new), and each helper must answer
// null with the allocation-failure lines instead of letting std::bad_alloc
// out. The JSON map's value decoding calls them from noexcept code, where an
// escaping exception ended the whole service.

#include "common/json/Json.h"
#include "common/runtime/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Allocations of this many bytes or more fail while a RefuseLarge is alive;
// the log's own small texts are never refused.
std::atomic<size_t> gRefuseFrom{SIZE_MAX};
constexpr size_t kLarge = 1u << 20;

struct RefuseLarge {
    RefuseLarge() { gRefuseFrom = kLarge; }
    ~RefuseLarge() { gRefuseFrom = SIZE_MAX; }
    RefuseLarge(const RefuseLarge&) = delete;
    RefuseLarge& operator=(const RefuseLarge&) = delete;
};

} // namespace

void* operator new(size_t size) {
    if (size >= gRefuseFrom.load()) {
        throw std::bad_alloc();
    }
    if (void* block = malloc(size != 0 ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { free(block); }
void operator delete(void* block, size_t) noexcept { free(block); }

namespace {

TEST(StringHelpersWithoutMemory, AnswerNullInsteadOfThrowing) {
    // One occurrence each: a sanitized strstr reads the whole text per call.
    const std::string big = std::string(2 * kLarge, 'x') + "a";
    const std::string listed = big + ",b";
    RefuseLarge refuse;
    EXPECT_EQ(replaceAll(big.c_str(), "a", "bb"), nullptr);
    EXPECT_EQ(substring(big.c_str(), 0, big.size()), nullptr);
    EXPECT_EQ(padLeft("7", 2 * kLarge, '0'), nullptr);
    EXPECT_EQ(splitString(listed.c_str(), ","), nullptr);
    // Small work still succeeds while large blocks are refused.
    char* small = replaceAll("a*b", "*", "\\");
    ASSERT_NE(small, nullptr);
    EXPECT_STREQ(small, "a\\b");
    free(small);
}

TEST(StringHelpersWithoutMemory, FlaggedValueKeepsTheRawTextWhenDecodingRunsOutOfMemory) {
    JsonMap* map = newJsonMap();
    ASSERT_NE(map, nullptr);
    ASSERT_TRUE(setValue(map, "data_KestrovaFlag", "true"));
    const std::string raw = std::string(2 * kLarge, 'x') + "*";
    char* decoded = nullptr;
    {
        RefuseLarge refuse;
        decoded = decodeValue(map, "data", raw.c_str());
    }
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(strlen(decoded), raw.size());
    EXPECT_EQ(decoded[raw.size() - 1], '*');
    free(decoded);
    freeJsonMap(map);
}

} // namespace
