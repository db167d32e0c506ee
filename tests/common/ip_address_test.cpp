// Address and prefix text of both families: what is read, what is refused, the canonical text
// written back, and the prefixes' masking and membership.

#include "kavu_common/ip_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_set>

namespace {

using kavu::common::IpAddress;
using kavu::common::IpFamily;
using kavu::common::IpPrefix;

// Holds IpAddress and IpPrefix to tables of texts and to the C library's inet_pton and inet_ntop.
// The address tests go from text to value and back, then through order, hash and socket addresses.
// The prefix tests build on them: a text is read as a route, which may have no host bits, and as
// an interface, which keeps its address beside the masked subnet; then masking and membership are
// checked bit by bit. The tests share no state, and the random one has a fixed seed, so a failure
// repeats.
TEST(IpAddress, ReadsEitherFamilyAndWritesTheCanonicalText)
{
    struct Case {
        const char *text;
        IpFamily family;
        const char *canonical;
    };
    const Case cases[] = {
        {"10.0.0.1", IpFamily::v4, "10.0.0.1"},
        {"0.0.0.0", IpFamily::v4, "0.0.0.0"},
        {"255.255.255.255", IpFamily::v4, "255.255.255.255"},
        {"::", IpFamily::v6, "::"},
        {"::1", IpFamily::v6, "::1"},
        {"1::", IpFamily::v6, "1::"},
        {"2001:DB8::1", IpFamily::v6, "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", IpFamily::v6, "2001:db8::1"},
        // One zero group is not compressed; of two equal runs the first is.
        {"2001:db8:0:1:1:1:1:1", IpFamily::v6, "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:0:1", IpFamily::v6, "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", IpFamily::v6, "2001:db8::1:0:0:1"},
        {"fe80:0:0:0:0:0:0:0", IpFamily::v6, "fe80::"},
        {"1:2:3:4:5:6:7:8", IpFamily::v6, "1:2:3:4:5:6:7:8"},
        {"::ffff:10.0.0.1", IpFamily::v6, "::ffff:10.0.0.1"},
        {"::ffff:a00:1", IpFamily::v6, "::ffff:10.0.0.1"},
        {"64:ff9b::192.0.2.33", IpFamily::v6, "64:ff9b::c000:221"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", IpFamily::v6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = IpAddress::parse(c.text);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->family(), c.family);
        EXPECT_EQ(a->to_string(), c.canonical);
        // The canonical text has to read back to the same value, so 2001:DB8::1 and 2001:db8::1
        // are one address.
        EXPECT_EQ(IpAddress::parse(c.canonical), a);
        EXPECT_EQ(IpAddress::parse(c.text, c.family), a);
        EXPECT_FALSE(IpAddress::parse(c.text, c.family == IpFamily::v4 ? IpFamily::v6 : IpFamily::v4));
    }
    // The number has the first octet on top: 10, 1, 2, 3 become 0x0a, 0x01, 0x02, 0x03.
    EXPECT_EQ(IpAddress::parse("10.1.2.3")->v4_host(), 0x0a010203U);
    EXPECT_EQ(IpAddress::v4(0x0a010203U).to_string(), "10.1.2.3");
}

TEST(IpAddress, RefusesWhatInetPtonRefuses)
{
    const std::string hostile[] = {
        "",
        " ",
        "10.0.0.1 ",
        " 10.0.0.1",
        "10.0.0",
        "10.0.0.1.2",
        "010.0.0.1",
        "10.0.0.256",
        "1.2.3.04",
        "0x0a.0.0.1",
        "10.0.0.-1",
        "10..0.1",
        "4294967295",
        ":",
        ":::",
        "1:::2",
        "1::2::3",
        "::1:",
        ":1::",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        "12345::",
        "g::1",
        "[::1]",
        "::1%eth0",
        "fe80::1%1",
        "[2001:db8::1]:443",
        "::1/128",
        "::ffff:10.0.0",
        "::ffff:10.0.0.256",
        "1.2.3.4::",
        "2001:db8::1 ",
        "::-1",
        std::string("10.0.0.1\0", 9),
        std::string("::1\0garbage", 11),
        std::string(100, '1'),
        std::string(45, ':'),
        "0000:0000:0000:0000:0000:0000:0000:0000:",
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(IpAddress::parse(text).has_value());
        // The C library agrees on every text it can be given.
        if (text.find('\0') == std::string::npos) {
            in6_addr in6{};
            in_addr in{};
            EXPECT_NE(inet_pton(AF_INET6, text.c_str(), &in6), 1);
            EXPECT_NE(inet_pton(AF_INET, text.c_str(), &in), 1);
        }
    }
}

TEST(IpAddress, RandomAddressesRoundTripAsInetNtopWritesThem)
{
    std::mt19937 random(27);
    for (int i = 0; i < 20000; ++i) {
        // A byte is zero about two times in three, so a whole group is zero about four times in
        // nine.
        std::array<uint8_t, 16> bytes{};
        for (auto &b : bytes) {
            // Zero groups are common in real addresses: make runs of them likely.
            b = random() % 3 == 0 ? static_cast<uint8_t>(random()) : 0;
        }
        const IpAddress a = IpAddress::v6(bytes);
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected), nullptr);
        // max_text has to hold the longest text and its ending NUL; the length format returns
        // leaves the NUL out.
        char text[IpAddress::max_text];
        const std::size_t len = a.format(text);
        ASSERT_STREQ(text, expected);
        ASSERT_EQ(len, std::strlen(expected));
        ASSERT_EQ(IpAddress::parse(text), a);

        const IpAddress v4 = IpAddress::v4(static_cast<uint32_t>(random()));
        ASSERT_EQ(IpAddress::parse(v4.to_string()), v4);
    }
}

TEST(IpAddress, EqualityOrderAndHashSeeFamilyAndBytes)
{
    const auto v4 = *IpAddress::parse("10.0.0.1");
    const auto mapped = *IpAddress::parse("::ffff:10.0.0.1");
    const auto compat = *IpAddress::parse("::10.0.0.1");  // the bytes of 10.0.0.1 last, not first
    const auto zero6 = *IpAddress::parse("::");
    // An IPv4 address and its mapped IPv6 form are different values; comparison does not unwrap
    // the mapped one.
    EXPECT_NE(v4, mapped);
    EXPECT_NE(IpAddress(), zero6);                           // 0.0.0.0 is not ::
    EXPECT_LT(*IpAddress::parse("255.255.255.255"), zero6);  // IPv4 first
    EXPECT_LT(*IpAddress::parse("10.0.0.1"), *IpAddress::parse("10.0.0.2"));
    EXPECT_LT(*IpAddress::parse("9.255.255.255"), *IpAddress::parse("10.0.0.0"));
    // The seventh group decides, 0 against 1, before the last one is looked at.
    EXPECT_LT(*IpAddress::parse("2001:db8::1"), *IpAddress::parse("2001:db8::1:0"));
    const std::unordered_set<IpAddress> set = {v4, mapped, compat, zero6, IpAddress()};
    EXPECT_EQ(set.size(), 5U);
    EXPECT_EQ(set.count(*IpAddress::parse("::FFFF:10.0.0.1")), 1U);
}

TEST(IpAddress, SocketAddressesOfBothFamilies)
{
    for (const char *text : {"192.0.2.7", "2001:db8::7"}) {
        SCOPED_TRACE(text);
        const auto a = *IpAddress::parse(text);
        // sockaddr_storage has the room and alignment for either family's structure.
        sockaddr_storage storage{};
        const std::size_t size = a.to_sockaddr(443, storage);
        // The size is that of the family's own structure, the length that calls such as connect
        // expect, not that of the storage.
        EXPECT_EQ(size, a.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        const auto *in = reinterpret_cast<const sockaddr_in *>(&storage);
        EXPECT_EQ(ntohs(in->sin_port), 443);  // the port lies at the same place in both
        EXPECT_EQ(IpAddress::from_sockaddr(reinterpret_cast<const sockaddr *>(&storage)), a);
    }
    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    // A family other than the two IP ones gives no value, and neither does a null pointer.
    EXPECT_FALSE(IpAddress::from_sockaddr(&unix_address));
    EXPECT_FALSE(IpAddress::from_sockaddr(nullptr));
}

TEST(IpPrefix, ReadsRoutesAndInterfacesOfBothFamilies)
{
    struct Case {
        const char *text;
        bool route;      // host bits zero: a route's prefix
        bool interface;  // an interface's address and subnet
        // Empty where the interface form is refused; it is not looked at then.
        const char *subnet;
    };
    // The /57 rows cut inside a byte: 48 bits fill three groups and 9 remain for the fourth. In
    // cdc0 the tenth bit, 0x40, is set, so it is a host bit: the route is refused and the subnet
    // becomes cd80. In cd80 the last bit set is the ninth, so the route stands.
    const Case cases[] = {
        {"10.0.0.0/8", true, true, "10.0.0.0/8"},
        {"10.1.2.3/8", false, true, "10.0.0.0/8"},
        {"10.1.2.3/32", true, true, "10.1.2.3/32"},
        {"0.0.0.0/0", true, true, "0.0.0.0/0"},
        {"10.0.0.1/0", false, true, "0.0.0.0/0"},
        {"10.0.0.0/33", false, false, ""},
        {"2001:db8::/32", true, true, "2001:db8::/32"},
        {"2001:DB8:0:0::/64", true, true, "2001:db8::/64"},
        {"2001:db8::1/64", false, true, "2001:db8::/64"},
        {"2001:db8:ab:cd80::/57", true, true, "2001:db8:ab:cd80::/57"},
        {"2001:db8:ab:cdc0::/57", false, true, "2001:db8:ab:cd80::/57"},
        {"::/0", true, true, "::/0"},
        {"::1/128", true, true, "::1/128"},
        {"::1/129", false, false, ""},
        {"::/00", false, false, ""},
        {"::/064", false, false, ""},
        {"::/1000", false, false, ""},
        {"::/", false, false, ""},
        {"::", false, false, ""},
        {"/8", false, false, ""},
        {"10.0.0.0/8/8", false, false, ""},
        {"10.0.0.0/+8", false, false, ""},
        {"10.0.0.0/ 8", false, false, ""},
        {"10.0.0.0 /8", false, false, ""},
        {"[::]/0", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto route = IpPrefix::parse(c.text);
        const auto interface = IpPrefix::parse_interface(c.text);
        EXPECT_EQ(route.has_value(), c.route);
        // An ASSERT, since both blocks below dereference interface; the rows that are routes are
        // interfaces too.
        ASSERT_EQ(interface.has_value(), c.interface);
        if (c.interface) {
            EXPECT_EQ(interface->subnet.to_string(), c.subnet);
            EXPECT_EQ(IpPrefix::parse(c.subnet), interface->subnet);
            EXPECT_TRUE(interface->subnet.contains(interface->address));
            const std::string text = c.text;
            EXPECT_EQ(interface->address, IpAddress::parse(text.substr(0, text.find('/'))));
        }
        if (c.route) {
            EXPECT_EQ(route, interface->subnet);
        }
    }
}

TEST(IpPrefix, ContainsAndMasksAtEveryLength)
{
    // From bit 32 on this address is all ones, so a host bit the mask fails to clear shows up.
    const auto v6 = *IpAddress::parse("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
    const auto v4 = *IpAddress::parse("10.255.255.255");
    for (unsigned length = 0; length <= 128; ++length) {
        SCOPED_TRACE(length);
        const IpPrefix p(v6, length);
        EXPECT_EQ(p.length(), length);
        EXPECT_TRUE(p.contains(v6));
        for (unsigned bit = 0; bit < 128; ++bit) {
            // Bits count from the top of the first byte, so those below length are the network
            // part and the rest must be zero.
            ASSERT_EQ(p.address().bit(bit), bit < length && v6.bit(bit)) << bit;
        }
        // The address with the prefix's last bit flipped leaves it; one past it stays.
        if (length > 0) {
            auto bytes = v6.bytes();
            // For length 57 the last prefix bit is bit 56: byte 7, mask 0x80 >> 0 = 0x80.
            bytes[(length - 1) / 8] ^= static_cast<uint8_t>(0x80U >> ((length - 1) % 8));
            EXPECT_FALSE(p.contains(IpAddress::v6(bytes)));
        }
        // At 128 no host bit is left, and length / 8 would be 16, one past the last byte.
        if (length < 128) {
            auto bytes = v6.bytes();
            // For length 57 this is byte 7, mask 0x80 >> 1 = 0x40, the first host bit.
            bytes[length / 8] ^= static_cast<uint8_t>(0x80U >> (length % 8));
            EXPECT_TRUE(p.contains(IpAddress::v6(bytes)));
        }
        EXPECT_FALSE(p.contains(v4));  // never across families, not even at /0
        if (length <= 32) {
            const IpPrefix p4(v4, length);
            // Shifting 32 bits by 32 is undefined, so length 0 gets its mask apart; length 8 gives
            // ~0U << 24 = 0xff000000.
            const uint32_t mask = length == 0 ? 0U : ~0U << (32 - length);
            EXPECT_EQ(p4.address().v4_host(), v4.v4_host() & mask);
            EXPECT_TRUE(p4.contains(v4));
            EXPECT_FALSE(p4.contains(v6));
        }
    }
    EXPECT_EQ(IpPrefix(v4, 40).length(), 32U);  // cut to the family's bits
    EXPECT_NE(*IpPrefix::parse("::/0"), *IpPrefix::parse("0.0.0.0/0"));
    // With equal addresses the shorter prefix comes first; without the length in the order, the
    // set below would merge these two.
    EXPECT_LT(*IpPrefix::parse("10.0.0.0/8"), *IpPrefix::parse("10.0.0.0/16"));
    const std::set<IpPrefix> set = {*IpPrefix::parse("10.0.0.0/8"), *IpPrefix::parse("10.0.0.0/16"),
                                    *IpPrefix::parse("::/0")};
    const std::unordered_set<IpPrefix> hashed(set.begin(), set.end());
    EXPECT_EQ(hashed.size(), 3U);
}

}  // namespace
