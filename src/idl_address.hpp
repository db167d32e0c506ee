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

// Reads a dotted IPv4 address as inet_pton(AF_INET) does: four decimal parts of 0 to 255,
// each of one to three digits without a leading zero, three dots, nothing else. text holds
// len bytes (no zero byte among them). *address is written only when the text is one.
inline bool parse_ipv4(const char *text, std::size_t len, struct in_addr *address)
{
    // Part by part: one digit, then up to two more (none after a leading zero), then a dot
    // before each part but the first.
    const char *p = text;
    const char *const end = text + len;
    auto digit = [&]() -> unsigned {
        return p != end ? static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0' : 10;
    };
    uint8_t parts[4];
    for (std::size_t part = 0; part < 4; ++part) {
        if (part != 0) {
            if (p == end || *p != '.') {
                return false;
            }
            ++p;
        }
        unsigned value = digit();
        if (value > 9) {
            return false;
        }
        ++p;
        for (int more = 0; more < 2 && value != 0; ++more) {
            const unsigned d = digit();
            if (d > 9) {
                break;
            }
            value = value * 10 + d;
            ++p;
        }
        if (value > 255 || digit() <= 9) {
            return false;  // past 255, a fourth digit, or a digit after a leading zero
        }
        parts[part] = static_cast<uint8_t>(value);
    }
    if (p != end) {
        return false;
    }
    std::memcpy(address, parts, sizeof parts);  // network byte order: the first part first
    return true;
}

// The length of the address text an element's address record carries: its list's bytes up
// to the first zero byte, never past len__; 0 for an absent record or list.
inline std::size_t address_text_len(NetworkAddressIDL addr)
{
    if (addr == nullptr || addr->addr == nullptr || addr->addr->list__ == nullptr) {
        return 0;
    }
    const list_byte_ bytes = addr->addr;
    const void *zero = std::memchr(bytes->list__, 0, bytes->len__);
    return zero != nullptr ? static_cast<std::size_t>(static_cast<const int8_t *>(zero) - bytes->list__)
                           : bytes->len__;
}

// Makes the socket address an IPv4 one (AF_INET) and takes over the record's address when
// its text is a dotted IPv4 address; any other text leaves the address bytes as they were.
// The port and the rest of the bytes stay as they were.
inline void set_ipv4_address(struct sockaddr &sa, NetworkAddressIDL addr)
{
    sockaddr_in sin;
    std::memcpy(&sin, &sa, sizeof sin);
    sin.sin_family = AF_INET;
    const std::size_t len = address_text_len(addr);
    if (len != 0) {
        (void)parse_ipv4(reinterpret_cast<const char *>(addr->addr->list__), len, &sin.sin_addr);
    }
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
