// IPv4 addresses and prefixes of the emulator: host byte order (10.0.0.1 is 0x0a000001), read
// as the C library's inet_pton reads them (what it refuses is refused) and written through its
// inet_ntop, so that every program of the project reads address text alike.
#ifndef KAVU_EMULATOR_ADDRESS_HPP
#define KAVU_EMULATOR_ADDRESS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavu::emulator {

struct Prefix {
    uint32_t address = 0;  // network address (host bits zero)
    uint8_t length = 0;    // 0 to 32

    bool contains(uint32_t a) const { return length == 0 || ((a ^ address) >> (32 - length)) == 0; }
    bool operator==(const Prefix &) const = default;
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
