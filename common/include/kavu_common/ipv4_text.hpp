// Dotted IPv4 text read at once, as inet_pton(AF_INET) reads it: the common form of every
// address the project's programs read, on their hot paths (an answer's hops, a topology's
// interfaces). Header only, so that the callers inline it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavu::common {

// Reads text (len bytes, no zero byte among them) when it is four decimal parts of 0 to 255,
// each of one to three digits without a leading zero, three dots and nothing else: what
// inet_pton(AF_INET) accepts. bytes gets the parts, the first first (network byte order), and
// is written only when the text is one.
inline bool read_dotted_ipv4(const char *text, std::size_t len, uint8_t (&bytes)[4])
{
    // Part by part: one digit, then up to two more (none after a leading zero), then a dot
    // before each part but the first.
    const char *p = text;
    const char *const end = text + len;
    auto digit = [&]() -> unsigned {
        return p != end ? static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0' : 10;
    };
    uint8_t parts[4];
    for (std::size_t part = 0; part < 4; ++part) {
        if (part != 0) {
            if (p == end || *p != '.') {
                return false;
            }
            ++p;
        }
        unsigned value = digit();
        if (value > 9) {
            return false;
        }
        ++p;
        for (int more = 0; more < 2 && value != 0; ++more) {
            const unsigned d = digit();
            if (d > 9) {
                break;
            }
            value = value * 10 + d;
            ++p;
        }
        if (value > 255 || digit() <= 9) {
            return false;  // past 255, a fourth digit, or a digit after a leading zero
        }
        parts[part] = static_cast<uint8_t>(value);
    }
    if (p != end) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = parts[i];
    }
    return true;
}

}  // namespace kavu::common
