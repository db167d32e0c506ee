// The topology loader: what it builds from a file, and the message it refuses a file with.
#include <gtest/gtest.h>

#include <cstring>

#include "kavu_emulator.hpp"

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

std::string refusal(const std::string &text)
{
    try {
        em::load_topology_text(text, "net.yaml");
    } catch (const em::TopologyError &e) {
        return e.what();
    }
    return "(accepted)";
}

} // namespace

TEST(Loader, BuildsNodesInterfacesLinksAndSubnets)
{
    const auto net = em::load_topology_text(kTwoNodes, "net.yaml");
    ASSERT_EQ(net->nodes.size(), 2U);
    ASSERT_EQ(net->interfaces.size(), 3U);
    ASSERT_EQ(net->links.size(), 1U);
    const em::Interface &a0 = net->interfaces[0];
    EXPECT_EQ(a0.speed_kbps, 10000000U);
    EXPECT_EQ(net->interfaces[2].speed_kbps, 100000U);
    EXPECT_EQ(a0.peer, 2);
    EXPECT_EQ(net->interfaces[2].peer, 0);
    EXPECT_EQ(net->interfaces[1].peer, -1);
    EXPECT_DOUBLE_EQ(net->links[0].delay_ms, 1.5);
    EXPECT_EQ(net->initial_ttl, 64);
    EXPECT_EQ(net->element, 0); // the first node unless named
    EXPECT_FALSE(net->nodes[0].static_routes);
    // The link's subnet holds both ends, the stub subnet one.
    const auto *on_link = net->subnets.longest_match(*em::parse_ipv4("10.0.0.1"));
    ASSERT_NE(on_link, nullptr);
    EXPECT_EQ(on_link->size(), 2U);
    const auto *stub = net->subnets.longest_match(*em::parse_ipv4("10.1.0.77"));
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(*stub, std::vector<int>{1});
}

TEST(Loader, RefusesAFileWithAnErrorNamingFileLineAndProblem)
{
    const std::string base = kTwoNodes;
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char *name;
        std::string text;
        const char *message;
    } cases[] = {
        {"unknown interface in a link", replaced("b:eth0, delay", "b:eth9, delay"),
         "net.yaml:10: link names unknown interface 'b:eth9' (expected NODE:INTERFACE)"},
        {"unknown node in a link", replaced("b:eth0, delay", "c:eth0, delay"),
         "net.yaml:10: link names unknown interface 'c:eth0'"},
        {"same address twice", replaced("10.1.0.1/24", "10.0.0.1/24"),
         "net.yaml:8: overlapping address: 10.0.0.1 of b:eth0 is already the address of a:eth1"},
        {"subnets that overlap", replaced("10.1.0.1/24", "10.0.0.9/16"),
         "net.yaml:5: overlapping address: 10.0.0.0/31 of a:eth0 overlaps 10.0.0.0/16 of a:eth1"},
        {"bad prefix length", replaced("10.1.0.1/24", "10.1.0.1/33"),
         "net.yaml:5: bad prefix '10.1.0.1/33' (expected A.B.C.D/LENGTH, length 0 to 32)"},
        {"bad address", replaced("10.1.0.1/24", "10.1.300.1/24"), "net.yaml:5: bad prefix '10.1.300.1/24'"},
        {"duplicate node name", replaced("name: b", "name: a"), "net.yaml:6: duplicate node name 'a'"},
        {"duplicate interface name", replaced("name: eth1", "name: eth0"),
         "net.yaml:5: duplicate interface name 'a:eth0'"},
        {"misspelt key", replaced("delay_ms", "delay"), "net.yaml:10: unknown key 'delay'"},
        {"link across subnets", replaced("10.0.0.1/31", "10.0.0.3/31"),
         "net.yaml:10: link joins a:eth0 (10.0.0.0/31) and b:eth0 (10.0.0.2/31) on different subnets"},
        {"bad speed", replaced("speed: 1G", "speed: fast"),
         "net.yaml:5: speed must be a number with K, M, G or T (such as 10G), not 'fast'"},
        {"unknown element", "element: zz\n" + base, "net.yaml:1: element names unknown node 'zz'"},
        {"not YAML", "nodes: [a, {", "net.yaml:"},
        {"duplicate key", replaced("delay_ms: 1.5", "delay_ms: 1.5, delay_ms: 2"), "net.yaml:10: duplicate key 'delay_ms'"},
        {"alias", "x: &a [1]\ny: *a\n", "net.yaml:2: aliases are not supported in a topology file"},
        {"empty", "", "net.yaml:1: the file is empty"},
        {"node name not UTF-8", replaced("name: b", "name: \"b\xc3\""),
         "net.yaml:6: node name must be UTF-8 text without control characters"},
        {"interface name with a zero byte", replaced("name: eth1", "name: \"eth\\0x\""),
         "net.yaml:5: interface name of node 'a' must be UTF-8 text without control characters"},
        {"node name with a control character", replaced("name: b", "name: \"b\\x1b[31m\""),
         "net.yaml:6: node name must be UTF-8 text without control characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusal(c.text);
        EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message) << message;
    }
    // Routes are read after the links, so a route's error names its own line.
    const std::string routed = replaced("  - name: b\n", "    routes:\n      - {prefix: 10.9.0.1/16, via: b}\n  - name: b\n");
    EXPECT_EQ(refusal(routed), "net.yaml:7: bad prefix '10.9.0.1/16' (expected A.B.C.D/LENGTH with the host bits zero)");
    const std::string far = replaced("  - name: b\n", "    routes:\n      - {prefix: 10.9.0.0/16, via: 10.1.0.1}\n  - name: b\n");
    EXPECT_EQ(refusal(far), "net.yaml:7: next hop '10.1.0.1' of route 10.9.0.0/16 is not across a link of node 'a'");
}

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
    EXPECT_EQ(net->interfaces[1].speed_kbps, 1000000U); // 1G unless given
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
        FAIL() << "accepted";
    } catch (const em::TopologyError &e) {
        EXPECT_STREQ(e.what(), "/nonexistent/net.yaml:0: cannot read the file");
    }
}

TEST(Loader, BuiltInNetworkLoads)
{
    const auto net = em::load_builtin_topology();
    EXPECT_EQ(net->name, "campus");
    EXPECT_EQ(net->nodes[static_cast<size_t>(net->element)].name, "core1");
    EXPECT_FALSE(net->nodes[static_cast<size_t>(net->find_node("fw1"))].pathtrace);
}

TEST(PrefixTrie, LongestMatchWins)
{
    em::PrefixTrie<int> trie;
    trie.insert(*em::parse_prefix("0.0.0.0/0"), 0);
    trie.insert(*em::parse_prefix("10.0.0.0/8"), 8);
    trie.insert(*em::parse_prefix("10.1.0.0/16"), 16);
    trie.insert(*em::parse_prefix("10.1.2.3/32"), 32);
    const struct {
        const char *address;
        int value;
        const char *matched;
    } cases[] = {
        {"192.168.1.1", 0, "0.0.0.0/0"},  {"10.200.0.1", 8, "10.0.0.0/8"}, {"10.1.9.9", 16, "10.1.0.0/16"},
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
    em::PrefixTrie<int> no_default;
    no_default.insert(*em::parse_prefix("10.0.0.0/8"), 1);
    EXPECT_EQ(no_default.longest_match(*em::parse_ipv4("11.0.0.1")), nullptr);
}

TEST(Addresses, ParseOnlyDottedDecimal)
{
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3", "1.2.3.0004"}) {
        EXPECT_FALSE(em::parse_ipv4(bad).has_value()) << bad;
    }
    EXPECT_EQ(em::parse_ipv4("192.168.1.10"), 0xc0a8010aU);
    EXPECT_EQ(em::format_ipv4(0xc0a8010aU), "192.168.1.10");
}
