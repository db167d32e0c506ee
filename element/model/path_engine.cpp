// The path engine: one flow, hop by hop, through the network model.
#include <algorithm>
#include <cstring>
#include <utility>

#include "kavu_emulator.hpp"

namespace kavu::emulator {

uint64_t flow_hash(const Flow &flow)
{
    const uint8_t bytes[13] = {
        static_cast<uint8_t>(flow.source >> 24),
        static_cast<uint8_t>(flow.source >> 16),
        static_cast<uint8_t>(flow.source >> 8),
        static_cast<uint8_t>(flow.source),
        static_cast<uint8_t>(flow.destination >> 24),
        static_cast<uint8_t>(flow.destination >> 16),
        static_cast<uint8_t>(flow.destination >> 8),
        static_cast<uint8_t>(flow.destination),
        static_cast<uint8_t>(flow.source_port >> 8),
        static_cast<uint8_t>(flow.source_port),
        static_cast<uint8_t>(flow.destination_port >> 8),
        static_cast<uint8_t>(flow.destination_port),
        flow.protocol,
    };
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

uint32_t router_hash_seed(const Node &node)
{
    uint32_t hash = 0x811c9dc5U;
    for (const char c : node.name) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 0x01000193U;
    }
    return hash == 0 ? 1 : hash;
}

uint64_t router_flow_hash(const Flow &flow, uint32_t seed)
{
    return mix64(flow_hash(flow) ^ (uint64_t{seed} * 0x9e3779b97f4a7c15ULL));
}

uint64_t mix64(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

uint64_t flow_hash(const Flow6 &flow)
{
    uint8_t bytes[41];
    std::memcpy(bytes, flow.source.bytes().data(), 16);
    std::memcpy(bytes + 16, flow.destination.bytes().data(), 16);
    bytes[32] = static_cast<uint8_t>(flow.source_port >> 8);
    bytes[33] = static_cast<uint8_t>(flow.source_port);
    bytes[34] = static_cast<uint8_t>(flow.destination_port >> 8);
    bytes[35] = static_cast<uint8_t>(flow.destination_port);
    bytes[36] = flow.protocol;
    for (int i = 0; i < 4; ++i) {
        bytes[37 + i] = static_cast<uint8_t>(flow.flow_label >> (24 - 8 * i));
    }
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

namespace {

// SipHash-2-4 of data under the key (k0, k1): 64-bit words read least significant byte first,
// the last one padded with zeros and the length in its top byte.
uint64_t siphash24(const uint8_t *data, size_t size, uint64_t k0, uint64_t k1)
{
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    auto word = [](const uint8_t *p, size_t n) {
        uint64_t w = 0;
        for (size_t i = 0; i < n; ++i) {
            w |= uint64_t{p[i]} << (8 * i);
        }
        return w;
    };
    const size_t whole = size / 8 * 8;
    for (size_t at = 0; at < whole; at += 8) {
        const uint64_t m = word(data + at, 8);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    const uint64_t last = (uint64_t{size & 0xff} << 56) | word(data + whole, size - whole);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) {
        round();
    }
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

uint32_t ipv6_multipath_hash(const Flow6 &flow, uint32_t seed)
{
    // The kernel's flow keys from their basic part to the end of the two IPv6 addresses, 72
    // bytes (the tail padding of the structure included), zero but for the fields set:
    //   0 network protocol (2, unset)  2 next header  3 padding  4 flow label (unset)
    //   8 two VLAN records (16)  24 key id  28 source port  30 destination port  32 ICMP (4)
    //   36 source address  52 destination address  68 padding
    uint8_t keys[72] = {};
    keys[2] = flow.protocol;
    uint8_t source_port[2] = {static_cast<uint8_t>(flow.source_port >> 8),
                              static_cast<uint8_t>(flow.source_port)};
    uint8_t destination_port[2] = {static_cast<uint8_t>(flow.destination_port >> 8),
                                   static_cast<uint8_t>(flow.destination_port)};
    const uint8_t *source = flow.source.bytes().data();
    const uint8_t *destination = flow.destination.bytes().data();
    // Symmetric, as the kernel makes its keys: the lower address first, and the lower port
    // first (a port read as a 16-bit number in memory order), each pair on its own.
    uint16_t sp = 0, dp = 0;
    std::memcpy(&sp, source_port, 2);
    std::memcpy(&dp, destination_port, 2);
    if (std::memcmp(destination, source, 16) < 0) {
        std::swap(source, destination);
    }
    if (dp < sp) {
        std::swap(source_port[0], destination_port[0]);
        std::swap(source_port[1], destination_port[1]);
    }
    std::memcpy(keys + 28, source_port, 2);
    std::memcpy(keys + 30, destination_port, 2);
    std::memcpy(keys + 36, source, 16);
    std::memcpy(keys + 52, destination, 16);
    const uint64_t k = (uint64_t{seed} << 32) | seed;
    auto hash = static_cast<uint32_t>(siphash24(keys, sizeof keys, k, k));
    if (hash == 0) {
        hash = 1;
    }
    return hash >> 1;
}

size_t ipv6_multipath_choice(uint32_t hash, size_t n)
{
    for (size_t i = 0; i + 1 < n; ++i) {
        // DIV_ROUND_CLOSEST of (i + 1) * 2^31 by n, minus one.
        const uint64_t bound = (((uint64_t{i} + 1) << 31) + n / 2) / n - 1;
        if (hash <= bound) {
            return i;
        }
    }
    return n - 1;
}

namespace {

// What the engine reads of a family beyond the network's side of it: its flows, how a router
// chooses among equal-cost next hops, its replies and where a hop without an ingress answers from.
struct V4 : FamilyV4 {
    using Flow = emulator::Flow;
    using Hop = emulator::Hop;
    using Path = emulator::Path;
    // Among equal-cost next hops, a router's own packet leaves by its source's interface.
    static constexpr bool kSourceInterfaceFirst = true;
    static size_t choose(const Flow &flow, const Node &n, size_t count)
    {
        return router_flow_hash(flow, router_hash_seed(n)) % count;
    }
    static Flow reply(uint32_t from, uint32_t to) { return Flow{from, to, 0, 0, 1}; }  // ICMP
    static bool lists_hosts(const Network &net, int f) { return net.hosts(f) != nullptr; }
};

struct V6 : FamilyV6 {
    using Flow = Flow6;
    using Hop = Hop6;
    using Path = Path6;
    // Linux hashes IPv6 packets a router sends itself as any other.
    static constexpr bool kSourceInterfaceFirst = false;
    static size_t choose(const Flow &flow, const Node &n, size_t count)
    {
        return ipv6_multipath_choice(ipv6_multipath_hash(flow, router_hash_seed(n)), count);
    }
    static Flow reply(const Address6 &from, const Address6 &to)
    {
        Flow6 reply;
        reply.source = from;
        reply.destination = to;
        reply.protocol = 58;  // ICMPv6
        return reply;
    }
    static bool lists_hosts(const Network &net, int f) { return net.hosts6(f) != nullptr; }
};

// The node's first interface with an address of family F, -1 when it has none.
template <class F>
int first_interface(const Network &net, int node)
{
    for (int f : net.nodes[static_cast<size_t>(node)].interfaces) {
        if (F::has(net, f)) {
            return f;
        }
    }
    return -1;
}

// The first hop: the node with the most specific interface subnet that holds the source;
// of the two ends of a link, the one that owns the source address, else the lower index.
template <class F>
typename F::Hop first_hop(const Network &net, const typename F::Address &source)
{
    typename F::Hop hop;
    hop.node = net.element;
    if (const auto *on = F::subnets(net).longest_match(source); on != nullptr && !on->empty()) {
        int chosen = on->front();
        for (int f : *on) {
            if (F::address(net, f) == source) {
                chosen = f;
                break;
            }
            if (net.interfaces[f].node < net.interfaces[chosen].node) {
                chosen = f;
            }
        }
        hop.node = net.interfaces[chosen].node;
        hop.ingress = chosen;
    }
    return hop;
}

// What a trace needs of its destination, the same at every hop, so fetched once: the one
// subnet that holds it (subnets do not overlap), the interfaces on that subnet, the node that
// owns the address, and the computed next hops toward the subnet (on first use).
template <class F>
struct Toward {
    typename F::Address dst{};
    typename F::Prefix subnet;
    const std::vector<int> *attached = nullptr;  // null: no subnet holds dst
    int owner = -1;                              // the node whose interface has address dst
    std::shared_ptr<const std::vector<std::vector<int>>> computed;

    Toward(const Network &net, const typename F::Address &destination) : dst(destination)
    {
        attached = F::subnets(net).longest_match(dst, &subnet);
        if (attached != nullptr && attached->empty()) {
            attached = nullptr;
        }
        if (attached != nullptr) {
            subnet = F::subnet(net, attached->front());
            for (int f : *attached) {
                if (F::address(net, f) == dst) {
                    owner = net.interfaces[f].node;
                }
            }
        }
    }

    // node's interface on dst's subnet, or -1.
    int on_subnet(const Network &net, int node) const
    {
        if (attached != nullptr) {
            for (int f : *attached) {
                if (net.interfaces[f].node == node) {
                    return f;
                }
            }
        }
        return -1;
    }

    const std::vector<int> &next_hops(const Network &net, int node)
    {
        if (computed == nullptr) {
            computed = net.computed_next_hops(subnet);
        }
        return (*computed)[static_cast<size_t>(node)];
    }
};

// Where a node sends dst on a subnet it holds: to the far end of the link when that end owns
// dst (the destination is that router), else -2: it delivers to a host there.
template <class F>
int deliver(const Network &net, int node, const Toward<F> &t)
{
    const int on = t.on_subnet(net, node);
    const int peer = on >= 0 ? net.interfaces[on].peer : -1;
    return peer >= 0 && F::address(net, peer) == t.dst ? on : -2;
}

// Where node sends dst: -2 when it owns dst or delivers it to a host on a subnet it holds,
// -1 when it has no route, else the egress interface. own_source: the source address when
// node sends the packet itself (its reply, or a flow from one of its addresses), else null.
template <class F>
int forward(const Network &net, int node, Toward<F> &t, const typename F::Flow &flow,
            const typename F::Address *own_source = nullptr)
{
    const Node &n = net.nodes[node];
    if (t.owner == node) {
        return -2;
    }
    const std::vector<int> *candidates = nullptr;
    const bool connected = t.on_subnet(net, node) >= 0;
    if (n.static_routes) {
        // Connected subnets and static routes compete by prefix length.
        typename F::Prefix route_prefix;
        const int *route = F::route_table(net, node).longest_match(t.dst, &route_prefix);
        if (connected && (route == nullptr || F::length(t.subnet) >= F::length(route_prefix))) {
            return deliver(net, node, t);
        }
        if (route == nullptr) {
            return -1;
        }
        candidates = &F::routes(net, node)[static_cast<size_t>(*route)].egress;
    } else {
        if (t.attached == nullptr) {
            return -1;
        }
        if (connected) {
            return deliver(net, node, t);
        }
        candidates = &t.next_hops(net, node);
    }
    if (candidates->empty()) {
        return -1;
    }
    if (F::kSourceInterfaceFirst && own_source != nullptr && candidates->size() > 1) {
        // A packet the router sends from one of its addresses leaves, among equal-cost next
        // hops, by the interface that holds that address when one does (as Linux chooses
        // for IPv4).
        for (int f : *candidates) {
            if (F::address(net, f) == *own_source) {
                return f;
            }
        }
    }
    return (*candidates)[F::choose(flow, n, candidates->size())];
}

// The nodes a trace has been at: a stamp per node, kept by the thread between traces, so
// that a trace neither scans its hops nor clears a table.
class Visited {
  public:
    explicit Visited(size_t nodes)
    {
        if (stamps_.size() < nodes) {
            stamps_.resize(nodes, 0);
        }
        if (++generation_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), 0);
            generation_ = 1;
        }
    }
    // True the first time for node in this trace.
    bool first(int node)
    {
        uint32_t &stamp = stamps_[static_cast<size_t>(node)];
        const bool seen = stamp == generation_;
        stamp = generation_;
        return !seen;
    }

  private:
    static thread_local std::vector<uint32_t> stamps_;
    static thread_local uint32_t generation_;
};

thread_local std::vector<uint32_t> Visited::stamps_;
thread_local uint32_t Visited::generation_ = 0;

// A reply that node from sends from address to back's address (the flow's source), forwarded
// by the routes of every router it meets, with the TTL of a router's own replies: whether it
// gets there, the one-way delay of its way, and (when links is not null) the links it crosses.
template <class F>
bool way_back(const Network &net, int from, const typename F::Address &address, Toward<F> &back,
              double *delay_ms, std::vector<int> *links)
{
    const typename F::Flow reply = F::reply(address, back.dst);
    int node = from;
    uint8_t ttl = kReplyTtl;
    double delay = 0;
    for (;;) {
        if (node != from) {
            if (back.owner == node) {
                break;  // delivered to the router that owns the source address: no TTL needed
            }
            if (ttl <= 1) {
                return false;
            }
            --ttl;
        }
        const int egress = forward(net, node, back, reply, node == from ? &address : nullptr);
        if (egress == -1) {
            return false;
        }
        if (egress == -2) {
            break;  // onto the source's own subnet
        }
        const Network::Across &out = net.across[static_cast<size_t>(egress)];
        delay += out.delay_ms;
        if (links != nullptr) {
            links->push_back(net.interfaces[static_cast<size_t>(egress)].link);
        }
        node = out.node;
    }
    *delay_ms = delay;
    return true;
}

// How a flow handed to a host on the subnet of interface on ends: reached when a host has the
// address there, else unreachable.
template <class Address>
Outcome delivered(const Network &net, int on, const Address &destination)
{
    return net.host_present(on, destination) ? Outcome::reached : Outcome::unreachable;
}

// The addresses hops answer from, and whether and how fast their replies get back.
template <class F>
void answer_back(const Network &net, const typename F::Flow &flow, const Toward<F> &toward,
                 typename F::Path &path)
{
    Toward<F> back(net, flow.source);
    for (auto &h : path.hops) {
        const int answering = h.ingress >= 0 ? h.ingress : first_interface<F>(net, h.node);
        if (toward.owner != h.node && answering < 0) {
            h.heard = false;  // a node without an address of the family has none to answer from
            continue;
        }
        h.address = toward.owner == h.node ? flow.destination : F::address(net, answering);
        if (back.attached == nullptr) {
            h.return_ms = h.delay_ms;  // a source outside the network: the same way back
        } else {
            h.heard = way_back(net, h.node, h.address, back, &h.return_ms, nullptr);
        }
    }
}

// The path from the first hop on; a flow that crosses no router never gets here. sender: the
// router that sent the flow from its own address (-1: a host did), seen already.
template <class F>
void forward_from(const Network &net, const typename F::Flow &flow, Toward<F> &toward, typename F::Hop hop,
                  int sender, typename F::Path &path)
{
    Visited visited(net.nodes.size());
    if (sender >= 0) {
        visited.first(sender);
    }
    path.hops.reserve(16);
    for (;;) {
        const bool repeated = !visited.first(hop.node);
        path.hops.push_back(hop);
        auto &here = path.hops.back();
        if (repeated) {
            // Forwarding depends only on the node and the flow: a node seen again loops for ever.
            path.outcome = Outcome::loop;
            return;
        }
        const int egress = forward(net, here.node, toward, flow);
        if (egress == -1) {
            path.outcome = Outcome::no_route;
            return;
        }
        if (egress == -2) {
            // The destination is this node, or a host on one of its subnets; the egress is that
            // subnet's interface.
            here.egress = toward.on_subnet(net, here.node);
            if (toward.owner == here.node) {
                path.outcome = Outcome::reached;
            } else if (here.ttl <= 1) {
                // Delivering to a host is forwarding too: the TTL goes down once more.
                path.outcome = Outcome::ttl_expired;
            } else {
                path.outcome = delivered(net, here.egress, flow.destination);
            }
            return;
        }
        here.egress = egress;
        if (here.ttl <= 1) {
            // Forwarding would take the TTL to zero: the packet dies here.
            path.outcome = Outcome::ttl_expired;
            return;
        }
        const Network::Across &out = net.across[static_cast<size_t>(egress)];
        typename F::Hop next;
        next.node = out.node;
        next.ingress = out.interface;
        next.ttl = static_cast<uint8_t>(here.ttl - 1);
        next.delay_ms = here.delay_ms + out.delay_ms;
        hop = next;
    }
}

// A fixed sequence of draws from a seed (splitmix64).
class Draws {
  public:
    explicit Draws(uint64_t seed) : state_(seed) {}
    // Evenly in [0, 1).
    double unit()
    {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
    }

  private:
    uint64_t state_;
};

template <class F>
typename F::Path trace_flow(const Network &net, const typename F::Flow &flow)
{
    typename F::Path path;
    Toward<F> toward(net, flow.destination);
    typename F::Hop hop = first_hop<F>(net, flow.source);
    hop.ttl = net.initial_ttl;
    int sender = -1;
    if (hop.ingress >= 0 && F::address(net, hop.ingress) == flow.source) {
        sender = hop.node;
        // A router's own address: the router sends the flow itself, with no TTL to count, and
        // is no hop of it (traceroute run there lists the routers after it).
        const int egress = forward(net, hop.node, toward, flow, &flow.source);
        if (egress == -1) {
            path.outcome = Outcome::no_route;
            return path;
        }
        if (egress == -2) {
            // To itself, or to a host of one of its subnets: no router on the way.
            path.outcome = toward.owner == hop.node
                               ? Outcome::reached
                               : delivered(net, toward.on_subnet(net, hop.node), flow.destination);
            return path;
        }
        const Network::Across &out = net.across[static_cast<size_t>(egress)];
        hop = typename F::Hop();
        hop.node = out.node;
        hop.ingress = out.interface;
        hop.ttl = net.initial_ttl;
        hop.delay_ms = out.delay_ms;
    } else if (hop.ingress >= 0 && F::subnet(net, hop.ingress).contains(flow.destination) &&
               toward.owner != hop.node && deliver(net, hop.node, toward) == -2) {
        // Two hosts of one subnet: the source sends to the destination itself, which is there
        // unless the subnet's host list lacks it.
        path.outcome = !F::lists_hosts(net, hop.ingress) ? Outcome::reached
                                                         : delivered(net, hop.ingress, flow.destination);
        return path;
    }
    forward_from(net, flow, toward, hop, sender, path);
    answer_back(net, flow, toward, path);
    if (sender >= 0 && path.hops.back().node == sender) {
        // Back at the router that sent it: the kernel drops a packet from one of its own
        // addresses that comes in from outside (a martian source), without a word.
        path.hops.back().heard = false;
    }
    if (path.outcome == Outcome::reached && !path.hops.back().heard) {
        path.outcome = Outcome::unanswered;
    }
    return path;
}

template <class F>
std::vector<ProbeFate> fates_of(const Network &net, const typename F::Flow &flow,
                                const typename F::Path &path, uint64_t seed)
{
    std::vector<ProbeFate> fates(path.hops.size());
    Draws draws(seed);
    Toward<F> back(net, flow.source);
    std::vector<int> there, links;  // the links to the hop, and there and back
    for (size_t i = 0; i < path.hops.size(); ++i) {
        const auto &h = path.hops[i];
        if (h.ingress >= 0 && net.interfaces[static_cast<size_t>(h.ingress)].link >= 0) {
            there.push_back(net.interfaces[static_cast<size_t>(h.ingress)].link);
        }
        if (!h.heard) {
            continue;
        }
        links = there;
        double delay = 0;
        if (back.attached == nullptr) {
            links.insert(links.end(), there.rbegin(), there.rend());
        } else if (!way_back(net, h.node, h.address, back, &delay, &links)) {
            continue;
        }
        ProbeFate &fate = fates[i];
        fate.answered = true;
        fate.rtt_ms = net.nodes[static_cast<size_t>(h.node)].response_ms;
        for (int l : links) {
            const Link &link = net.links[static_cast<size_t>(l)];
            fate.rtt_ms += link.delay_ms;
            if (link.jitter_ms > 0) {
                fate.rtt_ms += (2 * draws.unit() - 1) * link.jitter_ms;
            }
            if (link.loss > 0 && draws.unit() < link.loss) {
                fate.answered = false;
            }
        }
    }
    return fates;
}

}  // namespace

Path trace(const Network &net, const Flow &flow)
{
    return trace_flow<V4>(net, flow);
}

Path6 trace(const Network &net, const Flow6 &flow)
{
    return trace_flow<V6>(net, flow);
}

std::vector<ProbeFate> probe_fates(const Network &net, const Flow &flow, const Path &path, uint64_t seed)
{
    return fates_of<V4>(net, flow, path, seed);
}

std::vector<ProbeFate> probe_fates(const Network &net, const Flow6 &flow, const Path6 &path, uint64_t seed)
{
    return fates_of<V6>(net, flow, path, seed);
}

}  // namespace kavu::emulator
