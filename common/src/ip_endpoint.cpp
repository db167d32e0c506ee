#include "kavu_common/ip_endpoint.hpp"

#include <algorithm>

namespace kavu::common {
namespace {

std::optional<uint16_t> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (const char c : text) {
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port <= 65535 ? std::optional<uint16_t>(static_cast<uint16_t>(port)) : std::nullopt;
}

}  // namespace

bool looks_ipv6(std::string_view text)
{
    return (!text.empty() && text.front() == '[') || std::count(text.begin(), text.end(), ':') > 1;
}

std::optional<IpEndpoint> parse_endpoint(std::string_view text)
{
    std::string_view address = text, port;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        // [ADDRESS] or [ADDRESS]:PORT, nothing else after the brackets.
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        address = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return std::nullopt;
        }
        has_port = !rest.empty();
        port = has_port ? rest.substr(1) : rest;
    } else if (!looks_ipv6(text)) {
        const auto colon = text.find(':');
        has_port = colon != std::string_view::npos;
        address = text.substr(0, colon);
        port = has_port ? text.substr(colon + 1) : std::string_view();
    }
    const auto parsed = IpAddress::parse(address, looks_ipv6(text) ? IpFamily::v6 : IpFamily::v4);
    if (!parsed) {
        return std::nullopt;
    }
    IpEndpoint endpoint{*parsed, std::nullopt};
    if (has_port) {
        endpoint.port = parse_port(port);
        if (!endpoint.port) {
            return std::nullopt;
        }
    }
    return endpoint;
}

std::string endpoint_text(const IpAddress &address, uint16_t port)
{
    const std::string text = address.to_string();
    return (address.is_v6() ? "[" + text + "]" : text) + ":" + std::to_string(port);
}

}  // namespace kavu::common
