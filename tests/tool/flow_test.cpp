// IPv6 flows through the tool: the command line's address forms and their refusals, and a
// trace of an IPv6 flow from a scripted element (hops answering from IPv6 addresses up to the
// longest text, 39 characters) as the tool reads and shows it in each format, and every path
// of an IPv6 flow through the program. (The scripted element answers unary calls only; the
// streamed form runs end to end against the emulator.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exit.hpp"
#include "options.hpp"
#include "render.hpp"
#include "rendered.hpp"
#include "scripted_element.hpp"
#include "session.hpp"
#include "text.hpp"

namespace kavu::tool {
namespace {

namespace wire = kavu::test::wire;

// Parses a command line (the program's name first); the message of the usage error it ends
// in, or "" when it parses.
std::string parse(std::vector<std::string> args, Options &options)
{
    args.insert(args.begin(), "kavu-pathtrace");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    try {
        parse_options(static_cast<int>(argv.size()), argv.data(), options);
    } catch (const Exit &e) {
        EXPECT_EQ(e.code, kExitUsage) << e.message;
        return e.message;
    }
    return "";
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(ToolFlowForms, BothFamiliesOnTheCommandLineAndWhatIsRefused)
{
    const std::string element = "--element=127.0.0.1:1";
    const struct {
        std::vector<std::string> args;
        const char *source;  // the flow's ends as the tool writes them; nullptr: refused
        const char *destination;
        const char *message;  // part of the refusal
    } cases[] = {
        {{"10.10.1.10:1000", "10.20.10.20"}, "10.10.1.10:1000", "10.20.10.20:80", nullptr},
        {{"[2001:db8::10]:40000", "[2001:db8:2::20]:443"},
         "[2001:db8::10]:40000",
         "[2001:db8:2::20]:443",
         nullptr},
        {{"2001:db8::10", "[2001:DB8:2:0::20]"}, "[2001:db8::10]:40000", "[2001:db8:2::20]:80", nullptr},
        {{"--protocol", "udp", "::1", "::2"}, "[::1]:40000", "[::2]:33434", nullptr},
        {{"[2001:db8::10", "2001:db8::20"},
         nullptr,
         nullptr,
         "SOURCE '[2001:db8::10' is not [IPV6-ADDRESS]:PORT or IPV6-ADDRESS; give it like [2001:db8::1]:443"},
        {{"2001:db8::10", "[2001:db8::20]:65536"},
         nullptr,
         nullptr,
         "DESTINATION '[2001:db8::20]:65536' is not [IPV6-ADDRESS]:PORT"},
        {{"fe80::1%eth0", "fe80::2"}, nullptr, nullptr, "SOURCE 'fe80::1%eth0' is not [IPV6-ADDRESS]:PORT"},
        {{"10.10.1.300", "2001:db8::20"},
         nullptr,
         nullptr,
         "SOURCE '10.10.1.300' is not IPV4-ADDRESS[:PORT]"},
        {{"10.10.1.10", "2001:db8::20"},
         nullptr,
         nullptr,
         "SOURCE '10.10.1.10' is IPv4 and DESTINATION '2001:db8::20' IPv6: both ends of a flow are of one "
         "family"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {element};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        Options options;
        const std::string message = parse(args, options);
        if (c.source == nullptr) {
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            continue;
        }
        ASSERT_EQ(message, "");
        EXPECT_EQ(endpoint_text(options.flow.source), c.source);
        EXPECT_EQ(endpoint_text(options.flow.destination), c.destination);
        EXPECT_EQ(options.flow.ipv6(), std::string(c.source).front() == '[');
    }
}

// An element's answer for an IPv6 flow: three hops with a performance-monitor profile of the
// flow, answering from IPv6 addresses (the second from the longest text there is).
wire::TraceResponse ipv6_answer()
{
    wire::TraceResponse reply = test::make_reply(0, PT_PROF_TYPE_PERFMON);
    const char *reachability[] = {"2001:db8:0:1::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                  "2001:db8:2::20"};
    for (int i = 1; i <= 3; ++i) {
        wire::Hop hop = test::make_hop(i, PT_PROF_TYPE_PERFMON);
        hop.set_node_type(test::wire_enum<wire::NodeType>(PT_NODE_TYPE_PT));
        hop.set_status(test::wire_enum<wire::NodeStatus>(KAVU_PT_NODE_RC_OK));
        hop.mutable_echo()->mutable_reachability_address()->set_family(wire::ADDRESS_FAMILY_IPV6);
        hop.mutable_echo()->mutable_reachability_address()->set_address(reachability[i - 1]);
        auto *perfmon = hop.mutable_perfmon();
        perfmon->mutable_source()->set_family(wire::ADDRESS_FAMILY_IPV6);
        perfmon->mutable_source()->set_address("2001:db8::10");
        perfmon->set_source_port(40000);
        perfmon->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV6);
        perfmon->mutable_destination()->set_address("2001:db8:2::20");
        perfmon->set_destination_port(443);
        *reply.add_hops() = hop;
    }
    reply.set_nodes_successful(3);
    reply.set_route_status(test::wire_enum<wire::RouteStatus>(PT_ROUTE_RC_OK));
    return reply;
}

class ToolIpv6Trace : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(element_.start());
        element_.answer(ipv6_answer());
        ASSERT_EQ(parse({"--element", element_.target(), "--profile", "perfmon", "[2001:db8::10]:40000",
                         "[2001:db8:2::20]:443"},
                        options_),
                  "");
    }

    test::ScriptedElement element_;
    Options options_;
};

TEST_F(ToolIpv6Trace, TheFlowTravelsAsIPv6AndItsHopsKeepTheirAddressesInEveryFormat)
{
    Session session(options_);
    const Answer answer = session.trace(options_.flow);
    const Trace t = answer.read(options_.flow);

    const auto call = element_.last_call();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.flow().source().family(), wire::ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(call->request.flow().source().address(), "2001:db8::10");
    EXPECT_EQ(call->request.flow().destination().address(), "2001:db8:2::20");
    EXPECT_EQ(call->request.flow().source_port(), 40000u);
    EXPECT_EQ(call->request.flow().destination_port(), 443u);
    ASSERT_EQ(t.hops.size(), 3u);
    ASSERT_TRUE(t.complete());

    // The table: the flow and the destination with the addresses in brackets, every column
    // after ADDRESS where its header is, whatever the address's length.
    const auto table = lines_of(rendered(render_table, t));
    ASSERT_EQ(table.size(), 7u);
    EXPECT_EQ(table[0], "flow: tcp [2001:db8::10]:40000 -> [2001:db8:2::20]:443");
    EXPECT_EQ(table.back(), "destination [2001:db8:2::20]:443: reached");
    const size_t ingress = table[2].find("INGRESS");
    ASSERT_NE(ingress, std::string::npos);
    const char *addresses[] = {"2001:db8:0:1::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                               "2001:db8:2::20"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(addresses[i]);
        const std::string &row = table[3 + i];
        EXPECT_NE(row.find(std::string(" ") + addresses[i] + " "), std::string::npos) << row;
        EXPECT_EQ(row.substr(ingress, 3), "Gi0") << row;
        EXPECT_EQ(row[ingress - 1], ' ') << row;
    }

    // JSON: the request's ends and every hop's addresses and ports as the hops hold them.
    const auto doc = nlohmann::json::parse(rendered(render_json, t));
    EXPECT_EQ(doc["request"]["source"], "2001:db8::10");
    EXPECT_EQ(doc["request"]["source_port"], 40000);
    EXPECT_EQ(doc["request"]["destination"], "2001:db8:2::20");
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(addresses[i]);
        const auto &node = doc["nodes"][i];
        EXPECT_EQ(node["echo"]["reachability_addr"], addresses[i]);
        EXPECT_EQ(node["profile"]["source_addr"], "2001:db8::10");
        EXPECT_EQ(node["profile"]["source_port"], 40000);
        EXPECT_EQ(node["profile"]["dest_addr"], "2001:db8:2::20");
        EXPECT_EQ(node["profile"]["dest_port"], 443);
    }

    // CSV: the address cells as they are (no quoting: they hold no comma).
    const auto csv = lines_of(rendered(render_csv, t));
    ASSERT_EQ(csv.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(csv[1 + i].find(std::string(",") + addresses[i] + ","), std::string::npos) << csv[1 + i];
    }

    // The drawings name the ends in brackets; the HTML boxes hold the longest line.
    const std::string dot = rendered(render_dot, t);
    EXPECT_NE(dot.find("label=\"[2001:db8::10]:40000\""), std::string::npos) << dot;
    EXPECT_NE(dot.find("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), std::string::npos) << dot;
    const std::string html = rendered(render_html, t);
    EXPECT_NE(html.find("[2001:db8::10]:40000"), std::string::npos);
    EXPECT_EQ(html.find("width=\"180\""), std::string::npos) << "a box too narrow for its lines";
}

// The program itself against the scripted element (--all-paths and --watch make unary calls,
// which it answers): standard output and the exit status.
struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun run_tool(const std::vector<std::string> &args)
{
    std::string command = KAVU_PATHTRACE_BIN;
    for (const std::string &a : args) {
        command += " '" + a + "'";
    }
    ToolRun r;
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    char buffer[4096];
    for (size_t n = 0; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        r.out.append(buffer, n);
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Every path of an IPv6 flow, its hop 2 split by the source port's parity: the flows vary
// the IPv6 source's port, and the paths show the IPv6 addresses met.
TEST(ToolIpv6AllPaths, FlowsVaryTheSourcePortAndThePathsShowTheirAddresses)
{
    test::ScriptedElement element;
    std::mutex mutex;
    std::set<uint32_t> families;
    element.handle([&](const wire::TraceRequest &r, wire::TraceResponse *reply) {
        const bool even = r.flow().source_port() % 2 == 0;
        {
            const std::lock_guard lock(mutex);
            families.insert(r.flow().source().family());
        }
        *reply = ipv6_answer();
        reply->mutable_hops(1)->set_hostname(even ? "b1" : "b2");
        reply->mutable_hops(1)->mutable_echo()->mutable_reachability_address()->set_address(
            even ? "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" : "2001:db8:22::1");
        return grpc::Status::OK;
    });
    ASSERT_TRUE(element.start());
    const std::vector<std::string> flow = {"--element", element.target(), "--all-paths",
                                           "[2001:db8::10]:40000", "[2001:db8:2::20]:443"};
    const ToolRun table = run_tool(flow);
    ASSERT_EQ(table.status, 0) << table.out;
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(families, (std::set<uint32_t>{wire::ADDRESS_FAMILY_IPV6}));
    }
    const auto lines = lines_of(table.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("2 distinct paths over ", 0), 0u) << table.out;
    // Each path's rows: the address column as wide as the longest address, the value after it.
    const std::string header = "  HOP  HOST                     ADDRESS                                  RTT";
    EXPECT_NE(table.out.find("\n" + header + "\n"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(
                  "    2  b1                       ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff  20.058 ms\n"),
              std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find(
                  "    2  b2                       2001:db8:22::1                           20.058 ms\n"),
              std::string::npos)
        << table.out;

    std::vector<std::string> as_json = flow;
    as_json.insert(as_json.end(), {"--format", "json"});
    const ToolRun json = run_tool(as_json);
    ASSERT_EQ(json.status, 0) << json.out;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["request"]["source"], "2001:db8::10");
    std::set<std::string> second;
    for (const auto &path : doc["paths"]) {
        second.insert(path["addresses"][1].get<std::string>());
    }
    EXPECT_EQ(second, (std::set<std::string>{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:22::1"}));
    for (const auto &node : doc["nodes"]) {
        EXPECT_EQ(node["hop"]["echo"]["reachability_addr"], node["addresses"][0]) << node.dump();
    }
    std::set<int> ports;
    for (const auto &f : doc["flows"]) {
        ports.insert(f["source_port"].get<int>());
        EXPECT_EQ(f["destination_port"], 443);
    }
    EXPECT_EQ(ports.size(), doc["flows"].size());
    EXPECT_EQ(*ports.begin(), 40000);
}

// --watch of an IPv6 flow: each round's trace and the statistics per hop hold the hops' IPv6
// addresses.
TEST(ToolIpv6Watch, RoundsAndStatisticsHoldTheHopsAddresses)
{
    test::ScriptedElement element;
    element.answer(ipv6_answer());
    ASSERT_TRUE(element.start());
    const std::vector<std::string> watch = {"--element", element.target(), "--count", "2", "--watch",
                                            "0",         "--format",       "json"};
    std::vector<std::string> rounds = watch;
    rounds.insert(rounds.end(), {"[2001:db8::10]:40000", "[2001:db8:2::20]:443"});
    const ToolRun lines = run_tool(rounds);
    ASSERT_EQ(lines.status, 0) << lines.out;
    const auto round_lines = lines_of(lines.out);
    ASSERT_EQ(round_lines.size(), 2u) << lines.out;
    for (const std::string &line : round_lines) {
        const auto doc = nlohmann::json::parse(line);
        EXPECT_EQ(doc["trace"]["request"]["source"], "2001:db8::10");
        EXPECT_EQ(doc["trace"]["nodes"][1]["echo"]["reachability_addr"],
                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    }
    std::vector<std::string> report = watch;
    report.insert(report.end(), {"--report", "[2001:db8::10]:40000", "[2001:db8:2::20]:443"});
    const ToolRun stats = run_tool(report);
    ASSERT_EQ(stats.status, 0) << stats.out;
    const auto doc = nlohmann::json::parse(stats.out);
    ASSERT_EQ(doc["hops"].size(), 3u) << stats.out;
    EXPECT_EQ(doc["hops"][0]["address"], "2001:db8:0:1::1");
    EXPECT_EQ(doc["hops"][1]["address"], "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(doc["hops"][2]["replies"], 2);
}

}  // namespace
}  // namespace kavu::tool
