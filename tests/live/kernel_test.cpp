// The live element's kernel readers, in namespaces, held against iproute2 and /proc.
#include "kernel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kavu_emulator.hpp"
#include "netns.hpp"

namespace kavu::live {
namespace {

using test::Netns;

// Parses without a check, so the text must be a valid IPv4 or IPv6 literal.
IpAddress ip4(const char *text)  // either family
{
    return *IpAddress::parse(text);
}

// The word after key in iproute2's output ("" when absent).
std::string word_after(const std::string &text, const std::string &key)
{
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        if (w == key && in >> w) {
            return w;
        }
    }
    return "";
}

// Returns 0 for an unknown name. The kernel numbers interfaces from 1, so 0 cannot be mistaken for
// a real link.
int index_of(const std::vector<Link> &links, const std::string &name)
{
    for (const auto &l : links) {
        if (l.name == name) {
            return l.index;
        }
    }
    return 0;
}

// The reverse of index_of, used to compare a looked-up output interface with the device name
// iproute2 prints.
std::string name_of(const std::vector<Link> &links, int index)
{
    for (const auto &l : links) {
        if (l.index == index) {
            return l.name;
        }
    }
    return "";
}

// Every protocol but 6 becomes udp, which is enough for the flows here: they use 6 and 17.
std::string proto_name(uint8_t p)
{
    return p == 6 ? "tcp" : "udp";
}

// What `ip route get` says for flow arriving on iif ("" for a flow this host sends).
struct Expected {
    // An empty via means the output named no gateway, as for a destination on a directly attached
    // subnet.
    std::string via, dev;
    bool refused = false;
    bool local = false;
};
// Asks iproute2 the same question as route_lookup, inside the node's namespace, to get an
// independent answer to compare with.
Expected ip_route_get(const Netns &n, const std::string &node, const FiveTuple &f, const std::string &iif)
{
    std::string cmd = "ip route get " + f.destination.to_string() + " from " + f.source.to_string() +
                      (iif.empty() ? "" : " iif " + iif) + " ipproto " + proto_name(f.protocol) + " sport " +
                      std::to_string(f.source_port) + " dport " + std::to_string(f.destination_port) +
                      " 2>/dev/null";
    int status = 0;
    const std::string out = n.exec(node, cmd, &status);
    Expected e;
    // Error text is discarded, so a refusal is known by the exit status alone; any nonzero status
    // counts as one.
    e.refused = status != 0;
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test.
    e.local = out.rfind("local ", 0) == 0;
    e.via = word_after(out, "via");
    e.dev = word_after(out, "dev");
    return e;
}

// GoogleTest makes a new fixture object for each test, so the namespaces are built again each time
// and one test may delete a link without disturbing the other.
class LineTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test::build_line(net);
        // A fatal failure here keeps the test body from running against a half-built topology.
        ASSERT_TRUE(net.ok()) << net.error();
    }
    Netns net{"kline"};
};

TEST_F(LineTest, RouteLookupAgreesWithIproute)
{
    FiveTuple tcp{ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6};
    FiveTuple udp{ip4("10.1.0.2"), ip4("10.3.0.2"), 33434, 53, 17};
    // This address sits on r2's eth1 while the case has the flow enter at eth0, so local delivery
    // must not depend on the arrival interface.
    FiveTuple to_r2{ip4("10.1.0.2"), ip4("10.23.0.1"), 40000, 22, 6};
    FiveTuple nowhere{ip4("10.3.0.2"), ip4("10.99.0.1"), 40000, 80, 6};
    // The sixth value is the IPv6 flow label; the other flows in this test leave it out.
    FiveTuple tcp6{ip4("fd00:1::2"), ip4("fd00:3::2"), 40000, 443, 6, 0x12345};
    FiveTuple udp6{ip4("fd00:1::2"), ip4("fd00:3::2"), 33434, 53, 17};
    FiveTuple to_r2_6{ip4("fd00:1::2"), ip4("fd00:23::1"), 40000, 22, 6};
    FiveTuple nowhere6{ip4("fd00:3::2"), ip4("fd00:99::1"), 40000, 80, 6};
    // An empty iif stands for a flow the node sends itself, which is why those rows use one of
    // r1's own addresses as the source.
    const struct {
        const char *node, *iif;
        FiveTuple flow;
        RouteKind kind;
    } cases[] = {
        {"r1", "eth0", tcp, RouteKind::forward},  // toward the next router
        {"r1", "eth0", udp, RouteKind::forward},
        {"r3", "eth0", tcp, RouteKind::forward},       // onto the destination's own subnet: no gateway
        {"r2", "eth0", to_r2, RouteKind::local},       // the destination is the router itself
        {"r2", "eth1", nowhere, RouteKind::no_route},  // a dead end
        {"r1", "", FiveTuple{ip4("10.1.0.1"), ip4("10.3.0.2"), 1, 2, 17}, RouteKind::forward},  // sent by r1
        // The same in IPv6.
        {"r1", "eth0", tcp6, RouteKind::forward},
        {"r1", "eth0", udp6, RouteKind::forward},
        {"r3", "eth0", tcp6, RouteKind::forward},
        {"r2", "eth0", to_r2_6, RouteKind::local},
        {"r2", "eth1", nowhere6, RouteKind::no_route},
        {"r1", "", FiveTuple{ip4("fd00:12::1"), ip4("fd00:3::2"), 1, 2, 17}, RouteKind::forward},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.node) + " iif=" + c.iif + " to " + c.flow.destination.to_string());
        std::optional<RouteAnswer> got;
        std::vector<Link> links;
        std::string error;
        // Interface indexes belong to a namespace, so the links are read in the same visit as the
        // lookup that uses them.
        net.in(c.node, [&] {
            links = *read_links(&error);
            got = route_lookup(c.flow, std::string(c.iif).empty() ? 0 : index_of(links, c.iif), &error);
        });
        ASSERT_TRUE(got) << error;
        const Expected want = ip_route_get(net, c.node, c.flow, c.iif);
        EXPECT_EQ(got->kind, c.kind) << got->reason;
        // The kind is checked twice, against the table and against iproute2, so a wrong
        // expectation in the table shows up as well as a wrong lookup.
        EXPECT_EQ(got->kind == RouteKind::no_route, want.refused);
        if (c.kind == RouteKind::forward) {
            EXPECT_EQ(name_of(links, got->oif), want.dev);
            // An unset gateway is turned into "" to match a missing via, as when r3 delivers onto
            // its own subnet.
            EXPECT_EQ(unset(got->gateway) ? "" : got->gateway.to_string(), want.via);
            // Holds for an unset gateway too: it must still carry the flow's family, which the
            // text comparison above cannot show.
            EXPECT_EQ(got->gateway.family(), c.flow.family());
        }
        if (c.kind == RouteKind::local) {
            EXPECT_TRUE(want.local);
        }
    }
}

TEST_F(LineTest, LinksAddressesAndCounters)
{
    std::vector<Link> before, after;
    std::vector<InterfaceAddress> addresses;
    std::string error;
    net.in("r2", [&] {
        before = *read_links(&error);
        addresses = *read_addresses(&error);
    });
    std::vector<std::string> names;
    for (const auto &l : before) {
        names.push_back(l.name);
    }
    // The order matters as well as the names: the counter checks below take position 1 as eth0 and
    // position 2 as eth1.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "eth1"}));
    const int eth0 = index_of(before, "eth0"), eth1 = index_of(before, "eth1");
    // Given a neighbour's address, the answer is the interface whose subnet contains it, and 0
    // when no subnet does.
    EXPECT_EQ(interface_toward(addresses, ip4("10.12.0.1")), eth0);
    EXPECT_EQ(interface_toward(addresses, ip4("10.23.0.2")), eth1);
    EXPECT_EQ(interface_toward(addresses, ip4("10.99.0.1")), 0);
    EXPECT_EQ(address_of(addresses, eth1, IpFamily::v4), ip4("10.23.0.1"));
    EXPECT_TRUE(is_local(addresses, ip4("10.12.0.2")));
    // The neighbour's address shares a subnet with r2 but is not r2's own, so a subnet match must
    // not count as local.
    EXPECT_FALSE(is_local(addresses, ip4("10.12.0.1")));
    // IPv6: the global address before the link-local one, each subnet by its prefix.
    EXPECT_EQ(address_of(addresses, eth1, IpFamily::v6), ip4("fd00:23::1"));
    EXPECT_EQ(interface_toward(addresses, ip4("fd00:12::1")), eth0);
    EXPECT_EQ(interface_toward(addresses, ip4("fd00:23::2")), eth1);
    EXPECT_EQ(interface_toward(addresses, ip4("fd00:99::1")), 0);
    EXPECT_TRUE(is_local(addresses, ip4("fd00:12::2")));
    EXPECT_FALSE(is_local(addresses, ip4("fd00:12::1")));
    EXPECT_FALSE(is_local(addresses, ip4("::ffff:10.12.0.2")));  // a mapped address is IPv6's

    int status = 0;
    // Five echo requests of 1000 payload bytes enter r2 at eth0 and leave by eth1. Headers and
    // unrelated packets add to the counters, so the checks use 5000 bytes and 5 packets as lower
    // bounds.
    net.exec("a", "ping -c 5 -i 0.01 -s 1000 -q 10.3.0.2 >/dev/null", &status);
    ASSERT_EQ(status, 0) << "no traffic crosses the line";
    net.in("r2", [&] { after = *read_links(&error); });
    const auto &b = before[1].counters, &a = after[1].counters;  // eth0: traffic from a arrives here
    EXPECT_GE(a.rx_bytes, b.rx_bytes + 5 * 1000);
    EXPECT_GE(a.rx_packets, b.rx_packets + 5);
    EXPECT_GE(after[2].counters.tx_bytes, before[2].counters.tx_bytes + 5 * 1000);
    // The same numbers as the kernel's sysfs view of the interface's counters.
    const std::string sysfs = net.exec("r2", "cat /sys/class/net/eth0/statistics/rx_packets");
    std::optional<Link> again;
    net.in("r2", [&] { again = read_link(eth0, &error); });
    ASSERT_TRUE(again) << error;
    // The two readings are taken one after the other, so up to two packets arriving in between are
    // tolerated.
    EXPECT_NEAR(static_cast<double>(again->counters.rx_packets), std::stod(sysfs), 2);

    // An interface that vanishes is named as gone.
    net.ip("r2", "link del eth1");
    // Uses the index saved earlier, since the name no longer resolves. The variable still holds
    // eth0's answer from above, so an empty result shows that the call replaced it. Deleting the
    // link comes last because the earlier checks need it.
    net.in("r2", [&] { again = read_link(eth1, &error); });
    EXPECT_FALSE(again);
    EXPECT_EQ(error, "interface " + std::to_string(eth1) + " is gone");
}

TEST(DiamondTest, EqualCostChoiceIsTheKernelsForEverySourcePort)
{
    Netns net("kdia");
    test::build_diamond(net);
    ASSERT_TRUE(net.ok()) << net.error();
    std::vector<Link> links;
    std::string error;
    net.in("r1", [&] { links = *read_links(&error); });
    for (const char *source : {"10.1.0.2", "fd00:1::2"}) {
        // The destination must be of the same family as the source.
        const IpAddress to = ip4(source).is_v6() ? ip4("fd00:3::2") : ip4("10.3.0.2");
        std::set<IpAddress> gateways;
        // With an even, independent split between two branches, the chance of all 32 ports landing
        // on one is 2 in 2^32, so a single gateway points to ports being ignored.
        for (uint16_t port = 40000; port < 40032; ++port) {
            const FiveTuple flow{ip4(source), to, port, 443, 6};
            std::optional<RouteAnswer> got;
            net.in("r1", [&] { got = route_lookup(flow, index_of(links, "eth0"), &error); });
            ASSERT_TRUE(got) << error;
            const Expected want = ip_route_get(net, "r1", flow, "eth0");
            EXPECT_EQ(got->gateway.to_string(), want.via) << source << " source port " << port;
            // Agreement with iproute2 alone would also hold if one branch took everything, so the
            // distinct gateways are collected and counted.
            gateways.insert(got->gateway);
        }
        EXPECT_EQ(gateways.size(), 2U) << "32 source ports of " << source << " all took one branch";
    }
    // Under the IPv6 hash of addresses and flow label (policy 0), the flow label alone moves
    // a flow: the lookup carries it.
    ASSERT_EQ(net.exec("r1", "sysctl -qw net.ipv6.fib_multipath_hash_policy=0 && echo ok"), "ok\n");
    std::set<IpAddress> gateways;
    // Addresses and ports stay fixed while the label varies. It starts at 1 because 0 means no
    // label. No comparison with ip route get is made here, as its command carries no label.
    for (uint32_t label = 1; label <= 32; ++label) {
        std::optional<RouteAnswer> got;
        net.in("r1", [&] {
            got = route_lookup({ip4("fd00:1::2"), ip4("fd00:3::2"), 40000, 443, 6, label},
                               index_of(links, "eth0"), &error);
        });
        ASSERT_TRUE(got) << error;
        gateways.insert(got->gateway);
    }
    EXPECT_EQ(gateways.size(), 2U) << "32 flow labels all took one branch";
}

TEST(ProcTest, ParsersTakeWhatTheKernelWritesAndRefuseJunk)
{
    // Busy is 171, leaving out idle (400) and iowait (50), and total is 621. The cpu0 line must
    // not be added in.
    const auto t = parse_proc_stat("cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->busy, 100U + 20 + 30 + 6 + 7 + 8);
    EXPECT_EQ(t->total, t->busy + 400 + 50);
    EXPECT_FALSE(parse_proc_stat("intr 5\n"));
    EXPECT_FALSE(parse_proc_stat("cpu 1 2\n"));
    // Each pair is busy then total: busy grows by 50 while total grows by 100, giving 50 percent.
    EXPECT_DOUBLE_EQ(CpuSampler::load_between({10, 100}, {60, 200}), 50);
    EXPECT_DOUBLE_EQ(CpuSampler::load_between({10, 100}, {10, 100}), 0);  // no time passed

    // Usage comes from MemAvailable: 250 of 1000 available is 75 percent used. Counting from
    // MemFree would give 99.
    EXPECT_DOUBLE_EQ(*parse_meminfo("MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 250 kB\n"), 75);
    EXPECT_FALSE(parse_meminfo("MemTotal: 1000 kB\n"));
    // A zero total is refused, as no percentage can be formed from it.
    EXPECT_FALSE(parse_meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));

    // The kernel reports link speed in Mbit/s, so 10000 becomes 10000000 kbps. Unknown (-1),
    // empty, non-numeric and oversized values all give 0.
    const struct {
        const char *text;
        uint32_t kbps;
    } speeds[] = {{"10000\n", 10000000}, {"100", 100000},   {"-1\n", 0}, {"", 0},
                  {"fast", 0},           {"99999999999", 0}};
    for (const auto &s : speeds) {
        EXPECT_EQ(parse_speed_kbps(s.text), s.kbps) << s.text;
    }

    // Each entry lists the original direction first and the reply second, with addresses and ports
    // swapped. The entry for port 40001 has no packet or byte counts.
    const std::string table =
        "ipv4     2 udp      17 29 src=10.1.0.2 dst=10.3.0.2 sport=40000 dport=53 packets=3 bytes=180 "
        "src=10.3.0.2 dst=10.1.0.2 sport=53 dport=40000 packets=0 bytes=0 mark=0 use=1\n"
        "ipv4     2 tcp      6 117 SYN_SENT src=10.1.0.2 dst=10.3.0.2 sport=40000 dport=443 packets=7 "
        "bytes=420 [UNREPLIED] src=10.3.0.2 dst=10.1.0.2 sport=443 dport=40000 packets=9 bytes=9 mark=0 "
        "use=1\n"
        "ipv4     2 tcp      6 117 SYN_SENT src=10.1.0.2 dst=10.3.0.2 sport=40001 dport=443 [UNREPLIED] "
        "src=10.3.0.2 dst=10.1.0.2 sport=443 dport=40001 mark=0 use=1\n"
        // IPv6 addresses are written in full.
        "ipv6     10 tcp      6 117 SYN_SENT src=fd00:0001:0000:0000:0000:0000:0000:0002 "
        "dst=fd00:0003:0000:0000:0000:0000:0000:0002 sport=40000 dport=443 packets=5 bytes=400 [UNREPLIED] "
        "src=fd00:0003:0000:0000:0000:0000:0000:0002 dst=fd00:0001:0000:0000:0000:0000:0000:0002 "
        "sport=443 dport=40000 packets=0 bytes=0 mark=0 use=1\n";
    // The reply counters in this entry are 9 and 9, so a parser that let later fields overwrite
    // earlier ones would be caught.
    const auto tcp = find_conntrack(table, {ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6});
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->packets, 7U);  // the original direction, not the reply's
    EXPECT_EQ(tcp->bytes, 420U);
    const auto unaccounted = find_conntrack(table, {ip4("10.1.0.2"), ip4("10.3.0.2"), 40001, 443, 6});
    ASSERT_TRUE(unaccounted);
    // An entry without counters is still found, but marked, so it can be told apart from a flow
    // that has sent nothing.
    EXPECT_FALSE(unaccounted->accounted);
    // Same addresses and ports as a tcp entry, so the protocol must take part in the match.
    EXPECT_FALSE(find_conntrack(table, {ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 17}));
    EXPECT_FALSE(
        find_conntrack(table, {ip4("10.3.0.2"), ip4("10.1.0.2"), 443, 40000, 6}));  // only as a reply
    // The table spells out the zero groups that this literal shortens, so the match has to be on
    // address values, not on text.
    const auto tcp6 = find_conntrack(table, {ip4("fd00:1::2"), ip4("fd00:3::2"), 40000, 443, 6});
    ASSERT_TRUE(tcp6);
    EXPECT_EQ(tcp6->packets, 5U);
    EXPECT_FALSE(find_conntrack(table, {ip4("fd00:1::2"), ip4("fd00:3::3"), 40000, 443, 6}));
}

TEST(ProcTest, LoadAndMemoryAreInRangeAndNearProc)
{
    auto proc_stat = [] {
        std::ifstream in("/proc/stat");
        std::stringstream text;
        text << in.rdbuf();
        return *parse_proc_stat(text.str());
    };
    // The sampler is created just after this reading and queried just after the closing one, so
    // both figures cover nearly the same interval.
    const CpuTimes start = proc_stat();
    CpuSampler sampler(std::chrono::milliseconds(100));
    // Leaves time for several of the sampler's 100 ms periods to pass before it is asked for a
    // load.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const CpuTimes end = proc_stat();
    const auto load = sampler.load();
    ASSERT_TRUE(load);
    // Over the same half second, the sampler's figure and one taken here from /proc/stat.
    EXPECT_NEAR(load->one_minute, CpuSampler::load_between(start, end), 20);
    EXPECT_GE(load->one_minute, 0);
    EXPECT_LE(load->one_minute, 100);
    EXPECT_GE(load->five_minutes, 0);
    EXPECT_LE(load->five_minutes, 100);
    std::string error;
    const auto memory = memory_percent(&error);
    ASSERT_TRUE(memory) << error;
    std::ifstream in("/proc/meminfo");
    std::stringstream text;
    text << in.rdbuf();
    // Memory use can change between the two reads, so a difference of 5 percentage points is
    // allowed.
    EXPECT_NEAR(*memory, *parse_meminfo(text.str()), 5);
    EXPECT_GT(*memory, 0);
    EXPECT_LT(*memory, 100);
}

}  // namespace
}  // namespace kavu::live
