// Private to libkavu_core: how the records' numbers travel on the wire (see
// transport_private.hpp), shared by the table conversion and the one-pass answer decoder.
#ifndef KAVU_CORE_WIRE_CODECS_HPP
#define KAVU_CORE_WIRE_CODECS_HPP

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "transport_private.hpp"

namespace kavu::core::codec {

// How a number of the record's type T travels as W, the type of its meaning on the wire:
// encode gives the wire value of a record value, decode the record value of a wire value
// (false when it does not fit the record's width).
//
// Same: a signed quantity at the record's width (timestamps).
struct Same {
    template <typename T, typename W>
    static W encode(T v)
    {
        return static_cast<W>(v);
    }
    template <typename T, typename W>
    static bool decode(W w, T *out)
    {
        if (!fits<T>(w)) {
            return false;
        }
        *out = static_cast<T>(w);
        return true;
    }
};
// Bits: an unsigned quantity held in a signed record field of the same width (a TTL of 200
// is the int8 bits 0xc8); on the wire the unsigned number those bits make.
struct Bits {
    template <typename T, typename W>
    static W encode(T v)
    {
        return static_cast<W>(static_cast<std::make_unsigned_t<T>>(v));
    }
    template <typename T, typename W>
    static bool decode(W w, T *out)
    {
        using U = std::make_unsigned_t<T>;
        if (!fits<U>(w)) {
            return false;
        }
        *out = static_cast<T>(static_cast<U>(w));
        return true;
    }
};
// Port: the record holds the 16 bits of a sockaddr_in port field (network byte order); the
// wire carries the port number.
struct Port {
    template <typename T, typename W>
    static W encode(T v)
    {
        return static_cast<W>(ntohs(static_cast<uint16_t>(v)));
    }
    template <typename T, typename W>
    static bool decode(W w, T *out)
    {
        if (!fits<uint16_t>(w)) {
            return false;
        }
        *out = static_cast<T>(htons(static_cast<uint16_t>(w)));
        return true;
    }
};
// Flag: a record byte that is 0 or not, a bool on the wire; true arrives as 1.
struct Flag {
    template <typename T, typename W>
    static W encode(T v)
    {
        return v != 0;
    }
    template <typename T, typename W>
    static bool decode(W w, T *out)
    {
        *out = w ? 1 : 0;
        return true;
    }
};
// The path-trace enumerations: wire value = record value + 1 for a record value of 0 or
// more, the record value itself below 0, so that 0 stays ..._UNSPECIFIED (absent) and every
// value of the record's width travels, members of the C enumeration or not.
struct Shifted {
    template <typename T>
    static int encode(T v)
    {
        return v >= 0 ? static_cast<int>(v) + 1 : static_cast<int>(v);
    }
    template <typename T>
    static bool decode(int w, T *out)
    {
        const int64_t v = w > 0 ? int64_t{w} - 1 : int64_t{w};
        if (!fits<T>(v)) {
            return false;
        }
        *out = static_cast<T>(v);
        return true;
    }
};
// Enumerations numbered as the record's values (IP protocol, address family), whose 0 is not
// a value the records send.
struct Numbered {
    template <typename T>
    static int encode(T v)
    {
        return static_cast<int>(v);
    }
    template <typename T>
    static bool decode(int w, T *out)
    {
        if (!fits<T>(w)) {
            return false;
        }
        *out = static_cast<T>(w);
        return true;
    }
};

template <typename T, typename W>
std::string does_not_fit(W value)
{
    std::string what = ": ";
    if constexpr (std::is_same_v<W, bool>) {
        what += value ? "true" : "false";
    } else {
        what += std::to_string(value);
    }
    return what + " does not fit in " + std::to_string(8 * sizeof(T)) + " bits";
}

}  // namespace kavu::core::codec

#endif  // KAVU_CORE_WIRE_CODECS_HPP
