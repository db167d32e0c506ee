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

// Where a node sends dst on a subnet it holds: to the far end of the link when that end owns
// dst (the destination is that router), else -2: it delivers to a host there.
int deliver(const Network &net, int node, uint32_t dst)
{
    int on = -1;
    for (int f : net.nodes[node].interfaces) {
        const Prefix &p = net.interfaces[f].subnet;
        if (p.contains(dst) && (on < 0 || p.length > net.interfaces[on].subnet.length)) {
            on = f;
        }
    }
    const int peer = on >= 0 ? net.interfaces[on].peer : -1;
    return peer >= 0 && net.interfaces[peer].address == dst ? on : -2;
}

// Where node sends dst: -2 when it owns dst or delivers it to a host on a subnet it holds,
// -1 when it has no route, else the egress interface.
int forward(const Network &net, int node, uint32_t dst, const Flow &flow)
{
    const Node &n = net.nodes[node];
    for (int f : n.interfaces) {
        if (net.interfaces[f].address == dst) {
            return -2;
        }
    }
    Prefix subnet;
    const auto *attached = net.subnets.longest_match(dst, &subnet);
    const std::vector<int> *candidates = nullptr;
    std::shared_ptr<const std::vector<std::vector<int>>> computed;
    if (n.static_routes) {
        // Connected subnets and static routes compete by prefix length.
        Prefix route_prefix;
        const int *route = n.route_table.longest_match(dst, &route_prefix);
        int connected_length = -1;
        for (int f : n.interfaces) {
            const Prefix &p = net.interfaces[f].subnet;
            if (p.contains(dst) && p.length > connected_length) {
                connected_length = p.length;
            }
        }
        if (connected_length >= 0 && (route == nullptr || connected_length >= route_prefix.length)) {
            return deliver(net, node, dst);
        }
        if (route == nullptr) {
            return -1;
        }
        candidates = &n.routes[static_cast<size_t>(*route)].egress;
    } else {
        if (attached == nullptr || attached->empty()) {
            return -1;
        }
        subnet = net.interfaces[attached->front()].subnet;
        for (int f : *attached) {
            if (net.interfaces[f].node == node) {
                return deliver(net, node, dst);
            }
        }
        computed = net.computed_next_hops(subnet);
        candidates = &(*computed)[static_cast<size_t>(node)];
    }
    if (candidates->empty()) {
        return -1;
    }
    return (*candidates)[router_flow_hash(flow, router_hash_seed(n)) % candidates->size()];
}

// Whether a node owns an address.
bool owns(const Network &net, int node, uint32_t address)
{
    return std::any_of(net.nodes[node].interfaces.begin(), net.nodes[node].interfaces.end(),
                       [&](int f) { return net.interfaces[f].address == address; });
}

}  // namespace

Path trace(const Network &net, const Flow &flow)
{
    Path path;
    Hop hop = first_hop(net, flow.source);
    hop.ttl = net.initial_ttl;
    if (hop.ingress >= 0 && net.interfaces[hop.ingress].address != flow.source &&
        net.interfaces[hop.ingress].subnet.contains(flow.destination) &&
        !owns(net, hop.node, flow.destination) && deliver(net, hop.node, flow.destination) == -2) {
        // Two hosts of one subnet: the source sends to the destination itself.
        path.outcome = Outcome::reached;
        return path;
    }
    for (;;) {
        const bool repeated =
            std::any_of(path.hops.begin(), path.hops.end(), [&](const Hop &h) { return h.node == hop.node; });
        path.hops.push_back(hop);
        Hop &here = path.hops.back();
        if (repeated) {
            // Forwarding depends only on the node and the flow: a node seen again loops for ever.
            path.outcome = Outcome::loop;
            return path;
        }
        const int egress = forward(net, here.node, flow.destination, flow);
        if (egress == -1) {
            path.outcome = Outcome::no_route;
            return path;
        }
        if (egress == -2) {
            // The destination is this node, or a host on one of its subnets; the egress is that
            // subnet's interface.
            for (int f : net.nodes[here.node].interfaces) {
                const Prefix &p = net.interfaces[f].subnet;
                if (p.contains(flow.destination) &&
                    (here.egress < 0 || p.length > net.interfaces[here.egress].subnet.length)) {
                    here.egress = f;
                }
            }
            // Delivering to a host is forwarding too: the TTL goes down once more.
            const bool delivered_here = owns(net, here.node, flow.destination);
            path.outcome = !delivered_here && here.ttl <= 1 ? Outcome::ttl_expired : Outcome::reached;
            return path;
        }
        here.egress = egress;
        if (here.ttl <= 1) {
            // Forwarding would take the TTL to zero: the packet dies here.
            path.outcome = Outcome::ttl_expired;
            return path;
        }
        const Interface &out = net.interfaces[egress];
        Hop next;
        next.node = net.interfaces[out.peer].node;
        next.ingress = out.peer;
        next.ttl = static_cast<uint8_t>(here.ttl - 1);
        next.delay_ms = here.delay_ms + net.links[out.link].delay_ms;
        hop = next;
    }
}

}  // namespace kavu::emulator
