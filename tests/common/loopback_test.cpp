// Which addresses the loopback rule lets credentials travel to without TLS.

#include "kavu_common/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>

namespace {

using kavu::common::is_loopback;

// Every address of 127/8 and ::1 alone; each address asked as itself and as a socket address.
TEST(Loopback, AddressesOf127Slash8AndColonColonOne)
{
    const struct {
        int family;
        const char *text;
        bool loopback;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},
        {AF_INET, "127.255.255.254", true},
        {AF_INET, "127.1.2.3", true},
        {AF_INET, "126.255.255.255", false},
        {AF_INET, "128.0.0.0", false},
        {AF_INET, "0.0.0.0", false},
        {AF_INET, "10.127.0.1", false},
        {AF_INET6, "::1", true},
        {AF_INET6, "::", false},
        {AF_INET6, "::2", false},
        {AF_INET6, "::ffff:127.0.0.1", false},
        {AF_INET6, "fe80::1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sockaddr_storage storage{};
        auto &address = reinterpret_cast<sockaddr &>(storage);
        // The general overload has only this field to tell it how the rest of the storage is to be
        // read.
        address.sa_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET) {
            auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
            // Stops at a text that cannot be read, or the zeroed address would be judged in its
            // place.
            ASSERT_EQ(inet_pton(AF_INET, c.text, &v4.sin_addr), 1);
            EXPECT_EQ(is_loopback(v4.sin_addr), c.loopback);
        } else {
            auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
            ASSERT_EQ(inet_pton(AF_INET6, c.text, &v6.sin6_addr), 1);
            EXPECT_EQ(is_loopback(v6.sin6_addr), c.loopback);
        }
        EXPECT_EQ(is_loopback(address), c.loopback);
    }
}

TEST(Loopback, UnixSocketsCountOtherFamiliesDoNot)
{
    sockaddr_un unix_socket{};
    unix_socket.sun_family = AF_UNIX;
    // The test makes no socket at this path; the answer must not need one.
    std::strcpy(unix_socket.sun_path, "/run/x.sock");
    EXPECT_TRUE(is_loopback(reinterpret_cast<const sockaddr &>(unix_socket)));
    sockaddr other{};
    // An unspecified family is refused rather than taken for local.
    other.sa_family = AF_UNSPEC;
    EXPECT_FALSE(is_loopback(other));
}

}  // namespace
