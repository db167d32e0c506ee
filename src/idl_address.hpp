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
    uint8_t parts[4] = {0, 0, 0, 0};
    std::size_t part = 0;
    unsigned value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            if (digits == 1 && value == 0) {
                return false;  // a leading zero
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) {
                return false;
            }
            ++digits;
        } else if (c == '.' && digits != 0 && part < 3) {
            parts[part++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        } else {
            return false;
        }
    }
    if (part != 3 || digits == 0) {
        return false;
    }
    parts[3] = static_cast<uint8_t>(value);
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
