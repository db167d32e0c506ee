// What the live element reads from the kernel it runs on: the route of one flow (rtnetlink
// RTM_GETROUTE, which applies the multipath hash as forwarding does), interfaces with their
// addresses, counters (RTM_GETLINK statistics) and speeds (sysfs), processor load from
// /proc/stat samples, memory from /proc/meminfo and a flow's conntrack counters.
//
// Addresses are of either family (IPv4 and IPv6 alike; a flow's two addresses are of one
// family), ports host-order numbers. The unspecified address (0.0.0.0 or ::) stands for none.
// Every reader returns what it found or an empty optional with the reason in *error; none
// throws. Each call opens its own netlink socket, so calls from many threads never share one.
#ifndef KAVU_LIVE_KERNEL_HPP
#define KAVU_LIVE_KERNEL_HPP

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavu_common/ip_address.hpp"

namespace kavu::live {

using common::IpAddress;
using common::IpFamily;

// True for 0.0.0.0 and ::, which stand for "no address" here.
inline bool unset(const IpAddress &a)
{
    for (const uint8_t b : a.bytes()) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

// fe80::/10: an address of its link alone, which a host further away cannot reach.
inline bool link_local(const IpAddress &a)
{
    return a.is_v6() && a.bytes()[0] == 0xfe && (a.bytes()[1] & 0xc0) == 0x80;
}

struct FiveTuple {
    IpAddress source;
    IpAddress destination;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint8_t protocol = 6;     // 6 TCP, 17 UDP
    uint32_t flow_label = 0;  // IPv6: the 20-bit flow label every probe of the flow carries
    IpFamily family() const { return destination.family(); }
};

enum class RouteKind {
    forward,   // leaves by oif, to gateway (or straight to the destination on a connected subnet)
    local,     // delivered to this host (the destination is one of its addresses)
    no_route,  // unreachable, prohibited, blackhole, or no route at all
};

struct RouteAnswer {
    RouteKind kind = RouteKind::no_route;
    int oif = 0;         // egress interface index (forward)
    IpAddress gateway;   // next hop; unset: the destination is on oif's subnet
    IpAddress prefsrc;   // the source address the kernel would use toward the destination
    std::string reason;  // for no_route: the kernel's answer in words
};

// The kernel's route for the flow as it arrives by interface iif (0: sent by this host).
// A flow that arrives on an interface the kernel would not forward from (forwarding off, a
// martian source) is no_route with the kernel's reason. An IPv6 flow's lookup carries its flow
// label as well (the kernel's multipath hash uses it under fib_multipath_hash_policy 0).
std::optional<RouteAnswer> route_lookup(const FiveTuple &flow, int iif, std::string *error);
// The route the kernel gives a packet of a raw socket that writes its own header (protocol
// IPPROTO_RAW, no ports) from source, one of this host's addresses, sent out by oif.
std::optional<RouteAnswer> raw_route_lookup(const IpAddress &source, const IpAddress &destination, int oif,
                                            std::string *error);

// A neighbour's link-layer address from the kernel's table (RTM_GETNEIGH); resolved only
// when the entry holds an address the kernel would send to (reachable, stale, delay, probe,
// permanent).
struct Neighbour {
    bool resolved = false;
    std::vector<uint8_t> lladdr;
};
std::optional<Neighbour> neighbour_lookup(int index, const IpAddress &address, std::string *error);

struct LinkCounters {
    uint64_t rx_bytes = 0, tx_bytes = 0;
    uint64_t rx_packets = 0, tx_packets = 0;
    uint64_t rx_errors = 0, tx_errors = 0;
    uint64_t rx_dropped = 0, tx_dropped = 0;
};

struct Link {
    int index = 0;
    std::string name;
    LinkCounters counters;
    uint32_t speed_kbps = 0;  // 0: unknown (sysfs has none, or the link is down)
    unsigned type = 0;        // ARPHRD_*
    unsigned flags = 0;       // IFF_*
};

struct InterfaceAddress {
    int index = 0;
    IpAddress address;
    uint8_t prefix_length = 32;
};

// Every interface, by RTM_GETLINK dump (speed from /sys/class/net/NAME/speed).
std::optional<std::vector<Link>> read_links(std::string *error);
// One interface by index; empty with "interface N is gone" when it no longer exists.
std::optional<Link> read_link(int index, std::string *error);
// Every address of either family of every interface, by RTM_GETADDR dump (IPv6 addresses
// still tentative or failed duplicate detection left out).
std::optional<std::vector<InterfaceAddress>> read_addresses(std::string *error);

// The interface whose subnet holds address (the longest prefix of its family wins), 0 when
// none does.
int interface_toward(const std::vector<InterfaceAddress> &addresses, const IpAddress &address);
// An address of the family of interface index (for IPv6 a global one before a link-local
// one), unset when it has none.
IpAddress address_of(const std::vector<InterfaceAddress> &addresses, int index, IpFamily family);
bool is_local(const std::vector<InterfaceAddress> &addresses, const IpAddress &address);

// Speed of an interface in kbit/s from sysfs text ("10000\n" Mbit/s), 0 for "-1" or junk.
uint32_t parse_speed_kbps(const std::string &text);

// Processor time counters of the "cpu" line of /proc/stat.
struct CpuTimes {
    uint64_t busy = 0;   // user + nice + system + irq + softirq + steal
    uint64_t total = 0;  // busy + idle + iowait
};
std::optional<CpuTimes> parse_proc_stat(const std::string &text);
// Share of memory in use, percent: (MemTotal - MemAvailable) / MemTotal.
std::optional<double> parse_meminfo(const std::string &text);
std::optional<double> memory_percent(std::string *error);

// Keeps /proc/stat samples (one every period, the last six minutes) and gives the load
// over the last one and five minutes; until that much history exists, over what there is
// (since the first sample, taken when it is made). Samples are taken by sample_if_due and
// by load.
class CpuSampler {
  public:
    explicit CpuSampler(std::chrono::milliseconds period = std::chrono::seconds(5));
    CpuSampler(const CpuSampler &) = delete;
    CpuSampler &operator=(const CpuSampler &) = delete;

    struct Load {
        double one_minute = 0;  // percent
        double five_minutes = 0;
    };
    std::optional<Load> load();

    // The load between samples, percent, from a series oldest first; for the tests.
    static double load_between(const CpuTimes &older, const CpuTimes &newer);

    // Takes a sample when the period has passed since the newest; the owner calls it at least
    // once a period (the element's housekeeping does, once a second), so that no thread of its
    // own waits between samples.
    void sample_if_due();

  private:
    bool sample();
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, CpuTimes>> samples_;
};

// A flow's conntrack entry counters, from the text of /proc/net/nf_conntrack.
struct ConntrackCounters {
    uint64_t packets = 0;  // original direction
    uint64_t bytes = 0;
    bool accounted = false;  // false: conntrack knows the flow but counts nothing (nf_conntrack_acct=0)
};
std::optional<ConntrackCounters> find_conntrack(const std::string &table, const FiveTuple &flow);

// /proc/net/nf_conntrack opened once (while the element may still read it) and reread on
// each call; empty when conntrack is off or the file could not be opened.
class ConntrackTable {
  public:
    ConntrackTable();
    ~ConntrackTable();
    ConntrackTable(const ConntrackTable &) = delete;
    ConntrackTable &operator=(const ConntrackTable &) = delete;
    bool available() const { return fd_ >= 0; }
    std::optional<ConntrackCounters> lookup(const FiveTuple &flow);

  private:
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace kavu::live

#endif  // KAVU_LIVE_KERNEL_HPP
