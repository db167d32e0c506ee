// Handle validation, validation before a destroy, and the per-thread error string.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "kavu_class_id.h"
#include "kavu_core.h"

namespace {

// A record of the shape every SDK record has: the class tag first.
struct Tagged {
    int32_t classID;
    int32_t payload;
};

TEST(Validation, AcceptsOnlyANonNullRecordWithTheExpectedTag)
{
    Tagged route{PATHTRACE_ROUTE_CLASS, 7};
    Tagged invalid{KAVU_INVALID_CLASS, 0};
    struct Case {
        const void *obj;
        int32_t expected_tag;
        kavu_status_t status;
    };
    const Case cases[] = {
        {&route, PATHTRACE_ROUTE_CLASS, KAVU_OK},
        {&route, PATHTRACE_NODE_CLASS, KAVU_ERR_BAD_ARGUMENT},  // a route where a node is expected
        {&route, KAVU_INVALID_CLASS, KAVU_ERR_BAD_ARGUMENT},
        {&invalid, PATHTRACE_ROUTE_CLASS, KAVU_ERR_BAD_ARGUMENT},  // a destroyed record
        {nullptr, PATHTRACE_ROUTE_CLASS, KAVU_ERR_BAD_ARGUMENT},
        {nullptr, KAVU_INVALID_CLASS, KAVU_ERR_BAD_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected_tag);
        EXPECT_EQ(kavu_util_pl_api_init(c.obj, c.expected_tag), c.status);
    }
    EXPECT_EQ(route.classID, PATHTRACE_ROUTE_CLASS);  // untouched
    EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
}

TEST(Validation, DestroyValidationChecksTheAddressTheHandleAndTheTag)
{
    Tagged request{PATHTRACE_REQUEST_CLASS, 1};
    Tagged *good = &request;
    Tagged *null_handle = nullptr;
    EXPECT_EQ(kavu_util_pl_api_destroy_valid(&good, PATHTRACE_REQUEST_CLASS), KAVU_OK);
    EXPECT_EQ(kavu_util_pl_api_destroy_valid(&good, PATHTRACE_PATHSPEC_CLASS), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_util_pl_api_destroy_valid(&null_handle, PATHTRACE_REQUEST_CLASS), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_util_pl_api_destroy_valid(nullptr, PATHTRACE_REQUEST_CLASS), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(good, &request);  // validation never changes the handle
}

class ErrorString : public ::testing::Test {
  protected:
    void SetUp() override { kavu_pl_clear_dynamic_errstr(); }
    void TearDown() override { kavu_pl_clear_dynamic_errstr(); }
};

TEST_F(ErrorString, SetGetAndClear)
{
    EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_OK);

    char text[] = "Null argument";
    kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, text);
    text[0] = 'X';  // the error string is a copy
    ASSERT_NE(kavu_pl_get_dynamic_errstr(), nullptr);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null argument");
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null argument");  // reading does not clear

    kavu_pl_set_dynamic_errstr(KAVU_ERR_MEM_FAIL, "");
    ASSERT_NE(kavu_pl_get_dynamic_errstr(), nullptr);  // an empty text is still a text
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "");
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_ERR_MEM_FAIL);

    kavu_pl_clear_dynamic_errstr();
    EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_OK);

    kavu_pl_set_dynamic_errstr(KAVU_ERR_NOT_CONNECTED, "closed");
    kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, nullptr);  // NULL text clears
    EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_OK);
}

TEST_F(ErrorString, LongTextsAreCutAtACharacterBoundary)
{
    // 511 bytes are kept at most; a character that would straddle the limit is dropped whole.
    struct Case {
        size_t prefix;
        const char *tail;
        size_t kept;
    };
    const Case cases[] = {
        {511, "", 511},                  // exactly the limit
        {600, "", 511},                  // plain text, cut at the limit
        {510, "\xc3\xa9", 510},          // a 2-byte character at bytes 510-511
        {509, "\xc3\xa9", 511},          // it fits
        {509, "\xe2\x82\xac", 509},      // a 3-byte character at bytes 509-511
        {508, "\xf0\x9f\x98\x80", 508},  // a 4-byte character at bytes 508-511
        {507, "\xf0\x9f\x98\x80", 511},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.prefix << "+" << strlen(c.tail));
        const std::string text = std::string(c.prefix, 'a') + c.tail + std::string(20, 'b');
        kavu_pl_set_dynamic_errstr(KAVU_FAIL, text.c_str());
        const std::string got = kavu_pl_get_dynamic_errstr();
        EXPECT_EQ(got.size(), c.kept);
        EXPECT_EQ(got, text.substr(0, c.kept));
    }
}

TEST_F(ErrorString, EachThreadSeesOnlyItsOwn)
{
    kavu_pl_set_dynamic_errstr(KAVU_FAIL, "main");
    std::latch all_set(2);
    std::string seen[2];
    kavu_status_t codes[2] = {};
    auto worker = [&](int i, kavu_status_t code, const char *text) {
        seen[i] = kavu_pl_get_dynamic_errstr() == nullptr ? "<none>" : "<leaked>";
        kavu_pl_set_dynamic_errstr(code, text);
        all_set.arrive_and_wait();  // both threads have written before either reads
        seen[i] += std::string("|") + kavu_pl_get_dynamic_errstr();
        codes[i] = kavu_pl_get_dynamic_errcode();
    };
    std::thread a(worker, 0, KAVU_ERR_BAD_ARGUMENT, "from a");
    std::thread b(worker, 1, KAVU_ERR_MEM_FAIL, "from b");
    a.join();
    b.join();
    EXPECT_EQ(seen[0], "<none>|from a");
    EXPECT_EQ(seen[1], "<none>|from b");
    EXPECT_EQ(codes[0], KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(codes[1], KAVU_ERR_MEM_FAIL);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "main");
    EXPECT_EQ(kavu_pl_get_dynamic_errcode(), KAVU_FAIL);
}

}  // namespace
