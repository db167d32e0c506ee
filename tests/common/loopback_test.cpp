// Which addresses the loopback rule lets credentials travel to without TLS.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>

#include "kavu_common/loopback.hpp"

namespace {

using kavu::common::is_loopback;

TEST(Loopback, EveryAddressOf127Slash8AndOnlyThat)
{
    const struct {
        const char *text;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.255.255.254", true}, {"127.1.2.3", true},
        {"126.255.255.255", false}, {"128.0.0.0", false}, {"0.0.0.0", false}, {"10.127.0.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, c.text, &address.sin_addr), 1);
        EXPECT_EQ(is_loopback(address.sin_addr), c.loopback);
        EXPECT_EQ(is_loopback(reinterpret_cast<const sockaddr &>(address)), c.loopback);
    }
}

TEST(Loopback, OnlyColonColonOneOfIPv6)
{
    const struct {
        const char *text;
        bool loopback;
    } cases[] = {
        {"::1", true}, {"::", false}, {"::2", false}, {"::ffff:127.0.0.1", false}, {"fe80::1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &address.sin6_addr), 1);
        EXPECT_EQ(is_loopback(address.sin6_addr), c.loopback);
        EXPECT_EQ(is_loopback(reinterpret_cast<const sockaddr &>(address)), c.loopback);
    }
}

TEST(Loopback, UnixSocketsCountOtherFamiliesDoNot)
{
    sockaddr_un unix_socket{};
    unix_socket.sun_family = AF_UNIX;
    std::strcpy(unix_socket.sun_path, "/run/x.sock");
    EXPECT_TRUE(is_loopback(reinterpret_cast<const sockaddr &>(unix_socket)));
    sockaddr other{};
    other.sa_family = AF_UNSPEC;
    EXPECT_FALSE(is_loopback(other));
}

} // namespace
