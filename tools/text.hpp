// Small text helpers shared by the renderers: addresses, times, speeds, quoting.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "kavu_common/ip_address.hpp"

namespace kavu::tool {

struct Endpoint;

// Dotted-decimal text of an IPv4 socket address (the 16-byte records of pathtrace.h); "" for
// any other family.
std::string address_text(const sockaddr &sa);
// The text of a sockaddr_in or sockaddr_in6 (dotted decimal, or IPv6 as inet_ntop writes
// it); "" for any other family (AF_UNSPEC: no address).
std::string address_text(const sockaddr_storage &address);
// The port (host byte order) of a sockaddr_in or sockaddr_in6; nullopt for any other family.
std::optional<uint16_t> port_of(const sockaddr_storage &address);
// ADDRESS:PORT, an IPv6 address in brackets: "10.10.1.10:40000", "[2001:db8::1]:443".
std::string endpoint_text(const Endpoint &end);
// The address of no host: 0.0.0.0 or ::, which an element fills in for a hop without one.
bool unspecified(const common::IpAddress &address);
// "2023-11-14 22:13:20 UTC" in the local time zone; the number of seconds if it cannot be had.
std::string local_time(time_t t);
// An interface speed in kbit/s as the largest unit that divides it: 10000000 is "10G",
// 1500000 "1500M", 0 "-".
std::string speed_text(uint32_t kbps);
// A double-quoted Graphviz string: quotes and backslashes escaped, newlines as \n.
std::string dot_quote(const std::string &s);

}  // namespace kavu::tool
