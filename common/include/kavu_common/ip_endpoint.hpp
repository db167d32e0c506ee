// An address with a port, as the programs read it from a command line or a URL and write it:
// "10.10.1.10:40000" and "[2001:db8::1]:443"; where a port may be left out, also "10.10.1.10",
// "[2001:db8::1]" and "2001:db8::1" (an IPv6 address takes brackets before a port, since its own
// colons would hide the port's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavu_common/ip_address.hpp"

namespace kavu::common {

struct IpEndpoint {
    IpAddress address;
    std::optional<uint16_t> port;  // host byte order; nullopt when the text gives none
};

// Whether text is written in an IPv6 form: it opens with a bracket, or holds two colons. A
// text that does not parse is told apart so in messages.
bool looks_ipv6(std::string_view text);

// Reads one of the forms above: the address as IpAddress::parse() reads it (of the family
// the form says), the port as one to five decimal digits up to 65535; nothing else (no host
// name, no zone, no spaces).
std::optional<IpEndpoint> parse_endpoint(std::string_view text);

// ADDRESS:PORT, an IPv6 address in brackets.
std::string endpoint_text(const IpAddress &address, uint16_t port);

}  // namespace kavu::common
