// The path engine: one flow, hop by hop, through a Network, as a Linux router forwards it.
#ifndef KAVU_EMULATOR_PATH_ENGINE_HPP
#define KAVU_EMULATOR_PATH_ENGINE_HPP

#include <cstdint>
#include <vector>

#include "kavu_emulator/network.hpp"

namespace kavu::emulator {

struct Flow {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint8_t protocol = 6;
};

// An IPv6 flow: its five fields and its flow label (20 bits), which traceroute -6 keeps
// constant (0 unless asked).
struct Flow6 {
    Address6 source;
    Address6 destination;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    uint8_t protocol = 6;
    uint32_t flow_label = 0;
};

// FNV-1a, 64 bits, over the five fields in this order and byte order: source address (4
// bytes, most significant first), destination address (4), source port (2, most significant
// first), destination port (2), protocol (1).
uint64_t flow_hash(const Flow &flow);

// A router's own seed for its equal-cost choices: FNV-1a (32 bits) of its name, never 0.
// kavu-lab gives the same number to the kernel's fib_multipath_hash_seed of that router.
uint32_t router_hash_seed(const Node &node);

// The hash a router chooses by: flow_hash xor the seed times 2^64 / golden ratio, then
// MurmurHash3's 64-bit finaliser, whose every output bit depends on every input bit. A router
// with n equal-cost next hops, sorted by the next hop's interface address, takes the one at
// index router_flow_hash % n. Each router splitting by its own seed keeps two splits in a row
// independent (one hash modulo n at every router would send a flow the same side each time).
// The kernel's hash is another function of the same five fields and seed: the model and a
// kavu-lab agree on the set of paths a pair of hosts uses, not on which flow takes which.
uint64_t router_flow_hash(const Flow &flow, uint32_t seed);

// MurmurHash3's 64-bit finaliser: every bit of the result depends on every bit of h.
uint64_t mix64(uint64_t h);

// FNV-1a, 64 bits, over an IPv6 flow's fields as flow_hash reads an IPv4 flow's: source
// address (16 bytes), destination address (16), source port, destination port, protocol,
// then the flow label (4 bytes, most significant first). The flow's own figures (its rate,
// its packets' size, the seed of its probes' fates) come from it.
uint64_t flow_hash(const Flow6 &flow);

// The hash by which a Linux router chooses among equal-cost IPv6 next hops with
// net.ipv6.fib_multipath_hash_policy=1 and net.ipv4.fib_multipath_hash_seed=seed (the
// router's own seed, as for IPv4): the kernel's flow keys (next header, source and
// destination port, source and destination address; the flow label is not among them with
// this policy), made symmetric (the lower address first, and on its own the lower port first,
// read as the kernel reads a 16-bit field in memory), hashed by SipHash-2-4 under the
// key (seed, seed) in both 64-bit halves, cut to 32 bits (0 becomes 1) and shifted right by one.
// A router with n equal-cost next hops, sorted by the next hop's interface address, takes the
// first i (from 0) whose upper bound round(2^31 (i + 1) / n) - 1 is not below it, as the kernel
// does with next hops of equal weight.
uint32_t ipv6_multipath_hash(const Flow6 &flow, uint32_t seed);
// The index that hash chooses among n equal-cost next hops (n > 0).
size_t ipv6_multipath_choice(uint32_t hash, size_t n);

enum class Outcome {
    reached,      // the last hop owns the destination, or delivers it to a host on its subnet
    no_route,     // the last hop has no route to the destination
    loop,         // the last hop repeats an earlier one
    ttl_expired,  // the TTL ran out at the last hop
    unreachable,  // the last hop holds the destination's subnet, but no host there has the address
    unanswered,   // delivered, but the replies of the destination and of the last hop find no way back
};

// The TTL of a router's own replies (time exceeded, unreachable), as Linux sends them.
constexpr uint8_t kReplyTtl = 64;

template <class Address>
struct BasicHop {
    int node = -1;
    int ingress = -1;  // interface the flow entered by; -1 at a first hop that holds no subnet of the source
    int egress = -1;   // interface it leaves by; -1 when it goes no further
    uint8_t ttl = 0;   // IP TTL as the flow arrives
    // Whether its reply finds its way back to the source (false: a silent hop), and the
    // address it answers from: the destination's own when it owns the destination, else
    // that of its ingress interface (the element's node without one: its first interface).
    bool heard = true;
    Address address{};
    double delay_ms = 0;   // one-way delay from the source's side, the sum of the links crossed
    double return_ms = 0;  // one-way delay of its reply's way back to the source
};

template <class Address>
struct BasicPath {
    std::vector<BasicHop<Address>> hops;
    Outcome outcome = Outcome::reached;
};
using Hop = BasicHop<uint32_t>;
using Path = BasicPath<uint32_t>;
using Hop6 = BasicHop<Address6>;
using Path6 = BasicPath<Address6>;

// Starts at the node whose interface subnet holds the source (the one that owns the source
// address when two do), else at the element's node, and forwards by longest-prefix match, as
// a Linux router does:
// - a flow between two hosts of one subnet crosses no router: no hops, reached;
// - a flow from a router's own address is sent by that router, which is no hop of it: the
//   path starts at the router it sends to, which the flow reaches with the initial TTL; a
//   path that comes back to the sender is a loop there, silent (the kernel drops a packet
//   of its own address that comes in from outside);
// - a destination that is a router's address ends at that router (also when the router
//   before it holds the subnet of the link between them);
// - every router counts the TTL down, also the last one that delivers to a host on its
//   subnet: a flow that arrives there with TTL 1 expires there;
// - an address of a subnet that no host there has (a stub subnet with a host list that
//   lacks it, a link's subnet that neither end owns) is unreachable at that subnet's router;
// - a hop is heard only when its reply, sent to the source with TTL kReplyTtl, is forwarded
//   all the way back by the routes of the routers it meets (only asked when a subnet holds
//   the source: a source outside the network is taken to be reachable from every hop); a
//   flow delivered past a last hop that is not heard is unanswered, since the destination's
//   replies take that hop's way back (a host's through its router, a router's its own).
// An IPv6 flow goes the same way over the network's IPv6 side: its subnets, its routes, the
// links that carry IPv6, and the IPv6 choice among equal-cost next hops (ipv6_multipath_hash).
Path trace(const Network &network, const Flow &flow);
Path6 trace(const Network &network, const Flow6 &flow);

// One probe to every hop of a path: whether its reply came back, and its round trip. Each
// link crossed there (the path) and back (the reply's way) takes its delay, drawn evenly
// from delay +- jitter, and loses the probe with its loss; the hop adds its response_ms. A
// silent hop never answers. The draws come from seed alone: one seed, one set of fates.
struct ProbeFate {
    bool answered = false;
    double rtt_ms = 0;
};
std::vector<ProbeFate> probe_fates(const Network &network, const Flow &flow, const Path &path, uint64_t seed);
std::vector<ProbeFate> probe_fates(const Network &network, const Flow6 &flow, const Path6 &path,
                                   uint64_t seed);

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_PATH_ENGINE_HPP
