#include "text.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace kavu::tool {

std::string address_text(const sockaddr &sa)
{
    if (sa.sa_family != AF_INET) {
        return "";
    }
    sockaddr_in in{};
    std::memcpy(&in, &sa, sizeof in);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

std::string endpoint_text(const sockaddr_in &a)
{
    sockaddr sa{};
    std::memcpy(&sa, &a, sizeof a);
    return address_text(sa) + ":" + std::to_string(ntohs(a.sin_port));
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
