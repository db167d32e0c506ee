// IPv4 address and prefix text, through the C library (the common dotted form read here first,
// as inet_pton reads it).
#include "kavu_emulator/address.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "kavu_common/ipv4_text.hpp"

namespace kavu::emulator {

std::optional<uint32_t> parse_ipv4(std::string_view text)
{
    // The common form at once; anything else goes to inet_pton, so a text is refused only by it.
    if (uint8_t b[4]; kavu::common::read_dotted_ipv4(text.data(), text.size(), b)) {
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    }
    // inet_pton reads the four dotted decimals only: no short forms, no octal or hex parts,
    // no leading zeros (010.10.1.10 is refused, not read as 10.10.1.10 or 8.10.1.10).
    char buffer[INET_ADDRSTRLEN];
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    in_addr in{};
    if (inet_pton(AF_INET, buffer, &in) != 1) {
        return std::nullopt;
    }
    return ntohl(in.s_addr);
}

std::string format_ipv4(uint32_t a)
{
    in_addr in{};
    in.s_addr = htonl(a);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, text, sizeof text);
}

std::optional<AddressPrefix> parse_address_prefix(std::string_view text)
{
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view len = text.substr(slash + 1);
    // One or two decimal digits, without a leading zero.
    if (len.empty() || len.size() > 2 ||
        !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (len.size() == 2 && len[0] == '0')) {
        return std::nullopt;
    }
    const int length = len.size() == 1 ? len[0] - '0' : (len[0] - '0') * 10 + (len[1] - '0');
    const auto address = parse_ipv4(text.substr(0, slash));
    if (!address || length > 32) {
        return std::nullopt;
    }
    const uint32_t mask = length == 0 ? 0U : ~0U << (32 - length);
    return AddressPrefix{*address, Prefix{*address & mask, static_cast<uint8_t>(length)}};
}

std::optional<Prefix> parse_prefix(std::string_view text)
{
    const auto parsed = parse_address_prefix(text);
    if (!parsed || parsed->address != parsed->subnet.address) {
        return std::nullopt;
    }
    return parsed->subnet;
}

std::string format_prefix(const Prefix &p)
{
    return format_ipv4(p.address) + "/" + std::to_string(p.length);
}

}  // namespace kavu::emulator
