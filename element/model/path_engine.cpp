// The path engine: one flow, hop by hop, through the network model.
#include <algorithm>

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
    uint64_t h = flow_hash(flow) ^ (uint64_t{seed} * 0x9e3779b97f4a7c15ULL);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

namespace {

// The first hop: the node with the most specific interface subnet that holds the source;
// of the two ends of a link, the one that owns the source address, else the lower index.
Hop first_hop(const Network &net, uint32_t source)
{
    Hop hop;
    hop.node = net.element;
    if (const auto *on = net.subnets.longest_match(source); on != nullptr && !on->empty()) {
        int chosen = on->front();
        for (int f : *on) {
            if (net.interfaces[f].address == source) {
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
struct Toward {
    uint32_t dst = 0;
    Prefix subnet;
    const std::vector<int> *attached = nullptr;  // null: no subnet holds dst
    int owner = -1;                              // the node whose interface has address dst
    std::shared_ptr<const std::vector<std::vector<int>>> computed;

    Toward(const Network &net, uint32_t destination) : dst(destination)
    {
        attached = net.subnets.longest_match(dst, &subnet);
        if (attached != nullptr && attached->empty()) {
            attached = nullptr;
        }
        if (attached != nullptr) {
            subnet = net.interfaces[attached->front()].subnet;
            for (int f : *attached) {
                if (net.interfaces[f].address == dst) {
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
int deliver(const Network &net, int node, const Toward &t)
{
    const int on = t.on_subnet(net, node);
    const int peer = on >= 0 ? net.interfaces[on].peer : -1;
    return peer >= 0 && net.interfaces[peer].address == t.dst ? on : -2;
}

// Where node sends dst: -2 when it owns dst or delivers it to a host on a subnet it holds,
// -1 when it has no route, else the egress interface.
int forward(const Network &net, int node, Toward &t, const Flow &flow)
{
    const Node &n = net.nodes[node];
    if (t.owner == node) {
        return -2;
    }
    const std::vector<int> *candidates = nullptr;
    const bool connected = t.on_subnet(net, node) >= 0;
    if (n.static_routes) {
        // Connected subnets and static routes compete by prefix length.
        Prefix route_prefix;
        const int *route = n.route_table.longest_match(t.dst, &route_prefix);
        if (connected && (route == nullptr || t.subnet.length >= route_prefix.length)) {
            return deliver(net, node, t);
        }
        if (route == nullptr) {
            return -1;
        }
        candidates = &n.routes[static_cast<size_t>(*route)].egress;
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
    return (*candidates)[router_flow_hash(flow, router_hash_seed(n)) % candidates->size()];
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

}  // namespace

Path trace(const Network &net, const Flow &flow)
{
    Path path;
    Toward toward(net, flow.destination);
    Hop hop = first_hop(net, flow.source);
    hop.ttl = net.initial_ttl;
    if (hop.ingress >= 0 && net.interfaces[hop.ingress].address != flow.source &&
        net.interfaces[hop.ingress].subnet.contains(flow.destination) && toward.owner != hop.node &&
        deliver(net, hop.node, toward) == -2) {
        // Two hosts of one subnet: the source sends to the destination itself.
        path.outcome = Outcome::reached;
        return path;
    }
    Visited visited(net.nodes.size());
    path.hops.reserve(16);
    for (;;) {
        const bool repeated = !visited.first(hop.node);
        path.hops.push_back(hop);
        Hop &here = path.hops.back();
        if (repeated) {
            // Forwarding depends only on the node and the flow: a node seen again loops for ever.
            path.outcome = Outcome::loop;
            return path;
        }
        const int egress = forward(net, here.node, toward, flow);
        if (egress == -1) {
            path.outcome = Outcome::no_route;
            return path;
        }
        if (egress == -2) {
            // The destination is this node, or a host on one of its subnets; the egress is that
            // subnet's interface.
            here.egress = toward.on_subnet(net, here.node);
            // Delivering to a host is forwarding too: the TTL goes down once more.
            const bool delivered_here = toward.owner == here.node;
            path.outcome = !delivered_here && here.ttl <= 1 ? Outcome::ttl_expired : Outcome::reached;
            return path;
        }
        here.egress = egress;
        if (here.ttl <= 1) {
            // Forwarding would take the TTL to zero: the packet dies here.
            path.outcome = Outcome::ttl_expired;
            return path;
        }
        const Network::Across &out = net.across[static_cast<size_t>(egress)];
        Hop next;
        next.node = out.node;
        next.ingress = out.interface;
        next.ttl = static_cast<uint8_t>(here.ttl - 1);
        next.delay_ms = here.delay_ms + out.delay_ms;
        hop = next;
    }
}

}  // namespace kavu::emulator
