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

// A reply that node from sends from address to back's address (the flow's source), forwarded
// by the routes of every router it meets, with the TTL of a router's own replies: whether it
// gets there, the one-way delay of its way, and (when links is not null) the links it crosses.
bool way_back(const Network &net, int from, uint32_t address, Toward &back, double *delay_ms,
              std::vector<int> *links)
{
    const Flow reply{address, back.dst, 0, 0, 1};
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
        const int egress = forward(net, node, back, reply);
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
Outcome delivered(const Network &net, int on, uint32_t destination)
{
    return net.host_present(on, destination) ? Outcome::reached : Outcome::unreachable;
}

// The addresses hops answer from, and whether and how fast their replies get back.
void answer_back(const Network &net, const Flow &flow, const Toward &toward, Path &path)
{
    Toward back(net, flow.source);
    for (Hop &h : path.hops) {
        const int answering =
            h.ingress >= 0 ? h.ingress : net.nodes[static_cast<size_t>(h.node)].interfaces.front();
        h.address = toward.owner == h.node ? flow.destination
                                           : net.interfaces[static_cast<size_t>(answering)].address;
        if (back.attached == nullptr) {
            h.return_ms = h.delay_ms;  // a source outside the network: the same way back
        } else {
            h.heard = way_back(net, h.node, h.address, back, &h.return_ms, nullptr);
        }
    }
}

// The path from the first hop on; a flow that crosses no router never gets here. sender: the
// router that sent the flow from its own address (-1: a host did), seen already.
void forward_from(const Network &net, const Flow &flow, Toward &toward, Hop hop, int sender, Path &path)
{
    Visited visited(net.nodes.size());
    if (sender >= 0) {
        visited.first(sender);
    }
    path.hops.reserve(16);
    for (;;) {
        const bool repeated = !visited.first(hop.node);
        path.hops.push_back(hop);
        Hop &here = path.hops.back();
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
        Hop next;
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

}  // namespace

Path trace(const Network &net, const Flow &flow)
{
    Path path;
    Toward toward(net, flow.destination);
    Hop hop = first_hop(net, flow.source);
    hop.ttl = net.initial_ttl;
    int sender = -1;
    if (hop.ingress >= 0 && net.interfaces[hop.ingress].address == flow.source) {
        sender = hop.node;
        // A router's own address: the router sends the flow itself, with no TTL to count, and
        // is no hop of it (traceroute run there lists the routers after it).
        const int egress = forward(net, hop.node, toward, flow);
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
        hop = Hop();
        hop.node = out.node;
        hop.ingress = out.interface;
        hop.ttl = net.initial_ttl;
        hop.delay_ms = out.delay_ms;
    } else if (hop.ingress >= 0 && net.interfaces[hop.ingress].subnet.contains(flow.destination) &&
               toward.owner != hop.node && deliver(net, hop.node, toward) == -2) {
        // Two hosts of one subnet: the source sends to the destination itself, which is there
        // unless the subnet's host list lacks it.
        path.outcome = net.hosts(hop.ingress) == nullptr ? Outcome::reached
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

std::vector<ProbeFate> probe_fates(const Network &net, const Flow &flow, const Path &path, uint64_t seed)
{
    std::vector<ProbeFate> fates(path.hops.size());
    Draws draws(seed);
    Toward back(net, flow.source);
    std::vector<int> there, links;  // the links to the hop, and there and back
    for (size_t i = 0; i < path.hops.size(); ++i) {
        const Hop &h = path.hops[i];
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

}  // namespace kavu::emulator
