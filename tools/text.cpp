/*
 * Turns addresses, ports, times and speeds into text for output. The functions keep no state, and
 * input that has no proper text gives an empty string, nullopt or a plain substitute instead of an
 * error.
 */
#include "text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "kavu_common/ip_endpoint.hpp"
#include "trace.hpp"

namespace kavu::tool {

std::string address_text(const sockaddr &sa)
{
    // A plain sockaddr has 16 bytes, too few for an IPv6 address, so other families are turned
    // away before anything is read.
    if (sa.sa_family != AF_INET) {
        return "";
    }
    const auto address = common::IpAddress::from_sockaddr(&sa);
    return address ? address->to_string() : "";
}

std::string address_text(const sockaddr_storage &address)
{
    const auto a = common::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr *>(&address));
    return a ? a->to_string() : "";
}

std::optional<uint16_t> port_of(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        // Copied into a local of the right type, so no pointer cast has to satisfy the aliasing
        // rules.
        sockaddr_in in{};
        std::memcpy(&in, &address, sizeof in);
        return ntohs(in.sin_port);
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &address, sizeof in6);
        return ntohs(in6.sin6_port);
    }
    return std::nullopt;
}

std::string endpoint_text(const Endpoint &end)
{
    return common::endpoint_text(end.address, end.port);
}

bool unspecified(const common::IpAddress &address)
{
    const auto &bytes = address.bytes();
    // Only the first size() bytes count, as the array may be longer than the address.
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(address.size()),
                       [](uint8_t b) { return b == 0; });
}

std::string local_time(time_t t)
{
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return std::to_string(static_cast<long long>(t));
    }
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return text;
}

std::string speed_text(uint32_t kbps)
{
    const struct {
        uint32_t scale;
        const char *unit;
    } units[] = {{1000000, "G"}, {1000, "M"}, {1, "K"}};
    // Units run from largest to smallest and only an exact division is taken, so no digits are
    // lost: 2500 is \"2500K\", not \"2.5M\".
    for (const auto &u : units) {
        if (kbps >= u.scale && kbps % u.scale == 0) {
            return std::to_string(kbps / u.scale) + u.unit;
        }
    }
    return "-";  // only 0 is left
}

std::string dot_quote(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace kavu::tool
