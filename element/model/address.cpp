// IPv4 address and prefix text of the model, through the common address type of both families
// (kavu_common/ip_address.hpp): read as inet_pton reads it, written as inet_ntop writes it.
#include "kavu_emulator/address.hpp"

namespace kavu::emulator {

std::optional<uint32_t> parse_ipv4(std::string_view text)
{
    const auto address = common::IpAddress::parse(text, common::IpFamily::v4);
    return address ? std::optional<uint32_t>(address->v4_host()) : std::nullopt;
}

std::string format_ipv4(uint32_t a)
{
    return common::IpAddress::v4(a).to_string();
}

std::optional<AddressPrefix> parse_address_prefix(std::string_view text)
{
    const auto parsed = common::IpPrefix::parse_interface(text);
    if (!parsed || !parsed->address.is_v4()) {
        return std::nullopt;
    }
    return AddressPrefix{parsed->address.v4_host(), Prefix::of(parsed->subnet)};
}

std::optional<Prefix> parse_prefix(std::string_view text)
{
    const auto parsed = common::IpPrefix::parse(text);
    if (!parsed || !parsed->address().is_v4()) {
        return std::nullopt;
    }
    return Prefix::of(*parsed);
}

std::string format_prefix(const Prefix &p)
{
    return p.ip().to_string();
}

}  // namespace kavu::emulator
