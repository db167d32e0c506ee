// Probes in a line of namespaces: the hops and stops that Debian's traceroute sees, a silent
// router, a dead end, forged replies, the probe budget, concurrent traces and a process
// without CAP_NET_RAW.
#include "prober.hpp"

#include <cap-ng.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "kavu_emulator.hpp"
#include "netns.hpp"

namespace kavu::live {
namespace {

using Kind = ProbeReply::Kind;

IpAddress ip4(const char *text)
{
    return *IpAddress::parse(text);
}
auto soon(int seconds = 10)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// "ADDRESS" per hop as traceroute -n -q 1 prints it ("*" for no reply).
std::vector<std::string> traceroute(const test::Netns &n, const std::string &node, const FiveTuple &f)
{
    const std::string how = f.protocol == 6 ? "-T -p " + std::to_string(f.destination_port)
                                            : "-U -p " + std::to_string(f.destination_port);
    const std::string out =
        n.exec(node, std::string("traceroute ") + (f.family() == IpFamily::v6 ? "-6 " : "") +
                         "-n -q 1 -w 2 -m 8 " + how + " --sport=" + std::to_string(f.source_port) + " " +
                         f.destination.to_string() + " 2>/dev/null");
    std::vector<std::string> hops;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string ttl, address;
        words >> ttl >> address;
        hops.push_back(address);
    }
    return hops;
}

std::vector<std::string> addresses(const ProbeRun &run)
{
    std::vector<std::string> hops;
    for (const auto &r : run.replies) {
        hops.push_back(r.kind == Kind::none ? "*" : r.from.to_string());
    }
    return hops;
}

class ProbeLine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        test::build_line(net);
        ASSERT_TRUE(net.ok()) << net.error();
        std::string error;
        net.in("a", [&] { prober = Prober::open(ProbeLimits{}, &error); });
        ASSERT_TRUE(prober) << error;
        prober->start();
    }
    ProbeRun trace(const FiveTuple &flow, int first = 1, int last = 16)
    {
        return prober->trace(flow, first, last, soon());
    }
    test::Netns net{"probe"};
    std::unique_ptr<Prober> prober;
};

TEST_F(ProbeLine, HopsAndStopsAreTraceroutes)
{
    const struct {
        FiveTuple flow;
        std::vector<std::string> hops;
        Kind last;
    } cases[] = {
        // A closed TCP port answers RST; a UDP port, port unreachable.
        {{ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6},
         {"10.1.0.1", "10.12.0.2", "10.23.0.2", "10.3.0.2"},
         Kind::reached},
        {{ip4("10.1.0.2"), ip4("10.3.0.2"), 40001, 53, 17},
         {"10.1.0.1", "10.12.0.2", "10.23.0.2", "10.3.0.2"},
         Kind::reached},
        // A router that is itself the destination.
        {{ip4("10.1.0.2"), ip4("10.12.0.2"), 40002, 33434, 17}, {"10.1.0.1", "10.12.0.2"}, Kind::reached},
        // A dead end: r2 has no route and says so.
        {{ip4("10.1.0.2"), ip4("10.99.0.1"), 40003, 443, 6}, {"10.1.0.1", "10.12.0.2"}, Kind::unreachable},
        // The same in IPv6, with a flow label (ICMPv6 time exceeded, port unreachable, no route).
        {{ip4("fd00:1::2"), ip4("fd00:3::2"), 40000, 443, 6, 0xabcde},
         {"fd00:1::1", "fd00:12::2", "fd00:23::2", "fd00:3::2"},
         Kind::reached},
        {{ip4("fd00:1::2"), ip4("fd00:3::2"), 40001, 53, 17, 1},
         {"fd00:1::1", "fd00:12::2", "fd00:23::2", "fd00:3::2"},
         Kind::reached},
        {{ip4("fd00:1::2"), ip4("fd00:12::2"), 40002, 33434, 17}, {"fd00:1::1", "fd00:12::2"}, Kind::reached},
        {{ip4("fd00:1::2"), ip4("fd00:99::1"), 40003, 443, 6},
         {"fd00:1::1", "fd00:12::2"},
         Kind::unreachable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flow.destination.to_string() + " proto " + std::to_string(c.flow.protocol));
        const ProbeRun run = trace(c.flow);
        EXPECT_EQ(addresses(run), c.hops);
        ASSERT_FALSE(run.replies.empty());
        EXPECT_EQ(run.replies.back().kind, c.last);
        for (size_t i = 0; i + 1 < run.replies.size(); ++i) {
            EXPECT_EQ(run.replies[i].kind, Kind::time_exceeded);
            EXPECT_GT(run.replies[i].rtt_ms, 0);
            EXPECT_LT(run.replies[i].rtt_ms, 1000);
        }
        if (c.last == Kind::reached) {
            EXPECT_EQ(addresses(run), traceroute(net, "a", c.flow));
        } else {
            EXPECT_EQ(run.replies.back().icmp_code, 0);  // ICMP network unreachable, ICMPv6 no route
        }
    }
    // Starting part way along, as the element does after the hops its peers answered.
    EXPECT_EQ(addresses(trace({ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6}, 3, 16)),
              (std::vector<std::string>{"10.23.0.2", "10.3.0.2"}));
    // The TTL limit cuts the path short.
    EXPECT_EQ(addresses(trace({ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6}, 1, 2)),
              (std::vector<std::string>{"10.1.0.1", "10.12.0.2"}));
}

TEST_F(ProbeLine, SilentRouterLeavesAGapAndTheTraceGoesOn)
{
    // r2 sends nothing from its own address toward a (its ICMP errors go into a blackhole);
    // what it forwards is untouched.
    ASSERT_TRUE(net.ip("r2", "route add blackhole 10.1.0.0/24 table 100"));
    ASSERT_TRUE(net.ip("r2", "rule add from 10.12.0.2 lookup 100"));
    const ProbeRun run = trace({ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6});
    EXPECT_EQ(addresses(run), (std::vector<std::string>{"10.1.0.1", "*", "10.23.0.2", "10.3.0.2"}));
    EXPECT_EQ(run.replies[1].kind, Kind::none);
}

// The ones' complement sum of a message, folded (network order in, host order out).
uint16_t fold(const uint8_t *data, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// A time-exceeded reply forged in a's namespace while the probe with TTL 2 waits (r2 is
// silent): it quotes that probe, with its five fields and its number (IPv4: the IP
// identification; IPv6: the four bytes after the UDP header) but for one byte changed. Only the
// quote of all of them is taken for the probe, in either family.
TEST_F(ProbeLine, ReplyIsTakenOnlyWhenItQuotesTheProbesFiveFields)
{
    ASSERT_TRUE(net.ip("r2", "route add blackhole 10.1.0.0/24 table 100"));
    ASSERT_TRUE(net.ip("r2", "rule add from 10.12.0.2 lookup 100"));
    ASSERT_TRUE(net.ip("r2", "-6 route add blackhole fd00:1::/64 table 100"));
    ASSERT_TRUE(net.ip("r2", "-6 rule add from fd00:12::2 lookup 100"));
    struct Case {
        bool v6;
        const char *name;
        size_t offset;  // the quoted byte changed (in the IP header, then the UDP header); 0: none
    } cases[] = {{false, "all five", 0},         {false, "protocol", 9},     {false, "source", 15},
                 {false, "destination", 19},     {false, "source port", 21}, {false, "destination port", 23},
                 {false, "identification", 5},   {true, "all five", 0},      {true, "next header", 6},
                 {true, "source", 23},           {true, "destination", 39},  {true, "source port", 41},
                 {true, "destination port", 43}, {true, "probe number", 51}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.v6 ? "IPv6 " : "IPv4 ") + c.name);
        const FiveTuple flow = c.v6 ? FiveTuple{ip4("fd00:1::2"), ip4("fd00:3::2"), 40000, 33434, 17}
                                    : FiveTuple{ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 33434, 17};
        std::atomic<bool> ready{false}, done{false}, forged{false};
        std::thread forger([&] {
            net.in("a", [&] {
                // Only a tap of every protocol sees packets as they leave.
                const int tap = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
                const int raw = socket(c.v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
                uint8_t probe[256];
                ready = true;
                while (tap >= 0 && raw >= 0 && !done) {
                    pollfd p{tap, POLLIN, 0};
                    sockaddr_ll from{};
                    socklen_t length = sizeof from;
                    const ssize_t n = poll(&p, 1, 50) > 0
                                          ? recvfrom(tap, probe, sizeof probe, 0,
                                                     reinterpret_cast<sockaddr *>(&from), &length)
                                          : 0;
                    // The UDP probe with TTL (hop limit) 2.
                    const bool wanted = c.v6 ? n >= 80 && from.sll_protocol == htons(ETH_P_IPV6) &&
                                                   probe[6] == 17 && probe[7] == 2
                                             : n >= 28 && from.sll_protocol == htons(ETH_P_IP) &&
                                                   probe[9] == 17 && probe[8] == 2;
                    if (!wanted || from.sll_pkttype != PACKET_OUTGOING || forged) {
                        continue;
                    }
                    std::vector<uint8_t> reply;
                    sockaddr_storage to{};
                    socklen_t to_length = 0;
                    if (c.v6) {
                        // From fd00:9::9 to a, ICMPv6 time exceeded, the whole probe.
                        const size_t quoted = static_cast<size_t>(n);
                        reply.assign(40 + 8 + quoted, 0);
                        const IpAddress source = ip4("fd00:9::9"), destination = flow.source;
                        reply[0] = 0x60;
                        reply[4] = static_cast<uint8_t>((8 + quoted) >> 8);
                        reply[5] = static_cast<uint8_t>(8 + quoted);
                        reply[6] = 58;
                        reply[7] = 64;
                        std::memcpy(&reply[8], source.bytes().data(), 16);
                        std::memcpy(&reply[24], destination.bytes().data(), 16);
                        reply[40] = 3;
                        std::memcpy(&reply[48], probe, quoted);
                        if (c.offset != 0) {
                            reply[48 + c.offset] ^= 0x01;
                        }
                        uint8_t pseudo[40] = {};
                        std::memcpy(pseudo, &reply[8], 32);
                        pseudo[34] = reply[4];
                        pseudo[35] = reply[5];
                        pseudo[39] = 58;
                        const uint16_t sum = static_cast<uint16_t>(
                            ~fold(&reply[40], reply.size() - 40, fold(pseudo, sizeof pseudo)));
                        reply[42] = static_cast<uint8_t>(sum >> 8);
                        reply[43] = static_cast<uint8_t>(sum);
                        to_length = static_cast<socklen_t>(destination.to_sockaddr(0, to));
                    } else {
                        // From 10.9.9.9 to a, ICMP time exceeded, the probe's first 28 bytes.
                        reply = {0x45, 0, 0, 20 + 8 + 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 9, 9, 9, 10, 1, 0, 2};
                        reply.resize(20 + 8 + 28, 0);
                        reply[20] = 11;
                        std::memcpy(&reply[28], probe, 28);
                        if (c.offset != 0) {
                            reply[28 + c.offset] ^= 0x01;
                        }
                        const uint16_t sum = static_cast<uint16_t>(~fold(&reply[20], reply.size() - 20));
                        reply[22] = static_cast<uint8_t>(sum >> 8);
                        reply[23] = static_cast<uint8_t>(sum);
                        to_length = static_cast<socklen_t>(flow.source.to_sockaddr(0, to));
                    }
                    forged = sendto(raw, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&to),
                                    to_length) == static_cast<ssize_t>(reply.size());
                }
                for (int fd : {tap, raw}) {
                    if (fd >= 0) {
                        close(fd);
                    }
                }
            });
        });
        while (!ready) {
            std::this_thread::yield();
        }
        const ProbeRun run = trace(flow, 1, 4);
        done = true;
        forger.join();
        ASSERT_TRUE(forged);
        ASSERT_GE(run.replies.size(), 2U);
        EXPECT_EQ(addresses(run)[1], c.offset == 0 ? (c.v6 ? "fd00:9::9" : "10.9.9.9") : "*");
    }
}

TEST_F(ProbeLine, ConcurrentTracesNeverCrossAndStrayRepliesAreIgnored)
{
    const FiveTuple flows[] = {
        {ip4("10.1.0.2"), ip4("10.3.0.2"), 41000, 443, 6},
        {ip4("10.1.0.2"), ip4("10.3.0.2"), 41000, 443, 17},  // same ports, other protocol
        {ip4("10.1.0.2"), ip4("10.23.0.2"), 41001, 443, 6},
        {ip4("10.1.0.2"), ip4("10.99.0.1"), 41002, 443, 17},
    };
    const std::vector<std::string> want[] = {
        {"10.1.0.1", "10.12.0.2", "10.23.0.2", "10.3.0.2"},
        {"10.1.0.1", "10.12.0.2", "10.23.0.2", "10.3.0.2"},
        {"10.1.0.1", "10.12.0.2", "10.23.0.2"},
        {"10.1.0.1", "10.12.0.2"},
    };
    // Debian's traceroute runs beside them: its replies reach the prober's socket as well.
    std::thread other([&] { traceroute(net, "a", {ip4("10.1.0.2"), ip4("10.3.0.2"), 42000, 80, 17}); });
    for (int round = 0; round < 3; ++round) {
        std::vector<ProbeRun> runs(std::size(flows));
        std::vector<std::thread> threads;
        for (size_t i = 0; i < std::size(flows); ++i) {
            threads.emplace_back([&, i] { runs[i] = trace(flows[i]); });
        }
        for (auto &t : threads) {
            t.join();
        }
        for (size_t i = 0; i < std::size(flows); ++i) {
            EXPECT_EQ(addresses(runs[i]), want[i]) << "flow " << i << " round " << round;
        }
    }
    other.join();
    EXPECT_GT(prober->unmatched(), 0U) << "traceroute's replies were never seen";
}

TEST(ProbeNeighbour, TheFirstRouterProbesForAHostOnItsSubnet)
{
    // r1 probes a's flow with a's own five fields: the replies, addressed to a, are read as
    // r1 forwards them.
    test::Netns net("pnbr");
    test::build_line(net);
    ASSERT_TRUE(net.ok()) << net.error();
    std::unique_ptr<Prober> prober;
    std::string error;
    net.in("r1", [&] { prober = Prober::open(ProbeLimits{}, &error); });
    ASSERT_TRUE(prober) << error;
    prober->start();
    for (const uint8_t protocol : {uint8_t{6}, uint8_t{17}}) {
        const ProbeRun run =
            prober->trace({ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, protocol}, 1, 16, soon());
        EXPECT_EQ(addresses(run), (std::vector<std::string>{"10.12.0.2", "10.23.0.2", "10.3.0.2"}))
            << "protocol " << int(protocol);
        const ProbeRun run6 =
            prober->trace({ip4("fd00:1::2"), ip4("fd00:3::2"), 40000, 443, protocol}, 1, 16, soon());
        EXPECT_EQ(addresses(run6), (std::vector<std::string>{"fd00:12::2", "fd00:23::2", "fd00:3::2"}))
            << "IPv6 protocol " << int(protocol);
    }
}

// Over an IPv6 equal-cost split, for 64 source ports: probes that the source's own kernel
// sends (from a), and probes that the first router sends for a's flow out of the branch its
// kernel chose (from r1, by the packet socket to the next hop's link-layer address), meet the
// router of the kernel's branch for that flow.
TEST(ProbeDiamond, Ipv6ProbesTakeTheKernelsBranchForEverySourcePort)
{
    test::Netns net("pdia");
    test::build_diamond(net);
    ASSERT_TRUE(net.ok()) << net.error();
    std::unique_ptr<Prober> from_a, from_r1;
    std::string error;
    net.in("a", [&] { from_a = Prober::open(ProbeLimits{}, &error); });
    net.in("r1", [&] { from_r1 = Prober::open(ProbeLimits{}, &error); });
    ASSERT_TRUE(from_a && from_r1) << error;
    from_a->start();
    from_r1->start();
    int eth0 = 0;
    net.in("r1", [&] {
        const auto links = read_links(&error);
        for (const auto &l : links.value_or(std::vector<Link>{})) {
            eth0 = l.name == "eth0" ? l.index : eth0;
        }
    });
    // The kernel's branch of each flow, then the probes of all flows at once.
    std::vector<FiveTuple> flows;
    std::vector<RouteAnswer> routes;
    std::set<std::string> branches;
    for (uint16_t port = 41000; port < 41064; ++port) {
        flows.push_back({ip4("fd00:1::2"), ip4("fd00:3::2"), port, 443, 6, 0x5a5a5});
        std::optional<RouteAnswer> route;
        net.in("r1", [&] { route = route_lookup(flows.back(), eth0, &error); });
        ASSERT_TRUE(route && route->kind == RouteKind::forward) << error;
        routes.push_back(*route);
        branches.insert(route->gateway.to_string());
    }
    std::vector<ProbeRun> own(flows.size()), forwarded(flows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < flows.size(); ++i) {
        threads.emplace_back([&, i] {
            own[i] = from_a->trace(flows[i], 2, 2, soon());
            forwarded[i] = from_r1->trace(flows[i], 1, 1, soon(), {routes[i].oif, routes[i].gateway, false});
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (size_t i = 0; i < flows.size(); ++i) {
        SCOPED_TRACE("source port " + std::to_string(flows[i].source_port));
        ASSERT_EQ(own[i].replies.size(), 1U);
        ASSERT_EQ(forwarded[i].replies.size(), 1U);
        EXPECT_EQ(own[i].replies[0].from, routes[i].gateway) << "from a";
        EXPECT_EQ(forwarded[i].replies[0].from, routes[i].gateway) << "from r1";
    }
    EXPECT_EQ(branches.size(), 2U) << "64 source ports all took one branch";
}

// A trace sends the probes of its grant and no more: one that holds too few stops and says so.
TEST(ProbeGrant, ATraceSendsNoMoreThanItsGrant)
{
    test::Netns net("pbud");
    test::build_line(net);
    ASSERT_TRUE(net.ok()) << net.error();
    std::unique_ptr<Prober> prober;
    std::string error;
    net.in("a", [&] { prober = Prober::open(ProbeLimits{}, &error); });
    ASSERT_TRUE(prober) << error;
    prober->start();
    ProbeBudget budget({.probes_per_second = 0.5, .burst = 3, .trace_probes = 3});
    ProbeBudget::Grant grant;
    ASSERT_TRUE(budget.admit("test", std::chrono::steady_clock::now(), &grant).ok());
    const ProbeRun run =
        prober->trace({ip4("10.1.0.2"), ip4("10.3.0.2"), 40000, 443, 6}, 1, 16, soon(), {}, &grant);
    EXPECT_TRUE(run.rate_limited);
    EXPECT_EQ(grant.left(), 0);
    EXPECT_EQ(addresses(run), (std::vector<std::string>{"10.1.0.1", "10.12.0.2", "10.23.0.2"}));
}

TEST(ProbeCapability, WithoutCapNetRawTheErrorSaysWhatToGrant)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        capng_clear(CAPNG_SELECT_BOTH);
        std::string error = "capabilities kept";
        if (capng_apply(CAPNG_SELECT_BOTH) == 0) {
            auto p = Prober::open(ProbeLimits{}, &error);
            if (p) {
                error = "opened";
            }
        }
        ssize_t ignored = write(out[1], error.data(), error.size());
        (void)ignored;
        _exit(0);
    }
    close(out[1]);
    std::string error;
    char chunk[512];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
        error.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NE(error.find("needs CAP_NET_RAW"), std::string::npos) << error;
    EXPECT_NE(error.find("AmbientCapabilities=CAP_NET_RAW"), std::string::npos) << error;
}

}  // namespace
}  // namespace kavu::live
