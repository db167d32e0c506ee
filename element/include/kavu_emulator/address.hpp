// IPv4 addresses and prefixes of the emulator: host byte order (10.0.0.1 is 0x0a000001), the
// compact form its tables and hot paths hold. Their text is the common address type's of both
// families (kavu_common/ip_address.hpp: read as the C library's inet_pton reads it, written as
// its inet_ntop writes it), so that every program of the project reads address text alike.
#ifndef KAVU_EMULATOR_ADDRESS_HPP
#define KAVU_EMULATOR_ADDRESS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavu_common/ip_address.hpp"

namespace kavu::emulator {

struct Prefix {
    uint32_t address = 0;  // network address (host bits zero)
    uint8_t length = 0;    // 0 to 32

    bool contains(uint32_t a) const { return length == 0 || ((a ^ address) >> (32 - length)) == 0; }
    bool operator==(const Prefix &) const = default;

    // The same prefix as the common type, and back (p: an IPv4 prefix).
    common::IpPrefix ip() const { return {common::IpAddress::v4(address), length}; }
    static Prefix of(const common::IpPrefix &p)
    {
        return {p.address().v4_host(), static_cast<uint8_t>(p.length())};
    }
};

// Parses dotted-decimal IPv4 text as inet_pton does: four decimals 0 to 255, no leading
// zeros, no short forms.
std::optional<uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(uint32_t address);
// "A.B.C.D/N" of an interface: its address and its subnet (N from 0 to 32, no leading zero).
struct AddressPrefix {
    uint32_t address = 0;
    Prefix subnet;
};
std::optional<AddressPrefix> parse_address_prefix(std::string_view text);
// "A.B.C.D/N" of a route or subnet: the host bits must be zero.
std::optional<Prefix> parse_prefix(std::string_view text);
std::string format_prefix(const Prefix &prefix);

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_ADDRESS_HPP
