// IPv6 text of hexadecimal groups read at once: the common form of the addresses that an
// answer's hops carry, on the hot path of every IPv6 trace. inet_pton(AF_INET6) reads the other
// forms (a trailing dotted IPv4 part) and gives every refusal. Header only, so that the callers
// inline it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavu::common {

// Reads text (len bytes) when it is one to eight groups of one to four hexadecimal digits
// (either case) separated by colons, with at most one "::" standing for one or more zero
// groups, and nothing else: a form that inet_pton(AF_INET6) accepts, read to the same 16
// bytes (network byte order). Returns false for any other text, which inet_pton then reads or
// refuses: false is no refusal. bytes is written only when it returns true.
inline bool read_hex_ipv6(const char *text, std::size_t len, uint8_t (&bytes)[16])
{
    const char *p = text;
    const char *const end = text + len;
    auto hex = [&]() -> int {
        if (p == end) {
            return -1;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        const unsigned char lower = static_cast<unsigned char>(c | 0x20);
        return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    };
    uint16_t groups[8];
    int count = 0;
    int gap = -1;  // the group count at the "::", or -1 without one
    if (p != end && *p == ':') {
        if (end - p < 2 || p[1] != ':') {
            return false;
        }
        gap = 0;
        p += 2;
    }
    while (p != end) {
        unsigned value = 0;
        int digits = 0;
        for (int d = hex(); d >= 0; d = hex()) {
            if (++digits > 4) {
                return false;
            }
            value = value << 4 | static_cast<unsigned>(d);
            ++p;
        }
        if (digits == 0 || count == 8) {
            return false;
        }
        groups[count++] = static_cast<uint16_t>(value);
        if (p == end) {
            break;
        }
        if (*p != ':') {
            return false;  // a dotted part, a zone, or no address: inet_pton's to read
        }
        ++p;
        if (p != end && *p == ':') {
            if (gap >= 0) {
                return false;
            }
            gap = count;
            ++p;
        } else if (p == end) {
            return false;  // one colon at the end
        }
    }
    if (gap < 0 ? count != 8 : count > 7) {
        return false;
    }
    const int zeros = 8 - count;
    for (int i = 0, out = 0; i < 8; ++i) {
        uint16_t value = 0;
        if (gap >= 0 && i >= gap && i < gap + zeros) {
            value = 0;
        } else {
            value = groups[out++];
        }
        bytes[2 * i] = static_cast<uint8_t>(value >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(value);
    }
    return true;
}

}  // namespace kavu::common
