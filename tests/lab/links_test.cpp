// Lines of routers as labs: with 2 ms links Debian's traceroute, one probe at a time (a burst
// queues in wirefilter), sees at each hop the round trip that the model gives it, within
// 10 %; `kavu-lab trace` through the lab's live elements gives traceroute's hops; the loss
// past a lossy link that --watch reports is what mtr reports; loss and jitter are built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "kavu_emulator.hpp"
#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace em = kavu::emulator;
namespace lab = kavu::lab;
using lab::test::LabGuard;
using lab::test::run;

// r1 (LAN 10.1.0.0/24) - r2 - ... - rN (LAN 10.2.0.0/24) on point-to-point /31s (rK's e0 is
// 10.0.0.(2K - 3), its e1 10.0.0.(2K - 2)); faults(k) gives the options of the link from rk to
// rk+1 ("" for a perfect wire).
std::string line_of(int routers, const std::function<std::string(int)> &faults)
{
    std::string text = "name: line\nnodes:\n";
    for (int k = 1; k <= routers; ++k) {
        text += "  - name: r" + std::to_string(k) + "\n    interfaces: [" +
                (k == 1 ? "lan 10.1.0.1/24" : "e0 10.0.0." + std::to_string(2 * k - 3) + "/31") + ", " +
                (k == routers ? "lan 10.2.0.1/24" : "e1 10.0.0." + std::to_string(2 * k - 2) + "/31") + "]\n";
    }
    text += "links:\n";
    for (int k = 1; k < routers; ++k) {
        const std::string options = faults(k);
        text += "  - {a: r" + std::to_string(k) + ":e1, b: r" + std::to_string(k + 1) + ":e0" +
                (options.empty() ? "" : ", " + options) + "}\n";
    }
    return text;
}

// Four routers, each link 2 ms one way.
const std::string kLine = line_of(4, [](int) { return "delay_ms: 2"; });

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
    // Three runs of traceroute, ten probes a hop each: each hop's round trips.
    std::vector<std::vector<double>> rtts(5);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto traced = lab::test::parse_traceroute_lines(
            run({KAVU_LAB_BIN, "exec",      "10.1.0.10", "--name", name,    "--",
                 "traceroute", "-n",        "-N",        "1",      "-q",    "10",
                 "-w",         "5",         "-U",        "-p",     "33434", "--sport=40000",
                 "-s",         "10.1.0.10", "10.2.0.20"})
                .out);
        ASSERT_EQ(traced.size(), rtts.size());
        for (size_t i = 0; i < traced.size(); ++i) {
            rtts[i].insert(rtts[i].end(), traced[i].rtts_ms.begin(), traced[i].rtts_ms.end());
        }
    }
    for (size_t i = 0; i < rtts.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        // The third fastest of the hop's thirty probes: what the link gives without the
        // machine's load, which lengthens every probe of a run now and then (one run of ten
        // measured 13.15 ms and more at the last hop, for 12), and past two that wirefilter sent
        // up to a millisecond early. It counts whole milliseconds, and now and then (16 of
        // about 56,000 crossings measured) it sets its timer in the millisecond after the one
        // the packet came in; nothing else crosses a delayed link to make it set its timers
        // afresh (lab/wires.hpp). Measured so on a loaded machine, it stayed within 7 % of the
        // model at every hop of 124 tests.
        ASSERT_GE(rtts[i].size(), 3U);
        std::sort(rtts[i].begin(), rtts[i].end());
        const double measured = rtts[i][2];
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
        run(lab::test::traceroute_command(name, "10.1.0.10",
                                          {"-n", "-q", "1", "-w", "5", "-T", "-p", "443", "--sport=40000",
                                           "-s", "10.1.0.10", "10.2.0.20"}))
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

// Eight routers without delays, the link from r2 to r3 losing 5 % in each direction: each of
// the six hops past it (r3 to r8) loses a probe or its reply 9.75 % of the time.
const std::string kLossyLine = line_of(8, [](int k) { return k == 2 ? "loss: 5%" : ""; });

// --watch --count 400 --report through the live elements shows the loss past the lossy link
// that Debian's mtr shows for the same flow, and none before it. Loss is random, so the six
// hops past the link are held together: 2,400 probes of the tool, 12,000 of mtr (2,000
// rounds). With p = 0.0975 the two shares differ by a deviation of
// sqrt(p (1 - p) (1 / 2400 + 1 / 12000)) = 0.66 points: the bound of 3 points is 4.5 of them,
// crossed about once in 150,000 runs, while a tool that reports no loss, or twice the loss
// (19.5 %), is 9.75 points away, and one that counts a round answered in under a millisecond
// as lost loses every round, before the link too. Refused or failed rounds are no hop's
// (each hop is sent exactly the rounds that gave a trace). Each probe waits 0.25 s for its
// reply (a lab's come within a millisecond; the slowest of about 17,000 on a machine at load
// 17 to 30 took 19 ms): a round with a lost probe lasts that long, not the element's 1 s.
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
                          "-n",         "-j",    "-c",        "2000",   "-i", "0.01",      "-u",
                          "-P",         "33434", "-L",        "40000",  "-a", "10.1.0.10", "10.2.0.20"});
    const auto tool =
        run({KAVU_LAB_BIN, "trace", name, "10.1.0.10:40000", "10.2.0.20:33434", "--protocol", "udp",
             "--watch", "0.01", "--count", "400", "--report", "--wait", "0.25", "--format", "json"});
    const auto mtr_doc = nlohmann::json::parse(mtr.out, nullptr, false);
    const auto tool_doc = nlohmann::json::parse(tool.out, nullptr, false);
    ASSERT_FALSE(mtr_doc.is_discarded()) << mtr.out;
    ASSERT_FALSE(tool_doc.is_discarded()) << tool.out;

    // Lost and sent past the link (r3 to r8 at 10.0.0.3 to 10.0.0.13), and lost before it.
    std::set<std::string> past;
    for (int k = 3; k <= 8; ++k) {
        past.insert("10.0.0." + std::to_string(2 * k - 3));
    }
    const std::set<std::string> before = {"10.1.0.1", "10.0.0.1"};
    double mtr_lost = 0, mtr_sent = 0, tool_lost = 0, tool_sent = 0;
    for (const auto &hub : mtr_doc["report"]["hubs"]) {
        if (past.count(hub["host"]) != 0) {
            mtr_sent += hub["Snt"].get<double>();
            mtr_lost += hub["Snt"].get<double>() * hub["Loss%"].get<double>() / 100;
        }
    }
    const unsigned traced = tool_doc["rounds"].get<unsigned>() - tool_doc["refused_rounds"].get<unsigned>() -
                            tool_doc["failed_rounds"].get<unsigned>();
    size_t seen = 0;
    for (const auto &hop : tool_doc["hops"]) {
        const std::string address = hop.value("address", "");
        SCOPED_TRACE(hop.dump());
        if (past.count(address) != 0 || before.count(address) != 0) {
            ++seen;
            EXPECT_EQ(hop["sent"], traced);
        }
        if (past.count(address) != 0) {
            tool_sent += hop["sent"].get<double>();
            tool_lost += hop["lost"].get<double>();
        } else if (before.count(address) != 0) {
            EXPECT_EQ(hop["lost"], 0);
        }
    }
    EXPECT_EQ(seen, past.size() + before.size()) << tool.out;
    ASSERT_EQ(mtr_sent, 12000) << mtr.out;
    // Nearly every round gave a trace: the deviation above holds.
    ASSERT_GE(tool_sent, 6 * 390) << tool.out;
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
    const std::string file =
        lab::test::write_temp("faults", line_of(4, [](int k) {
                                  return k == 2 ? "loss: 5%" : k == 3 ? "delay: 2ms, jitter: 1ms" : "";
                              }));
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
