// The address-and-port forms the programs read (--listen, SOURCE, DESTINATION) and write.
#include "kavu_common/ip_endpoint.hpp"

#include <gtest/gtest.h>

namespace {

using kavu::common::endpoint_text;
using kavu::common::looks_ipv6;
using kavu::common::parse_endpoint;

// Each text read, and what it reads as: its canonical address, its port (-1 for none), or
// nothing at all (address nullptr). A text read is written back in the canonical form.
TEST(IpEndpoint, FormsOfBothFamiliesAndWhatIsRefused)
{
    const struct {
        const char *text;
        const char *address;  // nullptr: refused
        long port;            // -1: no port given
        bool ipv6_form;
    } cases[] = {
        {"10.10.1.10:40000", "10.10.1.10", 40000, false},
        {"10.10.1.10", "10.10.1.10", -1, false},
        {"0.0.0.0:0", "0.0.0.0", 0, false},
        {"255.255.255.255:65535", "255.255.255.255", 65535, false},
        {"[2001:db8::1]:443", "2001:db8::1", 443, true},
        {"[2001:DB8:0:0::1]:443", "2001:db8::1", 443, true},  // written back canonical
        {"[::1]", "::1", -1, true},
        {"2001:db8::1", "2001:db8::1", -1, true},
        {"2001:db8::1:443", "2001:db8::1:443", -1, true},  // no port without brackets
        {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80, true},
        // Refused: a port out of range or not decimal, an address of the other family in a
        // form, brackets not closed or followed by anything but :PORT, a zone, a name.
        {"10.10.1.10:65536", nullptr, 0, false},
        {"10.10.1.10:", nullptr, 0, false},
        {"10.10.1.10:+80", nullptr, 0, false},
        {"10.10.1.10: 80", nullptr, 0, false},
        {"10.10.1.10:000080", nullptr, 0, false},
        {"10.10.1.300:80", nullptr, 0, false},
        {"010.10.1.10", nullptr, 0, false},
        {"[10.10.1.10]:80", nullptr, 0, true},
        {"[2001:db8::1]:", nullptr, 0, true},
        {"[2001:db8::1]443", nullptr, 0, true},
        {"[2001:db8::1", nullptr, 0, true},
        {"[2001:db8::1]:443x", nullptr, 0, true},
        {"[]:443", nullptr, 0, true},
        {"2001:db8::1::2", nullptr, 0, true},
        {"fe80::1%eth0", nullptr, 0, true},
        {"[fe80::1%eth0]:443", nullptr, 0, true},
        {"example.org:443", nullptr, 0, false},
        {"", nullptr, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(looks_ipv6(c.text), c.ipv6_form);
        const auto parsed = parse_endpoint(c.text);
        if (c.address == nullptr) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->address.to_string(), c.address);
        EXPECT_EQ(parsed->address.is_v6(), c.ipv6_form);
        EXPECT_EQ(parsed->port ? static_cast<long>(*parsed->port) : -1, c.port);
        if (parsed->port) {
            const std::string written = endpoint_text(parsed->address, *parsed->port);
            EXPECT_EQ(written, c.ipv6_form ? "[" + std::string(c.address) + "]:" + std::to_string(c.port)
                                           : std::string(c.address) + ":" + std::to_string(c.port));
            const auto again = parse_endpoint(written);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->address, parsed->address);
            EXPECT_EQ(again->port, parsed->port);
        }
    }
}

}  // namespace
