#include "kavu_common/loopback.hpp"

#include <arpa/inet.h>

namespace kavu::common {

bool is_loopback(const in_addr &address)
{
    return (ntohl(address.s_addr) >> 24) == 127;
}

bool is_loopback(const in6_addr &address)
{
    return IN6_IS_ADDR_LOOPBACK(&address);
}

bool is_loopback(const sockaddr &address)
{
    switch (address.sa_family) {
        case AF_INET:
            return is_loopback(reinterpret_cast<const sockaddr_in &>(address).sin_addr);
        case AF_INET6:
            return is_loopback(reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
        case AF_UNIX:
            return true;
        default:
            return false;
    }
}

}  // namespace kavu::common
