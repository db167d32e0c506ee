// The network model: nodes, their interfaces, links and routes, as the loader builds them
// from a topology file. A Network is immutable once loaded (its cache of computed routes is
// filled on use, safely from several threads).
//
// An interface has an IPv4 address, an IPv6 address and subnet (Network::interfaces6, kept
// beside the interfaces so that an IPv4-only network carries nothing of IPv6), or both. Each
// family has its own subnets, routes, host lists and computed next hops over the same nodes and
// links; a link carries a family when both its ends have an address of it.
#ifndef KAVU_EMULATOR_NETWORK_HPP
#define KAVU_EMULATOR_NETWORK_HPP

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavu_common/ip_address.hpp"
#include "kavu_emulator/address.hpp"
#include "kavu_emulator/measurement.hpp"
#include "kavu_emulator/prefix_trie.hpp"

namespace kavu::emulator {

enum class Failure { none, error, no_data };

// Host addresses first to last, both included (one host: first == last), of either family.
template <class Address>
struct BasicHostRange {
    Address first{};
    Address last{};
    bool operator==(const BasicHostRange &) const = default;
};
using HostRange = BasicHostRange<uint32_t>;
using HostRange6 = BasicHostRange<common::IpAddress>;

// An interface's counter rates per second, in thousandths (octets, packets) so that the
// counters are exact.
struct InterfaceRates {
    uint64_t rx_octets_milli = 0;
    uint64_t tx_octets_milli = 0;
    uint64_t rx_errors_milli = 0;
    uint64_t tx_errors_milli = 0;
    uint64_t rx_discards_milli = 0;
    uint64_t tx_discards_milli = 0;
    bool operator==(const InterfaceRates &) const = default;
};

struct Interface {
    std::string name;
    uint32_t address = 0;  // 0.0.0.0/0 of an interface without an IPv4 address
    Prefix subnet;
    uint32_t speed_kbps = 0;  // carried on the wire in kbit/s (10G is 10000000)
    // Its counter rates: an index into Network::interface_rates, which holds each set of rates
    // once for interfaces that follow each other (mostly all have their speed's defaults), so
    // that the record of each of a large network's interfaces stays small.
    uint32_t rates = 0;
    uint32_t counter_seed = 0;  // counters start from here (from the names)
    int node = -1;              // owning node
    int link = -1;              // link it ends, -1: none (a stub subnet)
    int peer = -1;              // interface at the far end of that link
    // The hosts of a stub subnet as the file lists them: an index into Network::host_lists,
    // -1 when the file lists none (then every address of the subnet but this interface's own
    // is taken to be a host that answers).
    int host_list = -1;
    bool v4 = true;  // false: an IPv6-only interface (its IPv6 side is its only address)
};

// An interface's IPv6 side: its address and subnet, or none (an address that is not IPv6).
using Address6 = common::IpAddress;
using Prefix6 = common::IpPrefix;
struct Interface6 {
    Address6 address;
    Prefix6 subnet;
    int host_list = -1;  // its IPv6 hosts: an index into Network::host_lists6, -1: none listed
    bool present() const { return address.is_v6(); }
};

template <class P>
struct BasicRoute {
    P prefix;
    std::vector<int> egress;  // egress interfaces (indexes into Network::interfaces), sorted
};
using Route = BasicRoute<Prefix>;
using Route6 = BasicRoute<Prefix6>;

struct Node {
    std::string name;
    bool pathtrace = true;  // false: answers as a plain traceroute hop
    Failure failure = Failure::none;
    uint8_t failure_status = 0;  // node_status of an erroring hop
    Wave cpu;
    Wave memory;
    double response_ms = 0;           // added to the round-trip time of this hop only
    double answer_delay_ms = 0;       // wall-clock time the element waits before it gives this hop
    double drop_ratio = 0;            // share of the flow's packets this hop drops
    std::optional<uint8_t> set_dscp;  // DSCP written on the flow as it leaves
    std::vector<int> interfaces;      // indexes into Network::interfaces
    bool static_routes = false;       // true: routes listed (perhaps none); false: computed
    std::vector<Route> routes;
    PrefixTrie<int> route_table;  // prefix -> index into routes
};

// A node's listed IPv6 routes (its static_routes holds for both families), kept beside the
// nodes so that a node's record, which every hop reads, stays as small as IPv4 needs.
struct Routes6 {
    std::vector<Route6> routes;
    PrefixTrie<int, Prefix6> table;  // prefix -> index into routes
};

struct Link {
    int a = -1, b = -1;    // interfaces
    double delay_ms = 0;   // one way, each direction
    double jitter_ms = 0;  // each crossing's delay is drawn evenly from delay_ms +- jitter_ms
    double loss = 0;       // share of the packets lost in each direction, 0 to 1
    uint32_t cost = 1;
};

struct Network {
    std::string name;    // "name" of the file, or its path
    std::string source;  // where it was read from
    std::vector<Node> nodes;
    // Per node (same index), its IPv6 routes; empty when no node lists any.
    std::vector<Routes6> routes6;
    std::vector<Interface> interfaces;
    std::vector<InterfaceRates> interface_rates;  // Interface::rates
    // The IPv6 side of each interface (same index); empty when no interface has an IPv6 address.
    std::vector<Interface6> interfaces6;
    std::vector<Link> links;
    // The host lists of stub subnets (Interface::host_list): ranges sorted by address, none
    // overlapping, each inside its subnet and without the router's address.
    std::vector<std::vector<HostRange>> host_lists;
    std::vector<std::vector<HostRange6>> host_lists6;  // the same of IPv6 stubs (Interface6::host_list)
    bool varying_links = false;                        // some link has jitter or loss
    int element = 0;                                   // the node the element is named for
    uint8_t initial_ttl = 64;
    // Every interface subnet -> the interfaces on it (one, or the two ends of a link). The
    // loader refuses subnets that overlap, so the subnet that holds an address is its longest match.
    PrefixTable<std::vector<int>> subnets;
    PrefixTable<std::vector<int>, Prefix6> subnets6;  // the same of the IPv6 subnets
    // Per interface (same index), what forwarding out of it needs in one small record, so
    // that a hop touches no more than that: the node and interface at the far end of its link
    // (-1 for a stub) and the link's delay.
    struct Across {
        int node = -1;
        int interface = -1;
        double delay_ms = 0;
    };
    std::vector<Across> across;
    std::unordered_map<std::string, int> node_by_name;

    int find_node(const std::string &name) const;

    // The listed hosts of interface's subnet; null when the file lists none.
    const std::vector<HostRange> *hosts(int interface) const
    {
        const int list = interfaces[static_cast<size_t>(interface)].host_list;
        return list < 0 ? nullptr : &host_lists[static_cast<size_t>(list)];
    }
    // The same of its IPv6 subnet (hosts6 of the file).
    const std::vector<HostRange6> *hosts6(int interface) const
    {
        const int list = has_v6(interface) ? interfaces6[static_cast<size_t>(interface)].host_list : -1;
        return list < 0 ? nullptr : &host_lists6[static_cast<size_t>(list)];
    }
    // Whether a host with address answers on interface's subnet of that family: a listed one,
    // or, without a list, any address of the subnet but the interface's own; none on a link's
    // subnet.
    bool host_present(int interface, uint32_t address) const;
    bool host_present(int interface, const Address6 &address) const;
    const Routes6 &ipv6_routes(int node) const
    {
        static const Routes6 none;
        return routes6.empty() ? none : routes6[static_cast<size_t>(node)];
    }
    // Whether interface has an IPv4 address.
    bool has_v4(int interface) const { return interfaces[static_cast<size_t>(interface)].v4; }
    // Whether interface has an IPv6 address.
    bool has_v6(int interface) const
    {
        return !interfaces6.empty() && interfaces6[static_cast<size_t>(interface)].present();
    }

    // Shortest-path next hops of every node toward the nodes attached to subnet, every
    // equal-cost next hop kept (egress interfaces sorted by the next hop's address).
    // Computed on first use and kept (a bounded cache); safe from several threads.
    using NextHops = std::shared_ptr<const std::vector<std::vector<int>>>;
    NextHops computed_next_hops(const Prefix &subnet) const;
    // The same over the links that carry IPv6, sorted by the next hop's IPv6 address.
    NextHops computed_next_hops(const Prefix6 &subnet) const;

  private:
    template <class Family>
    NextHops compute_next_hops(const typename Family::Prefix &subnet) const;

    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<uint64_t, NextHops> cache_;
    mutable std::unordered_map<Prefix6, NextHops> cache6_;
};

// What the path engine and the computed routes read of one family, so that one piece of code
// serves both: IPv4 (addresses in host byte order) and IPv6.
struct FamilyV4 {
    using Address = uint32_t;
    using Prefix = emulator::Prefix;
    static bool has(const Network &net, int f) { return net.has_v4(f); }
    static Address address(const Network &net, int f)
    {
        return net.interfaces[static_cast<size_t>(f)].address;
    }
    static const Prefix &subnet(const Network &net, int f)
    {
        return net.interfaces[static_cast<size_t>(f)].subnet;
    }
    static const PrefixTable<std::vector<int>> &subnets(const Network &net) { return net.subnets; }
    static const std::vector<Route> &routes(const Network &net, int node)
    {
        return net.nodes[static_cast<size_t>(node)].routes;
    }
    static const PrefixTrie<int> &route_table(const Network &net, int node)
    {
        return net.nodes[static_cast<size_t>(node)].route_table;
    }
    static unsigned length(const Prefix &p) { return p.length; }
};

struct FamilyV6 {
    using Address = Address6;
    using Prefix = Prefix6;
    static bool has(const Network &net, int f) { return net.has_v6(f); }
    static const Address &address(const Network &net, int f)
    {
        return net.interfaces6[static_cast<size_t>(f)].address;
    }
    static const Prefix &subnet(const Network &net, int f)
    {
        return net.interfaces6[static_cast<size_t>(f)].subnet;
    }
    static const PrefixTable<std::vector<int>, Prefix6> &subnets(const Network &net) { return net.subnets6; }
    static const std::vector<Route6> &routes(const Network &net, int node)
    {
        return net.ipv6_routes(node).routes;
    }
    static const PrefixTrie<int, Prefix6> &route_table(const Network &net, int node)
    {
        return net.ipv6_routes(node).table;
    }
    static unsigned length(const Prefix &p) { return p.length(); }
};

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_NETWORK_HPP
