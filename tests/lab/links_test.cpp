// A line of four routers joined by 2 ms links, as a lab: Debian's traceroute, one probe at a
// time (a burst queues in wirefilter), sees at each hop the round trip that the model gives
// it, within 10 %; and `kavu-lab trace` through the lab's live elements gives traceroute's
// hops; and the loss of a lossy link past it is what mtr reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "kavu_emulator.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::LabGuard;
using lab::test::run;

// r1 (LAN 10.1.0.0/24) - r2 - r3 - r4 (LAN 10.2.0.0/24) on point-to-point /31s, with the
// links given.
std::string line_of(const std::string &links)
{
    return R"(name: line
nodes:
  - name: r1
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31]
  - name: r2
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
  - name: r3
    interfaces: [e0 10.0.0.3/31, e1 10.0.0.4/31]
  - name: r4
    interfaces: [e0 10.0.0.5/31, lan 10.2.0.1/24]
links:
)" + links;
}

// Each link 2 ms one way.
const std::string kLine = line_of(R"(  - {a: r1:e1, b: r2:e0, delay_ms: 2}
  - {a: r2:e1, b: r3:e0, delay_ms: 2}
  - {a: r3:e1, b: r4:e0, delay_ms: 2}
)");

TEST(LabLinks, DelaysGiveTheModelsRoundTrips)
{
    const std::string file = lab::test::write_temp("delays", kLine);
    const auto net = em::load_topology_file(file);
    const std::string name = lab::test::unique_lab_name("delays");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--no-elements"});
    ASSERT_EQ(up.status, 0) << up.out;
    EXPECT_NE(up.out.find("3 links with delay or loss"), std::string::npos) << up.out;

    const em::Flow flow{*em::parse_ipv4("10.1.0.10"), *em::parse_ipv4("10.2.0.20"), 40000, 33434, 17};
    const em::Path path = em::trace(*net, flow);
    ASSERT_EQ(path.hops.size(), 4U);
    const auto traced = lab::test::parse_traceroute_lines(
        run({KAVU_LAB_BIN, "exec",      "10.1.0.10", "--name", name,    "--",
             "traceroute", "-n",        "-N",        "1",      "-q",    "10",
             "-w",         "5",         "-U",        "-p",     "33434", "--sport=40000",
             "-s",         "10.1.0.10", "10.2.0.20"})
            .out);
    ASSERT_EQ(traced.size(), 5U);
    for (size_t i = 0; i < traced.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        ASSERT_FALSE(traced[i].rtts_ms.empty()) << traced[i].address;
        // The fastest probe of the hop: what the link gives, without the machine's load.
        const double measured = *std::min_element(traced[i].rtts_ms.begin(), traced[i].rtts_ms.end());
        const em::Hop &hop = path.hops[std::min(i, path.hops.size() - 1)];
        const double model = 2 * hop.delay_ms + net->nodes[static_cast<size_t>(hop.node)].response_ms;
        if (model == 0) {
            EXPECT_LT(measured, 1.0) << "a hop before every delayed link";
        } else {
            EXPECT_NEAR(measured, model, 0.1 * model);
        }
    }
    std::remove(file.c_str());
}

// kavu-lab trace runs kavu-pathtrace in the source host's namespace with the lab's element,
// CA, server name and token: its hops are traceroute's. Options after the flow go to the tool.
TEST(LabLinks, TraceGivesTracerouteHops)
{
    const std::string file = lab::test::write_temp("trace", kLine);
    const std::string name = lab::test::unique_lab_name("trace");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--element", KAVU_ELEMENT_BIN});
    std::remove(file.c_str());
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_NE(up.out.find("live elements running"), std::string::npos) << up.out;

    const auto traced = lab::test::parse_traceroute_lines(
        run({KAVU_LAB_BIN, "exec", "10.1.0.10", "--name", name, "--", "traceroute", "-n", "-q", "1", "-w",
             "5", "-T", "-p", "443", "--sport=40000", "-s", "10.1.0.10", "10.2.0.20"})
            .out);
    const auto trace = run({KAVU_LAB_BIN, "trace", name, "10.1.0.10:40000", "10.2.0.20:443", "--format",
                            "json", "--connect-timeout", "60"});
    ASSERT_EQ(trace.status, 0) << trace.out;
    const auto doc = nlohmann::json::parse(trace.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << trace.out;
    std::vector<std::string> hops, expected;
    for (const auto &n : doc["nodes"]) {
        hops.push_back(n["echo"].value("reachability_addr", "?"));
    }
    for (const auto &l : traced) {
        expected.push_back(l.address);
    }
    // The destination host is traceroute's last line; the tool may end at its router.
    ASSERT_EQ(expected.size(), 5U);
    if (hops.size() + 1 == expected.size()) {
        expected.pop_back();
    }
    EXPECT_EQ(hops, expected) << trace.out;

    // A source no host or router of the lab holds.
    const auto stray = run({KAVU_LAB_BIN, "trace", name, "10.9.9.9:1", "10.2.0.20:443"});
    EXPECT_EQ(stray.status, 1);
    EXPECT_NE(stray.out.find("holds the source address '10.9.9.9'"), std::string::npos) << stray.out;
}

// r1 - r2 - r3 - r4 again, without delays, the middle link losing 5 % in each direction: the
// hops past it lose a probe or its reply about 9.75 % of the time.
const std::string kLossyLine = line_of(R"(  - {a: r1:e1, b: r2:e0}
  - {a: r2:e1, b: r3:e0, loss: 5%}
  - {a: r3:e1, b: r4:e0}
)");

// --watch --count 400 --report through the live elements shows the loss past the lossy link
// that Debian's mtr shows for the same flow. Loss is random: over 400 rounds one hop's share
// strays by 1.5 points (one standard deviation), so the hops past the link are held together
// (1,200 probes of the tool, 3,000 of mtr): their shares differ by 0.9 points or less two times
// in three, and the bound of 3 points is 3.3 deviations. The hops before it lose nothing.
TEST(LabLinks, LossPastALossyLinkIsMtrs)
{
    const std::string file = lab::test::write_temp("lossy", kLossyLine);
    const std::string name = lab::test::unique_lab_name("lossy");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--element", KAVU_ELEMENT_BIN});
    std::remove(file.c_str());
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_NE(up.out.find("1 links with delay or loss"), std::string::npos) << up.out;

    const auto mtr = run({KAVU_LAB_BIN, "exec",  "10.1.0.10", "--name", name, "--",        "mtr",
                          "-n",         "-j",    "-c",        "1000",   "-i", "0.01",      "-u",
                          "-P",         "33434", "-L",        "40000",  "-a", "10.1.0.10", "10.2.0.20"});
    const auto tool = run({KAVU_LAB_BIN, "trace", name, "10.1.0.10:40000", "10.2.0.20:33434", "--protocol",
                           "udp", "--watch", "0.01", "--count", "400", "--report", "--format", "json"});
    const auto mtr_doc = nlohmann::json::parse(mtr.out, nullptr, false);
    const auto tool_doc = nlohmann::json::parse(tool.out, nullptr, false);
    ASSERT_FALSE(mtr_doc.is_discarded()) << mtr.out;
    ASSERT_FALSE(tool_doc.is_discarded()) << tool.out;

    // Lost and sent past the link (r3 at 10.0.0.3, r4 at 10.0.0.5), and lost before it.
    const std::set<std::string> past = {"10.0.0.3", "10.0.0.5"};
    double mtr_lost = 0, mtr_sent = 0, tool_lost = 0, tool_sent = 0;
    for (const auto &hub : mtr_doc["report"]["hubs"]) {
        if (past.count(hub["host"]) != 0) {
            mtr_sent += hub["Snt"].get<double>();
            mtr_lost += hub["Snt"].get<double>() * hub["Loss%"].get<double>() / 100;
        }
    }
    for (const auto &hop : tool_doc["hops"]) {
        if (past.count(hop.value("address", "")) != 0) {
            tool_sent += hop["sent"].get<double>();
            tool_lost += hop["lost"].get<double>();
        } else if (hop.value("address", "") == "10.1.0.1" || hop.value("address", "") == "10.0.0.1") {
            EXPECT_EQ(hop["lost"], 0) << hop.dump();
        }
    }
    ASSERT_EQ(mtr_sent, 2000) << mtr.out;
    ASSERT_EQ(tool_sent, 800) << tool.out;
    EXPECT_NEAR(100 * tool_lost / tool_sent, 100 * mtr_lost / mtr_sent, 3.0) << tool.out << mtr.out;
}

// A link with loss alone (nftables at both ends) and one with 2 ms of delay and 1 ms of jitter
// (a wirefilter), held by Debian's mtr over 1,000 rounds: the hops past the lossy link lose
// about 9.75 % (5 % each way; over their 3,000 probes one standard deviation is 0.54 points,
// the bound 3.5 points is six), those before it nothing (but a probe mtr missed at the end);
// the round trips past the jittery link are delayed, and on average half a millisecond or more
// above the best.
TEST(LabLinks, LossAndJitterAreBuilt)
{
    const std::string file = lab::test::write_temp("faults", line_of(R"(  - {a: r1:e1, b: r2:e0}
  - {a: r2:e1, b: r3:e0, loss: 5%}
  - {a: r3:e1, b: r4:e0, delay: 2ms, jitter: 1ms}
)"));
    const std::string name = lab::test::unique_lab_name("faults");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--no-elements"});
    std::remove(file.c_str());
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_NE(up.out.find("2 links with delay or loss"), std::string::npos) << up.out;
    const auto mtr = run({KAVU_LAB_BIN, "exec",  "10.1.0.10", "--name", name, "--",        "mtr",
                          "-n",         "-j",    "-c",        "1000",   "-i", "0.01",      "-u",
                          "-P",         "33434", "-L",        "40000",  "-a", "10.1.0.10", "10.2.0.20"});
    const auto doc = nlohmann::json::parse(mtr.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << mtr.out;
    double lost = 0, sent = 0;
    bool jittered = false;
    for (const auto &hub : doc["report"]["hubs"]) {
        const std::string host = hub["host"];
        SCOPED_TRACE(host);
        if (host == "10.1.0.1" || host == "10.0.0.1") {
            // mtr may miss a reply of its last rounds on a loaded machine: a probe or two.
            EXPECT_LE(hub["Loss%"].get<double>(), 0.5);
            continue;
        }
        sent += hub["Snt"].get<double>();
        lost += hub["Snt"].get<double>() * hub["Loss%"].get<double>() / 100;
        if (host == "10.0.0.5") {
            jittered = true;
            // Delayed (a plain link answers in a tenth of a millisecond); wirefilter's draws
            // reach below 2 x (2 ms - 1 ms) now and then (best 1.25 ms seen, mean 3.2 ms).
            EXPECT_GE(hub["Best"].get<double>(), 1.0) << hub.dump();
            // Without jitter the mean stays within a tenth or two of the best.
            EXPECT_GE(hub["Avg"].get<double>() - hub["Best"].get<double>(), 0.5) << hub.dump();
        }
    }
    EXPECT_TRUE(jittered) << mtr.out;
    ASSERT_EQ(sent, 3000) << mtr.out;
    EXPECT_NEAR(100 * lost / sent, 100 * (1 - 0.95 * 0.95), 3.5) << mtr.out;
}

}  // namespace
