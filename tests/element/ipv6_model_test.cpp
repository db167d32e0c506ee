// The model's IPv6 side: interfaces, subnets and routes of both families in one file, IPv6
// flows through the same path engine, and the equal-cost choice a Linux router makes.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kavu_emulator.hpp"
#include "refusal.hpp"

namespace em = kavu::emulator;
using kavu::common::IpAddress;

namespace {

// A dual-stack diamond a -> {b, c} -> d with computed routes, and a shortcut a - d that
// carries IPv4 only (its ends have no IPv6 address), which IPv6 flows cannot take.
const char *kDiamond = R"(nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24, address6: 2001:db8:1::1/64}
      - {name: to-b, address: 10.0.0.0/31, address6: 2001:db8:ab::a/64}
      - {name: to-c, address: 10.0.0.2/31, address6: 2001:db8:ac::a/64}
      - {name: to-d, address: 10.0.0.6/31}
  - name: b
    interfaces: [to-a 10.0.0.1/31 2001:db8:ab::b/64, to-d 10.0.0.4/31 2001:db8:bd::b/64 10G]
  - name: c
    interfaces: [to-a 10.0.0.3/31 2001:db8:ac::c/64, to-d 10.0.0.8/31 2001:db8:cd::c/64]
  - name: d
    interfaces:
      - to-b 10.0.0.5/31 2001:db8:bd::d/64
      - to-c 10.0.0.9/31 2001:db8:cd::d/64
      - to-a 10.0.0.7/31
      - lan 10.4.0.1/24 2001:db8:4::1/64
links:
  - a:to-b b:to-a 1
  - a:to-c c:to-a 1
  - b:to-d d:to-b 1
  - c:to-d d:to-c 1
  - {a: a:to-d, b: d:to-a, delay_ms: 5}
)";

em::Flow6 flow6(const char *src, const char *dst, uint16_t sport = 1000, uint16_t dport = 80,
                uint8_t proto = 6)
{
    em::Flow6 f;
    f.source = *IpAddress::parse(src);
    f.destination = *IpAddress::parse(dst);
    f.source_port = sport;
    f.destination_port = dport;
    f.protocol = proto;
    return f;
}

// "node(ingress>egress)ttl address" for each hop.
template <class Path>
std::string describe(const em::Network &net, const Path &path)
{
    std::ostringstream out;
    for (const auto &h : path.hops) {
        auto name = [&](int f) {
            return f < 0 ? std::string("-") : net.interfaces[static_cast<size_t>(f)].name;
        };
        out << (out.tellp() > 0 ? " " : "") << net.nodes[static_cast<size_t>(h.node)].name << "("
            << name(h.ingress) << ">" << name(h.egress) << ")" << int{h.ttl};
        if constexpr (std::is_same_v<Path, em::Path6>) {
            out << " " << (h.heard ? h.address.to_string() : "*");
        }
    }
    return out.str();
}

using kavu::emulator::test::refusal;

}  // namespace

TEST(Ipv6Model, LoadsBothFamiliesAndKeepsIpv4OnlyNetworksFreeOfIpv6)
{
    const auto net = em::load_topology_text(kDiamond, "diamond.yaml");
    ASSERT_EQ(net->interfaces6.size(), net->interfaces.size());
    EXPECT_EQ(net->interfaces6[0].address.to_string(), "2001:db8:1::1");
    EXPECT_EQ(net->interfaces6[0].subnet.to_string(), "2001:db8:1::/64");
    EXPECT_FALSE(net->has_v6(3));                         // a:to-d
    EXPECT_EQ(net->interfaces[5].speed_kbps, 10000000U);  // b:to-d, speed after the IPv6 address
    EXPECT_EQ(net->subnets6.size(), 6U);                  // two LANs, four links
    EXPECT_EQ(net->subnets.size(), 7U);
    EXPECT_TRUE(em::load_topology_text("nodes: [{name: x, interfaces: [e0 10.0.0.1/24]}]", "v4.yaml")
                    ->interfaces6.empty());
}

TEST(Ipv6Model, TracesIpv6FlowsOverTheLinksThatCarryIpv6)
{
    const auto net = em::load_topology_text(kDiamond, "diamond.yaml");
    // IPv4 takes the shortcut; IPv6 cannot, and goes over b or c.
    const em::Path p4 = em::trace(*net, em::Flow{0x0a01000a, 0x0a04000a, 1000, 80, 6});
    EXPECT_EQ(describe(*net, p4), "a(lan>to-d)64 d(to-a>lan)63");
    std::set<std::string> seen;
    for (uint16_t port = 1000; port < 1064; ++port) {
        const em::Path6 p = em::trace(*net, flow6("2001:db8:1::10", "2001:db8:4::10", port));
        EXPECT_EQ(p.outcome, em::Outcome::reached);
        seen.insert(describe(*net, p));
    }
    EXPECT_EQ(seen,
              (std::set<std::string>{
                  "a(lan>to-b)64 2001:db8:1::1 b(to-a>to-d)63 2001:db8:ab::b d(to-b>lan)62 2001:db8:bd::d",
                  "a(lan>to-c)64 2001:db8:1::1 c(to-a>to-d)63 2001:db8:ac::c d(to-c>lan)62 2001:db8:cd::d",
              }));
    const struct {
        const char *src, *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        // A router's address ends there and answers from it.
        {"2001:db8:1::10", "2001:db8:cd::c", em::Outcome::reached,
         "a(lan>to-c)64 2001:db8:1::1 c(to-a>to-d)63 2001:db8:cd::c"},
        // No subnet holds it: a has no route (computed routes lead to subnets only).
        {"2001:db8:1::10", "2001:db8:99::1", em::Outcome::no_route, "a(lan>-)64 2001:db8:1::1"},
        // An address of a link's subnet that neither end has.
        {"2001:db8:1::10", "2001:db8:ab::77", em::Outcome::unreachable, "a(lan>to-b)64 2001:db8:1::1"},
        // Two hosts of one subnet: no router between them.
        {"2001:db8:4::10", "2001:db8:4::20", em::Outcome::reached, ""},
        // From a router's own address: the path starts at the router it sends to.
        {"2001:db8:ab::a", "2001:db8:4::1", em::Outcome::reached,
         "c(to-a>to-d)64 2001:db8:ac::c d(to-c>lan)63 2001:db8:4::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        const em::Path6 p = em::trace(*net, flow6(c.src, c.dst, 1001));
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(describe(*net, p), c.hops);
    }
}

TEST(Ipv6Model, StaticRoutesOfEachFamilyAreTheirOwn)
{
    const auto net = em::load_topology_text(R"(nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24, address6: 2001:db8:1::1/64}
      - {name: to-b, address: 10.0.0.0/31, address6: 2001:db8:ab::a/64}
    routes:
      - {prefix: 10.0.0.0/8, via: b}
      - {prefix: "2001:db8::/32", via: b}
      - {prefix: "2001:db8:9:9::/64", via: "2001:db8:ab::b"}
  - name: b
    interfaces:
      - {name: to-a, address: 10.0.0.1/31, address6: 2001:db8:ab::b/64}
      - {name: lan, address: 10.9.0.1/24, address6: 2001:db8:9::1/48}
    routes:
      - {prefix: "2001:db8:1::/64", via: a}
      - {prefix: "2001:db8:9:9::/64", via: a}
links:
  - {a: a:to-b, b: b:to-a, delay_ms: 1}
)",
                                            "static6.yaml");
    const struct {
        const char *src, *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        {"2001:db8:1::10", "2001:db8:9::5", em::Outcome::reached,
         "a(lan>to-b)64 2001:db8:1::1 b(to-a>lan)63 2001:db8:ab::b"},
        // b's /64 route back to a is longer than its connected /48: a loop.
        {"2001:db8:1::10", "2001:db8:9:9::5", em::Outcome::loop,
         "a(lan>to-b)64 2001:db8:1::1 b(to-a>to-a)63 2001:db8:ab::b a(to-b>-)62 2001:db8:ab::a"},
        // a has no IPv6 default route, whatever its IPv4 routes say.
        {"2001:db8:1::10", "2001:db9::1", em::Outcome::no_route, "a(lan>-)64 2001:db8:1::1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        const em::Path6 p = em::trace(*net, flow6(c.src, c.dst));
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(describe(*net, p), c.hops);
    }
}

// An IPv6-only fabric: a and b have IPv6 addresses alone (the map form and the short form),
// c is dual-stack with an IPv4 LAN; a's LAN lists its IPv6 hosts, b's does not.
const char *kFabric6 = R"(nodes:
  - name: a
    interfaces:
      - {name: lan, address6: "2001:db8:1::1/64", hosts6: ["2001:db8:1::10", "2001:db8:1::20-2001:db8:1::2f"]}
      - {name: up, address6: "2001:db8:ab::a/64"}
  - name: b
    interfaces: [down 2001:db8:ab::b/64 10G, lan 2001:db8:2::1/64, to-c 2001:db8:bc::b/64]
  - name: c
    interfaces:
      - {name: to-b, address6: "2001:db8:bc::c/64"}
      - {name: lan, address: 10.3.0.1/24, address6: "2001:db8:3::1/64", hosts: [10.3.0.7]}
links:
  - a:up b:down
  - b:to-c c:to-b
)";

TEST(Ipv6Model, AnIpv6OnlyFabricCarriesIpv6AloneAndItsHostListsGiveHostUnreachable)
{
    const auto net = em::load_topology_text(kFabric6, "fabric6.yaml");
    ASSERT_EQ(net->interfaces.size(), 7U);
    for (int f = 0; f < 7; ++f) {
        EXPECT_EQ(net->has_v4(f), f == 6) << f;
        EXPECT_TRUE(net->has_v6(f)) << f;
    }
    EXPECT_EQ(net->interfaces[2].speed_kbps, 10000000U);  // b:down, speed after the IPv6 address
    EXPECT_EQ(net->subnets.size(), 1U);                   // c's IPv4 LAN alone
    EXPECT_EQ(net->subnets6.size(), 5U);                  // three LANs, two links
    ASSERT_NE(net->hosts6(0), nullptr);
    EXPECT_EQ(net->hosts6(0)->size(), 2U);
    EXPECT_EQ(net->hosts6(3), nullptr);
    EXPECT_EQ(net->hosts6(6), nullptr);
    ASSERT_NE(net->hosts(6), nullptr);

    const struct {
        const char *src, *dst;
        em::Outcome outcome;
        const char *hops;
    } cases[] = {
        {"2001:db8:2::5", "2001:db8:1::10", em::Outcome::reached,
         "b(lan>down)64 2001:db8:2::1 a(up>lan)63 2001:db8:ab::a"},
        {"2001:db8:2::5", "2001:db8:1::2f", em::Outcome::reached,
         "b(lan>down)64 2001:db8:2::1 a(up>lan)63 2001:db8:ab::a"},
        // Listed hosts only: the last router cannot resolve any other address there.
        {"2001:db8:2::5", "2001:db8:1::11", em::Outcome::unreachable,
         "b(lan>down)64 2001:db8:2::1 a(up>lan)63 2001:db8:ab::a"},
        {"2001:db8:2::5", "2001:db8:1::30", em::Outcome::unreachable,
         "b(lan>down)64 2001:db8:2::1 a(up>lan)63 2001:db8:ab::a"},
        // Without a list every address of the subnet but the router's answers.
        {"2001:db8:1::10", "2001:db8:2::1234", em::Outcome::reached,
         "a(lan>up)64 2001:db8:1::1 b(down>lan)63 2001:db8:ab::b"},
        {"2001:db8:1::10", "2001:db8:3::9", em::Outcome::reached,
         "a(lan>up)64 2001:db8:1::1 b(down>to-c)63 2001:db8:ab::b c(to-b>lan)62 2001:db8:bc::c"},
        // Two hosts of a listed subnet: no router between them, and the list holds.
        {"2001:db8:1::10", "2001:db8:1::20", em::Outcome::reached, ""},
        {"2001:db8:1::10", "2001:db8:1::99", em::Outcome::unreachable, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const em::Path6 p = em::trace(*net, flow6(c.src, c.dst, 1001));
        EXPECT_EQ(p.outcome, c.outcome);
        EXPECT_EQ(describe(*net, p), c.hops);
    }
    // IPv4 crosses no IPv6-only link: from c's IPv4 LAN there is no way on, and its host list
    // still holds.
    EXPECT_EQ(em::trace(*net, em::Flow{0x0a030007, 0x0a030008, 1000, 80, 6}).outcome,
              em::Outcome::unreachable);
    EXPECT_FALSE(net->host_present(0, 0x0a030007U));  // a:lan has no IPv4 side
    EXPECT_TRUE(net->host_present(6, 0x0a030007U));
}

TEST(Ipv6Model, RefusesIpv6OnlyInterfacesAndIpv6HostListsThatCannotHold)
{
    const std::string a = "nodes:\n  - name: a\n    interfaces:\n";
    const std::string b = "  - name: b\n    interfaces:\n";
    // Hosts go on a:e0 (2001:db8::1/64, line 4).
    auto hosts6 = [&](const std::string &list) {
        return a + "      - {name: e0, address6: \"2001:db8::1/64\", hosts6: " + list + "}\n";
    };
    const struct {
        std::string text;
        const char *problem;
    } cases[] = {
        {a + "      - {name: e0}\n", "net.yaml:4: interface a:e0 has no address"},
        {a + "      - e0 2001:db8::1/64 10G x\n",
         "net.yaml:4: interface 'e0 2001:db8::1/64 10G x' must be NAME IPV6/LENGTH [SPEED]"},
        {a + "      - e0 10.0.0.0/31\n" + b + "      - e0 2001:db8::1/64\nlinks: [a:e0 b:e0]\n",
         "net.yaml:8: link joins a:e0 (10.0.0.0/31) and b:e0 (no IPv4 address) on different subnets"},
        {a + "      - {name: e0, address6: \"2001:db8::1/64\", hosts: [10.0.0.5]}\n",
         "net.yaml:4: interface a:e0 has no IPv4 address: its IPv6 hosts are listed as hosts6"},
        {a + "      - {name: e0, address: 10.0.0.1/24, hosts6: [\"2001:db8::5\"]}\n",
         "net.yaml:4: interface a:e0 has no IPv6 address for its hosts6"},
        {hosts6("\"2001:db8::5\""),
         "net.yaml:4: hosts6 must be a list of addresses and ranges (IPV6 or IPV6-IPV6)"},
        {hosts6("[10.0.0.5]"), "net.yaml:4: bad host '10.0.0.5' (expected IPV6 or IPV6-IPV6)"},
        {hosts6("[\"2001:db8::9-2001:db8::5\"]"),
         "net.yaml:4: host range 2001:db8::9-2001:db8::5 runs backwards"},
        {hosts6("[\"2001:db9::5\"]"),
         "net.yaml:4: host 2001:db9::5 of a:e0 lies outside its subnet 2001:db8::/64"},
        {hosts6("[\"2001:db8::-2001:db8::9\"]"),
         "net.yaml:4: host 2001:db8::-2001:db8::9 of a:e0 holds the router's own address 2001:db8::1"},
        {hosts6("[\"2001:db8::\"]"),
         "net.yaml:4: host 2001:db8:: of a:e0 holds the subnet-router anycast address of 2001:db8::/64"},
        {hosts6("[\"2001:db8::5-2001:db8::9\", \"2001:DB8::7\"]"),
         "net.yaml:4: host 2001:db8::7 of a:e0 is listed twice"},
        {a + "      - {name: e0, address6: \"2001:db8::1/64\", hosts6: []}\n" + b +
             "      - e0 2001:db8::2/64\nlinks: [a:e0 b:e0]\n",
         "net.yaml:4: a:e0 ends a link and so has no hosts (hosts sit on a stub subnet)"},
        // The all-ones address is a host of IPv6 (no broadcast), as is either end of a /127.
        {hosts6("[\"2001:db8::ffff:ffff:ffff:ffff\"]"), "(accepted)"},
        {a + "      - {name: e0, address6: \"2001:db8::1/127\", hosts6: [\"2001:db8::\"]}\n", "(accepted)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text), c.problem);
    }
}

// The index a Linux router chose among three equal next hops, as `ip -6 route get ... ipproto
// P sport S dport D` printed it with net.ipv6.fib_multipath_hash_policy=1 and the seed given.
TEST(Ipv6Model, EqualCostChoiceIsTheKernels)
{
    const struct {
        uint32_t seed;
        const char *src, *dst;
        uint8_t proto;
        uint16_t dport;
        uint16_t first_sport, sport_step;
        const char *chosen;  // 1-based, one per source port
    } recorded[] = {
        {12345, "2001:db8:aa::1", "2001:db8:ff::5", 6, 80, 1000, 1,
         "131231323133321331223333221122132232131222331111"},
        // The source above the destination: the kernel orders the addresses first.
        {987654, "2001:db8:ffff::7", "2001:db8:ff::5", 17, 33434, 1531, 1531,
         "3312231111222221123211321321333123323212"},
    };
    for (const auto &r : recorded) {
        SCOPED_TRACE(r.seed);
        uint16_t sport = r.first_sport;
        for (const char *c = r.chosen; *c != '\0'; ++c, sport = static_cast<uint16_t>(sport + r.sport_step)) {
            const em::Flow6 f = flow6(r.src, r.dst, sport, r.dport, r.proto);
            ASSERT_EQ(em::ipv6_multipath_choice(em::ipv6_multipath_hash(f, r.seed), 3) + 1,
                      static_cast<size_t>(*c - '0'))
                << "source port " << sport;
        }
    }
    // The bounds of n equal next hops split the 31-bit hash evenly.
    EXPECT_EQ(em::ipv6_multipath_choice(0, 2), 0U);
    EXPECT_EQ(em::ipv6_multipath_choice(0x3fffffff, 2), 0U);
    EXPECT_EQ(em::ipv6_multipath_choice(0x40000000, 2), 1U);
    EXPECT_EQ(em::ipv6_multipath_choice(0x7fffffff, 5), 4U);
    EXPECT_EQ(em::ipv6_multipath_choice(0x7fffffff, 1), 0U);
}

TEST(Ipv6Model, RefusesIpv6PiecesThatCannotHold)
{
    const std::string a = "nodes:\n  - name: a\n    interfaces:\n";
    const std::string b = "  - name: b\n    interfaces:\n";
    const struct {
        std::string text;
        const char *problem;
    } cases[] = {
        {a + "      - {name: e0, address: 10.0.0.1/24, address6: 10.0.0.1/24}\n",
         "net.yaml:4: bad IPv6 prefix '10.0.0.1/24' (expected IPV6/LENGTH, length 0 to 128)"},
        {a + "      - {name: e0, address: 10.0.0.1/24, address6: \"2001:db8::1/129\"}\n",
         "net.yaml:4: bad IPv6 prefix '2001:db8::1/129' (expected IPV6/LENGTH, length 0 to 128)"},
        {a + "      - e0 10.0.0.1/24 10G 2001:db8::1/64\n",
         "net.yaml:4: interface 'e0 10.0.0.1/24 10G 2001:db8::1/64' must be NAME A.B.C.D/LENGTH [SPEED]"},
        {a + "      - e0 10.0.0.1/24 2001:db8::1/64 10G x\n",
         "net.yaml:4: interface 'e0 10.0.0.1/24 2001:db8::1/64 10G x' must be NAME A.B.C.D/LENGTH "
         "IPV6/LENGTH "
         "[SPEED]"},
        {a + "      - e0 10.0.0.1/24 2001:db8::1/64\n      - e1 10.0.1.1/24 2001:db8::2/64\n",
         "net.yaml:5: overlapping address: 2001:db8::/64 of a:e1 overlaps 2001:db8::/64 of a:e0 (a shared "
         "subnet needs a link between them)"},
        {a + "      - e0 10.0.0.1/24 2001:db8::1/48\n      - e1 10.0.1.1/24 2001:db8:0:5::1/64\n",
         "net.yaml:5: overlapping address: 2001:db8:0:5::/64 of a:e1 overlaps 2001:db8::/48 of a:e0"},
        {a + "      - e0 10.0.0.1/24 2001:db8::1/64\n" + b + "      - e0 10.0.1.1/24 2001:db8::1/64\n",
         "net.yaml:7: overlapping address: 2001:db8::1 of b:e0 is already the address of a:e0"},
        {a + "      - e0 10.0.0.0/31 2001:db8::1/64\n" + b + "      - e0 10.0.0.1/31\nlinks: [a:e0 b:e0]\n",
         "net.yaml:8: link joins a:e0 (2001:db8::/64) and b:e0 (no IPv6 address) on different IPv6 subnets"},
        {a + "      - e0 10.0.0.0/31 2001:db8::1/64\n" + b + "      - e0 10.0.0.1/31 2001:db8:1::1/64\n" +
             "links: [a:e0 b:e0]\n",
         "net.yaml:8: link joins a:e0 (2001:db8::/64) and b:e0 (2001:db8:1::/64) on different IPv6 subnets"},
        {a + "      - e0 10.0.0.0/31\n    routes: [{prefix: \"::/0\", via: b}]\n" + b +
             "      - e0 10.0.0.1/31\nlinks: [a:e0 b:e0]\n",
         "net.yaml:5: next hop 'b' of route ::/0 is not across a link of node 'a' that carries IPv6"},
        {a + "      - e0 10.0.0.0/31\n    routes: [{prefix: \"2001:db8::1/32\", via: b}]\n",
         "net.yaml:5: bad prefix '2001:db8::1/32' (expected IPV6/LENGTH with the host bits zero)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text), c.problem);
    }
}

TEST(Ipv6Model, ReadsTheJsonFormAsTheYamlForm)
{
    const auto net = em::load_topology_text(
        R"({"nodes": [
  {"name": "a", "interfaces": [{"name": "e0", "address": "10.0.0.0/31", "address6": "fd00::a/127"},
                               "lan 10.1.0.1/24 fd00:1::1/64"],
   "routes": [{"prefix": "fd00:2::/64", "via": "fd00::b"}, {"prefix": "10.2.0.0/24", "via": "b"}]},
  {"name": "b", "interfaces": ["e0 10.0.0.1/31 fd00::b/127", "lan 10.2.0.1/24 fd00:2::1/64"]}],
 "links": ["a:e0 b:e0"]})",
        "net.json");
    const em::Path6 p = em::trace(*net, flow6("fd00:1::5", "fd00:2::5"));
    EXPECT_EQ(p.outcome, em::Outcome::reached);
    EXPECT_EQ(describe(*net, p), "a(lan>e0)64 fd00:1::1 b(e0>lan)63 fd00::b");
}
