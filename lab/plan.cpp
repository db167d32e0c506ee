// The plan of a lab from the emulator's model: namespaces, interfaces, links, hosts, routes.
#include "plan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>

namespace kavu::lab {

namespace {

constexpr size_t kKernelNameMax = 15;  // IFNAMSIZ - 1

bool plain_word(const std::string &text, size_t max, const char *extra)
{
    if (text.empty() || text.size() > max) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               std::strchr(extra, c) != nullptr;
    });
}

// A name the kernel takes for an interface, that no shell or batch line splits.
bool kernel_interface_name(const std::string &name)
{
    return plain_word(name, kKernelNameMax, "-.") && name != "lo" && name != "." && name != "..";
}

// A subnet as a plain word of a namespace's name: "10.1.0.0-24", "2001.db8.1..-64".
std::string netns_word(const common::IpPrefix &p)
{
    std::string address = p.address().to_string();
    std::replace(address.begin(), address.end(), ':', '.');
    return address + "-" + std::to_string(p.length());
}

// "A.B.C.D/N" of an interface's address.
std::string with_length(uint32_t address, uint8_t length)
{
    return em::format_ipv4(address) + "/" + std::to_string(length);
}

// The address step (1 or -1) after a, wrapping around its family's addresses.
common::IpAddress step(const common::IpAddress &a, int by)
{
    if (a.is_v4()) {
        return common::IpAddress::v4(a.v4_host() + static_cast<uint32_t>(by));
    }
    auto bytes = a.bytes();
    for (size_t i = 16; i-- > 0;) {
        const uint8_t before = bytes[i];
        bytes[i] = static_cast<uint8_t>(before + by);
        if ((by > 0 && bytes[i] != 0) || (by < 0 && before != 0)) {
            break;
        }
    }
    return common::IpAddress::v6(bytes);
}

// The address a host that owns the whole of a stub subnet takes for its interface: the last
// but one of the subnet (the last of a /31 or /127, whose two addresses are both hosts'), or
// the one before it when that is the router's.
common::IpAddress own_host(const common::IpPrefix &subnet, const common::IpAddress &router)
{
    const common::IpAddress last = subnet.last();
    if (subnet.length() + 1 >= subnet.address().bits()) {
        return router == last ? subnet.address() : last;
    }
    const common::IpAddress before = step(last, -1);
    return router == before ? step(before, -1) : before;
}

std::string route_prefix(const em::Prefix &p)
{
    return p.length == 0 ? "default" : em::format_prefix(p);
}

// What the file asks of a link beside its ends.
struct LinkFaults {
    double delay_ms = 0, jitter_ms = 0, loss = 0;
};

LinkFaults link_faults(const em::Link &l)
{
    return {l.delay_ms, l.jitter_ms, l.loss};
}

// IPv6 for every namespace: no duplicate detection (addresses work at once), no router
// advertisements taken, no rate limit on ICMPv6 errors: neither the per-destination one
// (ratelimit) nor the namespace's token bucket that the types in ratemask also draw on
// (icmp_msgs_per_sec and icmp_msgs_burst; 1000 a second, burst 50 by default on many kernels),
// which a quick series of traces through the same routers would empty.
const std::vector<std::string> kIpv6Sysctls = {
    "net/ipv6/conf/all/accept_dad=0",
    "net/ipv6/conf/default/accept_dad=0",
    "net/ipv6/conf/all/accept_ra=0",
    "net/ipv6/conf/default/accept_ra=0",
    "net/ipv6/conf/all/accept_redirects=0",
    "net/ipv6/icmp/ratelimit=0",
    "net/ipv6/icmp/ratemask=",
};

// The link-layer address of the tap of interface f (an index of the network's interfaces): a
// locally administered one of its own, that the other end of its link is told.
std::string tap_mac(int f)
{
    char text[32];
    std::snprintf(text, sizeof text, "02:6b:76:%02x:%02x:%02x", (f >> 16) & 0xff, (f >> 8) & 0xff, f & 0xff);
    return text;
}

std::string text6(const em::Prefix &p)
{
    return p.length == 0 ? "::/0" : lab_ipv6(p).to_string();
}

// The fewest prefixes that cover first..last exactly.
std::vector<em::Prefix> blocks_of(uint32_t first, uint32_t last)
{
    std::vector<em::Prefix> out;
    for (uint64_t a = first; a <= last;) {
        int length = 32;
        while (length > 0) {
            const uint64_t size = uint64_t{1} << (33 - length);
            if (a % size != 0 || a + size - 1 > last) {
                break;
            }
            --length;
        }
        em::Prefix p;
        p.address = static_cast<uint32_t>(a);
        p.length = static_cast<uint8_t>(length);
        out.push_back(p);
        a += uint64_t{1} << (32 - length);
    }
    return out;
}

}  // namespace

bool valid_lab_name(const std::string &name)
{
    return plain_word(name, 24, "");
}

std::string lab_prefix(const std::string &lab)
{
    return "kavulab-" + lab + "-";
}

std::string lab_run_dir(const std::string &lab)
{
    return std::string(kRunRoot) + "/" + lab;
}

common::IpAddress lab_ipv6(uint32_t address)
{
    return common::IpAddress::v6({0xfd, 0x6b, 0x61, 0x76, 0x00, 0x75, 0, 0, 0, 0, 0, 0,
                                  static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
}

common::IpPrefix lab_ipv6(const em::Prefix &prefix)
{
    return common::IpPrefix(lab_ipv6(prefix.address), 96U + prefix.length);
}

common::IpAddress link_local_ipv6(uint32_t address)
{
    return common::IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                  static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
}

uint32_t router_hash_seed(const em::Network &network, int node)
{
    return em::router_hash_seed(network.nodes[static_cast<size_t>(node)]);
}

namespace {

// The link-local address of a link's end f in a lab with link-local next hops: the
// link_local_ipv6 of its IPv4 address, or for an IPv6-only end fe80:: and the last 64 bits of
// its IPv6 address (the ends of a link differ there, on one subnet).
common::IpAddress link_local_of(const em::Network &net, int f)
{
    if (net.has_v4(f)) {
        return link_local_ipv6(net.interfaces[static_cast<size_t>(f)].address);
    }
    auto bytes = net.interfaces6[static_cast<size_t>(f)].address.bytes();
    const std::array<uint8_t, 8> prefix = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
    std::copy(prefix.begin(), prefix.end(), bytes.begin());
    return common::IpAddress::v6(bytes);
}

// A lab with link-local next hops: each end of a link that carries IPv6 gets its link_local_of
// address (the kernel's own EUI-64 one stays beside it), which the other end's IPv6 routes go via.
void add_link_local_addresses(const em::Network &net, const std::vector<size_t> &router_ns, bool own6,
                              Plan *plan)
{
    for (size_t f = 0; f < net.interfaces.size(); ++f) {
        const em::Interface &fi = net.interfaces[f];
        if (fi.link >= 0 && (!own6 || net.has_v6(static_cast<int>(f)))) {
            plan->namespaces[router_ns[static_cast<size_t>(fi.node)]].commands.push_back(
                "addr add " + link_local_of(net, static_cast<int>(f)).to_string() + "/64 dev " +
                plan->kernel_name[static_cast<int>(f)] + " nodad");
        }
    }
}

}  // namespace

Plan make_plan(const em::Network &net, const std::string &topology_path, const std::string &lab,
               const PlanOptions &options)
{
    if (!valid_lab_name(lab)) {
        fail("lab name '" + lab + "' must be 1 to 24 letters, digits or '_'");
    }
    Plan plan;
    plan.lab = lab;
    plan.prefix = lab_prefix(lab);
    plan.run_dir = lab_run_dir(lab);
    plan.topology = topology_path.empty() ? "" : std::filesystem::absolute(topology_path).string();

    // Routers first, in the file's order; a name that is not a plain word gets its position.
    std::set<std::string> labels;
    std::vector<size_t> router_ns(net.nodes.size());
    for (size_t i = 0; i < net.nodes.size(); ++i) {
        const em::Node &n = net.nodes[i];
        Namespace ns;
        ns.label = plain_word(n.name, 64, "-.") && n.name.rfind("host-", 0) != 0 ? n.name
                                                                                 : "node" + std::to_string(i);
        if (!labels.insert(ns.label).second) {
            fail("node '" + n.name + "' would share the namespace name '" + ns.label + "' with another node");
        }
        ns.name = plan.prefix + ns.label;
        ns.node = static_cast<int>(i);
        ns.hash_seed = router_hash_seed(net, static_cast<int>(i));
        ns.pathtrace = n.pathtrace;
        ns.sysctls = {
            "net/ipv4/conf/all/forwarding=1",
            "net/ipv4/conf/all/rp_filter=0",
            "net/ipv4/conf/default/rp_filter=0",
            "net/ipv4/conf/all/send_redirects=0",
            "net/ipv4/conf/default/send_redirects=0",
            "net/ipv4/conf/all/accept_redirects=0",
            // Time-exceeded and unreachable replies come from the interface the probe came in by.
            "net/ipv4/icmp_errors_use_inbound_ifaddr=1",
            // Every reply, unlimited: a trace's probes come faster than the default allows
            // (no type in the mask is held to the per-destination limit or to the
            // namespace's token bucket).
            "net/ipv4/icmp_ratemask=0",
            "net/ipv4/icmp_ratelimit=0",
            // Multipath choices hash the five fields of each packet afresh at each router
            // (source and destination address, protocol, both ports: 0x37), with the router's
            // own seed, so that neighbouring routers split independently.
            "net/ipv4/fib_multipath_hash_policy=3",
            "net/ipv4/fib_multipath_hash_fields=55",
            "net/ipv4/fib_multipath_hash_seed=" + std::to_string(ns.hash_seed),
            // IPv6 alike: forwarding, and the five fields hashed (policy 1) with the same seed.
            "net/ipv6/conf/all/forwarding=1",
            "net/ipv6/fib_multipath_hash_policy=1",
        };
        ns.sysctls.insert(ns.sysctls.end(), kIpv6Sysctls.begin(), kIpv6Sysctls.end());
        ns.commands.push_back("link set lo up");
        router_ns[i] = plan.namespaces.size();
        plan.namespaces.push_back(std::move(ns));
    }

    // The links with a delay, jitter or loss, in whole milliseconds (wirefilter's step).
    std::vector<Wire> wires(net.links.size());
    int rounded = 0, dropped = 0;
    for (size_t k = 0; k < net.links.size() && options.link_faults; ++k) {
        const LinkFaults faults = link_faults(net.links[k]);
        Wire &w = wires[k];
        w.delay_ms = static_cast<int>(std::lround(faults.delay_ms));
        w.jitter_ms = static_cast<int>(std::lround(faults.jitter_ms));
        w.loss = faults.loss;
        if (w.delay_ms != faults.delay_ms || w.jitter_ms != faults.jitter_ms) {
            ++(w.switched() ? rounded : dropped);
        }
    }
    if (rounded + dropped > 0) {
        plan.note = std::to_string(rounded + dropped) +
                    " links' delays rounded to whole milliseconds (wirefilter's step), " +
                    std::to_string(dropped) + " of them to none";
    }
    // The IPv6 side the lab builds: the file's own where it gives any IPv6 address (with the
    // model's IPv6 routes and host lists), else the twin of every IPv4 address (with each IPv4
    // route's and host list's twin).
    const bool own6 = !net.interfaces6.empty();
    auto side6 = [&](size_t f) -> std::optional<common::IpInterface> {
        const em::Interface &fi = net.interfaces[f];
        if (own6) {
            if (!net.has_v6(static_cast<int>(f))) {
                return std::nullopt;
            }
            return common::IpInterface{net.interfaces6[f].address, net.interfaces6[f].subnet};
        }
        return common::IpInterface{lab_ipv6(fi.address), lab_ipv6(fi.subnet)};
    };
    // The listed IPv6 hosts of a stub, or null: the file's hosts6, or the twins of its hosts.
    std::vector<std::vector<em::HostRange6>> twin_lists(own6 ? 0 : net.interfaces.size());
    for (size_t f = 0; f < twin_lists.size(); ++f) {
        if (const auto *listed = net.hosts(static_cast<int>(f)); listed != nullptr) {
            for (const em::HostRange &r : *listed) {
                twin_lists[f].push_back({lab_ipv6(r.first), lab_ipv6(r.last)});
            }
        }
    }
    auto hosts6 = [&](size_t f) -> const std::vector<em::HostRange6> * {
        if (own6) {
            return net.hosts6(static_cast<int>(f));
        }
        return net.hosts(static_cast<int>(f)) == nullptr ? nullptr : &twin_lists[f];
    };
    // A stub subnet of each family that a host namespace stands on (wider than one address).
    auto stub4 = [&](size_t f) {
        const em::Interface &fi = net.interfaces[f];
        return fi.link < 0 && fi.v4 && fi.subnet.length < 32;
    };
    auto stub6 = [&](size_t f) {
        const auto s6 = side6(f);
        return net.interfaces[f].link < 0 && s6 && s6->subnet.length() < 128;
    };

    // Interfaces: their kernel names, addresses, and the veth pairs (taps for a switched wire).
    for (size_t i = 0; i < net.nodes.size(); ++i) {
        const em::Node &n = net.nodes[i];
        std::set<std::string> names;
        for (size_t k = 0; k < n.interfaces.size(); ++k) {
            const int f = n.interfaces[k];
            const auto uf = static_cast<size_t>(f);
            const em::Interface &fi = net.interfaces[uf];
            const auto s6 = side6(uf);
            std::string kernel;
            if (fi.link < 0 && !stub4(uf) && !stub6(uf)) {
                kernel = "lo";  // a router's own address: the kernel has no dummy interfaces here
            } else {
                kernel = kernel_interface_name(fi.name) ? fi.name : "if" + std::to_string(k);
                if (!names.insert(kernel).second) {
                    fail("interface '" + fi.name + "' of node '" + n.name +
                         "' would share the kernel name '" + kernel +
                         "' with another interface of that node");
                }
            }
            plan.kernel_name[f] = kernel;
            if (fi.link >= 0 && wires[static_cast<size_t>(fi.link)].switched()) {
                plan.namespaces[router_ns[i]].commands.push_back("tuntap add " + kernel + " mode tap");
                plan.namespaces[router_ns[i]].commands.push_back("link set " + kernel + " address " +
                                                                 tap_mac(f));
            }
            Namespace &router = plan.namespaces[router_ns[i]];
            if (fi.v4) {
                router.addresses.push_back(fi.address);
                router.commands.push_back("addr add " + with_length(fi.address, fi.subnet.length) + " dev " +
                                          kernel);
            }
            if (s6) {
                // A subnet whose host owns all of it is routed via that host (below), not on the link.
                const bool whole_host = stub6(uf) && hosts6(uf) == nullptr;
                router.addresses6.push_back(s6->address);
                router.commands.push_back("addr add " + s6->address.to_string() + "/" +
                                          std::to_string(s6->subnet.length()) + " dev " + kernel + " nodad" +
                                          (whole_host ? " noprefixroute" : ""));
            }
        }
    }
    for (size_t k = 0; k < net.links.size(); ++k) {
        const em::Link &l = net.links[k];
        const auto &a = net.interfaces[static_cast<size_t>(l.a)];
        const auto &b = net.interfaces[static_cast<size_t>(l.b)];
        Wire &w = wires[k];
        w.link = static_cast<int>(k);
        w.a_netns = plan.namespaces[router_ns[static_cast<size_t>(a.node)]].name;
        w.a_interface = plan.kernel_name[l.a];
        w.b_netns = plan.namespaces[router_ns[static_cast<size_t>(b.node)]].name;
        w.b_interface = plan.kernel_name[l.b];
        if (!w.switched()) {
            plan.links.push_back("link add " + w.a_interface + " netns " + w.a_netns +
                                 " type veth peer name " + w.b_interface + " netns " + w.b_netns);
        } else {
            // Each end knows the other's link-layer address for good: no neighbour resolution
            // or its periodic reconfirmation crosses the delayed link (see wires.hpp).
            for (const auto &[near, far, far_index] : {std::tuple{&a, &b, l.b}, std::tuple{&b, &a, l.a}}) {
                Namespace &ns = plan.namespaces[router_ns[static_cast<size_t>(near->node)]];
                const std::string &dev = near == &a ? w.a_interface : w.b_interface;
                for (const std::string &address :
                     {em::format_ipv4(far->address), lab_ipv6(far->address).to_string()}) {
                    ns.commands.push_back("neigh replace " + address + " lladdr " + tap_mac(far_index) +
                                          " dev " + dev + " nud permanent");
                }
            }
        }
        if (w.switched() || w.loss > 0) {
            plan.wires.push_back(w);
        }
    }
    for (size_t f = 0; f < net.interfaces.size(); ++f) {
        const em::Interface &fi = net.interfaces[f];
        if (plan.kernel_name[static_cast<int>(f)] != "lo") {
            plan.namespaces[router_ns[static_cast<size_t>(fi.node)]].commands.push_back(
                "link set " + plan.kernel_name[static_cast<int>(f)] + " up");
        }
    }

    // A host per end subnet (an interface without a link, wider than one address). Without a
    // host list it owns every address of the subnet but the router's (a local route for the
    // whole subnet), so that a flow to any address there is answered, as the model treats it as
    // reached. With one it owns exactly the listed addresses (the first on its interface, the
    // others as local routes, or for IPv6 as addresses of its interface), so that the router
    // cannot resolve any other and answers host unreachable; with an empty list it holds no
    // address of that family at all.
    for (size_t f = 0; f < net.interfaces.size(); ++f) {
        const em::Interface &fi = net.interfaces[f];
        const bool has4 = stub4(f), has6 = stub6(f);
        if (!has4 && !has6) {
            continue;
        }
        const auto s6 = side6(f);
        Namespace ns;
        ns.host = true;
        ns.node = fi.node;
        ns.router = net.nodes[static_cast<size_t>(fi.node)].name;
        if (has4) {
            ns.subnet = fi.subnet;
            ns.gateway = fi.address;
            ns.label = "host-" + em::format_prefix(fi.subnet);
            ns.name = plan.prefix + "host-" + netns_word(fi.subnet.ip());
        } else {
            ns.on4 = false;
            ns.label = "host-" + s6->subnet.to_string();
            ns.name = plan.prefix + "host-" + netns_word(s6->subnet);
        }
        ns.sysctls = {
            "net/ipv4/conf/all/rp_filter=0",
            "net/ipv4/conf/default/rp_filter=0",
            "net/ipv4/icmp_ratemask=0",
            "net/ipv4/icmp_ratelimit=0",
        };
        ns.sysctls.insert(ns.sysctls.end(), kIpv6Sysctls.begin(), kIpv6Sysctls.end());
        // A program may bind any address of the subnet (IPv6 binds an interface's own
        // addresses only, not those of a local route).
        ns.sysctls.push_back("net/ipv6/ip_nonlocal_bind=1");
        ns.host_address6 = common::IpAddress::v6({});
        ns.commands = {"link set lo up", "link set eth0 up"};
        const auto *listed = has4 ? net.hosts(static_cast<int>(f)) : nullptr;
        if (has4 && (listed == nullptr || !listed->empty())) {
            const common::IpPrefix subnet = fi.subnet.ip();
            const common::IpAddress router = common::IpAddress::v4(fi.address);
            ns.host_address =
                (listed == nullptr ? own_host(subnet, router) : common::IpAddress::v4(listed->front().first))
                    .v4_host();
            ns.commands.insert(ns.commands.begin() + 1,
                               "addr add " + with_length(ns.host_address, fi.subnet.length) + " dev eth0");
            std::vector<em::Prefix> local;
            if (listed == nullptr) {
                local = {fi.subnet};
            } else {
                for (const em::HostRange &r : *listed) {
                    uint32_t from = r.first;
                    if (from == ns.host_address) {  // on eth0 already
                        if (from == r.last) {
                            continue;
                        }
                        ++from;
                    }
                    const auto more = blocks_of(from, r.last);
                    local.insert(local.end(), more.begin(), more.end());
                }
            }
            for (const em::Prefix &p : local) {
                ns.commands.push_back("route add local " + em::format_prefix(p) + " dev lo table local");
            }
            ns.commands.push_back("route add " + router.to_string() + "/32 dev eth0 table local");
            ns.commands.push_back("route add default via " + router.to_string() + " dev eth0");
        }
        const auto *listed6 = has6 ? hosts6(f) : nullptr;
        if (has6 && (listed6 == nullptr || !listed6->empty())) {
            // IPv6: the host's own address on eth0; the rest of the subnet (or of its list) as
            // local routes. Its router reaches the whole subnet via that address, and a listed
            // host's other addresses are addresses of eth0 too, since neighbour discovery
            // answers for those alone (an address beyond the first 64 listed is not answered).
            ns.subnet6 = s6->subnet;
            ns.gateway6 = s6->address;
            // The twin of the IPv4 host's address where there is one.
            ns.host_address6 = listed6 != nullptr              ? listed6->front().first
                               : !own6 && ns.host_address != 0 ? lab_ipv6(ns.host_address)
                                                               : own_host(s6->subnet, s6->address);
            const std::string router6 = ns.gateway6.to_string(), host6 = ns.host_address6.to_string();
            ns.commands.push_back("addr add " + host6 + "/" + std::to_string(s6->subnet.length()) +
                                  " dev eth0 nodad");
            if (listed6 == nullptr) {
                ns.commands.push_back("route add local " + s6->subnet.to_string() + " dev lo table local");
                auto &to_host = plan.namespaces[router_ns[static_cast<size_t>(fi.node)]].commands;
                const std::string dev = " dev " + plan.kernel_name[static_cast<int>(f)];
                to_host.push_back("route add " + host6 + "/128" + dev);
                to_host.push_back("route add " + s6->subnet.to_string() + " via " + host6 + dev);
            } else {
                int more = 0;
                for (const em::HostRange6 &r : *listed6) {
                    for (common::IpAddress a = r.first; more < 64; a = step(a, 1)) {
                        if (a != ns.host_address6) {
                            ns.commands.push_back("addr add " + a.to_string() + "/128 dev eth0 nodad");
                            ++more;
                        }
                        if (a == r.last) {
                            break;
                        }
                    }
                }
            }
            ns.commands.push_back("route add " + router6 + "/128 dev eth0 table local");
            ns.commands.push_back("route add ::/0 via " + router6 + " dev eth0");
        }
        plan.links.push_back("link add eth0 netns " + ns.name + " type veth peer name " +
                             plan.kernel_name[static_cast<int>(f)] + " netns " +
                             plan.namespaces[router_ns[static_cast<size_t>(fi.node)]].name);
        plan.namespaces.push_back(std::move(ns));
    }

    // Routes: static ones as listed; computed ones as the model's equal-cost shortest paths,
    // each family's over its own subnets. Twin IPv6 routes have the IPv4 route's next hops, in
    // the same order.
    // A router's routes name their next hops as nexthop objects of its own, one per gateway and
    // interface and one group per list of them, each made before the first route that needs
    // it: the kernel then keeps no next-hop state of each route's own, which is most of what
    // inserting a route costs (per-processor caches allocated under a machine-wide lock) in
    // a lab of many routes. A group is resolved and hashed as a route's own next hops are, in
    // the same order. A nexthop object needs its link's carrier, so these lines run once every
    // namespace has set its links up (Namespace::routes); a route out of a tap (a link with a
    // delay, whose carrier waits for its wire's programs) keeps its next hops of its own.
    // via(peer): the gateway's text of the route's family.
    std::vector<std::map<std::string, int>> nexthop_ids(net.nodes.size());  // of each router
    auto route_line = [&](size_t node, const std::string &prefix, const std::vector<int> &egress,
                          const auto &via) {
        Namespace &router = plan.namespaces[router_ns[node]];
        auto nexthop_id = [&](const std::string &spec) {
            auto &ids = nexthop_ids[node];
            const auto [entry, made] = ids.try_emplace(spec, static_cast<int>(ids.size()) + 1);
            if (made) {
                router.routes.push_back("nexthop add id " + std::to_string(entry->second) + " " + spec);
            }
            return std::to_string(entry->second);
        };
        const bool taps = std::any_of(egress.begin(), egress.end(), [&](int f) {
            const int link = net.interfaces[static_cast<size_t>(f)].link;
            return link >= 0 && wires[static_cast<size_t>(link)].switched();
        });
        std::string own, group;
        for (int f : egress) {
            const std::string hop =
                "via " + via(net.interfaces[static_cast<size_t>(f)].peer) + " dev " + plan.kernel_name[f];
            own += (egress.size() > 1 ? " nexthop " : " ") + hop;
            if (!taps) {
                group += (group.empty() ? "" : "/") + nexthop_id(hop);
            }
        }
        if (taps) {
            router.commands.push_back("route add " + prefix + own);
        } else {
            const std::string id = egress.size() > 1 ? nexthop_id("group " + group) : group;
            router.routes.push_back("route add " + prefix + " nhid " + id);
        }
    };
    auto via4 = [&](int peer) { return em::format_ipv4(net.interfaces[static_cast<size_t>(peer)].address); };
    // IPv6 next hops: the twin or the file's address, or with link-local next hops the
    // next router's link-local address on the link.
    auto twin_via = [&](int peer) {
        return (options.link_local_next_hops ? link_local_of(net, peer)
                                             : lab_ipv6(net.interfaces[static_cast<size_t>(peer)].address))
            .to_string();
    };
    auto via6 = [&](int peer) {
        return (options.link_local_next_hops ? link_local_of(net, peer)
                                             : net.interfaces6[static_cast<size_t>(peer)].address)
            .to_string();
    };
    // Twin IPv6 routes have the IPv4 route's next hops, in the same order.
    auto route4 = [&](size_t node, const em::Prefix &p, const std::vector<int> &egress) {
        route_line(node, route_prefix(p), egress, via4);
        if (!own6) {
            route_line(node, text6(p), egress, twin_via);
        }
    };
    auto route6 = [&](size_t node, const em::Prefix6 &p, const std::vector<int> &egress) {
        route_line(node, p.to_string(), egress, via6);
    };
    // One family's routes for every router: Family gives its subnets, routes and addresses.
    auto family_routes = [&](auto family, const auto &subnets, const auto &add) {
        using Family = decltype(family);
        // Each subnet's next hops once, for every node (the model's cache of them is bounded,
        // and asking node by node would compute each again).
        std::vector<em::Network::NextHops> next_hops;
        if (std::any_of(net.nodes.begin(), net.nodes.end(),
                        [](const em::Node &n) { return !n.static_routes; })) {
            for (const auto &p : subnets) {
                next_hops.push_back(net.computed_next_hops(p));
            }
        }
        for (size_t i = 0; i < net.nodes.size(); ++i) {
            const em::Node &n = net.nodes[i];
            auto connected = [&](const auto &p) {
                return std::any_of(n.interfaces.begin(), n.interfaces.end(),
                                   [&](int f) { return Family::has(net, f) && Family::subnet(net, f) == p; });
            };
            if (n.static_routes) {
                for (const auto &r : Family::routes(net, static_cast<int>(i))) {
                    // The model prefers a connected subnet to a static route of the same prefix.
                    if (!connected(r.prefix) && !r.egress.empty()) {
                        add(i, r.prefix, r.egress);
                    }
                }
                continue;
            }
            for (size_t k = 0; k < subnets.size(); ++k) {
                const auto &egress = (*next_hops[k])[i];
                if (!connected(subnets[k]) && !egress.empty()) {
                    add(i, subnets[k], egress);
                }
            }
        }
    };
    std::vector<em::Prefix> subnets4;
    std::vector<em::Prefix6> subnets6;
    std::set<std::pair<uint32_t, uint8_t>> seen4;
    std::set<em::Prefix6> seen6;
    for (size_t f = 0; f < net.interfaces.size(); ++f) {
        const auto &fi = net.interfaces[f];
        if (fi.v4 && seen4.insert({fi.subnet.address, fi.subnet.length}).second) {
            subnets4.push_back(fi.subnet);
        }
        if (own6 && net.has_v6(static_cast<int>(f)) && seen6.insert(net.interfaces6[f].subnet).second) {
            subnets6.push_back(net.interfaces6[f].subnet);
        }
    }
    family_routes(em::FamilyV4{}, subnets4, route4);
    if (own6) {
        family_routes(em::FamilyV6{}, subnets6, route6);
    }
    if (options.link_local_next_hops) {
        add_link_local_addresses(net, router_ns, own6, &plan);
    }
    return plan;
}

}  // namespace kavu::lab
