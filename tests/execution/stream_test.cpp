// The streamed trace through the C interface, against the emulator over a unix socket: each
// hop given as it comes and the same graph as execution; a slow router; stopping by the
// callback and by the flag; the statuses of refused arguments.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "execution_support.hpp"
#include "kavu_emulator.hpp"
#include "kavu_ipc.h"
#include "pathtrace_node.h"
#include "pathtrace_route.h"
#include "pathtrace_stream.h"

namespace em = kavu::emulator;
using kavu::test::as_sockaddr;
using kavu::test::ipv4;

namespace {

// r2 answers a minute late: a trace through it streams r1 at once, then waits.
constexpr const char *kSlowNetwork = R"(name: slow
nodes:
  - name: r1
    interfaces:
      - {name: eth0, address: 10.1.0.1/24}
      - {name: eth1, address: 10.0.0.0/31}
  - name: r2
    answer_delay_ms: 60000
    interfaces:
      - {name: eth0, address: 10.0.0.1/31}
      - {name: eth1, address: 10.2.0.1/24}
links:
  - {a: r1:eth1, b: r2:eth0}
)";

// Owns one emulator and one element connected to it, so each test gets a fresh pair. The
// unique_ptr makes the struct non-copyable, which keeps the raw element pointer from being
// destroyed twice.
struct Session {
    std::unique_ptr<em::Emulator> emulator;
    network_element_t *element = nullptr;

    explicit Session(const std::string &topology_text = {})
    {
        em::EmulatorOptions options;
        // Pins the emulator's time, so that two traces taken at different moments can be compared
        // byte for byte.
        options.fixed_clock = 1700000000;
        options.topology_text = topology_text;
        std::string error;
        emulator = em::Emulator::start(options, &error);
        // A constructor cannot use ASSERT, so a failed start is only recorded here and leaves
        // element null. Each test therefore checks element before using it.
        EXPECT_TRUE(emulator) << error;
        if (emulator) {
            element = kavu::test::connect_element(emulator->target());
        }
    }
    // The body runs before the members are destroyed, so the element is released while its
    // emulator still exists.
    ~Session() { kavu_network_element_destroy(&element); }
};

// Builds a TCP request to port 443. The caller owns the result and must destroy it; if a step
// fails, the failure is recorded and the test goes on.
pathtrace_request_t *request_for(const char *source, uint16_t source_port, const char *destination,
                                 int32_t profile, uint16_t timeout)
{
    const sockaddr_in src = ipv4(source, source_port);
    const sockaddr_in dst = ipv4(destination, 443);
    pathtrace_path_specifier_t *spec = nullptr;
    pathtrace_request_t *request = nullptr;
    EXPECT_EQ(kavu_pathtrace_new_path_spec(as_sockaddr(src), as_sockaddr(dst), PT_PROT_TYPE_TCP, &spec),
              KAVU_OK);
    EXPECT_EQ(
        kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile), spec, timeout, &request),
        KAVU_OK);
    // The specifier is needed only to build the request, which is used on its own from here on.
    kavu_pathtrace_destroy_path_spec(&spec);
    return request;
}

// What the callback saw: each node as it came, its host name and node record copied then.
struct Seen {
    // Kept as pointers, to be compared with the node pointers of the graph handed over at the end.
    std::vector<const kavu_topology_node_t *> nodes;
    // Copies made during the callback, so the comparison shows that a node was already complete
    // when it was given, not just by the end of the trace.
    std::vector<std::string> hostnames;
    std::vector<pathtrace_node_t> records;
    size_t stop_after = 0;  // 0: never
    // When set, points at the same flag that is passed to the stream call, so the callback can
    // raise it in mid-trace.
    volatile sig_atomic_t *flag_after_first = nullptr;
};

// A non-zero answer asks the trace to stop. With stop_after 1 the first hop already makes the size
// 1 and returns 1; with 0 every hop returns 0.
int record_hop(void *context, const kavu_topology_node_t *node)
{
    auto &seen = *static_cast<Seen *>(context);
    seen.nodes.push_back(node);
    seen.hostnames.emplace_back(node->hostname);
    seen.records.push_back(*node->pt_node_info);
    // Raising the flag does not change the return value, so a trace that stops here with
    // stop_after 0 was stopped by the flag alone.
    if (seen.flag_after_first != nullptr) {
        *seen.flag_after_first = 1;
    }
    return seen.stop_after != 0 && seen.nodes.size() >= seen.stop_after ? 1 : 0;
}

// Lists the graph's nodes in order, without taking ownership: the pointers must not be used after
// the graph is destroyed. A missing list or a failing size gives an empty vector.
std::vector<kavu_topology_node_t *> nodes_of(kavu_topology_graph_t *graph)
{
    std::vector<kavu_topology_node_t *> nodes;
    kavu_collection_t *list = graph->node_list;
    uint32_t size = 0;
    if (list == nullptr || list->get_size(list, &size) != KAVU_OK) {
        return nodes;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void *node = nullptr;
        EXPECT_EQ(list->get_by_index(list, i, &node), KAVU_OK);
        nodes.push_back(static_cast<kavu_topology_node_t *>(node));
    }
    return nodes;
}

}  // namespace

// Runs one request both ways and compares the results, so the expected values come from execution
// and not from constants that would have to follow the emulator's network.
TEST(Stream, GivesEachHopOfTheGraphThatExecutionGives)
{
    Session s;
    ASSERT_NE(s.element, nullptr);
    const struct {
        const char *name;
        const char *destination;
        int32_t profile;
    } cases[] = {
        {"echo", "10.20.10.20", PT_PROF_TYPE_ECHO},
        {"cpu, with a plain traceroute hop", "10.20.10.20", PT_PROF_TYPE_SYSTEM_CPU},
        {"interface", "10.20.10.20", PT_PROF_TYPE_SYSTEM_INTF},
        {"no hops", "10.10.1.20", PT_PROF_TYPE_ECHO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pathtrace_request_t *request = request_for("10.10.1.10", 40000, c.destination, c.profile, 30);
        kavu_topology_graph_t *executed = nullptr;
        ASSERT_EQ(kavu_pathtrace_execute_request(s.element, request, &executed), KAVU_OK);
        Seen seen;
        kavu_topology_graph_t *streamed = nullptr;
        ASSERT_EQ(kavu_pathtrace_stream_request(s.element, request, record_hop, &seen, nullptr, &streamed),
                  KAVU_OK)
            << kavu_util_pl_ipc_last_error();

        const auto want = nodes_of(executed);
        const auto got = nodes_of(streamed);
        // Both sizes must match before the loop, which indexes all the vectors by the same i. For
        // a graph without hops the loop does nothing and only the route records are compared.
        ASSERT_EQ(seen.nodes.size(), want.size());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // Compares addresses, not contents: the node passed to the callback must be the very
            // object that ends up in the graph.
            EXPECT_EQ(seen.nodes[i], got[i]) << "the hop given is the graph's own node " << i;
            EXPECT_EQ(seen.hostnames[i], want[i]->hostname);
            // The whole struct is compared, any padding included, so both ways must fill the
            // record identically down to unused bytes.
            EXPECT_EQ(std::memcmp(&seen.records[i], want[i]->pt_node_info, sizeof(pathtrace_node_t)), 0)
                << "node record " << i;
        }
        EXPECT_EQ(std::memcmp(streamed->pt_route_info, executed->pt_route_info, sizeof(pathtrace_route_t)),
                  0);
        // Freed only after the comparisons, since want and got point into these graphs.
        EXPECT_EQ(kavu_topology_graph_destroy(&executed), KAVU_OK);
        EXPECT_EQ(kavu_topology_graph_destroy(&streamed), KAVU_OK);
        kavu_pathtrace_destroy_request(&request);
    }
}

TEST(Stream, HopsBeforeASlowRouterComeBeforeItAndAStopEndsTheTraceThere)
{
    Session s(kSlowNetwork);
    ASSERT_NE(s.element, nullptr);

    // The budget runs out at r2: r1 was given, the failure hands nothing over.
    pathtrace_request_t *short_budget = request_for("10.1.0.10", 40000, "10.2.0.20", PT_PROF_TYPE_ECHO, 1);
    Seen seen;
    // A marker instead of null, so the check below can tell an output left untouched from one that
    // was set to null.
    kavu_topology_graph_t *graph = kavu::test::graph_sentinel();
    EXPECT_EQ(kavu_pathtrace_stream_request(s.element, short_budget, record_hop, &seen, nullptr, &graph),
              KAVU_ERR_EAGAIN);
    EXPECT_EQ(graph, kavu::test::graph_sentinel());
    ASSERT_EQ(seen.hostnames, std::vector<std::string>{"r1"});
    kavu_pathtrace_destroy_request(&short_budget);

    // Stopped while r2 is awaited, by the callback's answer and by the flag: the trace ends
    // at once with r1 and a route still in progress (a stop that did not work would wait out
    // the budget and fail with KAVU_ERR_EAGAIN).
    pathtrace_request_t *request = request_for("10.1.0.10", 40000, "10.2.0.20", PT_PROF_TYPE_SYSTEM_CPU, 3);
    volatile sig_atomic_t flag = 0;
    // The same request serves both rounds, so a stopped trace must also leave it usable for the
    // next one.
    for (const bool by_flag : {false, true}) {
        SCOPED_TRACE(by_flag ? "by the flag" : "by the callback");
        Seen stopping;
        // Only one way of stopping is armed in each round: by the flag, the callback keeps
        // answering 0; by the callback, the flag stays 0 though it is still passed.
        stopping.stop_after = by_flag ? 0 : 1;
        flag = 0;
        stopping.flag_after_first = by_flag ? &flag : nullptr;
        graph = nullptr;
        ASSERT_EQ(kavu_pathtrace_stream_request(s.element, request, record_hop, &stopping, &flag, &graph),
                  KAVU_OK);
        const auto nodes = nodes_of(graph);
        // Exactly one node: r2 must not appear as a placeholder. It is an ASSERT because nodes[0]
        // is read next.
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_STREQ(nodes[0]->hostname, "r1");
        pathtrace_route_t *route = nullptr;
        ASSERT_EQ(kavu_pathtrace_route_get(graph, &route), KAVU_OK);
        EXPECT_EQ(route->route_status, PT_ROUTE_RC_PENDING);
        EXPECT_EQ(route->traceroute_status, PT_TR_IN_PROGRESS);
        // The route record of a stopped trace still carries the profile that was asked for.
        EXPECT_EQ(route->profile, PT_PROF_TYPE_SYSTEM_CPU);
        EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    }
    kavu_pathtrace_destroy_request(&request);
}

// Covers the argument checks one at a time, then their order relative to the connection check.
TEST(Stream, RefusesWhatExecutionRefusesAndANullCallback)
{
    Session s;
    ASSERT_NE(s.element, nullptr);
    pathtrace_request_t *request = request_for("10.10.1.10", 40000, "10.20.10.20", PT_PROF_TYPE_ECHO, 30);
    Seen seen;
    kavu_topology_graph_t *graph = kavu::test::graph_sentinel();
    const struct {
        const char *name;
        pathtrace_request_t *request;
        pathtrace_hop_callback_t on_hop;
        kavu_topology_graph_t **graph;
        kavu_status_t status;
        // Null means that no error text may be set: EXPECT_STREQ takes null as equal only to null,
        // not to an empty text.
        const char *error;
    } cases[] = {
        {"null request", nullptr, record_hop, &graph, KAVU_ERR_BAD_ARGUMENT, nullptr},
        {"null graph", request, record_hop, nullptr, KAVU_ERR_BAD_ARGUMENT, "Null graph argument"},
        {"null callback", request, nullptr, &graph, KAVU_ERR_BAD_ARGUMENT, "Null callback argument"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The error text outlives a call, so it is cleared first; otherwise a row could pass or
        // fail on the text of the row before.
        kavu_pl_clear_dynamic_errstr();
        EXPECT_EQ(kavu_pathtrace_stream_request(s.element, c.request, c.on_hop, &seen, nullptr, c.graph),
                  c.status);
        const char *error = kavu_pl_get_dynamic_errstr();
        EXPECT_STREQ(error, c.error);
    }
    ASSERT_EQ(kavu_network_element_disconnect(s.element), KAVU_OK);
    kavu_pl_clear_dynamic_errstr();
    // The callback and the graph are null as well, yet the status is about the connection: that
    // check must come before those of the arguments.
    EXPECT_EQ(kavu_pathtrace_stream_request(s.element, request, nullptr, &seen, nullptr, nullptr),
              KAVU_ERR_NOT_CONNECTED);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "not connected to ne");
    // Checked once after all the calls: no refusal may write to the output, and none may have
    // reached the callback.
    EXPECT_EQ(graph, kavu::test::graph_sentinel());
    EXPECT_TRUE(seen.nodes.empty());
    kavu_pathtrace_destroy_request(&request);
}
