// The element's address records turned into socket addresses, as every profile conversion
// does it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "InBoundToNeIdl.h"

namespace kavu::detail {

// Room for any text an address byte list may carry that could still be a dotted IPv4
// address (15 characters); a longer text is cut here and fails the parse as it would whole.
constexpr std::size_t kAddrText = 64;

// The address text of an element's address record: the bytes of its list up to the first
// zero byte, never past len__, terminated. An absent record or list yields the empty text.
inline void address_text(NetworkAddressIDL addr, char (&text)[kAddrText])
{
    std::memset(text, 0, sizeof text);
    if (addr == nullptr || addr->addr == nullptr || addr->addr->list__ == nullptr) {
        return;
    }
    const list_byte_ bytes = addr->addr;
    const std::size_t room = std::min<std::size_t>(bytes->len__, sizeof text - 1);
    for (std::size_t i = 0; i < room && bytes->list__[i] != 0; ++i) {
        text[i] = static_cast<char>(bytes->list__[i]);
    }
}

// Makes the socket address an IPv4 one (AF_INET) and takes over the record's address when
// its text is a dotted IPv4 address; any other text leaves the address bytes as they were.
// The port and the rest of the bytes stay as they were.
inline void set_ipv4_address(struct sockaddr &sa, NetworkAddressIDL addr)
{
    sockaddr_in sin;
    std::memcpy(&sin, &sa, sizeof sin);
    sin.sin_family = AF_INET;
    char text[kAddrText];
    address_text(addr, text);
    (void)inet_pton(AF_INET, text, &sin.sin_addr);
    std::memcpy(&sa, &sin, sizeof sin);
}

// The port field of a socket address, set from the record's 16 bits (network byte order,
// bits unchanged, as the element sends them).
inline void set_port_bits(struct sockaddr &sa, int16_t port)
{
    sockaddr_in sin;
    std::memcpy(&sin, &sa, sizeof sin);
    std::memcpy(&sin.sin_port, &port, sizeof port);
    std::memcpy(&sa, &sin, sizeof sin);
}

}  // namespace kavu::detail
