// The topology loader: what it builds from a file, and the message it refuses a file with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kavu_emulator.hpp"
#include "refusal.hpp"

namespace em = kavu::emulator;

namespace {

// Two nodes joined by one link; cases append or replace pieces of it.
const char *kTwoNodes = R"(nodes:
  - name: a
    interfaces:
      - {name: eth0, address: 10.0.0.0/31, speed: 10G}
      - {name: eth1, address: 10.1.0.1/24, speed: 1G}
  - name: b
    interfaces:
      - {name: eth0, address: 10.0.0.1/31, speed: 100M}
links:
  - {a: a:eth0, b: b:eth0, delay_ms: 1.5}
)";

using kavu::emulator::test::refusal;

}  // namespace

// The loader flattens the interfaces of all nodes into one list in file order, so a:eth0 is index
// 0, a:eth1 is 1 and b:eth0 is 2. The indices in the checks below rest on that order, and a new
// interface in kTwoNodes would shift them.
TEST(Loader, BuildsNodesInterfacesLinksAndSubnets)
{
    const auto net = em::load_topology_text(kTwoNodes, "net.yaml");
    // These counts are asserted rather than expected because the lines after them index straight
    // into the vectors, and a short vector would be read past its end.
    ASSERT_EQ(net->nodes.size(), 2U);
    ASSERT_EQ(net->interfaces.size(), 3U);
    ASSERT_EQ(net->links.size(), 1U);
    const em::Interface &a0 = net->interfaces[0];
    // Speeds are held in kbit/s: 10G becomes 10,000,000 and 100M becomes 100,000.
    EXPECT_EQ(a0.speed_kbps, 10000000U);
    EXPECT_EQ(net->interfaces[2].speed_kbps, 100000U);
    // A peer is the index of the interface at the other end of the link, set on both ends, so 0
    // and 2 point at each other. An interface that ends no link has -1.
    EXPECT_EQ(a0.peer, 2);
    EXPECT_EQ(net->interfaces[2].peer, 0);
    EXPECT_EQ(net->interfaces[1].peer, -1);
    EXPECT_DOUBLE_EQ(net->links[0].delay_ms, 1.5);
    EXPECT_EQ(net->initial_ttl, 64);
    EXPECT_EQ(net->element, 0);  // the first node unless named
    // Node a has no routes key, which leaves the flag false.
    EXPECT_FALSE(net->nodes[0].static_routes);
    // The link's subnet holds both ends, the stub subnet one.
    const auto *on_link = net->subnets.longest_match(*em::parse_ipv4("10.0.0.1"));
    ASSERT_NE(on_link, nullptr);
    EXPECT_EQ(on_link->size(), 2U);
    // No interface holds 10.1.0.77. It lies in the /24 of a:eth1, so the lookup finds that subnet
    // and its list of interface indices, here only 1.
    const auto *stub = net->subnets.longest_match(*em::parse_ipv4("10.1.0.77"));
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(*stub, std::vector<int>{1});
}

TEST(Loader, RefusesAFileWithAnErrorNamingFileLineAndProblem)
{
    const std::string base = kTwoNodes;
    // Swaps the first occurrence of from in a fresh copy of the base, so cases do not pile up on
    // each other. The text must be present: a failed find gives npos, and replace then throws
    // std::out_of_range.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char *name;
        std::string text;
        // Only the start of the expected refusal. A case may stop early, as the one for text that
        // is not YAML does: it fixes the file name and leaves the rest of the wording open.
        const char *message;
    } cases[] = {
        {"unknown interface in a link", replaced("b:eth0, delay", "b:eth9, delay"),
         "net.yaml:10: link names unknown interface 'b:eth9' (expected NODE:INTERFACE)"},
        {"unknown node in a link", replaced("b:eth0, delay", "c:eth0, delay"),
         "net.yaml:10: link names unknown interface 'c:eth0'"},
        {"same address twice", replaced("10.1.0.1/24", "10.0.0.1/24"),
         "net.yaml:8: overlapping address: 10.0.0.1 of b:eth0 is already the address of a:eth1"},
        {"same address at both ends of a link", replaced("10.0.0.1/31", "10.0.0.0/31"),
         "net.yaml:8: overlapping address: 10.0.0.0 of b:eth0 is already the address of a:eth0"},
        {"subnets that overlap", replaced("10.1.0.1/24", "10.0.0.9/16"),
         "net.yaml:5: overlapping address: 10.0.0.0/31 of a:eth0 overlaps 10.0.0.0/16 of a:eth1"},
        {"bad prefix length", replaced("10.1.0.1/24", "10.1.0.1/33"),
         "net.yaml:5: bad prefix '10.1.0.1/33' (expected A.B.C.D/LENGTH, length 0 to 32)"},
        {"bad address", replaced("10.1.0.1/24", "10.1.300.1/24"), "net.yaml:5: bad prefix '10.1.300.1/24'"},
        {"duplicate node name", replaced("name: b", "name: a"), "net.yaml:6: duplicate node name 'a'"},
        {"duplicate interface name", replaced("name: eth1", "name: eth0"),
         "net.yaml:5: duplicate interface name 'a:eth0'"},
        {"misspelt key", replaced("delay_ms", "delay_us"), "net.yaml:10: unknown key 'delay_us'"},
        {"link across subnets", replaced("10.0.0.1/31", "10.0.0.3/31"),
         "net.yaml:10: link joins a:eth0 (10.0.0.0/31) and b:eth0 (10.0.0.2/31) on different subnets"},
        {"bad speed", replaced("speed: 1G", "speed: fast"),
         "net.yaml:5: speed must be a number with K, M, G or T (such as 10G), not 'fast'"},
        {"unknown element", "element: zz\n" + base, "net.yaml:1: element names unknown node 'zz'"},
        {"not YAML", "nodes: [a, {", "net.yaml:"},
        {"duplicate key", replaced("delay_ms: 1.5", "delay_ms: 1.5, delay_ms: 2"),
         "net.yaml:10: duplicate key 'delay_ms'"},
        {"alias", "x: &a [1]\ny: *a\n", "net.yaml:2: aliases are not supported in a topology file"},
        {"empty", "", "net.yaml:1: the file is empty"},
        {"node name not UTF-8", replaced("name: b", "name: \"b\xc3\""),
         "net.yaml:6: invalid trailing UTF-8 octet"},
        {"interface name with a zero byte", replaced("name: eth1", "name: \"eth\\0x\""),
         "net.yaml:5: interface name of node 'a' must be UTF-8 text without control characters"},
        {"node name with a control character", replaced("name: b", "name: \"b\\x1b[31m\""),
         "net.yaml:6: node name must be UTF-8 text without control characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusal(c.text);
        // Compares just as many characters as the case gives, and prints the whole message on a
        // mismatch so that the part left out can be seen too.
        EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;
    }
    // Routes are read after the links, so a route's error names its own line.
    const std::string routed =
        replaced("  - name: b\n", "    routes:\n      - {prefix: 10.9.0.1/16, via: b}\n  - name: b\n");
    EXPECT_EQ(refusal(routed),
              "net.yaml:7: bad prefix '10.9.0.1/16' (expected A.B.C.D/LENGTH with the host bits zero)");
    const std::string far =
        replaced("  - name: b\n", "    routes:\n      - {prefix: 10.9.0.0/16, via: 10.1.0.1}\n  - name: b\n");
    EXPECT_EQ(refusal(far),
              "net.yaml:7: next hop '10.1.0.1' of route 10.9.0.0/16 is not across a link of node 'a'");
}

// An interface may be written as one text, NAME ADDRESS/LENGTH [SPEED], and a link as NODE:IF
// NODE:IF with delay, cost and more after it by position. Both must end up in the same fields as
// the map form.
TEST(Loader, ReadsTheShortFormsOfInterfacesAndLinks)
{
    const char *text = R"(nodes:
  - name: a
    interfaces: [eth0 10.0.0.0/31 40G, eth1 10.1.0.1/24]
  - name: b
    interfaces: [eth0 10.0.0.1/31]
links:
  - a:eth0 b:eth0 0.25 7
)";
    const auto net = em::load_topology_text(text, "short.yaml");
    ASSERT_EQ(net->interfaces.size(), 3U);
    EXPECT_EQ(net->interfaces[0].speed_kbps, 40000000U);
    EXPECT_EQ(net->interfaces[1].speed_kbps, 1000000U);  // 1G unless given
    EXPECT_EQ(net->interfaces[0].peer, 2);
    EXPECT_DOUBLE_EQ(net->links[0].delay_ms, 0.25);
    EXPECT_EQ(net->links[0].cost, 7U);
    // Problems inside a short form name the line of the short form.
    std::string bad = text;
    bad.replace(bad.find("0.25 7"), 6, "0.25 x");
    EXPECT_EQ(refusal(bad), "net.yaml:7: cost must be a number, not 'x'");
    bad = text;
    bad.replace(bad.find("eth0 10.0.0.1/31"), 16, "eth0 10.0.0.1/31 9Q");
    EXPECT_EQ(refusal(bad), "net.yaml:5: speed must be a number with K, M, G or T (such as 10G), not '9Q'");
    bad = text;
    bad.replace(bad.find("b:eth0 0.25"), 6, "b:eth7");
    EXPECT_EQ(refusal(bad), "net.yaml:7: link names unknown interface 'b:eth7' (expected NODE:INTERFACE)");
}

TEST(Loader, RefusesAnUnreadableFileByItsPath)
{
    try {
        em::load_topology_file("/nonexistent/net.yaml");
        // Reached only when nothing was thrown. FAIL returns from the test, so the second half
        // does not run if the first load is wrongly accepted.
        FAIL() << "accepted";
    } catch (const em::TopologyError &e) {
        EXPECT_STREQ(e.what(), "/nonexistent/net.yaml:0: cannot read the file");
    }
    try {
        // A directory exists and can be opened on Linux, but reading it fails, so it gets a
        // message of its own rather than the plain one for a missing file.
        em::load_topology_file("/");
        FAIL() << "accepted";
    } catch (const em::TopologyError &e) {
        EXPECT_STREQ(e.what(), "/:0: cannot read the file: it is a directory");
    }
}

TEST(Loader, BuiltInNetworkLoads)
{
    const auto net = em::load_builtin_topology();
    EXPECT_EQ(net->name, "campus");
    // Both element and the result of find_node are signed indices into nodes, hence the casts
    // before indexing.
    EXPECT_EQ(net->nodes[static_cast<size_t>(net->element)].name, "core1");
    EXPECT_FALSE(net->nodes[static_cast<size_t>(net->find_node("fw1"))].pathtrace);
}

// The prefixes nest inside each other, from the default route down to a single host, so an address
// can match several at once and the longest has to be the one returned.
TEST(PrefixTrie, LongestMatchWins)
{
    em::PrefixTrie<int> trie;
    // The default route stores the value 0 on purpose: the lookup returns a pointer, so a stored 0
    // stays distinct from finding nothing.
    trie.insert(*em::parse_prefix("0.0.0.0/0"), 0);
    trie.insert(*em::parse_prefix("10.0.0.0/8"), 8);
    trie.insert(*em::parse_prefix("10.1.0.0/16"), 16);
    trie.insert(*em::parse_prefix("10.1.2.3/32"), 32);
    const struct {
        const char *address;
        int value;
        // The prefix the lookup reports through its second argument, which shows which entry
        // answered and not just its value.
        const char *matched;
    } cases[] = {
        {"192.168.1.1", 0, "0.0.0.0/0"}, {"10.200.0.1", 8, "10.0.0.0/8"}, {"10.1.9.9", 16, "10.1.0.0/16"},
        {"10.1.2.3", 32, "10.1.2.3/32"}, {"10.1.2.2", 16, "10.1.0.0/16"}, {"11.0.0.0", 0, "0.0.0.0/0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        em::Prefix matched;
        const int *v = trie.longest_match(*em::parse_ipv4(c.address), &matched);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, c.value);
        EXPECT_EQ(em::format_prefix(matched), c.matched);
    }
    // Without a /0 entry there is nothing to fall back to, and an address outside every prefix
    // gives null. Callers must test the pointer before they read it.
    em::PrefixTrie<int> no_default;
    no_default.insert(*em::parse_prefix("10.0.0.0/8"), 1);
    EXPECT_EQ(no_default.longest_match(*em::parse_ipv4("11.0.0.1")), nullptr);
}

TEST(Addresses, ParseOnlyDottedDecimal)
{
    // The whole text has to be an address: too few or too many groups, an empty group, a value
    // past 255, a trailing space and a group with extra zeros are all refused.
    for (const char *bad :
         {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3", "1.2.3.0004"}) {
        EXPECT_FALSE(em::parse_ipv4(bad).has_value()) << bad;
    }
    // The value is in host order with the first group in the top byte: 192 is c0, 168 is a8, 1 is
    // 01 and 10 is 0a.
    EXPECT_EQ(em::parse_ipv4("192.168.1.10"), 0xc0a8010aU);
    EXPECT_EQ(em::format_ipv4(0xc0a8010aU), "192.168.1.10");
}

namespace {

// kTwoNodes with text inserted where a case needs it.
enum class Where { top, node, interface, link };

std::string with(Where where, const std::string &text)
{
    std::string t = kTwoNodes;
    switch (where) {
        case Where::top:
            return text + "\n" + t;
        case Where::node:
            // The first "    interfaces:" belongs to node a. The new key goes in front of it as a
            // line of its own, with the indent of the node's other keys.
            return t.insert(t.find("    interfaces:"), "    " + text + "\n");
        case Where::interface:
            return t.replace(t.find("speed: 10G}"), 11, "speed: 10G, " + text + "}");
        case Where::link:
            // The sample's delay is taken out, not added to, so the link has no delay unless text
            // gives one. Cases about delay and jitter rely on this.
            return t.replace(t.find("delay_ms: 1.5"), 13, text);
    }
    // Each enumerator returns inside the switch; this line gives the function a return on the path
    // after it.
    return t;
}

}  // namespace

TEST(Loader, ReadsHostListsAndLinkDelayJitterAndLoss)
{
    const char *yaml = R"(nodes:
  - name: a
    interfaces:
      - {name: eth0, address: 10.0.0.0/31}
      - {name: eth1, address: 10.1.0.1/24, hosts: [10.1.0.20-10.1.0.29, 10.1.0.2, 10.1.0.10]}
      - {name: eth2, address: 10.2.0.1/24, hosts: []}
      - {name: eth3, address: 10.3.0.1/24}
  - name: b
    interfaces: [eth0 10.0.0.1/31, eth1 10.0.1.0/31]
  - name: c
    interfaces: [eth0 10.0.1.1/31]
links:
  - {a: a:eth0, b: b:eth0, delay: 2ms, jitter: 500us, loss: 1%}
  - b:eth1 c:eth0 0.5 3 0.25 0.5%
)";
    // The same network as the YAML text, with the times of the first link in other units: 0.002s
    // for 2ms and 0.5ms for 500us. One set of checks can then serve both texts.
    const char *json = R"({"nodes": [
  {"name": "a", "interfaces": [
    {"name": "eth0", "address": "10.0.0.0/31"},
    {"name": "eth1", "address": "10.1.0.1/24", "hosts": ["10.1.0.20-10.1.0.29", "10.1.0.2", "10.1.0.10"]},
    {"name": "eth2", "address": "10.2.0.1/24", "hosts": []},
    {"name": "eth3", "address": "10.3.0.1/24"}]},
  {"name": "b", "interfaces": ["eth0 10.0.0.1/31", "eth1 10.0.1.0/31"]},
  {"name": "c", "interfaces": ["eth0 10.0.1.1/31"]}],
 "links": [{"a": "a:eth0", "b": "b:eth0", "delay": "0.002s", "jitter": "0.5ms", "loss": "1%"},
           "b:eth1 c:eth0 0.5 3 0.25 0.5%"]})";
    // Interfaces 0 to 3 are a:eth0 to a:eth3, in both texts. They cover the four cases in turn:
    // the end of a link, a list of hosts, an empty list and no list at all.
    for (const auto &[text, name] : {std::pair{yaml, "net.yaml"}, std::pair{json, "net.json"}}) {
        SCOPED_TRACE(name);
        const auto net = em::load_topology_text(text, name);
        ASSERT_NE(net->hosts(1), nullptr);
        EXPECT_EQ(*net->hosts(1),
                  (std::vector<em::HostRange>{{*em::parse_ipv4("10.1.0.2"), *em::parse_ipv4("10.1.0.2")},
                                              {*em::parse_ipv4("10.1.0.10"), *em::parse_ipv4("10.1.0.10")},
                                              {*em::parse_ipv4("10.1.0.20"), *em::parse_ipv4("10.1.0.29")}}));
        // An empty list and a missing list mean opposite things: a non-null empty vector says the
        // subnet has no hosts, while null says that none were listed. Code that treats the two
        // alike would break the presence checks below.
        ASSERT_NE(net->hosts(2), nullptr);
        EXPECT_TRUE(net->hosts(2)->empty());
        EXPECT_EQ(net->hosts(3), nullptr);
        EXPECT_EQ(net->hosts(0), nullptr);
        // Listed hosts are present; without a list every address but the router's is.
        const struct {
            int interface;
            const char *address;
            bool present;
        } presence[] = {{1, "10.1.0.2", true},   {1, "10.1.0.3", false}, {1, "10.1.0.10", true},
                        {1, "10.1.0.19", false}, {1, "10.1.0.20", true}, {1, "10.1.0.29", true},
                        {1, "10.1.0.30", false}, {1, "10.1.0.1", false}, {2, "10.2.0.7", false},
                        {3, "10.3.0.7", true},   {3, "10.3.0.1", false}};
        // The probes sit on both sides of each edge: .19 and .30 are just outside the range .20 to
        // .29, and both its ends are inside. The router's own address counts as absent with a list
        // and without one.
        for (const auto &p : presence) {
            EXPECT_EQ(net->host_present(p.interface, *em::parse_ipv4(p.address)), p.present) << p.address;
        }
        ASSERT_EQ(net->links.size(), 2U);
        // Whatever the unit in the file, delay and jitter are stored in milliseconds and loss as a
        // fraction from 0 to 1: 500us becomes 0.5, 1% becomes 0.01 and 0.5% becomes 0.005.
        EXPECT_DOUBLE_EQ(net->links[0].delay_ms, 2);
        EXPECT_DOUBLE_EQ(net->links[0].jitter_ms, 0.5);
        EXPECT_DOUBLE_EQ(net->links[0].loss, 0.01);
        // The short form gives its values by position, so "0.5 3 0.25 0.5%" is delay, cost, jitter
        // and loss, with bare numbers in milliseconds for the two times.
        EXPECT_DOUBLE_EQ(net->links[1].delay_ms, 0.5);
        EXPECT_EQ(net->links[1].cost, 3U);
        EXPECT_DOUBLE_EQ(net->links[1].jitter_ms, 0.25);
        EXPECT_DOUBLE_EQ(net->links[1].loss, 0.005);
        EXPECT_TRUE(net->varying_links);
    }
    // A link with only a fixed delay does not set the flag; the network above, whose links have
    // jitter and loss, does.
    EXPECT_FALSE(em::load_topology_text(kTwoNodes, "net.yaml")->varying_links);
}

TEST(Loader, RefusesHostListsAndLinkQualitiesThatCannotHold)
{
    // Hosts go on a:eth1 (10.1.0.1/24, line 5); link keys replace "delay_ms: 1.5" (line 10).
    auto hosts = [](const std::string &list) {
        std::string t = kTwoNodes;
        // The replaced text ends in its closing brace, so hosts is added as the last key of the
        // same map and the line count stays as it was.
        return t.replace(t.find("speed: 1G}"), 10, "speed: 1G, hosts: " + list + "}");
    };
    auto short_link = [](const std::string &line) {
        std::string t = kTwoNodes;
        const std::string map = "  - {a: a:eth0, b: b:eth0, delay_ms: 1.5}";
        return t.replace(t.find(map), map.size(), "  - " + line);
    };
    const struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"hosts that are no list", hosts("10.1.0.5"),
         "net.yaml:5: hosts must be a list of addresses and ranges (A.B.C.D or A.B.C.D-A.B.C.D)"},
        {"bad address", hosts("[10.1.0.300]"),
         "net.yaml:5: bad host '10.1.0.300' (expected A.B.C.D or A.B.C.D-A.B.C.D)"},
        {"range without its end", hosts("[10.1.0.5-]"),
         "net.yaml:5: bad host '10.1.0.5-' (expected A.B.C.D or A.B.C.D-A.B.C.D)"},
        {"host that is no text", hosts("[[10.1.0.5]]"), "net.yaml:5: bad host ''"},
        {"range backwards", hosts("[10.1.0.9-10.1.0.5]"),
         "net.yaml:5: host range 10.1.0.9-10.1.0.5 runs backwards"},
        {"host outside the subnet", hosts("[10.1.0.5, 10.2.0.5]"),
         "net.yaml:5: host 10.2.0.5 of a:eth1 lies outside its subnet 10.1.0.0/24"},
        {"range leaving the subnet", hosts("[10.1.0.250-10.1.1.3]"),
         "net.yaml:5: host 10.1.0.250-10.1.1.3 of a:eth1 lies outside its subnet 10.1.0.0/24"},
        {"the router's address", hosts("[10.1.0.1]"),
         "net.yaml:5: host 10.1.0.1 of a:eth1 holds the router's own address 10.1.0.1"},
        {"a range over the router's address", hosts("[10.1.0.0-10.1.0.9]"),
         "net.yaml:5: host 10.1.0.0-10.1.0.9 of a:eth1 holds the router's own address 10.1.0.1"},
        {"the network address", hosts("[10.1.0.0]"),
         "net.yaml:5: host 10.1.0.0 of a:eth1 holds the network address of 10.1.0.0/24"},
        {"the broadcast address", hosts("[10.1.0.200-10.1.0.255]"),
         "net.yaml:5: host 10.1.0.200-10.1.0.255 of a:eth1 holds the broadcast address of 10.1.0.0/24"},
        {"a host twice", hosts("[10.1.0.5-10.1.0.9, 10.1.0.2, 10.1.0.9]"),
         "net.yaml:5: host 10.1.0.9 of a:eth1 is listed twice"},
        {"hosts on a link's subnet", with(Where::interface, "hosts: [10.0.0.1]"),
         "net.yaml:4: a:eth0 ends a link and so has no hosts (hosts sit on a stub subnet)"},
        {"delay without a unit", with(Where::link, "delay: 2"),
         "net.yaml:10: delay must be a time with a unit ms, us or s (such as 2ms), not '2'"},
        {"delay with an unknown unit", with(Where::link, "delay: 2m"),
         "net.yaml:10: delay must be a time with a unit ms, us or s (such as 2ms), not '2m'"},
        {"delay given twice", with(Where::link, "delay: 2ms, delay_ms: 2"),
         "net.yaml:10: a link has delay or delay_ms, not both"},
        {"jitter past the delay", with(Where::link, "delay: 1ms, jitter: 1.5ms"),
         "net.yaml:10: jitter 1.5ms is more than the link's delay 1ms (a crossing takes delay +- jitter)"},
        {"jitter without a delay", with(Where::link, "jitter: 1ms"),
         "net.yaml:10: jitter 1ms is more than the link's delay 0ms"},
        {"loss as a fraction", with(Where::link, "loss: 0.01"),
         "net.yaml:10: loss must be a percentage (such as 1% or 0.5%), not '0.01'"},
        {"short link loss without its sign", short_link("a:eth0 b:eth0 1 1 0 5"),
         "net.yaml:10: loss must be a percentage (such as 1% or 0.5%), not '5'"},
        {"short link jitter past its delay", short_link("a:eth0 b:eth0 1 1 2"),
         "net.yaml:10: jitter 2ms is more than the link's delay 1ms"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusal(c.text);
        EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;
    }
}

// Each bound is tried from both sides: the value sits on the limit and must load, and past lies
// just beyond it. This catches a limit that moved as well as a comparison that lost its equality.
TEST(Loader, HoldsEveryNumberToItsBounds)
{
    // value: accepted; past: refused with message (at the line of the key).
    const struct {
        Where where;
        // The message repeats the number as the file writes it, such as 2e9, but prints the limits
        // in its own format, such as 1e+09. The two spellings in one message are expected. For cpu
        // and memory the value may be a map, and the fault is then named by the inner key.
        const char *key, *value, *past, *message;
    } cases[] = {
        {Where::top, "initial_ttl", "255", "256", "net.yaml:1: initial_ttl 256 is out of range (1 to 255)"},
        {Where::top, "initial_ttl", "1", "0", "net.yaml:1: initial_ttl 0 is out of range (1 to 255)"},
        {Where::node, "response_ms", "10000", "10000.5",
         "net.yaml:3: response_ms 10000.5 is out of range (0 to 10000)"},
        {Where::node, "drop_ratio", "1", "1.01", "net.yaml:3: drop_ratio 1.01 is out of range (0 to 1)"},
        {Where::node, "set_dscp", "63", "64", "net.yaml:3: set_dscp 64 is out of range (0 to 63)"},
        {Where::node, "failure_status", "255", "256",
         "net.yaml:3: failure_status 256 is out of range (0 to 255)"},
        {Where::node, "cpu", "100", "100.1", "net.yaml:3: cpu 100.1 is out of range (0 to 100)"},
        {Where::node, "memory", "0", "-1", "net.yaml:3: memory -1 is out of range (0 to 100)"},
        {Where::node, "cpu", "{swing: 100}", "{swing: 101}",
         "net.yaml:3: swing 101 is out of range (0 to 100)"},
        {Where::node, "cpu", "{period: 1e9}", "{period: 2e9}",
         "net.yaml:3: period 2e9 is out of range (1 to 1e+09)"},
        {Where::node, "memory", "{phase: -1e6}", "{phase: -2e6}",
         "net.yaml:3: phase -2e6 is out of range (-1e+06 to 1e+06)"},
        {Where::interface, "rx_rate", "1e13", "2e13",
         "net.yaml:4: rx_rate 2e13 is out of range (0 to 1e+13)"},
        {Where::interface, "tx_rate", "1e13", "2e13",
         "net.yaml:4: tx_rate 2e13 is out of range (0 to 1e+13)"},
        {Where::interface, "rx_errors", "1e9", "2e9",
         "net.yaml:4: rx_errors 2e9 is out of range (0 to 1e+09)"},
        {Where::interface, "tx_errors", "1e9", "2e9",
         "net.yaml:4: tx_errors 2e9 is out of range (0 to 1e+09)"},
        {Where::interface, "rx_discards", "1e9", "2e9",
         "net.yaml:4: rx_discards 2e9 is out of range (0 to 1e+09)"},
        {Where::interface, "tx_discards", "1e9", "2e9",
         "net.yaml:4: tx_discards 2e9 is out of range (0 to 1e+09)"},
        {Where::link, "delay_ms", "10000", "10001",
         "net.yaml:10: delay_ms 10001 is out of range (0 to 10000)"},
        {Where::link, "cost", "1000000", "1000001", "net.yaml:10: cost 1000001 is out of range (1 to 1e+06)"},
        {Where::link, "cost", "1", "0", "net.yaml:10: cost 0 is out of range (1 to 1e+06)"},
        {Where::link, "delay", "10s", "10001ms", "net.yaml:10: delay 10001ms is out of range (0 to 10000ms)"},
        {Where::link, "delay", "0us", "-1us", "net.yaml:10: delay -1us is out of range (0 to 10000ms)"},
        {Where::link, "loss", "100%", "100.5%", "net.yaml:10: loss 100.5% is out of range (0% to 100%)"},
        {Where::link, "loss", "0%", "-1%", "net.yaml:10: loss -1% is out of range (0% to 100%)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.past);
        // The helper returns "(accepted)" when the text loads, so one comparison serves both
        // outcomes. The good value has to load on its own, or a refusal of the bad one could have
        // some other cause.
        EXPECT_EQ(refusal(with(c.where, std::string(c.key) + ": " + c.value)), "(accepted)");
        EXPECT_EQ(refusal(with(c.where, std::string(c.key) + ": " + c.past)), c.message);
    }
    // Speeds go to the wire in kbit/s as a signed 32-bit number.
    const std::string fast = kTwoNodes;
    // The largest signed 32-bit number is 2,147,483,647. A speed of 2147G is 2,147,000,000 kbit/s
    // and fits, while 2148G is 2,148,000,000 and does not. At the low end 0.4K is less than one
    // whole kbit/s.
    for (const auto &[speed, message] : std::vector<std::pair<std::string, std::string>>{
             {"2147G", "(accepted)"},
             {"2148G", "net.yaml:5: speed '2148G' is out of range (1K to 2147G)"},
             {"0.4K", "net.yaml:5: speed '0.4K' is out of range (1K to 2147G)"}}) {
        std::string text = fast;
        text.replace(text.find("speed: 1G"), 9, "speed: " + speed);
        EXPECT_EQ(refusal(text), message) << speed;
    }
}

// Up to 17 digits go beyond the 2^53, about 9.007e15, up to which a double holds every whole
// number. Gathering the digits in a double and scaling afterwards could therefore round twice and
// miss the nearest value.
TEST(Loader, ReadsDecimalsToTheNearestDouble)
{
    // Decimals of up to 17 digits, each the response_ms of a node, read as strtod reads them.
    std::mt19937 random(3);
    std::string text = "nodes:\n";
    std::vector<std::string> given;
    for (int n = 0; n < 3000; ++n) {
        // At most four digits before the point keep the number within the 0 to 10000 that
        // response_ms allows, so no node is refused for its range.
        std::string number = std::to_string(random() % 10000);
        if (random() % 4 != 0) {
            number += ".";
            // One to 13 digits follow the point, which with the four before it makes the 17 at
            // most. One number in four, on average, has no point at all.
            for (int d = 1 + static_cast<int>(random() % 13); d > 0; --d) {
                number += static_cast<char>('0' + random() % 10);
            }
        }
        given.push_back(number);
        text += "  - {name: n" + std::to_string(n) + ", response_ms: " + number + ", interfaces: [\"e 10." +
                std::to_string(n / 250) + "." + std::to_string(n % 250) + ".1/24\"]}\n";
    }
    const auto net = em::load_topology_text(text, "net.yaml");
    ASSERT_EQ(net->nodes.size(), given.size());
    for (size_t n = 0; n < given.size(); ++n) {
        // An exact comparison on purpose: a tolerance would hide an error in the last bit, which
        // is what this test looks for.
        EXPECT_EQ(net->nodes[n].response_ms, std::strtod(given[n].c_str(), nullptr)) << given[n];
    }
}

// Keys that stand for counts or codes refuse a fraction even when it lies within their range, and
// do not round or cut it.
TEST(Loader, RefusesCountsAndCodesThatAreNotWholeNumbers)
{
    const struct {
        Where where;
        const char *text, *message;
    } cases[] = {
        {Where::top, "initial_ttl: 64.5", "net.yaml:1: initial_ttl must be a whole number, not '64.5'"},
        {Where::node, "set_dscp: 4.5", "net.yaml:3: set_dscp must be a whole number, not '4.5'"},
        {Where::node, "failure_status: 1.5", "net.yaml:3: failure_status must be a whole number, not '1.5'"},
        {Where::link, "cost: 2.5", "net.yaml:10: cost must be a whole number, not '2.5'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(with(c.where, c.text)), c.message);
    }
    // The rule is about the value, not the spelling: 1e3 is written with an exponent but is the
    // whole number 1000, and loads.
    EXPECT_EQ(em::load_topology_text(with(Where::link, "cost: 1e3"), "net.yaml")->links[0].cost, 1000U);
}

TEST(Loader, RefusesEveryMalformedPieceWithItsMessage)
{
    // Names of exactly 63 and 64 characters, the longest one accepted and the first one refused.
    const std::string name63(63, 'x'), name64(64, 'x');
    const std::string base = kTwoNodes;
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // A third node c with two interfaces on one subnet; link lines go last.
    const std::string three =
        replaced("links:\n", "  - name: c\n    interfaces: [eth0 10.5.0.0/31, eth1 10.5.0.1/31]\nlinks:\n");
    const struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"interface name at its limit", replaced("name: eth1", "name: " + name63), "(accepted)"},
        {"interface name over its limit", replaced("name: eth1", "name: " + name64),
         "net.yaml:5: interface name 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' is "
         "longer than 63 characters"},
        {"interface that already ends a link", base + "  - {a: a:eth0, b: b:eth0}\n",
         "net.yaml:11: interface 'a:eth0' is already the end of another link"},
        {"link from a node to itself", three + "  - c:eth0 c:eth1\n",
         "net.yaml:13: link joins node 'c' to itself"},
        {"link line with one word", base + "  - a:eth1\n",
         "net.yaml:11: link 'a:eth1' must be NODE:IF NODE:IF [DELAY_MS [COST [JITTER_MS [LOSS%]]]]"},
        {"link line with seven words", base + "  - a:eth1 b:eth0 1 2 1 1% 3\n",
         "net.yaml:11: link 'a:eth1 b:eth0 1 2 1 1% 3' must be NODE:IF NODE:IF [DELAY_MS [COST [JITTER_MS "
         "[LOSS%]]]]"},
        {"short link delay above its bound",
         replaced("  - {a: a:eth0, b: b:eth0, delay_ms: 1.5}", "  - a:eth0 b:eth0 10001"),
         "net.yaml:10: delay_ms 10001 is out of range (0 to 10000)"},
        {"short link cost above its bound",
         replaced("  - {a: a:eth0, b: b:eth0, delay_ms: 1.5}", "  - a:eth0 b:eth0 1 1000001"),
         "net.yaml:10: cost 1000001 is out of range (1 to 1e+06)"},
        {"interface line with four words",
         replaced("      - {name: eth0, address: 10.0.0.1/31, speed: 100M}", "      - eth0 10.0.0.1/31 1G x"),
         "net.yaml:8: interface 'eth0 10.0.0.1/31 1G x' must be NAME A.B.C.D/LENGTH [SPEED]"},
        {"same subnet on two unlinked interfaces",
         replaced("10.1.0.1/24, speed: 1G}",
                  "10.1.0.1/24, speed: 1G}\n  - name: c\n    interfaces: [eth0 10.1.0.2/24]"),
         "net.yaml:7: overlapping address: 10.1.0.0/24 of c:eth0 overlaps 10.1.0.0/24 of a:eth1 (a shared "
         "subnet needs a link between them)"},
        {"node name with a colon", replaced("name: b", "name: b:1"),
         "net.yaml:6: node name 'b:1' must not hold ':'"},
        {"node without interfaces",
         replaced("  - name: b\n    interfaces:\n      - {name: eth0, address: 10.0.0.1/31, speed: 100M}\n",
                  "  - name: b\n"),
         "net.yaml:6: node 'b' needs a list of interfaces"},
        {"node without a name", replaced("  - name: b\n", "  - pathtrace: false\n"),
         "net.yaml:6: a node has no name"},
        {"interface without an address", replaced(", address: 10.0.0.1/31", ""),
         "net.yaml:8: interface b:eth0 has no address"},
        {"empty name", replaced("name: b", "name: ''"), "net.yaml:6: name must be a non-empty text"},
        {"node that is no map",
         replaced("  - name: b\n    interfaces:\n      - {name: eth0, address: 10.0.0.1/31, speed: 100M}\n",
                  "  - b\n"),
         "net.yaml:6: a node must be a map"},
        {"number that is a list", with(Where::node, "response_ms: [1]"),
         "net.yaml:3: response_ms must be a number"},
        {"number that is text", with(Where::node, "drop_ratio: half"),
         "net.yaml:3: drop_ratio must be a number, not 'half'"},
        {"flag that is no flag", with(Where::node, "pathtrace: maybe"),
         "net.yaml:3: pathtrace must be true or false"},
        {"unknown failure", with(Where::node, "failure: often"),
         "net.yaml:3: failure must be none, error or no-data, not 'often'"},
        {"wave that is a list", with(Where::node, "cpu: [1]"), "net.yaml:3: cpu must be a map"},
        {"routes that are no list", with(Where::node, "routes: {}"), "net.yaml:3: routes must be a list"},
        {"route without via", with(Where::node, "routes: [{prefix: 10.9.0.0/16}]"),
         "net.yaml:3: route 10.9.0.0/16 needs via: one or more next hops"},
        {"route with an empty via", with(Where::node, "routes: [{prefix: 10.9.0.0/16, via: []}]"),
         "net.yaml:3: route 10.9.0.0/16 needs via: one or more next hops"},
        {"nodes that are no list", "nodes: {}\n", "net.yaml:1: the topology needs a list of nodes"},
        {"no nodes", "name: x\n", "net.yaml:1: the topology needs a list of nodes"},
        {"links that are no list",
         replaced("links:\n  - {a: a:eth0, b: b:eth0, delay_ms: 1.5}\n", "links: {}\n"),
         "net.yaml:9: links must be a list"},
        {"topology that is no map", "- a\n", "net.yaml:1: the topology must be a map"},
        {"key that is no text", "{[1]: 2}\n", "net.yaml:1: map keys must be plain texts"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusal(c.text);
        EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;
        // The comparison above checks only a beginning. A case that must load also needs the whole
        // text to be "(accepted)", with nothing after it.
        if (std::strcmp(c.message, "(accepted)") == 0) {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST(Addresses, RefuseLeadingZerosAndReadPrefixes)
{
    // A leading zero is refused rather than dropped, because some address readers take such a
    // group as octal, where 010 is 8. A sign, a hexadecimal group and a trailing slash are refused
    // too.
    for (const char *bad : {"010.10.1.10", "10.10.1.01", "00.1.2.3", "1.2.3.4/", "+1.2.3.4", "0x7f.0.0.1"}) {
        EXPECT_FALSE(em::parse_ipv4(bad).has_value()) << bad;
    }
    EXPECT_EQ(em::parse_ipv4("0.0.0.0"), 0U);
    EXPECT_EQ(em::parse_ipv4("255.255.255.255"), 0xffffffffU);
    for (const char *bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08",
                            "10.0.0.1/24", "010.0.0.0/8", "10.0.0.0/8/8", "10.0.0.0/ 8"}) {
        EXPECT_FALSE(em::parse_prefix(bad).has_value()) << bad;
    }
    EXPECT_EQ(em::parse_prefix("0.0.0.0/0"), (em::Prefix{0, 0}));
    EXPECT_EQ(em::format_prefix(*em::parse_prefix("10.128.0.0/9")), "10.128.0.0/9");
    // The loader reads interface addresses the same way.
    std::string text = kTwoNodes;
    // An interface address may have host bits set, but its groups follow the same rule on leading
    // zeros, so only the added 0 makes this one fail.
    text.replace(text.find("10.1.0.1/24"), 11, "010.1.0.1/24");
    EXPECT_EQ(refusal(text),
              "net.yaml:5: bad prefix '010.1.0.1/24' (expected A.B.C.D/LENGTH, length 0 to 32)");
}

// The system's own inet_pton serves as the reference. For each generated text the two must agree
// on whether it is an address and, if it is, on its value.
TEST(Addresses, ReadEveryTextAsInetPtonDoes)
{
    // Texts near the dotted form: one to five groups of up to four digits (leading zeros and
    // values past 255 included), now and then a stray character.
    std::mt19937 random(5);
    const std::string stray = " +-x/:\t";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int groups = 1 + static_cast<int>(random() % 5);
        // The first group gets no dot before it and a group may have no digits, so the texts
        // include an empty one, leading and trailing dots, and dots in a row.
        for (int g = 0; g < groups; ++g) {
            text += g > 0 ? "." : "";
            const int digits = static_cast<int>(random() % 5);
            for (int d = 0; d < digits; ++d) {
                // Half the time the first digit is drawn from 0 to 2. That makes leading zeros
                // common and keeps more three-digit groups at or below 255, so that enough of the
                // texts are valid addresses to test the accepting side.
                text += static_cast<char>('0' + (d == 0 && random() % 2 == 0 ? random() % 3 : random() % 10));
            }
        }
        if (random() % 8 == 0) {
            // The position may equal the length, so the stray character can also land after the
            // last digit, where a reader that stops early would miss it.
            text.insert(random() % (text.size() + 1), 1, stray[random() % stray.size()]);
        }
        in_addr in{};
        // Only a return of 1 means success: inet_pton gives 0 for a text that is no address and -1
        // for an unknown family.
        const bool valid = inet_pton(AF_INET, text.c_str(), &in) == 1;
        const auto parsed = em::parse_ipv4(text);
        ASSERT_EQ(parsed.has_value(), valid) << text;
        if (valid) {
            // The system stores the address in network order while parse_ipv4 returns host order,
            // so one has to be turned before they can be compared.
            EXPECT_EQ(*parsed, ntohl(in.s_addr)) << text;
        }
    }
}

TEST(Clock, ReadsSystemOrFixedSecondsAndNothingElse)
{
    // The clock starts with a value so that the first check means something: "system" must clear
    // it, and an empty optional stands for the system clock.
    std::optional<int64_t> clock = 5;
    EXPECT_TRUE(em::parse_clock("system", &clock));
    EXPECT_FALSE(clock.has_value());
    // The largest 64-bit signed value loads, and the list below holds the number one above it,
    // which must be refused rather than wrap round.
    EXPECT_TRUE(em::parse_clock("fixed:9223372036854775807", &clock));
    EXPECT_EQ(clock, INT64_MAX);
    EXPECT_TRUE(em::parse_clock("fixed:0", &clock));
    EXPECT_EQ(clock, 0);
    for (const char *bad : {"", "fixed:", "fixed:-1", "fixed:+5", "fixed: 5", "fixed:9223372036854775808",
                            "fixed:12x", "Fixed:1", "system "}) {
        EXPECT_FALSE(em::parse_clock(bad, &clock)) << bad;
        // A refused text must leave the clock as it was. It still holds the 0 from "fixed:0", so a
        // parser that cleared or wrote it before finding the fault would show up here.
        EXPECT_EQ(clock, 0) << bad;
    }
}

namespace {

// Runs the generator; its exit status, and its standard output in *out.
int generate(const std::string &args, std::string *out = nullptr)
{
    // This has to be a writable array, because mkstemp fills in the X characters in place and
    // creates the file, so that no two runs share a name.
    char path[] = "/tmp/kavu-loader-test-gen-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    // Only the name is needed from here on; the shell opens the file again for the redirection.
    close(fd);
    const std::string command = std::string(KAVU_GEN_NETWORK) + " " + args + " > " + path + " 2> /dev/null";
    const int status = std::system(command.c_str());
    // The output is read back after the command has ended and before the file is removed. Callers
    // that want only the status pass no string.
    if (out != nullptr) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        *out = text.str();
    }
    unlink(path);
    // std::system returns a wait status, not an exit code, so it has to be unpacked. The -1 for a
    // shell that did not exit normally, or for a failed mkstemp above, matches no status the tests
    // expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Generator, TakesWhatItsUsageSaysAndNothingMore)
{
    // usage: fat-tree K (K even, 2 to 128) | grid ROWS COLS (1 to 1000 each, at most 32768 routers)
    const struct {
        // Sizes are tried at and just past their limits: 32 by 1000 is 32,000 routers and fits
        // under 32,768, while 33 by 1000 is 33,000 and does not, although each side is allowed.
        // Options come before the shape, --json in either order with --dual-stack; a repeated
        // --dual-stack, or one beside --ipv6-only, is an error. Errors of usage exit with 2.
        const char *args;
        int status;
    } cases[] = {
        {"fat-tree 2", 0},
        {"fat-tree 128", 0},
        {"fat-tree 0", 2},
        {"fat-tree 3", 2},
        {"fat-tree 130", 2},
        {"fat-tree +4", 2},
        {"fat-tree 4x", 2},
        {"grid 1 1", 0},
        {"grid 32 1000", 0},
        {"grid 1000 32", 0},
        {"grid 33 1000", 2},
        {"grid 1001 1", 2},
        {"grid 0 5", 2},
        {"grid 5", 2},
        {"--json grid 1 2", 0},
        {"--json", 2},
        {"ring 5", 2},
        {"--dual-stack fat-tree 2", 0},
        {"--json --dual-stack grid 1 2", 0},
        {"--dual-stack --json grid 1 2", 0},
        {"--dual-stack --dual-stack grid 1 1", 2},
        {"--dual-stack", 2},
        {"grid 1 1 --dual-stack", 2},
        {"--ipv6-only --json grid 1 2", 0},
        {"--ipv6-only --dual-stack grid 1 1", 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(generate(std::string(c.args) + (c.status == 0 ? " > /dev/null" : "")), c.status) << c.args;
    }
}

TEST(Generator, DualStackFatTreeSpreadsIpv6FlowsOverEveryPathAsIpv4)
{
    // From the first edge router's hosts to those of the first edge router of pod 1: two
    // aggregation routers times two core routers. The IPv6-only tree is the same fabric
    // without IPv4: its IPv6 flows take the dual-stack tree's paths.
    std::set<std::vector<int>> dual_paths6;
    // The order matters: the IPv6-only tree comes last, since it is checked against the paths that
    // a dual-stack run has stored in dual_paths6.
    for (const char *args :
         {"--dual-stack fat-tree 4", "--json --dual-stack fat-tree 4", "--ipv6-only fat-tree 4"}) {
        SCOPED_TRACE(args);
        std::string text;
        ASSERT_EQ(generate(args, &text), 0);
        const auto net = em::load_topology_text(text, std::strstr(args, "json") ? "gen.json" : "gen.yaml");
        ASSERT_EQ(net->interfaces6.size(), net->interfaces.size());
        const bool only6 = std::strstr(args, "only") != nullptr;
        // The IPv4 subnet table is empty in the IPv6-only network and must not be in the other
        // two.
        EXPECT_EQ(net->subnets.size() == 0, only6);
        std::set<std::vector<int>> paths4, paths6;
        // Only the source port changes between the 256 flows, so any spread over several paths
        // comes from the choice made per flow.
        for (uint16_t port = 1000; port < 1256; ++port) {
            em::Flow6 f6;
            f6.source = *kavu::common::IpAddress::parse("fd00:1::10");
            f6.destination = *kavu::common::IpAddress::parse("fd00:1:2::10");
            f6.source_port = port;
            f6.destination_port = 443;
            const em::Path6 p6 = em::trace(*net, f6);
            const em::Path p4 = em::trace(*net, em::Flow{0x0a80000aU, 0x0a80020aU, port, 443, 6});
            ASSERT_EQ(p6.outcome, em::Outcome::reached);
            // Without IPv4 in the network the same flow must end as no_route, while the IPv6 flow
            // still arrives.
            ASSERT_EQ(p4.outcome, only6 ? em::Outcome::no_route : em::Outcome::reached);
            std::vector<int> nodes4, nodes6;
            for (const auto &h : p4.hops) {
                nodes4.push_back(h.node);
            }
            for (const auto &h : p6.hops) {
                nodes6.push_back(h.node);
                EXPECT_TRUE(h.heard);
                EXPECT_TRUE(h.address.is_v6());
            }
            paths4.insert(nodes4);
            paths6.insert(nodes6);
        }
        EXPECT_EQ(paths6.size(), 4U);
        if (only6) {
            EXPECT_EQ(paths6, dual_paths6);
        } else {
            // The sets of paths are compared, not the path of each flow: the same port may take
            // one way in IPv4 and another in IPv6, as long as both families use all four.
            EXPECT_EQ(paths6, paths4);
            dual_paths6 = paths6;
        }
    }
}

TEST(Loader, ReadsTheJsonFormAsTheYamlForm)
{
    std::string yaml, json;
    ASSERT_EQ(generate("fat-tree 4", &yaml), 0);
    ASSERT_EQ(generate("--json fat-tree 4", &json), 0);
    const auto a = em::load_topology_text(yaml, "net.yaml"), b = em::load_topology_text(json, "net.json");
    // A fat tree with K at 4 has 4 core routers and 4 pods of 2 aggregation and 2 edge routers,
    // which makes 20.
    ASSERT_EQ(a->nodes.size(), 20U);
    ASSERT_EQ(b->nodes.size(), a->nodes.size());
    ASSERT_EQ(b->interfaces.size(), a->interfaces.size());
    ASSERT_EQ(b->links.size(), a->links.size());
    EXPECT_EQ(b->name, a->name);
    EXPECT_EQ(b->initial_ttl, a->initial_ttl);
    // Interfaces are compared index by index, so both forms must yield the same order as well as
    // the same values. The counter seeds must match too, and so cannot depend on which form the
    // file has.
    for (size_t i = 0; i < a->interfaces.size(); ++i) {
        const em::Interface &x = a->interfaces[i], &y = b->interfaces[i];
        EXPECT_TRUE(x.name == y.name && x.address == y.address && x.peer == y.peer &&
                    x.speed_kbps == y.speed_kbps && x.counter_seed == y.counter_seed)
            << i;
    }
    for (size_t l = 0; l < a->links.size(); ++l) {
        EXPECT_DOUBLE_EQ(b->links[l].delay_ms, a->links[l].delay_ms);
        EXPECT_TRUE(b->links[l].a == a->links[l].a && b->links[l].b == a->links[l].b &&
                    b->links[l].cost == a->links[l].cost)
            << l;
    }
    // JSON is read where it lies when its text has room past the end, else from a copy.
    std::string roomy = json, tight = json;
    // The reserve leaves at least 4096 bytes of room after the text, while shrink_to_fit asks for
    // the spare room to be given back. The two strings hold the same text, so the results must not
    // differ.
    roomy.reserve(json.size() + 4096);
    tight.shrink_to_fit();
    for (const std::string *t : {&roomy, &tight}) {
        const auto c = em::load_topology_text(*t, "net.json");
        ASSERT_EQ(c->interfaces.size(), a->interfaces.size());
        // The last node and the last interface are compared because they show that the text was
        // read through to its end.
        EXPECT_TRUE(c->nodes.back().name == a->nodes.back().name &&
                    c->interfaces.back().name == a->interfaces.back().name);
    }
    // What forwarding reads: the records across links, and the interfaces on each subnet.
    for (size_t i = 0; i < a->interfaces.size(); ++i) {
        const auto &x = a->across[i], &y = b->across[i];
        EXPECT_TRUE(x.node == y.node && x.interface == y.interface && x.delay_ms == y.delay_ms) << i;
        // The address from the YAML network is looked up in both tables. The two lists must be
        // equal in order as well as content, and must hold the interface itself.
        const auto *on_a = a->subnets.longest_match(a->interfaces[i].address);
        const auto *on_b = b->subnets.longest_match(a->interfaces[i].address);
        ASSERT_TRUE(on_a != nullptr && on_b != nullptr) << i;
        EXPECT_EQ(*on_a, *on_b) << i;
        EXPECT_NE(std::find(on_a->begin(), on_a->end(), static_cast<int>(i)), on_a->end()) << i;
    }
    // Maps, numbers, booleans and nulls of the JSON form; problems name the line.
    const std::string text = R"({"initial_ttl": 9, "nodes": [
  {"name": "a", "pathtrace": false, "cpu": {"base": 20, "swing": 1.5}, "set_dscp": 7,
   "interfaces": [{"name": "e0", "address": "10.0.0.0/31", "speed": "10G"}]},
  {"name": "b", "interfaces": ["e0 10.0.0.1/31"]}],
 "links": [{"a": "a:e0", "b": "b:e0", "delay_ms": 2.5, "cost": 3}]}
)";
    const auto net = em::load_topology_text(text, "t.json");
    EXPECT_EQ(net->initial_ttl, 9);
    EXPECT_FALSE(net->nodes[0].pathtrace);
    EXPECT_DOUBLE_EQ(net->nodes[0].cpu.swing, 1.5);
    EXPECT_EQ(net->links[0].cost, 3U);
    EXPECT_EQ(net->nodes[0].set_dscp, 7);
    const struct {
        std::string text;
        const char *message;
    } refused[] = {
        {R"({"nodes": [], "x": 1})", "t.json:1: unknown key 'x'"},
        {std::string(text).replace(text.find("\"cost\": 3"), 9, "\"cost\": 3.5"),
         "t.json:5: cost must be a whole number, not '3.5'"},
        {std::string(text).replace(text.find("2.5"), 3, "\"x\""),
         "t.json:5: delay_ms must be a number, not 'x'"},
        {std::string(text).replace(text.find("false"), 5, "fals"), "t.json:2: malformed JSON"},
        {std::string(text).replace(text.find("\"e0 10"), 3, "\"e0\": 10"), "t.json:4: malformed JSON"},
        {text + "{}", "t.json:6: malformed JSON: text after the end of the document"},
        {R"({"nodes": [], "nodes": []})", "t.json:1: duplicate key 'nodes'"},
        {std::string(text).replace(text.find("7,"), 1, "null"), "t.json:2: set_dscp must be a number"},
        {"[1]", "t.json:1: the topology must be a map"},
        {"", "t.json:1: the file is empty"},
    };
    for (const auto &c : refused) {
        // The second argument is the file name, which the message repeats in front of the line.
        const std::string message = refusal(c.text, "t.json");
        EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << c.text;
    }
}
