// Request execution against a scripted element: refusals and failures row by row, the log
// lines, the graph and its records, the wire form of the request, allocation failures and a
// silent element.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "execution_support.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_ipc.h"
#include "pathtrace_node.h"
#include "validation_probe.hpp"

namespace {

using namespace kavu::test;

// Gives a test its own scripted element, a connected session to it and a CPU request with a 5
// second timeout. A test scripts the element's next answer, executes, and then reads the graph,
// the log, the error texts or the call that the element recorded.
class ExecutionTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A fatal failure in here skips the test body but not TearDown, which is why the handles
        // below start as null.
        ASSERT_TRUE(element_.start());
        ne_ = connect_element(element_.target());
        ASSERT_NE(ne_, nullptr);
        request_ = make_request(PT_PROF_TYPE_SYSTEM_CPU, 5);
        ASSERT_NE(request_, nullptr);
        // Connecting and building the request may leave an error string behind; tests that expect
        // none need a cleared start.
        kavu_pl_clear_dynamic_errstr();
    }
    void TearDown() override
    {
        // Comes first: a test that stopped at a fatal assertion can leave a fault armed, and it
        // must not hit the cleanup or the next test.
        kavu_alloc_fail_reset();
        kavu_pathtrace_destroy_request(&request_);
        kavu_network_element_destroy(&ne_);
    }

    // Executes request_, or request when given, through the fixture's session.
    kavu_status_t execute(kavu_topology_graph_t **graph, pathtrace_request_t *request = nullptr)
    {
        // Null stands for the fixture's request here, so a test that wants to pass a null request
        // has to call kavu_pathtrace_execute_request directly.
        return kavu_pathtrace_execute_request(ne_, request != nullptr ? request : request_, graph);
    }

    // The element outlives the session, because TearDown destroys ne_ before the members
    // themselves are destroyed.
    ScriptedElement element_;
    network_element_t *ne_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
};

// A reply with the given hops; a hop without a value is a hop with no field set, which stands
// for a null entry of the list.
wire::TraceResponse reply_of(const std::vector<std::optional<wire::Hop>> &hops, int profile)
{
    // Starts with the route fields and no hops; the hops are appended one by one below.
    wire::TraceResponse reply = make_reply(0, profile);
    for (const auto &hop : hops) {
        // The entry is added before the check, so an absent hop still takes its place: {hop1,
        // none, hop2} gives three entries, with hop2 at index 2.
        auto *entry = reply.add_hops();
        if (hop) {
            *entry = *hop;
        }
    }
    return reply;
}

// Pins the order of the checks, which is request class, element class, connection and then the
// graph pointer. A refusal at any of them allocates nothing, makes no call, and leaves both the
// out-parameter and the request as they were.
TEST_F(ExecutionTest, RefusalsBeforeTheCall)
{
    // A second session, disconnected but not yet destroyed: its record still passes the class
    // check, so the connection check is the one that refuses it.
    network_element_t *closed = connect_element(element_.target());
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(kavu_network_element_disconnect(closed), KAVU_OK);

    pathtrace_path_specifier_t *spec = nullptr;
    const sockaddr_in any = ipv4("10.0.0.1", 1);
    ASSERT_EQ(kavu_pathtrace_new_path_spec(as_sockaddr(any), as_sockaddr(any), PT_PROT_TYPE_TCP, &spec),
              KAVU_OK);
    // Wrong handles are live records of another class rather than made-up addresses, so reading
    // their class is valid and the refusal comes from its value.
    auto *spec_as_request = reinterpret_cast<pathtrace_request_t *>(spec);
    auto *request_as_element = reinterpret_cast<network_element_t *>(request_);

    const kavu_status_t request_refused = ValidationProbe::refusal(PATHTRACE_REQUEST_CLASS);
    const kavu_status_t element_refused = ValidationProbe::refusal(NETWORK_ELEMENT_CLASS);
    // A row with graph false passes a null out-parameter. A null errstr means that the refusal
    // must set no error string, which holds for the class checks but not for the later ones.
    struct Row {
        const char *name;
        network_element_t *element;
        pathtrace_request_t *request;
        bool graph;
        kavu_status_t expected;
        const char *errstr;
    };
    // Rows with two faults show which check comes first: with both handles of another class the
    // request's status wins, and a disconnected session with a null graph gives
    // KAVU_ERR_NOT_CONNECTED, not KAVU_ERR_BAD_ARGUMENT.
    const Row rows[] = {
        {"null request", ne_, nullptr, true, request_refused, nullptr},
        {"specifier as request", ne_, spec_as_request, true, request_refused, nullptr},
        {"both of another class", request_as_element, spec_as_request, true, request_refused, nullptr},
        {"request of another class, disconnected", closed, spec_as_request, false, request_refused, nullptr},
        {"null element", nullptr, request_, true, element_refused, nullptr},
        {"request as element", request_as_element, request_, true, element_refused, nullptr},
        {"disconnected", closed, request_, true, KAVU_ERR_NOT_CONNECTED, "not connected to ne"},
        {"disconnected, null graph", closed, request_, false, KAVU_ERR_NOT_CONNECTED, "not connected to ne"},
        {"null graph", ne_, request_, false, KAVU_ERR_BAD_ARGUMENT, "Null graph argument"},
    };
    const pathtrace_request_t request_before = *request_;
    const int calls_before = element_.call_count();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kavu_topology_graph_t *graph = graph_sentinel();
        kavu_pl_clear_dynamic_errstr();
        // Restarts the allocation count, so that the attempts read after the call belong to this
        // row alone.
        kavu_alloc_fail_reset();
        kavu_status_t rc;
        {
            // The inner scope ends the probe right after the call, before the results are checked.
            ValidationProbe probe;
            rc = kavu_pathtrace_execute_request(row.element, row.request, row.graph ? &graph : nullptr);
        }
        EXPECT_EQ(rc, row.expected);
        EXPECT_EQ(kavu_alloc_attempts(), 0u) << "allocated before the checks";
        const char *errstr = kavu_pl_get_dynamic_errstr();
        if (row.errstr == nullptr) {
            EXPECT_EQ(errstr, nullptr);
        } else {
            ASSERT_NE(errstr, nullptr);
            EXPECT_STREQ(errstr, row.errstr);
            EXPECT_EQ(kavu_pl_get_dynamic_errcode(), row.expected);
        }
        EXPECT_EQ(graph, graph_sentinel());
    }
    // Counted once for the whole table: a single row that reached the element would raise the
    // number.
    EXPECT_EQ(element_.call_count(), calls_before);
    // Compares the bytes of the record itself; what its pointers lead to is not covered.
    EXPECT_EQ(std::memcmp(request_, &request_before, sizeof request_before), 0);

    kavu_pathtrace_destroy_path_spec(&spec);
    kavu_network_element_destroy(&closed);
}

// Being connected is not a condition for the call: a session that is still connecting or
// reconnecting is tried as well, and the remote call decides the outcome.
TEST_F(ExecutionTest, EveryStateButDisconnectedMakesTheCall)
{
    element_.answer(make_reply(1, PT_PROF_TYPE_SYSTEM_CPU));
    for (const kavu_session_state_e state :
         {KAVU_STATE_CONNECTING, KAVU_STATE_CONNECTED, KAVU_STATE_RECONNECTING}) {
        SCOPED_TRACE(state);
        // A copy of the element record in the state under test, over the same live channel:
        // the core's watcher keeps writing the state of the original only.
        network_element_t view;
        // The copy shares what the original points to and owns none of it, so it is not destroyed
        // here; TearDown releases ne_ once.
        std::memcpy(&view, ne_, sizeof view);
        __atomic_store_n(&view.state, state, __ATOMIC_RELEASE);
        const int calls_before = element_.call_count();
        // Declared inside the loop so that the graph of one state is released before the next
        // state is tried.
        GraphGuard guard;
        EXPECT_EQ(kavu_pathtrace_execute_request(&view, request_, &guard.graph), KAVU_OK);
        EXPECT_EQ(element_.call_count(), calls_before + 1);
        ASSERT_NE(guard.graph, nullptr);
        EXPECT_EQ(nodes_of(guard.graph).size(), 1u);
    }
}

// Covers three places of failure: converting the request's addresses, where the element sees no
// call; the status of the call; and an answer that arrives with a good status but cannot be
// accepted. In each the caller's graph handle stays as it was.
TEST_F(ExecutionTest, FailuresOfTheRequestAndOfTheCall)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(80);
    inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
    const auto *v6 = reinterpret_cast<const sockaddr *>(&in6);
    const sockaddr_in v4 = ipv4("192.168.1.10", 80);

    // The status the address conversion gives an IPv6 address, as execution must pass it on.
    NetworkAddressIDL refused = nullptr;
    // The expected status is taken from the conversion itself rather than written down. It must
    // differ from KAVU_OK, because the table uses KAVU_OK with another meaning.
    const kavu_status_t conversion_status = kavu_util_pl_sockaddr_to_addridl(v6, &refused);
    ASSERT_NE(conversion_status, KAVU_OK);

    // Here an expected value of KAVU_OK means that some failure is required but its status is not
    // pinned. The field called tells whether the request gets as far as the element.
    struct Row {
        const char *name;
        const sockaddr *source;
        const sockaddr *dest;
        std::function<void()> script;
        kavu_status_t expected;
        bool called;
    };
    // Returns the script instead of running it, as the rows are built before the loop plays them.
    // The inner lambda copies code, since the parameter is gone by the time the script runs.
    const auto failing = [&](grpc::StatusCode code) {
        return [this, code] { element_.fail(grpc::Status(code, "scripted failure")); };
    };
    // The reply is copied into the script for the same reason: some rows pass a temporary that
    // ends with the table's construction.
    const auto answering = [&](const wire::TraceResponse &reply) {
        return [this, reply] { element_.answer(reply); };
    };
    // These three replies are sent as successful answers, so the call is counted, and yet
    // execution must fail.
    wire::TraceResponse too_wide = make_reply(1, PT_PROF_TYPE_SYSTEM_CPU);
    too_wide.set_route_index(300);  // does not fit the answer's 8 bits
    wire::TraceResponse no_echo = make_reply(1, PT_PROF_TYPE_SYSTEM_CPU);
    no_echo.mutable_hops(0)->clear_echo();
    wire::TraceResponse no_cpu = make_reply(1, PT_PROF_TYPE_SYSTEM_CPU);
    wire::Hop *measured = no_cpu.mutable_hops(0);  // a path-trace hop with status OK measures
    measured->set_node_type(wire::NODE_TYPE_PATHTRACE);
    measured->set_status(wire::NODE_STATUS_OK);
    measured->clear_cpu();

    // The two IPv6 rows still script a usable answer, so if the address were let through the row
    // would show a success and an extra call instead of a second failure.
    const std::vector<Row> rows = {
        {"source not IPv4", v6, as_sockaddr(v4), answering(make_reply(1, 1)), conversion_status, false},
        {"destination not IPv4", as_sockaddr(v4), v6, answering(make_reply(1, 1)), conversion_status, false},
        {"unavailable", as_sockaddr(v4), as_sockaddr(v4), failing(grpc::StatusCode::UNAVAILABLE),
         kavu_util_pl_grpc_code_to_status(grpc::StatusCode::UNAVAILABLE), true},
        {"permission denied", as_sockaddr(v4), as_sockaddr(v4), failing(grpc::StatusCode::PERMISSION_DENIED),
         kavu_util_pl_grpc_code_to_status(grpc::StatusCode::PERMISSION_DENIED), true},
        {"invalid argument", as_sockaddr(v4), as_sockaddr(v4), failing(grpc::StatusCode::INVALID_ARGUMENT),
         kavu_util_pl_grpc_code_to_status(grpc::StatusCode::INVALID_ARGUMENT), true},
        {"number too wide", as_sockaddr(v4), as_sockaddr(v4), answering(too_wide), KAVU_OK, true},
        {"hop without echo", as_sockaddr(v4), as_sockaddr(v4), answering(no_echo), KAVU_OK, true},
        {"hop without the requested profile", as_sockaddr(v4), as_sockaddr(v4), answering(no_cpu), KAVU_OK,
         true},
    };
    LogCapture log;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        row.script();
        pathtrace_path_specifier_t *spec = nullptr;
        // Building a specifier from an IPv6 address succeeds, as does putting it in the request;
        // the refusal comes later, when execution converts the addresses.
        ASSERT_EQ(kavu_pathtrace_new_path_spec(row.source, row.dest, PT_PROT_TYPE_TCP, &spec), KAVU_OK);
        ASSERT_EQ(kavu_pathtrace_set_request_path_spec(request_, spec), KAVU_OK);
        kavu_pathtrace_destroy_path_spec(&spec);

        const int calls_before = element_.call_count();
        kavu_topology_graph_t *graph = graph_sentinel();
        // Without this, the debug line of an earlier row with the same status could satisfy the
        // search below.
        log.clear();
        kavu_pl_clear_dynamic_errstr();
        const kavu_status_t rc = execute(&graph);
        if (row.expected != KAVU_OK) {
            EXPECT_EQ(rc, row.expected);
        }
        EXPECT_NE(rc, KAVU_OK);
        EXPECT_EQ(graph, graph_sentinel());
        EXPECT_EQ(element_.call_count(), calls_before + (row.called ? 1 : 0));
        // A refused address leaves no error string, and the log check below is for failures of the
        // call, so the row ends here.
        if (!row.called) {
            EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
            continue;
        }
        // A failed call: the debug line with the status text, no error line of execution.
        const std::string failed =
            std::string(kExecute) + ": returned rc failed = " + kavu_strerror(rc) + "\n";
        bool seen = false;
        for (const LogLine &line : log.of(kExecute)) {
            EXPECT_NE(line.level, KAVU_LOG_LEVEL_ERROR) << line.line;
            // Other lines may surround the expected one, so a match is remembered through the rest
            // of the loop while each line is still checked for its level.
            seen = seen || line.line == failed;
        }
        EXPECT_TRUE(seen) << failed;
    }
}

// The two texts of a failure, read as an application reads them: the error string first
// (cleared before each call), the status alone for a refused argument or a lack of memory,
// else the remote call's text. Each step follows the one before on the same thread, so a
// stale text of an earlier step would show.
TEST_F(ExecutionTest, EachFailureIsExplainedByTheTextThatCoversIt)
{
    network_element_t *closed = connect_element(element_.target());
    ASSERT_NE(closed, nullptr);
    ASSERT_EQ(kavu_network_element_disconnect(closed), KAVU_OK);
    // The order matters because the remote call's text outlives its call. A local error string is
    // the most specific and comes first, and the remote text is the last resort.
    const auto explain = [](kavu_status_t rc) -> std::string {
        if (const char *text = kavu_pl_get_dynamic_errstr(); text != nullptr) {
            return text;
        }
        // These two statuses must not fall through to the remote text. In the step with a null
        // request that text is still "the element is draining" from two steps before, which would
        // explain the wrong failure.
        if (rc == KAVU_ERR_BAD_ARGUMENT || rc == KAVU_ERR_MEM_FAIL) {
            return kavu_strerror(rc);
        }
        return kavu_util_pl_ipc_last_error();
    };
    // explanation is what a caller should show for the step, while call_text is what the
    // remote-call layer holds afterwards, even when it belongs to an earlier step.
    struct Step {
        const char *name;
        std::function<void()> script;
        network_element_t *element;
        pathtrace_request_t *request;
        kavu_status_t expected;
        std::string explanation;
        const char *call_text;  // the remote-call layer's text after the step
    };
    // why can be kept as a pointer since the rows pass string literals, which last as long as the
    // program.
    const auto failing = [this](grpc::StatusCode code, const char *why) {
        return [this, code, why] { element_.fail(grpc::Status(code, why)); };
    };
    const auto answering = [this] { element_.answer(make_reply(1, PT_PROF_TYPE_SYSTEM_CPU)); };
    // The order of the steps is part of the test. The second step stores a remote text, the third
    // and fourth are refused before the call and leave it in place, and the fifth replaces it with
    // its own.
    const Step steps[] = {
        {"a trace", answering, ne_, request_, KAVU_OK, "", ""},
        {"the element is unavailable", failing(grpc::StatusCode::UNAVAILABLE, "the element is draining"), ne_,
         request_, KAVU_ERR_CONNECT_FAIL, "the element is draining", "the element is draining"},
        {"disconnected, after that failure", answering, closed, request_, KAVU_ERR_NOT_CONNECTED,
         "not connected to ne", "the element is draining"},
        {"a refused request handle", answering, ne_, nullptr, KAVU_ERR_BAD_ARGUMENT,
         kavu_strerror(KAVU_ERR_BAD_ARGUMENT), "the element is draining"},
        {"permission denied", failing(grpc::StatusCode::PERMISSION_DENIED, "alice may not trace"), ne_,
         request_, KAVU_ERR_AAA_NO_AUTHOR_DATA, "alice may not trace", "alice may not trace"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.script();
        kavu_topology_graph_t *graph = graph_sentinel();
        kavu_pl_clear_dynamic_errstr();
        const kavu_status_t rc = kavu_pathtrace_execute_request(step.element, step.request, &graph);
        EXPECT_EQ(rc, step.expected);
        if (rc == KAVU_OK) {
            EXPECT_EQ(kavu_pl_get_dynamic_errstr(), nullptr);
            // Only a success replaces the sentinel with a real graph, so the destroy belongs to
            // this branch.
            kavu_topology_graph_destroy(&graph);
        } else {
            EXPECT_EQ(explain(rc), step.explanation);
        }
        EXPECT_STREQ(kavu_util_pl_ipc_last_error(), step.call_text);
    }

    // A remote failure leaves an earlier error string as it was: hence the clear before a call.
    kavu_pl_set_dynamic_errstr(KAVU_ERR_NOT_CONNECTED, "an earlier text");
    // Unlike the steps above, this call is made without clearing the error string first.
    element_.fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "draining again"));
    kavu_topology_graph_t *graph = graph_sentinel();
    EXPECT_EQ(execute(&graph), KAVU_ERR_CONNECT_FAIL);
    // Read in the order used by explain, this stale text would hide "draining again", the real
    // cause of the failure.
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "an earlier text");
    EXPECT_STREQ(kavu_util_pl_ipc_last_error(), "draining again");
    kavu_network_element_destroy(&closed);
}

// Pins the exact sequence of execution's log lines, so adding, dropping or rewording one means
// changing this list too.
TEST_F(ExecutionTest, LogLinesOfATrace)
{
    wire::Hop second = make_hop(2, PT_PROF_TYPE_SYSTEM_CPU);
    // The enum has no name for -1, but the wire carries it as a plain integer, so it reaches the
    // log unchanged.
    second.set_node_type(static_cast<wire::NodeType>(-1));
    second.set_index(65534);                                // the record's 16 bits of -2
    second.set_status(static_cast<wire::NodeStatus>(-56));  // the node record holds it as 200
    element_.answer(
        reply_of({make_hop(1, PT_PROF_TYPE_SYSTEM_CPU), std::nullopt, second}, PT_PROF_TYPE_SYSTEM_CPU));

    LogCapture log;
    GraphGuard guard;
    ASSERT_EQ(execute(&guard.graph), KAVU_OK);

    const std::string f = kExecute;
    // The hops are logged in two rounds, first a summary of the nodes and then hostname and echo
    // names hop by hop. The empty entry counts in "node list 3" and keeps its index, so the
    // summaries go from node 0 to node 2. The echo lines begin with a line break before the
    // function's name.
    const std::vector<std::string> expected = {
        f + ": src_ip 192.168.1.10\n",
        f + ": returned from execute request idl\n",
        f + ": node list 3\n",
        f + ": node 0 hostname hop1 node_type 1 node index 1 node status 0\n",
        f + ": node 2 hostname hop2 node_type -1 node index -2 node status -56\n",
        f + ": hostname is hop1\n",
        "\n" + f + ": echo profile ingress intf name Gi0/1 egress intf name Gi1/1\n",
        f + ": hostname is hop2\n",
        "\n" + f + ": echo profile ingress intf name Gi0/2 egress intf name Gi1/2\n",
    };
    std::vector<std::string> seen;
    for (const LogLine &line : log.of(kExecute)) {
        // A successful trace logs at debug level alone and attaches no object to its lines.
        EXPECT_EQ(line.level, KAVU_LOG_LEVEL_DEBUG);
        EXPECT_EQ(line.level_name, "DEBUG");
        EXPECT_EQ(line.obj, nullptr);
        seen.push_back(line.line);
    }
    EXPECT_EQ(seen, expected);

    // Hop order, the null entry skipped.
    const auto nodes = nodes_of(guard.graph);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_STREQ(nodes[0]->hostname, "hop1");
    EXPECT_STREQ(nodes[1]->hostname, "hop2");
}

// Sends numbers at the limits of the record fields and checks what is left after narrowing or
// widening: some fields keep the value, some keep its low bits, and the route index is extended by
// its sign.
TEST_F(ExecutionTest, GraphAndRecordsFollowTheWidthRules)
{
    // Values at the edges of the records' widths, each as the wire carries the record's bits.
    wire::TraceResponse reply = make_reply(0, PT_PROF_TYPE_SYSTEM_CPU);
    reply.set_route_index(255);  // the 8 bits of -1
    reply.set_profile(static_cast<wire::ProfileType>(-1));
    reply.set_route_status(static_cast<wire::RouteStatus>(-1));
    reply.set_traceroute_status(static_cast<wire::TracerouteStatus>(-2));
    // The three counts lie around the sign bit of an 8-bit number, 127, 255 and 128, and must come
    // back as they are, not as negative numbers.
    reply.set_nodes_successful(127);
    reply.set_nodes_errored(255);
    reply.set_nodes_no_data(128);
    reply.set_non_pathtrace_nodes(5);
    reply.set_collection_time(-5);
    // Needs more than 32 bits, so a timestamp cut to 32 bits on the way would come back as 0.
    reply.set_last_route_change_time(int64_t{1} << 40);
    wire::Hop first = make_hop(1, PT_PROF_TYPE_SYSTEM_CPU);
    // The node record keeps the low 8 bits of the index: 300 - 256 = 44 for this hop, and 65535
    // becomes 255 for the second.
    first.set_index(300);
    first.set_rtt_ms(65535);
    first.set_node_type(static_cast<wire::NodeType>(-1));
    first.set_ttl(255);
    first.set_status(static_cast<wire::NodeStatus>(-56));
    first.set_profile_type(wire_enum<wire::ProfileType>(PT_PROF_TYPE_SYSTEM_MEMORY));  // not what was asked
    wire::Hop second = make_hop(2, PT_PROF_TYPE_SYSTEM_CPU);
    second.set_index(65535);
    second.set_rtt_ms(32767);
    second.set_profile_type(static_cast<wire::ProfileType>(-1));
    *reply.add_hops() = first;
    *reply.add_hops() = second;
    element_.answer(reply);

    GraphGuard guard;
    ASSERT_EQ(execute(&guard.graph), KAVU_OK);
    kavu_topology_graph_t *graph = guard.graph;
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->base.classId, TOPOLOGY_GRAPH_CLASS);
    // The graph's base holds zeros here, not the identifiers of the session that produced it.
    EXPECT_EQ(graph->base.sessionId, 0u);
    EXPECT_EQ(graph->base.datastore, 0u);
    EXPECT_EQ(graph->type, KAVU_TOPOLOGY_PATHTRACE);
    // The order of the node list is what tells the path; execution builds no edges.
    EXPECT_EQ(graph->edge_list, nullptr);

    const pathtrace_route_t *route = graph->pt_route_info;
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->classID, PATHTRACE_ROUTE_CLASS);
    // The 8 bits of 255 are read as -1, and that widens to 65535 in the record's unsigned field.
    // The counts below are not extended in this way.
    EXPECT_EQ(route->route_index, 65535);
    EXPECT_EQ(bits32(route->profile), -1);
    EXPECT_EQ(bits32(route->route_status), -1);
    EXPECT_EQ(bits32(route->traceroute_status), -2);
    EXPECT_EQ(route->nodes_successful, 127);
    EXPECT_EQ(route->nodes_errored, 255);
    EXPECT_EQ(route->nodes_no_data, 128);
    EXPECT_EQ(route->non_pt_nodes, 5);
    EXPECT_EQ(route->collection_timestamp, -5);
    EXPECT_EQ(route->last_route_change_timestamp, int64_t{1} << 40);

    // Plain int fields hold both the negative enum values and the unsigned ones up to 65535, so
    // one table serves fields of different widths.
    struct Expected {
        const char *hostname;
        int node_index, ip_ttl, node_type, node_status, rtt, profile_type;
    };
    // The second hop's 62, 1 and 0 are not set in this test; they are what make_hop gives hop 2.
    // The status 200 is -56 kept in 8 bits, 256 - 56.
    const Expected expected[] = {
        {"hop1", 44, 255, -1, 200, 65535, PT_PROF_TYPE_SYSTEM_MEMORY},
        {"hop2", 255, 62, 1, 0, 32767, -1},
    };
    const auto nodes = nodes_of(graph);
    // Fatal on purpose: the loop uses its index for the expected table too, which has two rows.
    ASSERT_EQ(nodes.size(), 2u);
    for (size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(expected[i].hostname);
        EXPECT_EQ(nodes[i]->type, KAVU_PATHTRACE_NODE);
        EXPECT_STREQ(nodes[i]->hostname, expected[i].hostname);
        const pathtrace_node_t *node = nodes[i]->pt_node_info;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->classID, PATHTRACE_NODE_CLASS);
        EXPECT_EQ(node->node_index, expected[i].node_index);
        EXPECT_EQ(node->ip_ttl, expected[i].ip_ttl);
        EXPECT_EQ(bits32(node->node_type), expected[i].node_type);
        EXPECT_EQ(node->node_status, expected[i].node_status);
        EXPECT_EQ(node->rtt, expected[i].rtt);
        // The enclosing profiles record has no class of its own, while the echo and CPU records
        // inside it carry theirs.
        EXPECT_EQ(node->profiles.classID, 0);
        // The reported type is stored as the hop sent it, even where it disagrees with the union's
        // content.
        EXPECT_EQ(bits32(node->profiles.profile_type), expected[i].profile_type);
        EXPECT_EQ(node->profiles.echo_profile.classID, PATHTRACE_ECHO_CLASS);
        // The union holds the requested CPU profile whatever the hop reported.
        EXPECT_EQ(node->profiles.u.cpu_profile.classID, PATHTRACE_CPU_CLASS);
        // Hop 1 carries 11 and hop 2 carries 12, so a profile copied from the wrong hop would
        // show.
        EXPECT_EQ(node->profiles.u.cpu_profile.one_min_cpu_util, static_cast<int>(11 + i));
    }
}

// The precise round trip of each hop: microseconds as sent, whole milliseconds times 1000
// from a hop that sent only those, and none from a hop that sent neither (no reply).
TEST_F(ExecutionTest, PreciseRoundTripAsSentFromWholeMillisecondsOrNoReply)
{
    wire::TraceResponse reply = make_reply(3, PT_PROF_TYPE_SYSTEM_CPU);
    // A reply faster than a millisecond: the whole milliseconds are 0 while the microseconds still
    // hold 58.
    reply.mutable_hops(0)->set_rtt_ms(0);
    reply.mutable_hops(0)->set_rtt_us(58);
    // The largest 16-bit value checks the multiplication: 65535 * 1000 = 65535000, which fits the
    // 32-bit result but not a 16-bit one.
    reply.mutable_hops(1)->clear_rtt_us();
    reply.mutable_hops(1)->set_rtt_ms(65535);
    reply.mutable_hops(2)->clear_rtt_us();
    reply.mutable_hops(2)->clear_rtt_ms();
    element_.answer(reply);

    GraphGuard guard;
    ASSERT_EQ(execute(&guard.graph), KAVU_OK);
    const auto nodes = nodes_of(guard.graph);
    ASSERT_EQ(nodes.size(), 3u);
    // The last row is the hop that sent neither field. The precise getter reports KAVU_ERR_NO_DATA
    // and leaves the output at its initial 1, while the getter for whole milliseconds succeeds
    // with 0, so a 0 from it does not tell a fast reply from a missing one.
    const struct {
        kavu_status_t status;
        uint32_t rtt_us;
        uint16_t rtt;
    } expected[] = {{KAVU_OK, 58, 0}, {KAVU_OK, 65535000, 65535}, {KAVU_ERR_NO_DATA, 1, 0}};
    for (size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        // Both outputs start at 1, so a value that was left alone can be told from a written 0.
        uint32_t rtt_us = 1;
        uint16_t rtt = 1;
        EXPECT_EQ(kavu_pathtrace_node_get_rtt_us(nodes[i]->pt_node_info, &rtt_us), expected[i].status);
        EXPECT_EQ(rtt_us, expected[i].rtt_us);
        EXPECT_EQ(kavu_pathtrace_node_get_tr_rtt(nodes[i]->pt_node_info, &rtt), KAVU_OK);
        EXPECT_EQ(rtt, expected[i].rtt);
    }
}

// The union is filled by what the request asked for, not by what the hop says it carries. A
// requested type without a union member leaves the whole union zero, even when the hop carries
// data.
TEST_F(ExecutionTest, UnionMemberChosenByTheRequestedProfile)
{
    // As large as the whole union, so the comparison also covers bytes beyond the tag.
    const uint8_t zeros[sizeof(pathtrace_profiles_::u)] = {};
    struct Row {
        const char *name;
        int32_t requested;  // the request's profile_type, written directly when outside 0..4
        int hop_profile;    // what the hops report and carry
        int32_t union_tag;  // first 32 bits of the union afterwards
        std::function<void(const pathtrace_profiles_ &)> check;
    };
    // The echo row lets the hop carry interface data and the last three let it carry CPU data, so
    // a union filled from the hop's own type would not stay zero.
    const std::vector<Row> rows = {
        {"echo", PT_PROF_TYPE_ECHO, PT_PROF_TYPE_SYSTEM_INTF, 0,
         [&](const auto &p) { EXPECT_EQ(std::memcmp(&p.u, zeros, sizeof zeros), 0); }},
        {"cpu", PT_PROF_TYPE_SYSTEM_CPU, PT_PROF_TYPE_SYSTEM_CPU, PATHTRACE_CPU_CLASS,
         [](const auto &p) { EXPECT_EQ(p.u.cpu_profile.five_min_cpu_util, 21); }},
        {"interface", PT_PROF_TYPE_SYSTEM_INTF, PT_PROF_TYPE_SYSTEM_INTF, PATHTRACE_INTF_CLASS,
         [](const auto &p) { EXPECT_EQ(p.u.intf_profile.octet_output_egress, 2000u); }},
        {"memory", PT_PROF_TYPE_SYSTEM_MEMORY, PT_PROF_TYPE_SYSTEM_MEMORY, PATHTRACE_MEMORY_CLASS,
         [](const auto &p) { EXPECT_EQ(p.u.mem_profile.proc_mem_util, 31); }},
        {"performance monitor", PT_PROF_TYPE_PERFMON, PT_PROF_TYPE_PERFMON, PATHTRACE_PERFMON_CLASS,
         [](const auto &p) { EXPECT_STREQ(p.u.perfmon_profile.route_fwd_status, "Forwarded"); }},
        {"profile 5 written directly", PT_PROF_TYPE_MAX, PT_PROF_TYPE_SYSTEM_CPU, 0,
         [&](const auto &p) { EXPECT_EQ(std::memcmp(&p.u, zeros, sizeof zeros), 0); }},
        {"profile -1 written directly", -1, PT_PROF_TYPE_SYSTEM_CPU, 0,
         [&](const auto &p) { EXPECT_EQ(std::memcmp(&p.u, zeros, sizeof zeros), 0); }},
        {"profile 257 written directly", 257, PT_PROF_TYPE_SYSTEM_CPU, 0,
         [&](const auto &p) { EXPECT_EQ(std::memcmp(&p.u, zeros, sizeof zeros), 0); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Copying the bytes stores numbers such as 257 that the enum does not name, without
        // converting them to the enum type first.
        std::memcpy(&request_->profile_type, &row.requested, sizeof row.requested);
        element_.answer(make_reply(1, row.hop_profile));
        GraphGuard guard;
        ASSERT_EQ(execute(&guard.graph), KAVU_OK);
        // The wire gets the low 8 bits as a signed number: 5 and -1 go out unchanged, but 257 goes
        // out as 1. The union for 257 stays zero all the same, so its member is chosen by the full
        // value and not by the one that was sent.
        EXPECT_EQ(element_.last_call()->request.profile(),
                  wire_enum<wire::ProfileType>(static_cast<int8_t>(row.requested)));
        const auto nodes = nodes_of(guard.graph);
        ASSERT_EQ(nodes.size(), 1u);
        const pathtrace_profiles_ &profiles = nodes[0]->pt_node_info->profiles;
        // Holds for the rows with an empty union as well: the hop's own type is recorded either
        // way.
        EXPECT_EQ(bits32(profiles.profile_type), row.hop_profile);
        EXPECT_EQ(tag_bits(profiles.u), row.union_tag);
        row.check(profiles);
    }
}

// An answer with no hops is a success, so a caller has to test node_list for null before using it;
// the route record is there regardless.
TEST_F(ExecutionTest, AnswerWithoutHopsHasARouteAndNoList)
{
    element_.answer(make_reply(0, PT_PROF_TYPE_SYSTEM_CPU));
    GraphGuard guard;
    ASSERT_EQ(execute(&guard.graph), KAVU_OK);
    ASSERT_NE(guard.graph, nullptr);
    EXPECT_EQ(guard.graph->node_list, nullptr);
    ASSERT_NE(guard.graph->pt_route_info, nullptr);
    EXPECT_EQ(guard.graph->pt_route_info->classID, PATHTRACE_ROUTE_CLASS);
    EXPECT_EQ(guard.graph->pt_route_info->route_index, 1);
    EXPECT_EQ(guard.graph->pt_route_info->collection_timestamp, 1700000000);
    EXPECT_EQ(guard.graph->pt_route_info->last_route_change_timestamp, 1690000000);
}

// Reads the request back as the element received it, to check values whose width, sign or byte
// order could change on the way.
TEST_F(ExecutionTest, RequestOnTheWire)
{
    // As a signed 16-bit number 40000 would turn into -25536. The long timeout costs no time,
    // because the element answers at once.
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_PERFMON, 40000);
    ASSERT_NE(request, nullptr);
    element_.answer(make_reply(1, PT_PROF_TYPE_PERFMON));
    GraphGuard guard;
    ASSERT_EQ(execute(&guard.graph, request), KAVU_OK);

    const auto call = element_.last_call();
    ASSERT_TRUE(call.has_value());
    // The session's own identifier goes with the request; the request record does not supply it.
    EXPECT_EQ(call->request.session_id(), ne_->base.sessionId);
    const auto &sent = call->request;
    EXPECT_EQ(sent.profile(), wire::PROFILE_TYPE_PERFMON);
    EXPECT_EQ(sent.timeout_seconds(), 40000u);  // the request's 16 bits, unsigned
    const auto &path = sent.flow();
    // Ports travel as port numbers, whatever byte order the records keep them in.
    EXPECT_EQ(path.source_port(), 80u);
    EXPECT_EQ(path.destination_port(), 443u);
    EXPECT_EQ(path.protocol(), wire::IP_PROTOCOL_UDP);
    EXPECT_EQ(path.source().family(), wire::ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(path.source().address(), "192.168.1.10");
    EXPECT_EQ(path.destination().address(), "192.168.2.20");
    kavu_pathtrace_destroy_request(&request);
}

// Execution must neither change the request nor let two graphs share records, so one graph can be
// destroyed while the other stays in use.
TEST_F(ExecutionTest, SameRequestTwiceGivesTwoGraphs)
{
    element_.answer(make_reply(2, PT_PROF_TYPE_SYSTEM_CPU));
    const pathtrace_request_t before = *request_;
    // A plain pointer, since this graph is destroyed by hand in the middle of the test; the second
    // is left to its guard.
    kavu_topology_graph_t *first = nullptr;
    GraphGuard second;
    ASSERT_EQ(execute(&first), KAVU_OK);
    EXPECT_EQ(std::memcmp(request_, &before, sizeof before), 0);
    ASSERT_EQ(execute(&second.graph), KAVU_OK);
    EXPECT_EQ(std::memcmp(request_, &before, sizeof before), 0);
    ASSERT_NE(first, second.graph);
    EXPECT_NE(first->pt_route_info, second.graph->pt_route_info);
    EXPECT_NE(first->node_list, second.graph->node_list);

    // Destroyed before the second graph is read, so a hostname, node or route shared by the two
    // would now be released memory. The call also sets the handle to null.
    ASSERT_EQ(kavu_topology_graph_destroy(&first), KAVU_OK);
    EXPECT_EQ(first, nullptr);
    const auto nodes = nodes_of(second.graph);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_STREQ(nodes[1]->hostname, "hop2");
    EXPECT_EQ(nodes[1]->pt_node_info->profiles.u.cpu_profile.one_min_cpu_util, 12);
    EXPECT_EQ(second.graph->pt_route_info->classID, PATHTRACE_ROUTE_CLASS);
}

// Every allocation made on the calling thread fails in turn, once and then from there on:
// each run fails with a clear status, hands nothing over and leaks nothing (LeakSanitizer
// checks at exit), and every failure that execution reports itself shows up.
TEST_F(ExecutionTest, EveryAllocationFailure)
{
    // The empty entry in the middle puts the path that skips a hop under the same faults as the
    // two real ones.
    element_.answer(
        reply_of({make_hop(1, PT_PROF_TYPE_SYSTEM_CPU), std::nullopt, make_hop(2, PT_PROF_TYPE_SYSTEM_CPU)},
                 PT_PROF_TYPE_SYSTEM_CPU));
    // Listed in the order in which execution reaches these allocations; the loop at the end relies
    // on it.
    const std::vector<std::string> reported = {
        "request idl Allocation failure",  "Pathspec idl Allocation failure", "graph memory alloc failure",
        "route_info memory alloc failure", "node list memory alloc failure",  "pt_info memory alloc failure",
    };
    // This failure is looked for in the log, as an error line, while the six above are looked for
    // as error strings.
    const std::string node_creation =
        std::string("Memory failed for head node error code ") + kavu_strerror(KAVU_ERR_MEM_FAIL);

    LogCapture log;
    for (const int persistent : {0, 1}) {
        SCOPED_TRACE(persistent ? "persistent" : "once");
        // emplace keeps the first number for a text, so a repeat of the same failure for the
        // second hop does not move it.
        std::map<std::string, uint64_t> first_seen;  // error string or log line -> first N
        bool completed = false;
        // The sweep ends with the first run in which no fault was hit, when n has passed the
        // number of allocations. The bound of 2000 stops it if that does not happen.
        for (uint64_t n = 1; n < 2000 && !completed; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            kavu_topology_graph_t *graph = graph_sentinel();
            log.clear();
            kavu_pl_clear_dynamic_errstr();
            kavu_alloc_fail_reset();
            kavu_alloc_fail_at(n, persistent);
            const kavu_status_t rc = execute(&graph);
            // Has to be read before the reset on the next line, which also disarms the fault so
            // that the checks and the destroy below run with working allocation.
            const bool injected = kavu_alloc_failures() > 0;
            kavu_alloc_fail_reset();
            completed = !injected;
            // Success is accepted even if a fault was injected, but then the graph must be
            // complete, with both nodes. The guard releases it before the next run.
            if (rc == KAVU_OK) {
                ASSERT_NE(graph, graph_sentinel());
                GraphGuard guard;
                guard.graph = graph;
                EXPECT_EQ(nodes_of(graph).size(), 2u);
                continue;
            }
            // A failure without a fault would mean that something other than memory broke, and the
            // numbers collected here would be worthless.
            EXPECT_TRUE(injected) << "failed without an injected fault: " << kavu_strerror(rc);
            EXPECT_EQ(graph, graph_sentinel());
            if (const char *errstr = kavu_pl_get_dynamic_errstr()) {
                first_seen.emplace(errstr, n);
                EXPECT_EQ(kavu_pl_get_dynamic_errcode(), rc);
            }
            // Node creation is the one failure that execution may log as an error, and its line
            // carries an object, unlike the debug lines of a good trace.
            for (const LogLine &line : log.of(kExecute)) {
                if (line.level == KAVU_LOG_LEVEL_ERROR) {
                    EXPECT_EQ(line.line, node_creation);
                    EXPECT_EQ(line.level_name, "ERROR");
                    EXPECT_NE(line.obj, nullptr);
                    EXPECT_EQ(rc, KAVU_ERR_MEM_FAIL);
                    first_seen.emplace(line.line, n);
                }
            }
        }
        EXPECT_TRUE(completed) << "the sweep never reached a run without a fault";
        // The first two allocations are pinned by number; the later ones are checked by their
        // order, so allocations may be added between them without touching this test.
        EXPECT_EQ(first_seen["request idl Allocation failure"], 1u);
        EXPECT_EQ(first_seen["Pathspec idl Allocation failure"], 2u);
        uint64_t previous = 0;
        for (const std::string &text : reported) {
            // Checked before the lookup below, because operator[] would add a missing text with
            // the number 0.
            ASSERT_TRUE(first_seen.count(text)) << "never reported: " << text;
            EXPECT_GT(first_seen[text], previous) << text;
            previous = first_seen[text];
            if (text == "node list memory alloc failure") {
                // Topology node creation fails after the list exists, before the node record.
                ASSERT_TRUE(first_seen.count(node_creation)) << "never logged: " << node_creation;
                // Node creation has no place in the list above, so its position is checked here,
                // after the list's allocation and before that of pt_info.
                EXPECT_GT(first_seen[node_creation], previous);
                EXPECT_LT(first_seen[node_creation], first_seen["pt_info memory alloc failure"]);
            }
        }
    }
}

TEST_F(ExecutionTest, SilentElementEndsWithTheDeadline)
{
    // The 500 ms margin and the request's 1 second timeout keep the wait short, far below the 20
    // seconds that the test allows.
    network_element_t *quick = connect_element(element_.target(), 500);
    ASSERT_NE(quick, nullptr);
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_SYSTEM_CPU, 1);
    element_.hang();
    kavu_topology_graph_t *graph = graph_sentinel();
    // The call runs on another thread so that this one can give up waiting. It uses quick, request
    // and graph by reference, so none of them may be released before it has returned.
    auto call = std::async(std::launch::async,
                           [&] { return kavu_pathtrace_execute_request(quick, request, &graph); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        element_.stop();  // wakes the call so that the test can end
        // Leaving without this wait would still block, since the future's destructor waits for the
        // task.
        call.wait();
        FAIL() << "execution did not return after its deadline";
    }
    const kavu_status_t rc = call.get();
    // The deadline shows up as the status that the gRPC code converts to, not as a separate one of
    // execution.
    EXPECT_EQ(rc, kavu_util_pl_grpc_code_to_status(grpc::StatusCode::DEADLINE_EXCEEDED)) << kavu_strerror(rc);
    EXPECT_NE(rc, KAVU_OK);
    EXPECT_EQ(graph, graph_sentinel());
    kavu_pathtrace_destroy_request(&request);
    kavu_network_element_destroy(&quick);
}

}  // namespace
