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
    // One pass: each part's value grows digit by digit (refused past 255 and after a leading
    // zero, which also bounds it to three digits), each dot ends a part. The parts gather in
    // one word, written out at the end: four byte stores read back as a word would stall.
    if (len < 7 || len > 15) {
        return false;
    }
    uint32_t word = 0;
    unsigned part = 0;
    unsigned value = 0;
    unsigned digits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned c = static_cast<unsigned char>(text[i]);
        if (c == '.') {
            if (digits == 0 || part == 3) {
                return false;
            }
            word |= static_cast<uint32_t>(value) << (8 * part);
            ++part;
            value = 0;
            digits = 0;
            continue;
        }
        const unsigned d = c - '0';
        if (d > 9 || (digits != 0 && value == 0)) {
            return false;  // not a digit, or a digit after a leading zero
        }
        value = value * 10 + d;
        if (value > 255) {
            return false;
        }
        ++digits;
    }
    if (digits == 0 || part != 3) {
        return false;
    }
    word |= static_cast<uint32_t>(value) << 24;
    // The first part first: the word's lowest byte.
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(word >> (8 * i));
    }
    return true;
}

}  // namespace kavu::common
