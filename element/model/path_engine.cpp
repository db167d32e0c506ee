// The path engine: one flow, hop by hop, through the network model.
#include <algorithm>

#include "kavu_emulator.hpp"

namespace kavu::emulator {

uint64_t flow_hash(const Flow &flow)
{
    const uint8_t bytes[13] = {
        static_cast<uint8_t>(flow.source >> 24),           static_cast<uint8_t>(flow.source >> 16),
        static_cast<uint8_t>(flow.source >> 8),            static_cast<uint8_t>(flow.source),
        static_cast<uint8_t>(flow.destination >> 24),      static_cast<uint8_t>(flow.destination >> 16),
        static_cast<uint8_t>(flow.destination >> 8),       static_cast<uint8_t>(flow.destination),
        static_cast<uint8_t>(flow.source_port >> 8),       static_cast<uint8_t>(flow.source_port),
        static_cast<uint8_t>(flow.destination_port >> 8),  static_cast<uint8_t>(flow.destination_port),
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

// Where node sends dst: -2 when it holds dst's subnet (or dst itself) and delivers, -1 when
// it has no route, else the egress interface.
int forward(const Network &net, int node, uint32_t dst, uint64_t hash)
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
            return -2;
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
                return -2;
            }
        }
        computed = net.computed_next_hops(subnet);
        candidates = &(*computed)[static_cast<size_t>(node)];
    }
    if (candidates->empty()) {
        return -1;
    }
    return (*candidates)[hash % candidates->size()];
}

} // namespace

Path trace(const Network &net, const Flow &flow)
{
    Path path;
    const uint64_t hash = flow_hash(flow);
    Hop hop = first_hop(net, flow.source);
    hop.ttl = net.initial_ttl;
    for (;;) {
        const bool repeated = std::any_of(path.hops.begin(), path.hops.end(),
                                          [&](const Hop &h) { return h.node == hop.node; });
        path.hops.push_back(hop);
        Hop &here = path.hops.back();
        if (repeated) {
            // Forwarding depends only on the node and the flow: a node seen again loops for ever.
            path.outcome = Outcome::loop;
            return path;
        }
        const int egress = forward(net, here.node, flow.destination, hash);
        if (egress == -1) {
            path.outcome = Outcome::no_route;
            return path;
        }
        if (egress == -2) {
            // The destination is on one of this node's subnets; the egress is that interface.
            for (int f : net.nodes[here.node].interfaces) {
                const Prefix &p = net.interfaces[f].subnet;
                if (p.contains(flow.destination) &&
                    (here.egress < 0 || p.length > net.interfaces[here.egress].subnet.length)) {
                    here.egress = f;
                }
            }
            path.outcome = Outcome::reached;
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

} // namespace kavu::emulator
