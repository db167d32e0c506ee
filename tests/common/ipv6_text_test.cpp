// The IPv6 reader of hexadecimal groups against inet_pton(AF_INET6): every text it reads,
// inet_pton reads to the same bytes, and the common forms are read by it (not left to
// inet_pton); texts made at random from the characters of such forms hold it to that.
#include "kavu_common/ipv6_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using kavu::common::read_hex_ipv6;

// Whether the reader and inet_pton disagree on text: the reader reads what inet_pton refuses,
// or reads other bytes.
bool disagree(const std::string &text)
{
    uint8_t ours[16];
    unsigned char theirs[16];
    if (!read_hex_ipv6(text.data(), text.size(), ours)) {
        return false;  // left to inet_pton
    }
    return inet_pton(AF_INET6, text.c_str(), theirs) != 1 || std::memcmp(ours, theirs, 16) != 0;
}

TEST(Ipv6Text, ReadsTheHexadecimalFormsAsInetPtonAndLeavesTheRest)
{
    const struct {
        const char *text;
        bool read;  // read by the reader (else left to inet_pton)
    } cases[] = {
        {"2001:db8::1", true},
        {"2001:DB8:0:1::1", true},
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"0000:0000:0000:0000:0000:0000:0000:0001", true},
        {"fe80::1%eth0", false},
        {"::ffff:10.0.0.1", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2:3:4:5:6:7:8", false},
        {"1::2::3", false},
        {":1::", false},
        {"1:", false},
        {":::", false},
        {"12345::", false},
        {"", false},
        {"g::", false},
        {"10.0.0.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t bytes[16];
        EXPECT_EQ(read_hex_ipv6(c.text, std::strlen(c.text), bytes), c.read);
        EXPECT_FALSE(disagree(c.text));
    }
}

TEST(Ipv6Text, RandomTextsOfItsCharactersNeverDisagreeWithInetPton)
{
    std::mt19937 random(20270102);
    const char alphabet[] = "0123456789abcdefABCDEF::::";
    int read = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int j = 0; j < length; ++j) {
            text += alphabet[random() % (sizeof alphabet - 1)];
        }
        ASSERT_FALSE(disagree(text)) << text;
        uint8_t bytes[16];
        read += read_hex_ipv6(text.data(), text.size(), bytes) ? 1 : 0;
    }
    EXPECT_GT(read, 100) << "the random texts hold enough addresses to compare";
}

}  // namespace
