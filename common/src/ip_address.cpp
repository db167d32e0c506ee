// Address and prefix text of both families, through the C library's inet_pton and inet_ntop
// (the common dotted IPv4 form and IPv6 form of hexadecimal groups read at once first), so
// that what it refuses is refused.
#include "kavu_common/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "kavu_common/ipv4_text.hpp"
#include "kavu_common/ipv6_text.hpp"

namespace kavu::common {

static_assert(static_cast<int>(IpFamily::v4) == AF_INET);
static_assert(static_cast<int>(IpFamily::v6) == AF_INET6);
static_assert(IpAddress::max_text == INET6_ADDRSTRLEN);

const char *family_name(IpFamily family)
{
    return family == IpFamily::v6 ? "IPv6" : "IPv4";
}

std::optional<IpAddress> IpAddress::parse(std::string_view text, IpFamily family)
{
    if (family == IpFamily::v4) {
        if (uint8_t b[4]; read_dotted_ipv4(text.data(), text.size(), b)) {
            return IpAddress::v4(uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]);
        }
    }
    if (family == IpFamily::v6) {
        if (uint8_t b[16]; read_hex_ipv6(text.data(), text.size(), b)) {
            std::array<uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), b, sizeof b);
            return IpAddress::v6(bytes);
        }
    }
    // inet_pton wants a terminated text: the longest it reads is shorter than max_text, and a
    // zero byte inside would end it early.
    char buffer[max_text];
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    if (family == IpFamily::v4) {
        in_addr in{};
        if (inet_pton(AF_INET, buffer, &in) != 1) {
            return std::nullopt;
        }
        return IpAddress::v4(ntohl(in.s_addr));
    }
    in6_addr in6{};
    if (inet_pton(AF_INET6, buffer, &in6) != 1) {
        return std::nullopt;
    }
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6, 16);
    return IpAddress::v6(bytes);
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr *address)
{
    if (address == nullptr) {
        return std::nullopt;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return IpAddress::v4(ntohl(in.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &in6.sin6_addr, 16);
        return IpAddress::v6(bytes);
    }
    return std::nullopt;
}

std::size_t IpAddress::format(char (&out)[max_text]) const
{
    const int af = is_v4() ? AF_INET : AF_INET6;
    if (inet_ntop(af, bytes_.data(), out, sizeof out) == nullptr) {
        out[0] = '\0';  // cannot happen: the buffer holds the longest text of either family
        return 0;
    }
    return std::strlen(out);
}

std::string IpAddress::to_string() const
{
    char text[max_text];
    const std::size_t len = format(text);
    return std::string(text, len);
}

std::size_t IpAddress::to_sockaddr(uint16_t port, sockaddr_storage &out) const
{
    std::memset(&out, 0, sizeof out);
    if (is_v4()) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, bytes_.data(), 4);
        std::memcpy(&out, &in, sizeof in);
        return sizeof in;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text)
{
    const auto parsed = parse_interface(text);
    if (!parsed || parsed->address != parsed->subnet.address()) {
        return std::nullopt;
    }
    return parsed->subnet;
}

bool IpPrefix::contains(const IpAddress &address) const
{
    return address.family() == family() && address.masked(length_) == address_;
}

IpAddress IpPrefix::last() const
{
    if (address_.is_v4()) {
        return IpAddress::v4(length_ == 0 ? ~0U : address_.v4_host() | ~(~0U << (32 - length_)));
    }
    auto bytes = address_.bytes();
    for (unsigned bit = length_; bit < 128; ++bit) {
        bytes[bit / 8] |= static_cast<uint8_t>(0x80U >> (bit % 8));
    }
    return IpAddress::v6(bytes);
}

std::string IpPrefix::to_string() const
{
    return address_.to_string() + "/" + std::to_string(length_);
}

}  // namespace kavu::common

namespace {

// Mixes a 64-bit word (the finaliser of splitmix64), so that nearby addresses spread.
uint64_t mix(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::size_t std::hash<kavu::common::IpAddress>::operator()(const kavu::common::IpAddress &a) const noexcept
{
    uint64_t hi = 0;
    uint64_t lo = 0;
    std::memcpy(&hi, a.bytes().data(), 8);
    std::memcpy(&lo, a.bytes().data() + 8, 8);
    return static_cast<std::size_t>(mix(mix(hi ^ static_cast<uint64_t>(a.family())) ^ lo));
}

std::size_t std::hash<kavu::common::IpPrefix>::operator()(const kavu::common::IpPrefix &p) const noexcept
{
    return std::hash<kavu::common::IpAddress>{}(p.address()) ^ mix(p.length() + 1);
}
