// Round trips of a lab line without link delays, through its live elements: well below a
// millisecond, and shown to the microsecond (not as 0 ms) in the table and the JSON
// document; and --watch over 30 rounds of that lossless line reports no loss on any hop
// (before, a round answered in under a millisecond counted as lost).
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "lab.hpp"
#include "lab_support.hpp"

namespace {

namespace lab = kavu::lab;
using lab::test::LabGuard;
using lab::test::run;

// What a run of the tool gave, for a failure's message: its exit status (a signal's number
// when one killed it) and its standard output and error, which say "(no output)" when empty:
// the report is written only after the last round, so a run that dies on the way leaves none.
std::string shown(const lab::Output &o)
{
    std::string text = "exit status " + std::to_string(o.status);
    if (o.status > 128) {
        text += " (killed by signal " + std::to_string(o.status - 128) + ")";
    }
    return text + ", output:\n" + (o.out.empty() ? std::string("(no output)") : o.out);
}

// r1 (LAN 10.1.0.0/24) - r2 - r3 (LAN 10.2.0.0/24), links without delay; r2 runs no element
// (a plain traceroute hop, whose round trip comes from a probe alone).
const char *const kLine = R"(name: fastline
nodes:
  - name: r1
    interfaces: [lan 10.1.0.1/24, e1 10.0.0.0/31]
  - name: r2
    pathtrace: false
    interfaces: [e0 10.0.0.1/31, e1 10.0.0.2/31]
  - name: r3
    interfaces: [e0 10.0.0.3/31, lan 10.2.0.1/24]
links:
  - {a: r1:e1, b: r2:e0}
  - {a: r2:e1, b: r3:e0}
)";

TEST(LabRoundTrips, ShownToTheMicrosecondAndWatchedWithoutLoss)
{
    const std::string file = lab::test::write_temp("rtt", kLine);
    const std::string name = lab::test::unique_lab_name("rtt");
    LabGuard guard(KAVU_LAB_BIN, name);
    const auto up = run({KAVU_LAB_BIN, "up", file, "--name", name, "--element", KAVU_ELEMENT_BIN});
    std::remove(file.c_str());
    ASSERT_EQ(up.status, 0) << up.out;
    ASSERT_NE(up.out.find("live elements running"), std::string::npos) << up.out;
    const std::vector<std::string> flow = {KAVU_LAB_BIN, "trace", name, "10.1.0.10:40000", "10.2.0.20:443"};
    auto tool = [&](std::vector<std::string> options) {
        std::vector<std::string> argv = flow;
        argv.insert(argv.end(), options.begin(), options.end());
        return run(argv);
    };

    // JSON: every hop replied, with its round trip to the microsecond: on this line, without
    // delays, whole milliseconds would give 0 (or another whole number) for every hop, while
    // microseconds leave a fraction (all of them whole by chance: about one in 1000 per hop).
    const auto json = tool({"--format", "json"});
    ASSERT_EQ(json.status, 0) << json.out;
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    ASSERT_GE(doc["nodes"].size(), 3U) << json.out;
    EXPECT_EQ(doc["nodes"][1]["node_type"], "TR") << json.out;
    bool fraction = false;
    for (const auto &n : doc["nodes"]) {
        ASSERT_TRUE(n["rtt"].is_number()) << n;
        const double ms = n["rtt"].get<double>();
        fraction = fraction || ms != static_cast<double>(static_cast<long>(ms));
    }
    EXPECT_TRUE(fraction) << json.out;

    // The table: each round trip with its three decimals.
    const auto table = tool({});
    ASSERT_EQ(table.status, 0) << table.out;
    const std::regex precise(R"(  [0-9]+\.[0-9]{3} ms  )");
    size_t rows = 0;
    for (auto it = std::sregex_iterator(table.out.begin(), table.out.end(), precise);
         it != std::sregex_iterator(); ++it) {
        ++rows;
    }
    EXPECT_EQ(rows, doc["nodes"].size()) << table.out;

    // --watch alone (a round a second): no round refused or failed, no hop lost.
    const auto report = tool({"--watch", "--count", "30", "--report", "--format", "json"});
    ASSERT_EQ(report.status, 0) << shown(report);
    const auto stats = nlohmann::json::parse(report.out, nullptr, false);
    ASSERT_FALSE(stats.is_discarded()) << report.out;
    EXPECT_EQ(stats["rounds"], 30) << report.out;
    EXPECT_EQ(stats["complete_rounds"], 30) << report.out;
    EXPECT_EQ(stats["refused_rounds"], 0) << report.out;
    EXPECT_EQ(stats["failed_rounds"], 0) << report.out;
    ASSERT_EQ(stats["hops"].size(), doc["nodes"].size()) << report.out;
    for (const auto &h : stats["hops"]) {
        EXPECT_EQ(h["sent"], 30) << h;
        EXPECT_EQ(h["lost"], 0) << h;
        EXPECT_EQ(h["loss_percent"], 0.0) << h;
        EXPECT_TRUE(h["best_ms"].is_number()) << h;
    }
}

}  // namespace
