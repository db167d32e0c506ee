// Socket addresses for tests.
#ifndef KAVU_TESTS_TEST_SOCKADDR_HPP
#define KAVU_TESTS_TEST_SOCKADDR_HPP

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace kavu::test::net {

// An IPv4 socket address: family AF_INET, port and address in network byte order.
inline sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    return in;
}

// The same address copied into a struct sockaddr, as records hold one.
inline sockaddr ipv4_sockaddr(const char *address, uint16_t port)
{
    const sockaddr_in in = ipv4(address, port);
    sockaddr out{};
    std::memcpy(&out, &in, sizeof in);
    return out;
}

// The address seen as the struct sockaddr that the C interface takes.
inline const sockaddr *as_sockaddr(const sockaddr_in &in)
{
    return reinterpret_cast<const sockaddr *>(&in);
}

}  // namespace kavu::test::net

#endif  // KAVU_TESTS_TEST_SOCKADDR_HPP
