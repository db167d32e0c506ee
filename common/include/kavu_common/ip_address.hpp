// One address type and one prefix type for IPv4 and IPv6, shared by the model, the live element,
// the lab, the tool and the exporter, so that every program reads and writes address text alike.
//
// IpAddress: a family and 16 bytes in network order (an IPv4 address in the first 4, the rest
// zero). Texts are read as inet_pton reads them: dotted IPv4 (four decimals, no leading zeros, no
// short forms) or IPv6 in any of its forms (compressed "::", leading zeros in a group, upper or
// lower case hex, a trailing dotted IPv4 part); nothing else (no brackets, no zone "%eth0", no
// port, no spaces). to_string()/format() write the canonical text, as inet_ntop does (RFC 5952:
// lower case, no leading zeros, the longest run of two or more zero groups as "::", the first of
// equal runs; "::ffff:a.b.c.d" for a mapped IPv4 address). Equality, ordering (IPv4 before IPv6,
// then the bytes) and std::hash cover the family and the bytes. An IPv4-mapped IPv6 address is an
// IPv6 address: it equals no IPv4 address.
//
// IpPrefix: a network address (host bits zero) and a length (0 to 32 or 0 to 128). parse() reads
// "address/length" (length in decimal, no leading zero) and refuses host bits set;
// parse_interface() reads the same text of an interface, whose host bits are its own, and gives
// the address beside its masked subnet. contains() is false across families.
//
// Nothing here allocates but to_string(); parsing never throws. A failed parse is std::nullopt.
// The common forms of an interface's text (dotted IPv4 and a length) are read inline: a
// topology holds hundreds of thousands of them.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kavu_common/ipv4_text.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace kavu::common {

// The values are the socket families (AF_INET, AF_INET6) and the wire's ADDRESS_FAMILY_IPV4/IPV6.
enum class IpFamily : uint8_t { v4 = 2, v6 = 10 };

// "IPv4" or "IPv6", for messages.
const char *family_name(IpFamily family);

class IpAddress {
  public:
    // The longest text format() writes, with its terminating zero (INET6_ADDRSTRLEN).
    static constexpr std::size_t max_text = 46;

    // 0.0.0.0.
    constexpr IpAddress() = default;

    // Either family's text.
    static std::optional<IpAddress> parse(std::string_view text)
    {
        // The common dotted form at once (its first dot is its second, third or fourth
        // character, which no IPv6 text's is); else every IPv6 text has a colon and no IPv4
        // text has one.
        if (uint8_t b[4]; text.size() >= 7 && (text[1] == '.' || text[2] == '.' || text[3] == '.') &&
                          read_dotted_ipv4(text.data(), text.size(), b)) {
            return v4(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
        }
        return parse(text, text.find(':') == std::string_view::npos ? IpFamily::v4 : IpFamily::v6);
    }
    // Only the given family's text.
    static std::optional<IpAddress> parse(std::string_view text, IpFamily family);

    // host: the IPv4 address in host byte order (10.0.0.1 is 0x0a000001).
    static constexpr IpAddress v4(uint32_t host)
    {
        IpAddress a;
        if (std::is_constant_evaluated()) {
            a.bytes_[0] = static_cast<uint8_t>(host >> 24);
            a.bytes_[1] = static_cast<uint8_t>(host >> 16);
            a.bytes_[2] = static_cast<uint8_t>(host >> 8);
            a.bytes_[3] = static_cast<uint8_t>(host);
        } else {
            const uint32_t network = __builtin_bswap32(host);  // one store of the four bytes
            std::memcpy(a.bytes_.data(), &network, 4);
        }
        return a;
    }
    // bytes: the 16 bytes of an IPv6 address in network order.
    static constexpr IpAddress v6(const std::array<uint8_t, 16> &bytes)
    {
        IpAddress a;
        a.family_ = IpFamily::v6;
        a.bytes_ = bytes;
        return a;
    }
    // The address of a sockaddr_in or sockaddr_in6 (nullopt for any other family).
    static std::optional<IpAddress> from_sockaddr(const sockaddr *address);

    constexpr IpFamily family() const { return family_; }
    constexpr bool is_v4() const { return family_ == IpFamily::v4; }
    constexpr bool is_v6() const { return family_ == IpFamily::v6; }
    // 4 or 16: how many of bytes() the address has.
    constexpr std::size_t size() const { return is_v4() ? 4 : 16; }
    // 32 or 128.
    constexpr unsigned bits() const { return is_v4() ? 32U : 128U; }
    constexpr const std::array<uint8_t, 16> &bytes() const { return bytes_; }
    // The IPv4 address in host byte order (meaningful for an IPv4 address only).
    constexpr uint32_t v4_host() const
    {
        if (std::is_constant_evaluated()) {
            return uint32_t{bytes_[0]} << 24 | uint32_t{bytes_[1]} << 16 | uint32_t{bytes_[2]} << 8 |
                   bytes_[3];
        }
        uint32_t network = 0;  // one load of the four bytes
        std::memcpy(&network, bytes_.data(), 4);
        return __builtin_bswap32(network);
    }
    // Bit i (0 is the most significant bit of the first byte).
    constexpr bool bit(unsigned i) const { return ((bytes_[i / 8] >> (7 - i % 8)) & 1U) != 0; }
    // The address with every bit from length on cleared (length past bits() keeps them all).
    constexpr IpAddress masked(unsigned length) const
    {
        if (length >= bits()) {
            return *this;
        }
        if (is_v4()) {
            return v4(length == 0 ? 0 : v4_host() & ~0U << (32 - length));
        }
        IpAddress a = *this;
        // The byte the length ends in keeps its first bits; every byte after it is cleared.
        std::size_t clear_from = length / 8;
        if (length % 8 != 0) {
            a.bytes_[clear_from] &= static_cast<uint8_t>(0xffU << (8 - length % 8));
            ++clear_from;
        }
        for (std::size_t i = clear_from; i < 16; ++i) {
            a.bytes_[i] = 0;
        }
        return a;
    }

    // Writes the canonical text and its terminating zero into out; returns its length.
    std::size_t format(char (&out)[max_text]) const;
    std::string to_string() const;
    // Fills a sockaddr_in or sockaddr_in6 with the address and port (host byte order); returns
    // the size of the one filled.
    std::size_t to_sockaddr(uint16_t port, sockaddr_storage &out) const;

    friend constexpr bool operator==(const IpAddress &, const IpAddress &) = default;
    friend constexpr std::strong_ordering operator<=>(const IpAddress &a, const IpAddress &b)
    {
        if (auto c = a.family_ <=> b.family_; c != 0) {
            return c;
        }
        return a.bytes_ <=> b.bytes_;
    }

  private:
    IpFamily family_ = IpFamily::v4;
    std::array<uint8_t, 16> bytes_{};
};

struct IpInterface;

class IpPrefix {
  public:
    // 0.0.0.0/0.
    constexpr IpPrefix() = default;
    // The prefix of address's first length bits (length past the family's bits is cut to them).
    constexpr IpPrefix(const IpAddress &address, unsigned length)
        : address_(address.masked(length)),
          length_(static_cast<uint8_t>(length < address.bits() ? length : address.bits()))
    {
    }

    // "address/length" of a route or subnet: the host bits must be zero.
    static std::optional<IpPrefix> parse(std::string_view text);
    // "address/length" of an interface: any host bits.
    static std::optional<IpInterface> parse_interface(std::string_view text);

    constexpr const IpAddress &address() const { return address_; }
    constexpr unsigned length() const { return length_; }
    constexpr IpFamily family() const { return address_.family(); }
    bool contains(const IpAddress &address) const;
    // The prefix's last address: every host bit set.
    IpAddress last() const;
    std::string to_string() const;

    friend constexpr bool operator==(const IpPrefix &, const IpPrefix &) = default;
    friend constexpr std::strong_ordering operator<=>(const IpPrefix &a, const IpPrefix &b)
    {
        if (auto c = a.address_ <=> b.address_; c != 0) {
            return c;
        }
        return a.length_ <=> b.length_;
    }

  private:
    IpAddress address_;
    uint8_t length_ = 0;
};

// An interface's own address and its subnet (the address masked to the length).
struct IpInterface {
    IpAddress address;
    IpPrefix subnet;
};

inline std::optional<IpInterface> IpPrefix::parse_interface(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view len = text.substr(slash + 1);
    // One to three decimal digits, without a leading zero.
    if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) {
        return std::nullopt;
    }
    unsigned length = 0;
    for (const char c : len) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        length = length * 10 + static_cast<unsigned>(c - '0');
    }
    const auto address = IpAddress::parse(text.substr(0, slash));
    if (!address || length > address->bits()) {
        return std::nullopt;
    }
    return IpInterface{*address, IpPrefix(*address, length)};
}

}  // namespace kavu::common

template <>
struct std::hash<kavu::common::IpAddress> {
    std::size_t operator()(const kavu::common::IpAddress &a) const noexcept;
};
template <>
struct std::hash<kavu::common::IpPrefix> {
    std::size_t operator()(const kavu::common::IpPrefix &p) const noexcept;
};
