// Small text helpers shared by the renderers: addresses, times, speeds, quoting.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace kavu::tool {

// Dotted-decimal text of an IPv4 socket address; "" for any other family.
std::string address_text(const sockaddr &sa);
// ADDRESS:PORT of an IPv4 socket address (port in network order in the record).
std::string endpoint_text(const sockaddr_in &a);
// "2023-11-14 22:13:20 UTC" in the local time zone; the number of seconds if it cannot be had.
std::string local_time(time_t t);
// An interface speed in kbit/s as the largest unit that divides it: 10000000 is "10G",
// 1500000 "1500M", 0 "-".
std::string speed_text(uint32_t kbps);
// A double-quoted Graphviz string: quotes and backslashes escaped, newlines as \n.
std::string dot_quote(const std::string &s);

}  // namespace kavu::tool
