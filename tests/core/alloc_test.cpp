// The allocator and its per-thread fault-injection seam.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kavu_alloc_seam.h"

namespace {

class Alloc : public ::testing::Test {
  protected:
    void SetUp() override { kavu_alloc_fail_reset(); }
    void TearDown() override { kavu_alloc_fail_reset(); }

    // Makes n allocations of each kind in turn and tells which of them failed ('x') or not ('.').
    static std::string run(int n)
    {
        std::string pattern;
        for (int i = 0; i < n; ++i) {
            void *block = nullptr;
            switch (i % 4) {
                case 0:
                    block = kavu_malloc(16);
                    break;
                case 1:
                    block = kavu_calloc(2, 8);
                    break;
                case 2:
                    block = kavu_strdup("text");
                    break;
                default:
                    block = kavu_strndup("longer text", 3);
                    break;
            }
            pattern += block == nullptr ? 'x' : '.';
            kavu_free(block);
        }
        return pattern;
    }
};

TEST_F(Alloc, InjectionFailsTheNthAllocationFromNowOnceOrFromThenOn)
{
    struct Case {
        int before;  // allocations made before arming
        uint64_t nth;
        int persistent;
        const char *pattern;
        uint64_t failures;
    };
    const Case cases[] = {
        {0, 1, 0, "x.......", 1}, {0, 3, 0, "..x.....", 1},
        {5, 3, 0, "..x.....", 1},  // counted from the next allocation, not from the reset
        {0, 3, 1, "..xxxxxx", 6}, {2, 1, 1, "xxxxxxxx", 8},
        {0, 0, 1, "........", 0},  // 0 turns injection off
        {0, 9, 0, "........", 0},  // beyond the run
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << "/" << c.nth << "/" << c.persistent);
        kavu_alloc_fail_reset();
        run(c.before);
        kavu_alloc_fail_at(c.nth, c.persistent);
        EXPECT_EQ(run(8), c.pattern);
        EXPECT_EQ(kavu_alloc_attempts(), static_cast<uint64_t>(c.before) + 8);
        EXPECT_EQ(kavu_alloc_failures(), c.failures);
    }
}

TEST_F(Alloc, ReArmingAndResetting)
{
    kavu_alloc_fail_at(1, 1);
    EXPECT_EQ(run(2), "xx");
    kavu_alloc_fail_at(0, 0);  // off, counters kept
    EXPECT_EQ(run(2), "..");
    EXPECT_EQ(kavu_alloc_attempts(), 4u);
    EXPECT_EQ(kavu_alloc_failures(), 2u);
    kavu_alloc_fail_at(2, 0);
    kavu_alloc_fail_reset();  // off and counters cleared
    EXPECT_EQ(kavu_alloc_attempts(), 0u);
    EXPECT_EQ(kavu_alloc_failures(), 0u);
    EXPECT_EQ(run(3), "...");
}

TEST_F(Alloc, InjectionIsPerThread)
{
    kavu_alloc_fail_at(1, 1);
    std::string other;
    uint64_t other_attempts = 0;
    std::thread t([&] {
        other = run(3);
        other_attempts = kavu_alloc_attempts();
    });
    t.join();
    EXPECT_EQ(other, "...");
    EXPECT_EQ(other_attempts, 3u);
    EXPECT_EQ(kavu_alloc_attempts(), 0u);  // the other thread's allocations are not ours
    EXPECT_EQ(run(1), "x");
}

TEST_F(Alloc, BlocksAndTexts)
{
    // Zero-byte requests still give a block, so NULL always means failure.
    void *zero = kavu_malloc(0);
    void *zero_c = kavu_calloc(0, 4);
    EXPECT_NE(zero, nullptr);
    EXPECT_NE(zero_c, nullptr);
    kavu_free(zero);
    kavu_free(zero_c);

    auto *zeroed = static_cast<unsigned char *>(kavu_calloc(4, 8));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(zeroed, zeroed + 32), std::vector<unsigned char>(32, 0));
    free(zeroed);  // blocks are plain malloc blocks

    char *copy = kavu_strdup("hop");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "hop");
    free(copy);
    struct {
        const char *text;
        size_t max;
        const char *expected;
    } cut[] = {{"abcdef", 3, "abc"}, {"ab", 5, "ab"}, {"abc", 0, ""}};
    for (const auto &c : cut) {
        char *t = kavu_strndup(c.text, c.max);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, c.expected);
        kavu_free(t);
    }

    const uint64_t before = kavu_alloc_attempts();
    EXPECT_EQ(kavu_strdup(nullptr), nullptr);  // a caller's mistake, not an allocation
    EXPECT_EQ(kavu_strndup(nullptr, 4), nullptr);
    EXPECT_EQ(kavu_alloc_attempts(), before);
    kavu_free(nullptr);
}

}  // namespace
