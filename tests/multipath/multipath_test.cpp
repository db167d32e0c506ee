// Enumerating every path between two hosts through networks with equal-cost splits at one
// and at two levels, served by the emulator inside the test; and through an element that
// refuses calls as busy, or answers an IPv6 flow, scripted by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_emulator.hpp"
#include "pathtrace.h"
#include "pathtrace_flow.h"
#include "pathtrace_multipath.h"
#include "pathtrace_node.h"
#include "scripted_element.hpp"
#include "session_guard.hpp"
#include "test_sockaddr.hpp"

namespace em = kavu::emulator;

namespace {

// source LAN - a - (b1..bK) - c - (d1..dM) - e - destination LAN; with M = 0, c holds the
// destination LAN. Routes are computed: every split is an equal-cost one.
std::string split_network(int k, int m)
{
    // The text is built in two passes. The loops first fill `interfaces` and `links`, and the YAML
    // is written afterwards, because a node's interfaces are known only once its last link has
    // been made.
    std::ostringstream y;
    int link = 0;
    std::vector<std::string> links;
    std::map<std::string, std::vector<std::string>> interfaces;
    auto connect = [&](const std::string &left, const std::string &right) {
        const int base = 2 * link++;
        const std::string net = "10.0." + std::to_string(base / 256) + ".";
        // An interface's number is the count its node already has, so both names must be formed
        // before the push_back calls below. Router b1 gets p0 towards a and p1 towards c.
        const std::string li = "p" + std::to_string(interfaces[left].size());
        const std::string ri = "p" + std::to_string(interfaces[right].size());
        // `base` is even, so `base % 256` is at most 254 and the right end's address, one higher,
        // still fits in the last byte.
        interfaces[left].push_back("{name: " + li + ", address: " + net + std::to_string(base % 256) +
                                   "/31}");
        interfaces[right].push_back("{name: " + ri + ", address: " + net + std::to_string(base % 256 + 1) +
                                    "/31}");
        links.push_back("{a: " + left + ":" + li + ", b: " + right + ":" + ri + "}");
    };
    interfaces["a"].push_back("{name: lan, address: 10.1.0.1/24}");
    for (int i = 1; i <= k; ++i) {
        connect("a", "b" + std::to_string(i));
        connect("b" + std::to_string(i), "c");
    }
    // With no second split the loop below adds nothing and node e never exists, so the destination
    // LAN has to hang off c.
    const std::string last = m > 0 ? "e" : "c";
    for (int i = 1; i <= m; ++i) {
        connect("c", "d" + std::to_string(i));
        connect("d" + std::to_string(i), "e");
    }
    interfaces[last].push_back("{name: lan, address: 10.2.0.1/24}");
    y << "name: split\nnodes:\n";
    // The map hands out the nodes sorted by name, so the same k and m give the same text each
    // time.
    for (const auto &[node, list] : interfaces) {
        y << "  - name: " << node << "\n    interfaces:\n";
        for (const auto &i : list) {
            y << "      - " << i << "\n";
        }
    }
    y << "links:\n";
    for (const auto &l : links) {
        y << "  - " << l << "\n";
    }
    return y.str();
}

struct sockaddr address(const char *ip, uint16_t port)
{
    return kavu::test::net::ipv4_sockaddr(ip, port);
}

// Fixture for the tests that run against the emulator. A test calls serve() first, which fills the
// session, the flow and the request; it may then leave one enumeration in `result_`, which
// name_of() and next_routers() read and TearDown() destroys.
class Multipath : public ::testing::Test {
  protected:
    // Returns void because the ASSERT_ macros leave the function with a plain return. Assigning
    // `emulator_` starts the new emulator before the previous one is dropped, so on a second call
    // the old session must already be gone; TearDown() sees to that.
    void serve(const std::string &topology)
    {
        em::EmulatorOptions options;
        options.topology_text = topology;
        options.fixed_clock = 1700000000;
        std::string error;
        emulator_ = em::Emulator::start(options, &error);
        ASSERT_TRUE(emulator_) << error;
        ASSERT_EQ(kavu_network_element_connect(emulator_->target().c_str(), nullptr, &element_), KAVU_OK);
        const struct sockaddr src = address("10.1.0.10", 40000);
        const struct sockaddr dst = address("10.2.0.20", 443);
        ASSERT_EQ(kavu_pathtrace_new_path_spec(&src, &dst, PT_PROT_TYPE_TCP, &spec_), KAVU_OK);
        ASSERT_EQ(kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec_, 10, &request_), KAVU_OK);
    }

    // Also called by hand at the start of each case of a test, so it can run several times in one
    // test, the first time with every pointer still null. The emulator is left alone here; the
    // next serve() or the fixture's end replaces it.
    void TearDown() override
    {
        if (result_ != nullptr) {
            EXPECT_EQ(kavu_pathtrace_multipath_destroy(&result_), KAVU_OK);
        }
        kavu_pathtrace_destroy_request(&request_);
        kavu_pathtrace_destroy_path_spec(&spec_);
        if (element_ != nullptr) {
            kavu_network_element_destroy(&element_);
        }
    }

    // Looks a node up in `result_`, so an enumeration must have succeeded first. The check is an
    // EXPECT_ because an ASSERT_ cannot be used in a function that returns a value.
    std::string name_of(uint32_t index)
    {
        pathtrace_multipath_node_info_t node{};
        EXPECT_EQ(kavu_pathtrace_multipath_get_node(result_, index, &node), KAVU_OK);
        return node.hostname;
    }

    // Every router's next routers, by name.
    std::map<std::string, std::set<std::string>> next_routers()
    {
        // Only the edge count is wanted; the getter takes null for the counts a caller does not
        // need.
        uint32_t edges = 0;
        EXPECT_EQ(kavu_pathtrace_multipath_get_counts(result_, nullptr, &edges, nullptr, nullptr), KAVU_OK);
        std::map<std::string, std::set<std::string>> next;
        for (uint32_t i = 0; i < edges; ++i) {
            pathtrace_multipath_edge_t edge{};
            EXPECT_EQ(kavu_pathtrace_multipath_get_edge(result_, i, &edge), KAVU_OK);
            // PT_MULTIPATH_SOURCE marks the sending host, which is not a node and has no index to
            // look up, so it must be tested before name_of() is called. Names go into sets, so the
            // order of the edges does not matter.
            next[edge.from == PT_MULTIPATH_SOURCE ? "source" : name_of(edge.from)].insert(name_of(edge.to));
        }
        return next;
    }

    // The raw pointers below are owned by the fixture and released in TearDown(). The emulator has
    // to outlive `element_`, which is a session to it.
    std::unique_ptr<em::Emulator> emulator_;
    network_element_t *element_ = nullptr;
    pathtrace_path_specifier_t *spec_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
    pathtrace_multipath_t *result_ = nullptr;
};

// Gives the names split_network() uses for one level: numbered("b", 3) is b1, b2, b3. A count of
// zero gives an empty set.
std::set<std::string> numbered(const char *prefix, int count)
{
    std::set<std::string> names;
    for (int i = 1; i <= count; ++i) {
        names.insert(prefix + std::to_string(i));
    }
    return names;
}

}  // namespace

// The expected counts fit one rule: the smallest n for which (k+1) * (k/(k+1))^n is at most 1 -
// confidence, that is, n flows would hardly all miss one of k+1 equal branches. For k = 1 at 0.95,
// 2 * (1/2)^5 is 0.0625, still too much, and 2 * (1/2)^6 is 0.031, so 6 flows.
TEST(MultipathRule, FlowsNeededGrowWithTheBranchesAndTheConfidence)
{
    const struct {
        uint32_t k;
        double confidence;
        uint32_t flows;
    } cases[] = {{1, 0.95, 6},  {2, 0.95, 11}, {3, 0.95, 16}, {4, 0.95, 21},
                 {5, 0.95, 27}, {1, 0.99, 8},  {2, 0.5, 5}};
    for (const auto &c : cases) {
        uint32_t flows = 0;
        ASSERT_EQ(kavu_pathtrace_multipath_flows_needed(c.k, c.confidence, &flows), KAVU_OK);
        EXPECT_EQ(flows, c.flows) << "k=" << c.k << " confidence=" << c.confidence;
    }
    // Seven is a marker that shows a refused call leaves the output as it was. A confidence of
    // exactly 1 is refused: the chance of missing a branch shrinks with more flows but never
    // reaches zero.
    uint32_t flows = 7;
    EXPECT_EQ(kavu_pathtrace_multipath_flows_needed(0, 0.95, &flows), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_flows_needed(1, 1.0, &flows), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_flows_needed(1, 0.95, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(flows, 7u);
}

// Each case is a pair (k, m): k routers between a and c, then m routers between c and e. A pair
// with m = 0 has the first split only.
TEST_F(Multipath, FindsEveryBranchOfSplitsAtOneAndTwoLevels)
{
    const struct {
        int k, m;
    } cases[] = {{2, 0}, {3, 0}, {4, 0}, {2, 2}, {3, 2}, {4, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE("split " + std::to_string(c.k) + " then " + std::to_string(c.m));
        // Releases the previous case's result, request, flow and session before serve() overwrites
        // the pointers. In the first case there is nothing to release yet.
        TearDown();
        serve(split_network(c.k, c.m));
        // Null options ask for the defaults; the checks below take the default confidence to be
        // 0.95 and the default bound to be 256 flows.
        ASSERT_EQ(kavu_pathtrace_enumerate_paths(element_, request_, nullptr, &result_), KAVU_OK);

        auto next = next_routers();
        EXPECT_EQ(next["source"], std::set<std::string>{"a"});
        EXPECT_EQ(next["a"], numbered("b", c.k));
        // With m = 0, c is the last router and no edge leaves it, so there is nothing to compare.
        if (c.m > 0) {
            EXPECT_EQ(next["c"], numbered("d", c.m));
        }

        // The flow counts add up: every flow on one path, every path's flows crossing the source.
        uint32_t nodes = 0, paths = 0, flows = 0;
        ASSERT_EQ(kavu_pathtrace_multipath_get_counts(result_, &nodes, nullptr, &paths, &flows), KAVU_OK);
        // The sum is compared with the total flow count. A flow missing from the paths, or counted
        // on two of them, would make the two differ.
        uint32_t on_paths = 0;
        for (uint32_t i = 0; i < paths; ++i) {
            pathtrace_multipath_path_t path{};
            ASSERT_EQ(kavu_pathtrace_multipath_get_path(result_, i, &path), KAVU_OK);
            on_paths += path.flows;
            // The hosts are not nodes, so a path is a, b, c for one split, which is 3, and a, b,
            // c, d, e for two, which is 5.
            EXPECT_EQ(path.length, c.m > 0 ? 5u : 3u);
            EXPECT_EQ(path.route_status, PT_ROUTE_RC_OK);
        }
        EXPECT_EQ(on_paths, flows);
        // Only a lower bound holds here. A 4 by 3 split has 12 possible combinations and the rule
        // does not ask for each of them, but meeting all four b routers already takes at least 4
        // paths.
        EXPECT_GE(paths, static_cast<uint32_t>(std::max(c.k, c.m)));
        // The routers of the two splits plus the shared ones: a and c, or a, c and e. For k = 4
        // and m = 3 that is 4 + 3 + 3 = 10.
        EXPECT_EQ(nodes, static_cast<uint32_t>(c.k + c.m + (c.m > 0 ? 3 : 2)));

        // The rule stopped the enumeration well before its bound, once every router had its count.
        EXPECT_LT(flows, 256u);
        for (uint32_t i = 0; i < nodes; ++i) {
            pathtrace_multipath_node_info_t node{};
            ASSERT_EQ(kavu_pathtrace_multipath_get_node(result_, i, &node), KAVU_OK);
            ASSERT_NE(node.record, nullptr);
            // The last router has no successors and so no count to reach. For the others the
            // stopping rule must hold at that router: a with four successors needs at least 21
            // flows through it, and a b router with one successor needs 6.
            if (node.successors > 0) {
                uint32_t needed = 0;
                ASSERT_EQ(kavu_pathtrace_multipath_flows_needed(node.successors, 0.95, &needed), KAVU_OK);
                EXPECT_GE(node.flows, needed) << node.hostname;
            }
        }
    }
}

// Runs the same enumeration with one call at a time and with eight, and compares which path each
// flow was given. Path numbers are compared as they are, so the numbering must not depend on the
// order in which answers arrive.
TEST_F(Multipath, ResultDoesNotDependOnConcurrency)
{
    serve(split_network(3, 2));
    std::vector<std::vector<uint16_t>> per_run;
    for (uint32_t concurrency : {1u, 8u}) {
        pathtrace_multipath_options_t options{};
        ASSERT_EQ(kavu_pathtrace_multipath_options_init(&options), KAVU_OK);
        options.concurrency = concurrency;
        // A local result is used because two are made in one test; `result_` stays null, and
        // TearDown() has nothing to destroy for it.
        pathtrace_multipath_t *result = nullptr;
        ASSERT_EQ(kavu_pathtrace_enumerate_paths(element_, request_, &options, &result), KAVU_OK);
        uint32_t flows = 0;
        ASSERT_EQ(kavu_pathtrace_multipath_get_counts(result, nullptr, nullptr, nullptr, &flows), KAVU_OK);
        std::vector<uint16_t> paths_of_flows;
        for (uint32_t i = 0; i < flows; ++i) {
            pathtrace_multipath_flow_t flow{};
            ASSERT_EQ(kavu_pathtrace_multipath_get_flow(result, i, &flow), KAVU_OK);
            // Flows are listed in the order of their ports, not of their answers: flow i has
            // source port 40000 + i whatever the concurrency. That makes position i the same flow
            // in both runs.
            EXPECT_EQ(flow.source_port, 40000 + i);
            EXPECT_EQ(flow.dest_port, 443);
            EXPECT_EQ(flow.status, KAVU_OK);
            paths_of_flows.push_back(static_cast<uint16_t>(flow.path));
        }
        per_run.push_back(paths_of_flows);
        ASSERT_EQ(kavu_pathtrace_multipath_destroy(&result), KAVU_OK);
        // Destroying takes the pointer's address and sets it to null.
        EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(per_run[0], per_run[1]);
}

// Four branches would need 21 flows at 0.95, so a limit of 5 is what ends this enumeration.
// Reaching the limit is a success, not an error.
TEST_F(Multipath, MaxFlowsBoundsAndDestinationPortVaries)
{
    serve(split_network(4, 0));
    pathtrace_multipath_options_t options{};
    ASSERT_EQ(kavu_pathtrace_multipath_options_init(&options), KAVU_OK);
    options.max_flows = 5;
    options.vary = PT_MULTIPATH_VARY_DST_PORT;
    ASSERT_EQ(kavu_pathtrace_enumerate_paths(element_, request_, &options, &result_), KAVU_OK);
    uint32_t flows = 0;
    ASSERT_EQ(kavu_pathtrace_multipath_get_counts(result_, nullptr, nullptr, nullptr, &flows), KAVU_OK);
    EXPECT_EQ(flows, 5u);
    // Index 4 is the fifth and last flow. Only the destination port moves now, so it is 443 + 4 =
    // 447 while the source port stays 40000; index 5 is the first one out of range.
    pathtrace_multipath_flow_t flow{};
    ASSERT_EQ(kavu_pathtrace_multipath_get_flow(result_, 4, &flow), KAVU_OK);
    EXPECT_EQ(flow.source_port, 40000);
    EXPECT_EQ(flow.dest_port, 447);
    EXPECT_EQ(kavu_pathtrace_multipath_get_flow(result_, 5, &flow), KAVU_ERR_BAD_ARGUMENT);
}

TEST_F(Multipath, RefusesBadArgumentsAndReportsTheFirstFlowsFailure)
{
    serve(split_network(2, 0));
    pathtrace_multipath_options_t options{};
    ASSERT_EQ(kavu_pathtrace_multipath_options_init(&options), KAVU_OK);
    // Each entry spoils one field of otherwise good options, so a refusal can only come from that
    // field. Lambdas without captures convert to the plain function pointer held here.
    const struct {
        const char *name;
        void (*edit)(pathtrace_multipath_options_t &);
    } bad[] = {
        {"confidence 0.4", [](auto &o) { o.confidence = 0.4; }},
        {"confidence 1", [](auto &o) { o.confidence = 1.0; }},
        {"max flows 0", [](auto &o) { o.max_flows = 0; }},
        {"max flows 4097", [](auto &o) { o.max_flows = 4097; }},
        {"concurrency 0", [](auto &o) { o.concurrency = 0; }},
        {"concurrency 65", [](auto &o) { o.concurrency = 65; }},
        {"vary 2", [](auto &o) { o.vary = 2; }},
    };
    for (const auto &b : bad) {
        // A fresh copy for each entry keeps one entry's bad value from reaching the next.
        pathtrace_multipath_options_t edited = options;
        b.edit(edited);
        EXPECT_EQ(kavu_pathtrace_enumerate_paths(element_, request_, &edited, &result_),
                  KAVU_ERR_BAD_ARGUMENT)
            << b.name;
        // A refused call leaves the result null, so there is nothing to destroy before the next
        // call reuses `result_`.
        EXPECT_EQ(result_, nullptr);
    }
    EXPECT_EQ(kavu_pathtrace_enumerate_paths(nullptr, request_, nullptr, &result_), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_enumerate_paths(element_, nullptr, nullptr, &result_), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_enumerate_paths(element_, request_, nullptr, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_get_counts(nullptr, nullptr, nullptr, nullptr, nullptr),
              KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);

    // A disconnected session: the first flow fails, and so does the enumeration, with its status.
    ASSERT_EQ(kavu_network_element_disconnect(element_), KAVU_OK);
    EXPECT_EQ(kavu_pathtrace_enumerate_paths(element_, request_, nullptr, &result_), KAVU_ERR_NOT_CONNECTED);
    EXPECT_EQ(result_, nullptr);
}

namespace {

using namespace std::chrono_literals;
namespace wire = kavu::test::wire;

// What an enumeration gave, in a form to compare: its status, each flow's (port, path,
// status), and each path's routers by name.
struct Outcome {
    // Starts as a failure, so an outcome nobody filled in cannot pass for a success.
    kavu_status_t status = KAVU_FAIL;
    // Tests read these by position: 0 is the port, 1 the path, 2 the status. When the enumeration
    // fails, this list and the paths stay empty.
    std::vector<std::tuple<uint16_t, uint32_t, kavu_status_t>> flows;
    std::vector<std::vector<std::string>> paths;
};

// An element of a network split two ways after its first router (the flow's source port
// picks the branch), which refuses calls as busy by a script: given the flow's source port,
// the number of this call among that port's calls and among all calls, and the calls in
// progress with it, whether to refuse it. An accepted call takes `work` to answer.
class BusyElement : public ::testing::Test {
  protected:
    using Refuse = std::function<bool(uint16_t port, int of_port, int of_all, int in_progress)>;

    // The server starts with no handler of this fixture set, so a test must call script(), or set
    // a handler itself, before it calls enumerate().
    void SetUp() override
    {
        ASSERT_TRUE(element_.start());
        const struct sockaddr src = address("10.1.0.10", 40000);
        const struct sockaddr dst = address("10.2.0.20", 443);
        ASSERT_EQ(kavu_pathtrace_new_path_spec(&src, &dst, PT_PROT_TYPE_TCP, &spec_), KAVU_OK);
        ASSERT_EQ(kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec_, 10, &request_), KAVU_OK);
    }

    // There is no session or result to release here: enumerate() opens and closes its own on each
    // call.
    void TearDown() override
    {
        kavu_pathtrace_destroy_request(&request_);
        kavu_pathtrace_destroy_path_spec(&spec_);
    }

    // The answer for a flow: hop 2 is one of two routers, by the parity of the port.
    static wire::TraceResponse split_reply(uint16_t port)
    {
        wire::TraceResponse reply = kavu::test::make_reply(3, 1);
        const std::string branch = port % 2 == 0 ? "b1" : "b2";
        reply.mutable_hops(1)->set_hostname(branch);
        reply.mutable_hops(1)->mutable_echo()->mutable_reachability_address()->set_address(
            port % 2 == 0 ? "10.0.21.1" : "10.0.22.1");
        return reply;
    }

    // Installs a handler that follows the given rule and sets the counts back to zero, so calls()
    // and refused() speak only of what came after the latest script().
    void script(Refuse refuse, std::chrono::milliseconds work = 0ms)
    {
        {
            std::lock_guard lock(mutex_);
            of_port_.clear();
            calls_ = in_progress_ = refused_ = 0;
        }
        // The rule and the delay are captured by value, since the handler runs on the server's
        // threads long after this function has returned.
        element_.handle([this, refuse, work](const wire::TraceRequest &r, wire::TraceResponse *reply) {
            const auto port = static_cast<uint16_t>(r.flow().source_port());
            bool no = false;
            {
                std::lock_guard lock(mutex_);
                // The counts are raised before the rule sees them, so they include the call being
                // judged: the first call of a port has number 1, and "more than two in progress"
                // turns away the third. A refused call leaves the in-progress count again at once.
                no = refuse(port, ++of_port_[port], ++calls_, ++in_progress_);
                refused_ += no ? 1 : 0;
                in_progress_ -= no ? 1 : 0;
            }
            if (no) {
                // The client library reports this status as KAVU_ERR_RESOURCE_BUSY, which is what
                // the tests look for.
                return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    "this element is running as many traces as it may");
            }
            // The wait must happen without the mutex. Holding it would let only one call in at a
            // time, and `in_progress_` could never pass 1 for a script that refuses on overlap.
            std::this_thread::sleep_for(work);
            std::lock_guard lock(mutex_);
            in_progress_ -= 1;
            *reply = split_reply(port);
            return grpc::Status::OK;
        });
    }

    // Takes the lock because the server's threads change the counts.
    int calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int refused()
    {
        std::lock_guard lock(mutex_);
        return refused_;
    }

    // Runs one enumeration over a session of its own and copies the result into an Outcome, so
    // nothing of it is left to free. Zero for `max_receive_bytes` keeps the session's default
    // limit.
    Outcome enumerate(uint32_t concurrency, uint32_t max_flows = 256, uint32_t max_receive_bytes = 0)
    {
        kavu_element_options_t session_options{};
        kavu_element_options_init(&session_options);
        if (max_receive_bytes != 0) {
            session_options.max_receive_bytes = max_receive_bytes;
        }
        // The guard holds the session until this function returns, so it is still open while the
        // result is read and destroyed.
        const kavu::test::SessionGuard session(element_.target(), session_options);
        EXPECT_EQ(session.status(), KAVU_OK);
        pathtrace_multipath_options_t options{};
        EXPECT_EQ(kavu_pathtrace_multipath_options_init(&options), KAVU_OK);
        options.concurrency = concurrency;
        options.max_flows = max_flows;
        Outcome outcome;
        pathtrace_multipath_t *result = nullptr;
        outcome.status = kavu_pathtrace_enumerate_paths(session.get(), request_, &options, &result);
        // A failed enumeration must not hand back a result; the early return then has nothing to
        // destroy.
        if (outcome.status != KAVU_OK) {
            EXPECT_EQ(result, nullptr);
            return outcome;
        }
        uint32_t paths = 0, flows = 0;
        EXPECT_EQ(kavu_pathtrace_multipath_get_counts(result, nullptr, nullptr, &paths, &flows), KAVU_OK);
        for (uint32_t i = 0; i < flows; ++i) {
            pathtrace_multipath_flow_t flow{};
            EXPECT_EQ(kavu_pathtrace_multipath_get_flow(result, i, &flow), KAVU_OK);
            outcome.flows.emplace_back(flow.source_port, flow.path, flow.status);
        }
        for (uint32_t i = 0; i < paths; ++i) {
            pathtrace_multipath_path_t path{};
            EXPECT_EQ(kavu_pathtrace_multipath_get_path(result, i, &path), KAVU_OK);
            std::vector<std::string> names;
            // A path holds node indexes. They are turned into router names so that outcomes of
            // separate enumerations can be compared by what was found.
            for (uint32_t n = 0; n < path.length; ++n) {
                pathtrace_multipath_node_info_t node{};
                EXPECT_EQ(kavu_pathtrace_multipath_get_node(result, path.nodes[n], &node), KAVU_OK);
                names.emplace_back(node.hostname);
            }
            outcome.paths.push_back(names);
        }
        EXPECT_EQ(kavu_pathtrace_multipath_destroy(&result), KAVU_OK);
        return outcome;
    }

    kavu::test::ScriptedElement element_;
    pathtrace_path_specifier_t *spec_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
    // Guards the map and the counts below, which the handler changes on the server's threads while
    // the test reads them.
    std::mutex mutex_;
    std::map<uint16_t, int> of_port_;
    int calls_ = 0, in_progress_ = 0, refused_ = 0;
};

}  // namespace

// Takes one run without refusals as the reference, then repeats it under several refusal rules.
// Flows, path numbers, statuses and router names must come out the same, so a refusal that is
// overcome leaves no trace in the result.
TEST_F(BusyElement, RefusedCallsAreMadeAgainAndGiveThePatientElementsResult)
{
    script([](uint16_t, int, int, int) { return false; });
    const Outcome patient = enumerate(8);
    ASSERT_EQ(patient.status, KAVU_OK);
    ASSERT_EQ(patient.paths.size(), 2u);
    // The reference has to be free of failed flows; otherwise an equal outcome below would prove
    // little.
    for (const auto &flow : patient.flows) {
        ASSERT_EQ(std::get<2>(flow), KAVU_OK);
    }

    // The rules differ in what they count. With `nth <= 3` on port 40000 the first flow is
    // answered on its fourth call; with odd ports refused twice, the whole b2 branch is answered
    // only from the third call of each flow on.
    const struct {
        const char *name;
        Refuse refuse;
        // How long an accepted call takes. The last case needs 20 ms so that the eight calls in
        // flight overlap and exceed two; the others refuse by number and need no delay.
        std::chrono::milliseconds work;
    } cases[] = {
        // A busy refusal of the first flow is waited out like any other.
        {"the first flow's first three calls",
         [](uint16_t port, int nth, int, int) { return port == 40000 && nth <= 3; }, 0ms},
        {"the first six calls", [](uint16_t, int, int all, int) { return all <= 6; }, 0ms},
        {"every other flow's first two calls",
         [](uint16_t port, int nth, int, int) { return port % 2 == 1 && nth <= 2; }, 0ms},
        // As an element that serves two traces at once does.
        {"a call beyond two in progress", [](uint16_t, int, int, int in_progress) { return in_progress > 2; },
         20ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        script(c.refuse, c.work);
        const Outcome busy = enumerate(8);
        ASSERT_EQ(busy.status, KAVU_OK);
        // Without a refusal the comparison below would hold trivially, so the script must have
        // taken effect.
        EXPECT_GT(refused(), 0) << "the script refused nothing";
        EXPECT_EQ(busy.flows, patient.flows);
        EXPECT_EQ(busy.paths, patient.paths);
    }
}

TEST_F(BusyElement, AnElementBusyForGoodEndsWithinTheBound)
{
    // Refused every time: the first flow is called ten times, then the enumeration fails.
    script([](uint16_t, int, int, int) { return true; });
    // One call at a time and at most four flows, yet flows 2 to 4 are never called: with no answer
    // to the first flow the enumeration fails with its status.
    EXPECT_EQ(enumerate(1, 4).status, KAVU_ERR_RESOURCE_BUSY);
    EXPECT_EQ(calls(), 10);
    // Also with eight calls in flight: the refusals of calls made at once count as one, and
    // once the element is taken to be busy for good nothing is called again.
    script([](uint16_t, int, int, int) { return true; });
    EXPECT_EQ(enumerate(8).status, KAVU_ERR_RESOURCE_BUSY);
    EXPECT_GE(calls(), 10);
    // Eight flows in flight with at most ten calls each give the upper limit of 80. The exact
    // number depends on how the refusals overlap, so only a range is checked.
    EXPECT_LE(calls(), 8 * 10);

    // The first flow answered, the element busy from then on: the second flow is called ten
    // times, the later ones once each, and every one of them is kept as refused.
    script([](uint16_t port, int, int, int) { return port != 40000; });
    // Even a single next router needs 6 flows at 0.95, so the limit of 5 ends this run. Refusals
    // after an answered first flow do not fail the enumeration; they are recorded flow by flow.
    const Outcome outcome = enumerate(1, 5);
    ASSERT_EQ(outcome.status, KAVU_OK);
    ASSERT_EQ(outcome.flows.size(), 5u);
    EXPECT_EQ(std::get<2>(outcome.flows[0]), KAVU_OK);
    for (size_t i = 1; i < outcome.flows.size(); ++i) {
        // A flow without an answer belongs to no path, which is shown by PT_MULTIPATH_SOURCE in
        // place of a path number.
        EXPECT_EQ(std::get<1>(outcome.flows[i]), PT_MULTIPATH_SOURCE) << i;
        EXPECT_EQ(std::get<2>(outcome.flows[i]), KAVU_ERR_RESOURCE_BUSY) << i;
    }
    // Port 40000 is answered on its one call, 40001 is tried ten times, and 40002 to 40004 are
    // tried once each: 14 calls.
    EXPECT_EQ(calls(), 1 + 10 + 3);
}

// The channel refuses an answer larger than the session accepts with the same status as a
// busy element: the same call would only be refused again.
TEST_F(BusyElement, AnAnswerTooLargeForTheSessionIsNotCalledAgain)
{
    // Sets a handler that answers one port with a short reply and the others with a much longer
    // one. It counts calls but leaves the counts as they are, which is why script() is used before
    // it.
    const auto answer_from = [this](uint16_t small_port) {
        element_.handle([this, small_port](const wire::TraceRequest &r, wire::TraceResponse *reply) {
            const auto port = static_cast<uint16_t>(r.flow().source_port());
            {
                std::lock_guard lock(mutex_);
                ++calls_;
            }
            *reply = port == small_port ? split_reply(port) : kavu::test::make_reply(40, 4);
            return grpc::Status::OK;
        });
    };
    script([](uint16_t, int, int, int) { return false; });  // resets the counts
    // Must come after script(), since both set the element's handler and the later one has to be
    // in force.
    answer_from(40000);
    // The 1024-byte limit lets the three-hop reply through and stops the forty-hop one. The first
    // flow fits, so the enumeration itself succeeds.
    const Outcome outcome = enumerate(1, 4, 1024);
    ASSERT_EQ(outcome.status, KAVU_OK);
    ASSERT_EQ(outcome.flows.size(), 4u);
    EXPECT_EQ(std::get<2>(outcome.flows[0]), KAVU_OK);
    for (size_t i = 1; i < outcome.flows.size(); ++i) {
        EXPECT_EQ(std::get<2>(outcome.flows[i]), KAVU_ERR_RESOURCE_BUSY) << i;
    }
    // One call per flow. Had these been taken for busy refusals, the second flow alone would have
    // been called ten times, as in the test above.
    EXPECT_EQ(calls(), 4);

    script([](uint16_t, int, int, int) { return false; });
    // Flows start at port 40000, so none has port 0 and each answer is the long one.
    answer_from(0);  // the first flow's answer too large: the enumeration fails at once
    EXPECT_EQ(enumerate(1, 4, 1024).status, KAVU_ERR_RESOURCE_BUSY);
    // A single call, against the ten that a busy element gets before the enumeration gives up.
    EXPECT_EQ(calls(), 1);
}

std::string text_of(const struct sockaddr &address)
{
    struct sockaddr_in in {};
    std::memcpy(&in, &address, sizeof in);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
}

// A hop that does not answer at all is known only by where it stands: after which router, at
// which depth. Silent hops on two branches at the same depth are two routers, each reached
// from its own branch, never one router that joins the branches.
TEST(MultipathSilentHops, OnDifferentBranchesAtTheSameDepthStayDistinct)
{
    kavu::test::ScriptedElement element;
    element.handle([](const wire::TraceRequest &r, wire::TraceResponse *reply) {
        const bool even = r.flow().source_port() % 2 == 0;
        *reply = kavu::test::make_reply(4, 1);
        // The branches part at hop 2, by the parity of the source port, and meet again at hop 4,
        // which is the same for both.
        reply->mutable_hops(1)->set_hostname(even ? "b1" : "b2");
        reply->mutable_hops(1)->mutable_echo()->mutable_reachability_address()->set_address(
            even ? "10.0.21.1" : "10.0.22.1");
        // Hop 3 is silent on both branches: a plain traceroute hop without a name or an
        // address, as a router that sends no reply shows.
        wire::Hop silent;
        silent.set_hostname("");
        silent.set_node_type(wire::NODE_TYPE_TRACEROUTE);
        // The hop's own index counts from 1, while its place in the message counts from 0, so hop
        // 3 is stored at position 2.
        silent.set_index(3);
        silent.set_ttl(61);
        silent.set_status(wire::NODE_STATUS_OK);
        // Calling the mutable accessor is enough to mark the echo record as present; it stays
        // empty, so the hop has a record but no address.
        silent.mutable_echo();
        *reply->mutable_hops(2) = silent;
        reply->set_destination_port_state(even ? wire::PORT_STATE_OPEN : wire::PORT_STATE_CLOSED);
        return grpc::Status::OK;
    });
    ASSERT_TRUE(element.start());
    kavu_element_options_t session_options{};
    kavu_element_options_init(&session_options);
    const kavu::test::SessionGuard session(element.target(), session_options);
    ASSERT_EQ(session.status(), KAVU_OK);
    const struct sockaddr src = address("10.1.0.10", 40000);
    const struct sockaddr dst = address("10.2.0.20", 443);
    pathtrace_path_specifier_t *spec = nullptr;
    pathtrace_request_t *request = nullptr;
    ASSERT_EQ(kavu_pathtrace_new_path_spec(&src, &dst, PT_PROT_TYPE_TCP, &spec), KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec, 10, &request), KAVU_OK);
    pathtrace_multipath_t *result = nullptr;
    ASSERT_EQ(kavu_pathtrace_enumerate_paths(session.get(), request, nullptr, &result), KAVU_OK);
    // The request and the flow go before the result is read, so the checks below also show that
    // the result does not lean on them.
    kavu_pathtrace_destroy_request(&request);
    kavu_pathtrace_destroy_path_spec(&spec);

    uint32_t nodes = 0, edges = 0, paths = 0;
    ASSERT_EQ(kavu_pathtrace_multipath_get_counts(result, &nodes, &edges, &paths, nullptr), KAVU_OK);
    EXPECT_EQ(paths, 2u);
    // hop1, b1, b2, a silent hop after each of them, hop4.
    EXPECT_EQ(nodes, 6u);
    std::map<uint32_t, std::set<uint32_t>> into_silent;  // silent router -> the routers before it
    for (uint32_t i = 0; i < edges; ++i) {
        pathtrace_multipath_edge_t edge{};
        ASSERT_EQ(kavu_pathtrace_multipath_get_edge(result, i, &edge), KAVU_OK);
        pathtrace_multipath_node_info_t to{};
        ASSERT_EQ(kavu_pathtrace_multipath_get_node(result, edge.to, &to), KAVU_OK);
        // An empty name picks out the silent routers. Their incoming edges are gathered by node
        // index, since they have no name or address to tell them apart.
        if (to.hostname[0] == '\0') {
            EXPECT_EQ(to.depth, 3u);
            into_silent[edge.to].insert(edge.from);
        }
    }
    ASSERT_EQ(into_silent.size(), 2u);
    for (const auto &[silent, from] : into_silent) {
        EXPECT_EQ(from.size(), 1u) << "silent router " << silent << " joins the branches";
    }
    // One predecessor each is not enough: both silent routers could still hang off the same
    // branch. The two predecessors must differ as well.
    EXPECT_NE(*into_silent.begin()->second.begin(), *into_silent.rbegin()->second.begin());
    // Each path gives the address its flows met at each hop (the silent hop has none), and the
    // destination port's state of its first flow (open on b1's branch, closed on b2's).
    std::set<std::string> second;
    for (uint32_t p = 0; p < paths; ++p) {
        struct sockaddr met {};
        // Hop positions count from 0 here: 1 is the branch router, 2 the silent hop, 3 the last,
        // and 4 is already past the end of a four-hop path.
        ASSERT_EQ(kavu_pathtrace_multipath_get_path_address(result, p, 1, &met), KAVU_OK);
        second.insert(text_of(met));
        pathtrace_port_state_e port = PT_PORT_STATE_UNKNOWN;
        ASSERT_EQ(kavu_pathtrace_multipath_get_path_port_state(result, p, &port), KAVU_OK);
        // Uses the branch address read above, so this check has to come before `met` is
        // overwritten with the silent hop's address.
        EXPECT_EQ(port, text_of(met) == "10.0.21.1" ? PT_PORT_STATE_OPEN : PT_PORT_STATE_CLOSED);
        ASSERT_EQ(kavu_pathtrace_multipath_get_path_address(result, p, 2, &met), KAVU_OK);
        EXPECT_EQ(text_of(met), "0.0.0.0");
        EXPECT_EQ(kavu_pathtrace_multipath_get_path_address(result, p, 4, &met), KAVU_ERR_BAD_ARGUMENT);
    }
    EXPECT_EQ(second, (std::set<std::string>{"10.0.21.1", "10.0.22.1"}));
    struct sockaddr met {};
    EXPECT_EQ(kavu_pathtrace_multipath_get_path_address(result, paths, 0, &met), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_get_path_address(result, 0, 0, nullptr), KAVU_ERR_BAD_ARGUMENT);
    // Starts as OPEN, so the last check can show that refused calls do not touch the output.
    pathtrace_port_state_e port = PT_PORT_STATE_OPEN;
    EXPECT_EQ(kavu_pathtrace_multipath_get_path_port_state(result, paths, &port), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_get_path_port_state(result, 0, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(port, PT_PORT_STATE_OPEN);
    EXPECT_EQ(kavu_pathtrace_multipath_destroy(&result), KAVU_OK);
}

// A flow request of either family: an IPv6 flow's flows differ in the source port of its
// IPv6 source, and a split at hop 2 shows as two paths whose routers hold IPv6 addresses (the
// 16-byte getters give them all zero).
TEST(MultipathFlows, AnIPv6FlowsBranchesAndTheirAddresses)
{
    namespace wire = kavu::test::wire;
    kavu::test::ScriptedElement element;
    std::mutex mutex;
    // The source ports that reached the element, collected by the handler and compared later with
    // the flows the result lists.
    std::set<uint32_t> ports;
    element.handle([&](const wire::TraceRequest &r, wire::TraceResponse *reply) {
        const bool even = r.flow().source_port() % 2 == 0;
        {
            // Calls may run at the same time on the server's threads, and they share `ports`.
            const std::lock_guard lock(mutex);
            EXPECT_EQ(r.flow().source().family(), wire::ADDRESS_FAMILY_IPV6);
            EXPECT_EQ(r.flow().source().address(), "2001:db8:1::10");
            EXPECT_EQ(r.flow().destination_port(), 443u);
            ports.insert(r.flow().source_port());
        }
        *reply = kavu::test::make_reply(3, 0);
        // Only the middle address depends on the port; the first and last hops are the same on
        // both branches, so the two paths share those nodes.
        const char *addresses[] = {"2001:db8::1", even ? "2001:db8:21::1" : "2001:db8:22::1",
                                   "2001:db8:2::20"};
        for (int i = 0; i < 3; ++i) {
            auto *address = reply->mutable_hops(i)->mutable_echo()->mutable_reachability_address();
            address->set_family(wire::ADDRESS_FAMILY_IPV6);
            address->set_address(addresses[i]);
        }
        reply->mutable_hops(1)->set_hostname(even ? "b1" : "b2");
        // The states are the reverse of those in the silent-hop test: even ports, the b1 branch,
        // find the port closed.
        reply->set_destination_port_state(even ? wire::PORT_STATE_CLOSED : wire::PORT_STATE_OPEN);
        return grpc::Status::OK;
    });
    ASSERT_TRUE(element.start());
    kavu_element_options_t session_options{};
    kavu_element_options_init(&session_options);
    const kavu::test::SessionGuard session(element.target(), session_options);
    ASSERT_EQ(session.status(), KAVU_OK);
    sockaddr_in6 src{}, dst{};
    src.sin6_family = dst.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:1::10", &src.sin6_addr);
    inet_pton(AF_INET6, "2001:db8:2::20", &dst.sin6_addr);
    src.sin6_port = htons(40000);
    dst.sin6_port = htons(443);
    pathtrace_flow_t *flow = nullptr;
    pathtrace_flow_request_t *request = nullptr;
    ASSERT_EQ(
        kavu_pathtrace_new_flow(reinterpret_cast<sockaddr *>(&src), sizeof src,
                                reinterpret_cast<sockaddr *>(&dst), sizeof dst, PT_PROT_TYPE_TCP, &flow),
        KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_new_flow_request(PT_PROF_TYPE_ECHO, flow, 10, &request), KAVU_OK);
    // The flow is destroyed as soon as the request exists; the enumeration below must work from
    // the request alone.
    kavu_pathtrace_destroy_flow(&flow);
    pathtrace_multipath_t *result = nullptr;
    // The cast only gets the flow request past the compiler. The call for plain requests has to
    // notice the wrong kind and refuse it, leaving flow requests to
    // kavu_pathtrace_enumerate_flow_paths().
    pathtrace_request_t *not_a_flow_request = reinterpret_cast<pathtrace_request_t *>(request);
    EXPECT_EQ(kavu_pathtrace_enumerate_paths(session.get(), not_a_flow_request, nullptr, &result),
              KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_enumerate_flow_paths(session.get(), nullptr, nullptr, &result),
              KAVU_ERR_BAD_ARGUMENT);
    ASSERT_EQ(kavu_pathtrace_enumerate_flow_paths(session.get(), request, nullptr, &result), KAVU_OK);
    kavu_pathtrace_destroy_flow_request(&request);

    // Checks the family before reading the address as IPv6. Another family gives a text such as
    // "family 0" for an unset one, so a failed comparison says what was there instead.
    const auto text_of6 = [](const sockaddr_storage &address) {
        char text[INET6_ADDRSTRLEN] = "";
        if (address.ss_family != AF_INET6) {
            return std::string("family ") + std::to_string(address.ss_family);
        }
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, text, sizeof text);
        return std::string(text);
    };
    uint32_t nodes = 0, paths = 0, flows = 0;
    ASSERT_EQ(kavu_pathtrace_multipath_get_counts(result, &nodes, nullptr, &paths, &flows), KAVU_OK);
    EXPECT_EQ(paths, 2u);
    EXPECT_EQ(nodes, 4u);  // hop1, b1, b2, the destination's hop
    // Flows 40000, 40001, ... in order, each sent with its own port (flows past the stopping
    // point may have been sent too, and dropped).
    for (uint32_t i = 0; i < flows; ++i) {
        pathtrace_multipath_flow_t f{};
        ASSERT_EQ(kavu_pathtrace_multipath_get_flow(result, i, &f), KAVU_OK);
        EXPECT_EQ(f.source_port, 40000 + i);
        EXPECT_EQ(f.dest_port, 443);
        const std::lock_guard lock(mutex);
        // Looks for each listed port in the set instead of comparing sizes, because the set may
        // also hold ports whose flows were dropped.
        EXPECT_EQ(ports.count(f.source_port), 1u);
    }
    std::set<std::string> addresses;
    for (uint32_t i = 0; i < nodes; ++i) {
        sockaddr_storage address{};
        ASSERT_EQ(kavu_pathtrace_multipath_get_node_address(result, i, &address), KAVU_OK);
        addresses.insert(text_of6(address));
        pathtrace_multipath_node_info_t info{};
        ASSERT_EQ(kavu_pathtrace_multipath_get_node(result, i, &info), KAVU_OK);
        const struct sockaddr zero {
        };
        EXPECT_EQ(std::memcmp(&info.address, &zero, sizeof zero), 0)
            << "an IPv6 address in a 16-byte sockaddr";
        sockaddr_storage source{}, dest{};
        // Both families are set to something else first, so finding AF_UNSPEC afterwards proves
        // that the getter wrote it.
        source.ss_family = dest.ss_family = AF_INET;
        ASSERT_EQ(kavu_pathtrace_multipath_get_node_flow_ends(result, i, &source, &dest), KAVU_OK);
        EXPECT_EQ(source.ss_family, AF_UNSPEC) << "an echo record monitors no flow";
        EXPECT_EQ(dest.ss_family, AF_UNSPEC);
    }
    EXPECT_EQ(addresses,
              (std::set<std::string>{"2001:db8::1", "2001:db8:21::1", "2001:db8:22::1", "2001:db8:2::20"}));
    std::set<std::string> second;
    for (uint32_t p = 0; p < paths; ++p) {
        sockaddr_storage met{};
        ASSERT_EQ(kavu_pathtrace_multipath_get_path_hop_address(result, p, 1, &met), KAVU_OK);
        second.insert(text_of6(met));
        // Position 3 is past the end of a three-hop path. The refused call must leave `met` alone,
        // since the port state check below still reads the branch address from it.
        EXPECT_EQ(kavu_pathtrace_multipath_get_path_hop_address(result, p, 3, &met), KAVU_ERR_BAD_ARGUMENT);
        pathtrace_port_state_e port = PT_PORT_STATE_UNKNOWN;
        ASSERT_EQ(kavu_pathtrace_multipath_get_path_port_state(result, p, &port), KAVU_OK);
        EXPECT_EQ(port, text_of6(met) == "2001:db8:21::1" ? PT_PORT_STATE_CLOSED : PT_PORT_STATE_OPEN);
    }
    EXPECT_EQ(second, (std::set<std::string>{"2001:db8:21::1", "2001:db8:22::1"}));
    sockaddr_storage met{};
    // `nodes` is one past the last valid index, the smallest index that has to be refused.
    EXPECT_EQ(kavu_pathtrace_multipath_get_node_address(result, nodes, &met), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_get_node_address(result, 0, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_get_node_flow_ends(result, nodes, &met, &met), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_get_node_flow_ends(result, 0, &met, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_multipath_destroy(&result), KAVU_OK);
}
