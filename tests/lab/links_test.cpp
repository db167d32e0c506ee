// A line of four routers joined by 2 ms links, as a lab: Debian's traceroute, one probe at a
// time (a burst queues in wirefilter), sees at each hop the round trip that the model gives
// it, within 10 %; and `kavu-lab trace` through the lab's live elements gives traceroute's
// hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "kavu_emulator.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::LabGuard;
using lab::test::run;

// r1 (LAN 10.1.0.0/24) - r2 - r3 - r4 (LAN 10.2.0.0/24), each link 2 ms one way.
const char *const kLine = R"(name: line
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
  - {a: r1:e1, b: r2:e0, delay_ms: 2}
  - {a: r2:e1, b: r3:e0, delay_ms: 2}
  - {a: r3:e1, b: r4:e0, delay_ms: 2}
)";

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
    const auto trace =
        run({KAVU_LAB_BIN, "trace", name, "10.1.0.10:40000", "10.2.0.20:443", "--format", "json"});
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

}  // namespace
