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
#include "kavu_common/ipv4_text.hpp"
#include "kavu_ipc.h"

namespace kavu::detail {

// Reads a dotted IPv4 address as inet_pton(AF_INET) does (kavu_common's reader); text holds
// len bytes (no zero byte among them). *address is written only when the text is one.
inline bool parse_ipv4(const char *text, std::size_t len, struct in_addr *address)
{
    uint8_t bytes[4];
    if (!common::read_dotted_ipv4(text, len, bytes)) {
        return false;
    }
    std::memcpy(address, bytes, sizeof bytes);  // network byte order: the first part first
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

// As set_ipv4_address(sa, addr), for an address record of an answer that the core decoded
// when addresses_read: the address its decoder read from the text (the byte list is the list
// of a kavu_answer_address_t), the text itself not read again.
inline void set_ipv4_address(struct sockaddr &sa, NetworkAddressIDL addr, bool addresses_read)
{
    if (!addresses_read) {
        set_ipv4_address(sa, addr);
        return;
    }
    sockaddr_in sin;
    std::memcpy(&sin, &sa, sizeof sin);
    sin.sin_family = AF_INET;
    if (addr != nullptr && addr->addr != nullptr) {
        const auto *read = reinterpret_cast<const kavu_answer_address_t *>(addr->addr);
        if (read->is_ipv4 != 0) {
            std::memcpy(&sin.sin_addr, read->ipv4, sizeof read->ipv4);
        }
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
