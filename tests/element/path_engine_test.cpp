// The path engine: start, longest-prefix match, equal-cost choice, TTL, loops, missing routes,
// computed routes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "kavu_emulator.hpp"

namespace em = kavu::emulator;

namespace {

// a holds the source LAN and static routes; b its connected subnets and the way back to a's
// LAN; c routes 10.9/16 back to a, so 10.9.9.0/24 loops a -> c -> a (and has no way back).
const char *kStatic = R"(element: b
nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24}
      - {name: to-b, address: 10.0.1.0/31}
      - {name: to-c, address: 10.0.2.0/31}
    routes:
      - {prefix: 10.0.0.0/8, via: b}
      - {prefix: 10.9.9.0/24, via: 10.0.2.1}
  - name: b
    interfaces:
      - {name: to-a, address: 10.0.1.1/31}
      - {name: lan, address: 10.9.0.1/24}
    routes:
      - {prefix: 10.1.0.0/24, via: a}
  - name: c
    interfaces:
      - {name: to-a, address: 10.0.2.1/31}
    routes:
      - {prefix: 10.9.0.0/16, via: a}
links:
  - {a: a:to-b, b: b:to-a, delay_ms: 1}
  - {a: a:to-c, b: c:to-a, delay_ms: 2.5}
)";

// A ring n0 - n1 - n2 - n3 - n0 with computed routes; the n3 - n0 link costs COST.
std::string ring(int cost)
{
    return R"(nodes:
  - name: n0
    interfaces:
      - {name: lan, address: 10.1.0.1/24}
      - {name: e1, address: 10.0.0.0/31}
      - {name: e3, address: 10.0.0.7/31}
  - name: n1
    interfaces:
      - {name: e0, address: 10.0.0.1/31}
      - {name: e2, address: 10.0.0.2/31}
  - name: n2
    interfaces:
      - {name: e1, address: 10.0.0.3/31}
      - {name: e3, address: 10.0.0.4/31}
  - name: n3
    interfaces:
      - {name: e2, address: 10.0.0.5/31}
      - {name: e0, address: 10.0.0.6/31}
      - {name: lan, address: 10.3.0.1/24}
links:
  - {a: n0:e1, b: n1:e0}
  - {a: n1:e2, b: n2:e1}
  - {a: n2:e3, b: n3:e2}
  - {a: n3:e0, b: n0:e3, cost: )" +
           std::to_string(cost) + "}\n";
}

em::Flow flow(const char *src, const char *dst, uint16_t sport = 1000, uint16_t dport = 80)
{
    return em::Flow{*em::parse_ipv4(src), *em::parse_ipv4(dst), sport, dport, 6};
}

// "node(ingress>egress)ttl" for each hop.
std::string describe(const em::Network &net, const em::Path &path)
{
    std::string out;
    for (const em::Hop &h : path.hops) {
        auto name = [&](int f) {
            return f < 0 ? std::string("-") : net.interfaces[static_cast<size_t>(f)].name;
        };
        out += (out.empty() ? "" : " ") + net.nodes[static_cast<size_t>(h.node)].name + "(" +
               name(h.ingress) + ">" + name(h.egress) + ")" + std::to_string(h.ttl);
    }
    return out;
}

}  // namespace

TEST(PathEngine, ForwardsByLongestPrefixAndStopsAtLoopsAndMissingRoutes)
{
    const auto net = em::load_topology_text(kStatic, "static.yaml");
    const struct {
        const char *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        // 10.0.0.0/8 via b, and b holds the subnet.
        {"10.9.0.5", em::Outcome::reached, "a(lan>to-b)64 b(to-a>lan)63"},
        // The /24 beats the /8; c sends it back to a.
        {"10.9.9.5", em::Outcome::loop, "a(lan>to-c)64 c(to-a>to-a)63 a(to-c>-)62"},
        // b lists no route beyond its subnets but the way back.
        {"10.200.0.1", em::Outcome::no_route, "a(lan>to-b)64 b(to-a>-)63"},
        // a has no default route: no route at the first hop.
        {"192.168.0.1", em::Outcome::no_route, "a(lan>-)64"},
        // A router's address ends at that router, also when the one before holds the link's subnet.
        {"10.0.1.1", em::Outcome::reached, "a(lan>to-b)64 b(to-a>to-a)63"},
        // A host of the source's own subnet is sent to directly: no router on the way.
        {"10.1.0.20", em::Outcome::reached, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        const em::Path path = em::trace(*net, flow("10.1.0.10", c.dst));
        EXPECT_EQ(path.outcome, c.outcome);
        EXPECT_EQ(describe(*net, path), c.hops);
    }
}

TEST(PathEngine, AddsLinkDelaysAlongThePath)
{
    const auto net = em::load_topology_text(kStatic, "static.yaml");
    const em::Path path = em::trace(*net, flow("10.1.0.10", "10.9.9.5"));
    ASSERT_EQ(path.hops.size(), 3U);
    EXPECT_DOUBLE_EQ(path.hops[0].delay_ms, 0);
    EXPECT_DOUBLE_EQ(path.hops[1].delay_ms, 2.5);
    EXPECT_DOUBLE_EQ(path.hops[2].delay_ms, 5);
}

TEST(PathEngine, StartsAtTheElementWhenNoSubnetHoldsTheSource)
{
    const auto net = em::load_topology_text(kStatic, "static.yaml");
    const em::Path path = em::trace(*net, flow("172.16.0.1", "10.9.0.5"));
    EXPECT_EQ(describe(*net, path), "b(->lan)64");
}

// A router sends a flow from its own address itself, as traceroute run on it does: it is no
// hop, and the router it sends to is hop 1, reached with the initial TTL.
TEST(PathEngine, AFlowFromARoutersAddressStartsAtTheNextRouter)
{
    const auto net = em::load_topology_text(kStatic, "static.yaml");
    const struct {
        const char *src, *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        {"10.0.1.0", "10.9.0.5", em::Outcome::reached, "b(to-a>lan)64"},
        // To a host of its own subnet, or to its own other address: no router on the way.
        {"10.0.1.1", "10.9.0.5", em::Outcome::reached, ""},
        {"10.0.1.1", "10.9.0.1", em::Outcome::reached, ""},
        // b has no route: it cannot send at all.
        {"10.0.1.1", "10.200.0.1", em::Outcome::no_route, ""},
        // Routed back to a, which sent it: a loop, where a drops it.
        {"10.1.0.1", "10.9.9.5", em::Outcome::loop, "c(to-a>to-a)64 a(to-c>-)63"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const em::Path path = em::trace(*net, flow(c.src, c.dst));
        EXPECT_EQ(path.outcome, c.outcome);
        EXPECT_EQ(describe(*net, path), c.hops);
    }
    const em::Path path = em::trace(*net, flow("10.0.1.0", "10.9.0.5"));
    ASSERT_EQ(path.hops.size(), 1U);
    EXPECT_DOUBLE_EQ(path.hops[0].delay_ms, 1);  // the link from a
    const em::Path back = em::trace(*net, flow("10.1.0.1", "10.9.9.5"));
    ASSERT_EQ(back.hops.size(), 2U);
    EXPECT_FALSE(back.hops[1].heard);  // a drops its own packet without a reply
}

TEST(PathEngine, CountsTheTtlDownAndStopsWhenItRunsOut)
{
    const auto net = em::load_topology_text(std::string("initial_ttl: 2\n") + kStatic, "static.yaml");
    // b, reached with TTL 1, cannot deliver to its LAN: the last router counts down too.
    em::Path path = em::trace(*net, flow("10.1.0.10", "10.9.0.5"));
    EXPECT_EQ(path.outcome, em::Outcome::ttl_expired);
    EXPECT_EQ(describe(*net, path), "a(lan>to-b)2 b(to-a>lan)1");
    // b's own address needs no forwarding there.
    EXPECT_EQ(em::trace(*net, flow("10.1.0.10", "10.9.0.1")).outcome, em::Outcome::reached);
    // c, reached with TTL 1, cannot forward the looping flow any further.
    path = em::trace(*net, flow("10.1.0.10", "10.9.9.5"));
    EXPECT_EQ(path.outcome, em::Outcome::ttl_expired);
    EXPECT_EQ(describe(*net, path), "a(lan>to-c)2 c(to-a>to-a)1");
    // One more reaches b's LAN.
    const auto three = em::load_topology_text(std::string("initial_ttl: 3\n") + kStatic, "static.yaml");
    EXPECT_EQ(em::trace(*three, flow("10.1.0.10", "10.9.0.5")).outcome, em::Outcome::reached);
}

TEST(PathEngine, ComputesShortestPathsByLinkCost)
{
    const auto net = em::load_topology_text(ring(5), "ring.yaml");
    // n0 -> n3 directly costs 5, around the ring 3.
    const em::Path path = em::trace(*net, flow("10.1.0.10", "10.3.0.10"));
    EXPECT_EQ(path.outcome, em::Outcome::reached);
    EXPECT_EQ(describe(*net, path), "n0(lan>e1)64 n1(e0>e2)63 n2(e1>e3)62 n3(e2>lan)61");
    // And back again the same way.
    EXPECT_EQ(describe(*net, em::trace(*net, flow("10.3.0.10", "10.1.0.10"))),
              "n3(lan>e2)64 n2(e3>e1)63 n1(e2>e0)62 n0(e1>lan)61");
    const auto hops = net->computed_next_hops(*em::parse_prefix("10.3.0.0/24"));
    EXPECT_EQ((*hops)[0].size(), 1U);
    EXPECT_TRUE((*hops)[3].empty());  // n3 holds the subnet
}

TEST(PathEngine, ChoosesAmongEqualCostNextHopsByTheFlowHash)
{
    const auto net = em::load_topology_text(ring(3), "ring.yaml");
    // Both ways round cost 3: n0 keeps two next hops, sorted by next-hop address
    // (n1's 10.0.0.1 before n3's 10.0.0.6).
    const auto hops = net->computed_next_hops(*em::parse_prefix("10.3.0.0/24"));
    ASSERT_EQ((*hops)[0].size(), 2U);
    EXPECT_EQ(net->interfaces[static_cast<size_t>((*hops)[0][0])].name, "e1");
    EXPECT_EQ(net->interfaces[static_cast<size_t>((*hops)[0][1])].name, "e3");
    std::set<std::string> seen;
    for (uint16_t port = 1000; port < 1016; ++port) {
        SCOPED_TRACE(port);
        const em::Flow f = flow("10.1.0.10", "10.3.0.10", port);
        const em::Path path = em::trace(*net, f);
        const std::string route = describe(*net, path);
        EXPECT_EQ(route, describe(*net, em::trace(*net, f)));  // stable
        EXPECT_EQ(route, em::router_flow_hash(f, em::router_hash_seed(net->nodes[0])) % 2 == 0
                             ? "n0(lan>e1)64 n1(e0>e2)63 n2(e1>e3)62 n3(e2>lan)61"
                             : "n0(lan>e3)64 n3(e0>lan)63");
        seen.insert(route);
    }
    EXPECT_EQ(seen.size(), 2U);  // flows differing only in source port use both
}

TEST(PathEngine, FlowHashIsFnv1aOverTheFiveFields)
{
    // FNV-1a 64 over 10.10.1.10, 10.20.10.20, 40000, 443, 6 as bytes, most significant first.
    EXPECT_EQ(em::flow_hash(flow("10.10.1.10", "10.20.10.20", 40000, 443)), 0xeb1a7c951dcd68a4ULL);
    EXPECT_NE(em::flow_hash(flow("10.10.1.10", "10.20.10.20", 40001, 443)),
              em::flow_hash(flow("10.10.1.10", "10.20.10.20", 40000, 443)));
}

TEST(PathEngine, BreaksTiesOfRoutesAndFirstHops)
{
    // a: a static route as long as its connected LAN, and a default route; the link's /29
    // has addresses that neither end owns.
    const auto net = em::load_topology_text(R"(nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24}
      - {name: to-b, address: 10.0.1.1/29}
    routes:
      - {prefix: 10.1.0.0/24, via: b}
      - {prefix: 0.0.0.0/0, via: b}
  - name: b
    interfaces:
      - {name: to-a, address: 10.0.1.2/29}
      - {name: lan, address: 10.2.0.1/24}
links:
  - {a: a:to-b, b: b:to-a}
)",
                                            "ties.yaml");
    // Two nodes on one /0 link: the connected /0 holds every address.
    const char *zero = R"(nodes:
  - name: x
    interfaces: [e 10.0.0.1/0]
ROUTES  - name: y
    interfaces: [e 10.0.0.2/0]
links: [x:e y:e]
)";
    auto zero_net = [&](const std::string &routes) {
        std::string text = zero;
        return em::load_topology_text(text.replace(text.find("ROUTES"), 6, routes), "zero.yaml");
    };
    const auto computed = zero_net(""), listed = zero_net("    routes: []\n");
    const struct {
        const em::Network *net;
        const char *src, *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        // The connected subnet wins over a static route of the same length.
        {net.get(), "10.2.0.10", "10.1.0.5", em::Outcome::reached, "b(lan>to-a)64 a(to-b>lan)63"},
        // The static default route takes what nothing longer holds; b (computed) has no route.
        {net.get(), "10.1.0.10", "192.168.1.1", em::Outcome::no_route, "a(lan>to-b)64 b(to-a>-)63"},
        // A source on the link that neither end owns starts at the end listed first.
        {net.get(), "10.0.1.5", "10.2.0.5", em::Outcome::reached, "a(to-b>to-b)64 b(to-a>lan)63"},
        {net.get(), "10.0.1.5", "10.1.0.5", em::Outcome::reached, "a(to-b>lan)64"},
        // The owner of the source address sends, even when listed second: b to its own LAN.
        {net.get(), "10.0.1.2", "10.2.0.5", em::Outcome::reached, ""},
        {net.get(), "10.0.1.2", "10.1.0.5", em::Outcome::reached, "a(to-b>lan)64"},
        // A connected /0, with computed or listed routes, holds both hosts: no router between.
        {computed.get(), "192.0.2.1", "198.51.100.1", em::Outcome::reached, ""},
        {listed.get(), "192.0.2.1", "198.51.100.1", em::Outcome::reached, ""},
        // From a router's own address the path starts past that router; it ends at the owner.
        {listed.get(), "10.0.0.2", "10.0.0.1", em::Outcome::reached, "x(e>e)64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const em::Path path = em::trace(*c.net, flow(c.src, c.dst));
        EXPECT_EQ(path.outcome, c.outcome);
        EXPECT_EQ(describe(*c.net, path), c.hops);
    }
}

TEST(PathEngine, SplitsInARowAreIndependentAndEven)
{
    // a splits over b1 and b2 to c, c over d1 and d2 to e: four equal-cost paths. One hash
    // modulo 2 at both a and c would take the same side twice and use only two of them.
    const auto net = em::load_topology_text(R"(nodes:
  - {name: a, interfaces: [lan 10.1.0.1/24, x1 10.0.0.0/31, x2 10.0.0.2/31]}
  - {name: b1, interfaces: [a 10.0.0.1/31, c 10.0.0.4/31]}
  - {name: b2, interfaces: [a 10.0.0.3/31, c 10.0.0.6/31]}
  - {name: c, interfaces: [b1 10.0.0.5/31, b2 10.0.0.7/31, d1 10.0.0.8/31, d2 10.0.0.10/31]}
  - {name: d1, interfaces: [c 10.0.0.9/31, e 10.0.0.12/31]}
  - {name: d2, interfaces: [c 10.0.0.11/31, e 10.0.0.14/31]}
  - {name: e, interfaces: [d1 10.0.0.13/31, d2 10.0.0.15/31, lan 10.2.0.1/24]}
links: [a:x1 b1:a, a:x2 b2:a, b1:c c:b1, b2:c c:b2, c:d1 d1:c, c:d2 d2:c, d1:e e:d1, d2:e e:d2]
)",
                                            "diamonds.yaml");
    constexpr int kFlows = 4000;
    std::map<std::string, int> uses;
    for (int port = 0; port < kFlows; ++port) {
        const em::Path path =
            em::trace(*net, flow("10.1.0.10", "10.2.0.10", static_cast<uint16_t>(10000 + port), 443));
        ASSERT_EQ(path.outcome, em::Outcome::reached);
        std::string nodes;
        for (const em::Hop &h : path.hops) {
            nodes += net->nodes[static_cast<size_t>(h.node)].name + " ";
        }
        ++uses[nodes];
    }
    ASSERT_EQ(uses.size(), 4U);
    for (const auto &[nodes, n] : uses) {
        // A quarter each, within a few standard deviations (about 27 flows).
        EXPECT_NEAR(n, kFlows / 4, 100) << nodes;
    }
}

namespace {

std::string addresses(const em::Path &path)
{
    std::string out;
    for (const em::Hop &h : path.hops) {
        out += (out.empty() ? "" : " ") + (h.heard ? em::format_ipv4(h.address) : std::string("*"));
    }
    return out;
}

}  // namespace

// Time exceeded comes from the interface the probe came in by; the router that owns the
// destination answers from that address, whichever interface the flow came in by.
TEST(PathEngine, TheOwnerAnswersFromTheDestinationAndTheOthersFromTheirIngress)
{
    const auto net = em::load_topology_text(ring(3), "ring.yaml");
    // n0 -> n1 -> n2, whose other address 10.0.0.4 faces n3.
    const em::Path path = em::trace(*net, flow("10.1.0.10", "10.0.0.4"));
    EXPECT_EQ(path.outcome, em::Outcome::reached);
    EXPECT_EQ(addresses(path), "10.1.0.1 10.0.0.1 10.0.0.4");
    // The element's node, with no ingress, answers from its first interface.
    const auto routed = em::load_topology_text(kStatic, "static.yaml");
    EXPECT_EQ(addresses(em::trace(*routed, flow("172.16.0.1", "10.9.0.5"))), "10.0.1.1");
}

TEST(PathEngine, AnAddressThatNoHostHasIsUnreachableAtItsSubnetsRouter)
{
    const char *text = R"(initial_ttl: TTL
nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24, hosts: [10.1.0.10-10.1.0.19]}
      - {name: to-b, address: 10.0.1.1/29}
  - name: b
    interfaces:
      - {name: to-a, address: 10.0.1.2/29}
      - {name: lan, address: 10.2.0.1/24, hosts: [10.2.0.5, 10.2.0.20-10.2.0.29]}
      - {name: open, address: 10.3.0.1/24}
links:
  - {a: a:to-b, b: b:to-a}
)";
    auto network = [&](int ttl) {
        std::string t = text;
        return em::load_topology_text(t.replace(t.find("TTL"), 3, std::to_string(ttl)), "hosts.yaml");
    };
    const auto net = network(64), short_ttl = network(2);
    const struct {
        const em::Network *net;
        const char *src, *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        {net.get(), "10.1.0.10", "10.2.0.5", em::Outcome::reached, "a(lan>to-b)64 b(to-a>lan)63"},
        {net.get(), "10.1.0.10", "10.2.0.25", em::Outcome::reached, "a(lan>to-b)64 b(to-a>lan)63"},
        {net.get(), "10.1.0.10", "10.2.0.6", em::Outcome::unreachable, "a(lan>to-b)64 b(to-a>lan)63"},
        {net.get(), "10.1.0.10", "10.2.0.30", em::Outcome::unreachable, "a(lan>to-b)64 b(to-a>lan)63"},
        // Without a list every address is a host.
        {net.get(), "10.1.0.10", "10.3.0.99", em::Outcome::reached, "a(lan>to-b)64 b(to-a>open)63"},
        // No host sits on a link: an address there that neither end owns.
        {net.get(), "10.2.0.5", "10.0.1.5", em::Outcome::unreachable, "b(lan>to-a)64"},
        // The TTL runs out at the last router before it looks for the host.
        {short_ttl.get(), "10.1.0.10", "10.2.0.6", em::Outcome::ttl_expired, "a(lan>to-b)2 b(to-a>lan)1"},
        // A host of the same subnet, and a router's own subnet: no router on the way.
        {net.get(), "10.1.0.10", "10.1.0.11", em::Outcome::reached, ""},
        {net.get(), "10.1.0.10", "10.1.0.20", em::Outcome::unreachable, ""},
        {net.get(), "10.0.1.2", "10.2.0.7", em::Outcome::unreachable, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const em::Path path = em::trace(*c.net, flow(c.src, c.dst));
        EXPECT_EQ(path.outcome, c.outcome);
        EXPECT_EQ(describe(*c.net, path), c.hops);
    }
}

// A hop answers only when its reply reaches the source: every router on the way back needs a
// route, and the reply's TTL of 64 must last.
TEST(PathEngine, AHopWhoseReplyHasNoWayBackIsSilent)
{
    const auto net = em::load_topology_text(kStatic, "static.yaml");
    // c routes only 10.9.0.0/16: no way back to a's LAN.
    EXPECT_EQ(addresses(em::trace(*net, flow("10.1.0.10", "10.9.9.5"))), "10.1.0.1 * 10.0.2.0");
    // c's reply goes back to b, which has no route on: c is silent too.
    const auto relay = em::load_topology_text(R"(nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31]
  - name: b
    interfaces: [to-a 10.0.1.1/31, to-c 10.0.2.0/31]
    routes:
      - {prefix: 10.3.0.0/16, via: c}
  - name: c
    interfaces: [to-b 10.0.2.1/31, lan 10.3.0.1/24]
    routes:
      - {prefix: 0.0.0.0/0, via: b}
links: [a:to-b b:to-a, b:to-c c:to-b]
)",
                                              "relay.yaml");
    em::Path path = em::trace(*relay, flow("10.1.0.10", "10.3.0.10"));
    EXPECT_EQ(addresses(path), "10.1.0.1 * *");
    // The destination's replies take c's way back: delivered, but never answered.
    EXPECT_EQ(path.outcome, em::Outcome::unanswered);
    EXPECT_EQ(em::trace(*relay, flow("10.1.0.10", "10.3.0.1")).outcome, em::Outcome::unanswered);
    // A ring whose way back from c goes by d: b alone is silent, and the flow is answered.
    const auto ring_back = em::load_topology_text(R"(nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31, e2 10.0.0.7/31]
    routes: [{prefix: 10.2.0.0/24, via: b}]
  - name: b
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
    routes: [{prefix: 10.2.0.0/24, via: c}]
  - name: c
    interfaces: [e0 10.0.0.3/31, e1 10.0.0.4/31, lan 10.2.0.1/24]
    routes: [{prefix: 10.1.0.0/24, via: d}]
  - name: d
    interfaces: [e0 10.0.0.5/31, e1 10.0.0.6/31]
    routes: [{prefix: 10.1.0.0/24, via: a}, {prefix: 10.2.0.0/24, via: c}]
links: [a:e1 b:e0, b:e1 c:e0, c:e1 d:e0, d:e1 a:e2]
)",
                                                  "ring.yaml");
    path = em::trace(*ring_back, flow("10.1.0.10", "10.2.0.10"));
    EXPECT_EQ(addresses(path), "10.1.0.1 * 10.0.0.3");
    EXPECT_EQ(path.outcome, em::Outcome::reached);
    // A source outside the network is taken to hear every hop.
    EXPECT_EQ(addresses(em::trace(*net, flow("172.16.0.1", "10.9.0.5"))), "10.0.1.1");

    // A chain of 70 routers: the replies of routers 65 hops and more away die on their way.
    std::string chain = "initial_ttl: 255\nnodes:\n";
    std::string links = "links:\n";
    for (int i = 0; i < 70; ++i) {
        chain += "  - name: r" + std::to_string(i) + "\n    interfaces: [lan 10.100." + std::to_string(i) +
                 ".1/24, up 10.0." + std::to_string(i) + ".0/31, down 10.0." +
                 std::to_string(i ? i - 1 : 200) + ".1/31]\n";
        if (i > 0) {
            links += "  - r" + std::to_string(i - 1) + ":up r" + std::to_string(i) + ":down\n";
        }
    }
    const auto line = em::load_topology_text(chain + links, "chain.yaml");
    path = em::trace(*line, flow("10.100.0.9", "10.100.69.9"));
    ASSERT_EQ(path.hops.size(), 70U);
    EXPECT_EQ(path.outcome, em::Outcome::unanswered);
    for (size_t k = 0; k < path.hops.size(); ++k) {
        EXPECT_EQ(path.hops[k].heard, k < 64) << k;
    }
}

TEST(PathEngine, RoundTripsTakeTheReplysOwnWayBack)
{
    // a reaches b directly (1 ms); b's way back to a's LAN goes through c (3 + 2 ms).
    const auto net = em::load_topology_text(R"(nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31, to-c 10.0.2.0/31]
    routes:
      - {prefix: 10.2.0.0/24, via: b}
  - name: b
    interfaces: [to-a 10.0.1.1/31, to-c 10.0.3.0/31, lan 10.2.0.1/24]
    routes:
      - {prefix: 10.1.0.0/24, via: c}
  - name: c
    interfaces: [to-a 10.0.2.1/31, to-b 10.0.3.1/31]
links:
  - a:to-b b:to-a 1
  - a:to-c c:to-a 2
  - c:to-b b:to-c 3
)",
                                            "asymmetric.yaml");
    const em::Path path = em::trace(*net, flow("10.1.0.10", "10.2.0.10"));
    ASSERT_EQ(describe(*net, path), "a(lan>to-b)64 b(to-a>lan)63");
    EXPECT_DOUBLE_EQ(path.hops[1].delay_ms, 1);
    EXPECT_DOUBLE_EQ(path.hops[1].return_ms, 5);
    const auto fates = em::probe_fates(*net, flow("10.1.0.10", "10.2.0.10"), path, 1);
    ASSERT_EQ(fates.size(), 2U);
    EXPECT_TRUE(fates[1].answered);
    EXPECT_DOUBLE_EQ(fates[1].rtt_ms, 6);
}

TEST(PathEngine, ProbeFatesDrawEachLinksJitterAndLossThereAndBack)
{
    // a - b - c: the a - b link 2 ms +- 1 ms, the b - c link losing half of what crosses it.
    const auto net = em::load_topology_text(R"(nodes:
  - name: a
    response_ms: 0.5
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31]
  - name: b
    interfaces: [to-a 10.0.1.1/31, to-c 10.0.2.0/31]
  - name: c
    interfaces: [to-b 10.0.2.1/31, lan 10.3.0.1/24]
links:
  - {a: a:to-b, b: b:to-a, delay: 2ms, jitter: 1ms}
  - {a: b:to-c, b: c:to-b, delay: 1ms, loss: 50%}
)",
                                            "lossy.yaml");
    const em::Flow f = flow("10.1.0.10", "10.3.0.10");
    const em::Path path = em::trace(*net, f);
    ASSERT_EQ(path.hops.size(), 3U);
    EXPECT_EQ(em::probe_fates(*net, f, path, 7).size(), 3U);
    constexpr int kRounds = 4000;
    int answered_c = 0;
    double sum_b = 0, low_b = 1e9, high_b = 0;
    for (uint64_t seed = 0; seed < kRounds; ++seed) {
        const auto fates = em::probe_fates(*net, f, path, seed);
        // The same seed, the same fates.
        const auto again = em::probe_fates(*net, f, path, seed);
        ASSERT_EQ(again[2].answered, fates[2].answered);
        ASSERT_DOUBLE_EQ(again[1].rtt_ms, fates[1].rtt_ms);
        // a is before every link; b is past the jittery one only, and never lost.
        ASSERT_TRUE(fates[0].answered);
        ASSERT_DOUBLE_EQ(fates[0].rtt_ms, 0.5);
        ASSERT_TRUE(fates[1].answered);
        sum_b += fates[1].rtt_ms;
        low_b = std::min(low_b, fates[1].rtt_ms);
        high_b = std::max(high_b, fates[1].rtt_ms);
        ASSERT_GE(fates[1].rtt_ms, 2);  // two crossings of 1 to 3 ms
        ASSERT_LE(fates[1].rtt_ms, 6);
        answered_c += fates[2].answered ? 1 : 0;
        if (fates[2].answered) {
            ASSERT_GE(fates[2].rtt_ms, 4);  // and the lossy link's 1 ms twice
            ASSERT_LE(fates[2].rtt_ms, 8);
        }
    }
    // Mean 4 ms, spread over most of 2 to 6 ms; c's probe survives two crossings of the lossy
    // link a quarter of the time (binomial: 3.6 standard deviations is about 0.025).
    EXPECT_NEAR(sum_b / kRounds, 4, 0.05);
    EXPECT_LT(low_b, 2.1);
    EXPECT_GT(high_b, 5.9);
    EXPECT_NEAR(static_cast<double>(answered_c) / kRounds, 0.25, 0.025);
}

// a and b are joined through c (1 + 2 ms) and through d (3 + 4 ms) at equal cost. A packet
// that b sends itself from one of its addresses leaves by the interface holding that address
// (as Linux picks among equal-cost next hops): b's reply to a probe that came by c goes back
// by c, one that came by d by d; a flow from b's address on the link to d starts at d.
TEST(PathEngine, ARoutersOwnPacketsLeaveByTheInterfaceOfTheirSource)
{
    const auto net = em::load_topology_text(R"(nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-c 10.0.1.0/31, to-d 10.0.2.0/31]
  - name: b
    interfaces: [to-c 10.0.3.1/31, to-d 10.0.4.1/31, lan 10.2.0.1/24]
  - name: c
    interfaces: [to-a 10.0.1.1/31, to-b 10.0.3.0/31]
  - name: d
    interfaces: [to-a 10.0.2.1/31, to-b 10.0.4.0/31]
links:
  - a:to-c c:to-a 1
  - c:to-b b:to-c 2
  - a:to-d d:to-a 3
  - d:to-b b:to-d 4
)",
                                            "square.yaml");
    std::set<double> there;
    for (uint16_t port = 1000; port < 1064; ++port) {
        const em::Path path = em::trace(*net, flow("10.1.0.10", "10.2.0.10", port));
        ASSERT_EQ(path.hops.size(), 3U);
        there.insert(path.hops[2].delay_ms);
        EXPECT_DOUBLE_EQ(path.hops[2].return_ms, path.hops[2].delay_ms) << port;
        const em::Path out = em::trace(*net, flow("10.0.4.1", "10.1.0.10", port));
        EXPECT_EQ(describe(*net, out), "d(to-b>to-a)64 a(to-d>lan)63") << port;
        const em::Path other = em::trace(*net, flow("10.0.3.1", "10.1.0.10", port));
        EXPECT_EQ(describe(*net, other), "c(to-b>to-a)64 a(to-c>lan)63") << port;
    }
    EXPECT_EQ(there, (std::set<double>{3, 7}));  // the probes took both ways
}
