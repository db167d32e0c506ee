// The loopback rule of kavu's programs: credentials travel without TLS only to or on a
// loopback address (any 127/8 address, ::1) or a unix socket, where nobody else can read them.
#ifndef KAVU_COMMON_LOOPBACK_HPP
#define KAVU_COMMON_LOOPBACK_HPP

#include <netinet/in.h>
#include <sys/socket.h>

namespace kavu::common {

bool is_loopback(const in_addr &address);   // 127/8
bool is_loopback(const in6_addr &address);  // ::1 alone (a v4-mapped address is not)
bool is_loopback(const sockaddr &address);  // as above by family; AF_UNIX counts

}  // namespace kavu::common

#endif  // KAVU_COMMON_LOOPBACK_HPP
