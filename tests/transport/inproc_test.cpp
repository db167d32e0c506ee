// In-process element sessions: execution through a handler that is given the serialized
// request and answers with a serialized reply, through the same decoding and checks as a
// reply from the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavu_alloc_seam.h"
#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_ipc.h"
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_route.h"
#include "scripted_element.hpp"
#include "test_sockaddr.hpp"

namespace kavu::test {
namespace {

// What the handler answers, and what it saw.
struct Script {
    // Any value other than 0 wins over the reply: the handler then returns it along with message
    // and never looks at reply or null_reply.
    int32_t code = 0;  // 0: answer with reply
    const char *message = nullptr;
    // The handler hands out a pointer into this string, not a copy, so it must not change while a
    // call is running.
    std::string reply;        // serialized reply bytes
    bool null_reply = false;  // hand out a null reply with reply's length
    // Guards last_request only. The handler reads the other settings without it, so a test sets
    // them before it starts a call.
    std::mutex mutex;
    std::string last_request;
    std::atomic<int> calls{0};
};

// Plays the element's side of a call, driven by the Script passed as context. On failure it sets
// only the message and leaves the reply outputs untouched; on success it sets only the reply and
// its length.
int32_t scripted_handler(void *context, const void *request, size_t request_len, const void **reply,
                         size_t *reply_len, const char **message)
{
    auto *script = static_cast<Script *>(context);
    {
        // Calls may overlap on one session, and two unguarded assignments to the same string would
        // be a data race.
        std::lock_guard lock(script->mutex);
        // The length is passed explicitly because serialized bytes may contain zeros.
        script->last_request.assign(static_cast<const char *>(request), request_len);
    }
    script->calls.fetch_add(1);
    if (script->code != 0) {
        *message = script->message;
        return script->code;
    }
    *reply = script->null_reply ? nullptr : script->reply.data();
    *reply_len = script->reply.size();
    return 0;
}

// Gives each test its own script, a connected in-process session and a CPU profile request. The
// session is connected with the address of script_, which as a member outlives the destroy in
// TearDown.
class InprocTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(kavu_network_element_connect_inproc(scripted_handler, &script_, &element_), KAVU_OK);
        const sockaddr_in src = net::ipv4("192.168.1.10", 80);
        const sockaddr_in dst = net::ipv4("192.168.2.20", 443);
        ASSERT_EQ(
            kavu_pathtrace_new_path_spec(reinterpret_cast<const sockaddr *>(&src),
                                         reinterpret_cast<const sockaddr *>(&dst), PT_PROT_TYPE_UDP, &spec_),
            KAVU_OK);
        // The 7 comes back as timeout_seconds in the request the handler sees.
        ASSERT_EQ(kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec_, 7, &request_), KAVU_OK);
    }
    void TearDown() override
    {
        kavu_pathtrace_destroy_request(&request_);
        kavu_pathtrace_destroy_path_spec(&spec_);
        EXPECT_EQ(kavu_network_element_destroy(&element_), KAVU_OK);
        EXPECT_EQ(element_, nullptr);
        // Covers the thread the test runs on; threads a test starts release their own records.
        kavu_util_pl_ipc_release_thread_records();
    }

    // Leaves code and null_reply alone, so with their defaults the handler takes its success path.
    void answer(const wire::TraceResponse &reply) { script_.reply = reply.SerializeAsString(); }

    Script script_;
    // These start as null because gtest runs TearDown even when an assertion in SetUp has failed
    // partway.
    network_element_t *element_ = nullptr;
    pathtrace_path_specifier_t *spec_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
};

// Follows one call both ways: the request is parsed back from the bytes the handler stored, then
// the scripted hops are looked for in the route and in the node list.
TEST_F(InprocTest, PrebuiltReplyBecomesTheGraph)
{
    EXPECT_EQ(kavu_network_element_get_state(element_), KAVU_STATE_CONNECTED);
    EXPECT_STREQ(kavu_network_element_get_target(element_), "inproc");
    answer(make_reply(3, PT_PROF_TYPE_SYSTEM_CPU));

    kavu_topology_graph_t *graph = nullptr;
    ASSERT_EQ(kavu_pathtrace_execute_request(element_, request_, &graph), KAVU_OK);
    ASSERT_NE(graph, nullptr);

    // The handler saw the request as it goes on the wire.
    wire::TraceRequest call;
    // Reading last_request without the mutex is fine here, since the only call has already
    // returned.
    ASSERT_TRUE(call.ParseFromString(script_.last_request));
    EXPECT_EQ(call.session_id(), element_->base.sessionId);
    EXPECT_EQ(call.profile(), wire::PROFILE_TYPE_CPU);
    EXPECT_EQ(call.timeout_seconds(), 7u);
    EXPECT_EQ(call.flow().protocol(), wire::IP_PROTOCOL_UDP);
    EXPECT_EQ(call.flow().source().address(), "192.168.1.10");
    EXPECT_EQ(call.flow().destination().address(), "192.168.2.20");

    pathtrace_route_t *route = nullptr;
    ASSERT_EQ(kavu_pathtrace_route_get(graph, &route), KAVU_OK);
    uint8_t successful = 0;
    ASSERT_EQ(kavu_pathtrace_route_get_nodes_successful(route, &successful), KAVU_OK);
    EXPECT_EQ(successful, 3);

    ASSERT_NE(graph->node_list, nullptr);
    uint32_t size = 0;
    ASSERT_EQ(graph->node_list->get_size(graph->node_list, &size), KAVU_OK);
    ASSERT_EQ(size, 3u);
    // Each list entry is a topology node whose pt_node_info points to the path-trace node. Entries
    // keep hop order, so indexes 0, 1 and 2 must show 11, 12 and 13.
    for (uint32_t i = 0; i < size; ++i) {
        void *entry = nullptr;
        ASSERT_EQ(graph->node_list->get_by_index(graph->node_list, i, &entry), KAVU_OK);
        auto *node =
            static_cast<pathtrace_node_t *>(static_cast<kavu_topology_node_t *>(entry)->pt_node_info);
        pathtrace_cpu_profile_t *cpu = nullptr;
        ASSERT_EQ(kavu_pathtrace_node_get_cpu_profile(node, &cpu), KAVU_OK);
        uint8_t one_min = 0;
        ASSERT_EQ(kavu_pathtrace_cpu_get_one_min_cpu_util(cpu, &one_min), KAVU_OK);
        EXPECT_EQ(one_min, 11 + i);  // make_hop: 10 + hop number
    }
    // The same variable receives the second graph, so the first is released before that call.
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);

    // The request is unchanged and runs again; each call reaches the handler once.
    ASSERT_EQ(kavu_pathtrace_execute_request(element_, request_, &graph), KAVU_OK);
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    EXPECT_EQ(script_.calls.load(), 2);
}

// Failures of the handler and replies that do not hold: the exception the stub records and the
// status execution returns, with the caller's graph left alone.
TEST_F(InprocTest, FailuresAndBadReplies)
{
    const std::string valid = make_reply(2, PT_PROF_TYPE_SYSTEM_CPU).SerializeAsString();
    struct Case {
        const char *name;
        int32_t code;
        // When this is null or empty, the exception text falls back to the name of the code, as in
        // the NOT_FOUND and UNAUTHENTICATED cases.
        const char *message;
        std::string reply;
        bool null_reply;
        // The handler's own code when it failed, or -1 when it returned 0 and its reply was then
        // rejected.
        int32_t exception_code;
        const char *exception_text;  // null: only the status is checked
        kavu_status_t status;
    };
    // Path-trace hops with status OK owe the requested measurement.
    wire::TraceResponse unmeasured = make_reply(2, PT_PROF_TYPE_ECHO);
    // The hops come without a CPU measurement and are then marked as path-trace nodes that
    // succeeded. The reply therefore parses, and is refused only by the check that follows
    // parsing.
    for (wire::Hop &hop : *unmeasured.mutable_hops()) {
        hop.set_node_type(wire::NODE_TYPE_PATHTRACE);
        hop.set_status(wire::NODE_STATUS_OK);
    }
    const std::string measuring_hops_without_cpu = unmeasured.SerializeAsString();
    // The first four cases fail in the handler; the rest return 0 and fail on the reply. An empty
    // reply is a valid protobuf message, so it gets past parsing and is refused for what it lacks.
    const Case cases[] = {
        {"unavailable with a message", 14, "element down", "", false, 14, "element down",
         KAVU_ERR_CONNECT_FAIL},
        {"not found without a message", 5, nullptr, "", false, 5, "NOT_FOUND", KAVU_ERR_NO_DATA},
        {"unauthenticated", 16, "", "", false, 16, "UNAUTHENTICATED", KAVU_ERR_AUTHEN_FAIL},
        {"a code beyond the table", 99, nullptr, "", false, 99, "unknown gRPC code", KAVU_ERR_IPC_FAILED},
        {"bytes that do not parse", 0, nullptr,
         std::string("\x0a\x05"
                     "ab",
                     4),
         false, -1, "the in-process element's reply does not parse", KAVU_ERR_INCONSISTENCY},
        {"a truncated reply", 0, nullptr, valid.substr(0, valid.size() - 3), false, -1,
         "the in-process element's reply does not parse", KAVU_ERR_INCONSISTENCY},
        {"a null reply with a length", 0, nullptr, "xyz", true, -1,
         "the in-process element's reply does not parse", KAVU_ERR_INCONSISTENCY},
        {"an empty reply", 0, nullptr, "", false, -1, nullptr, KAVU_ERR_INCONSISTENCY},
        {"hops without the requested profile", 0, nullptr, measuring_hops_without_cpu, false, -1, nullptr,
         KAVU_ERR_INCONSISTENCY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every setting is written in each round, so nothing carries over from the case before.
        script_.code = c.code;
        script_.message = c.message;
        script_.reply = c.reply;
        script_.null_reply = c.null_reply;

        // The stub itself.
        PathTraceRequestIDL record = PathTraceRequestIDL_new();
        ASSERT_NE(record, nullptr);
        // The case of hops without a profile depends on this, as a missing measurement only counts
        // when it was asked for.
        record->profile = PT_PROF_TYPE_SYSTEM_CPU;
        PathTraceGraphIDL answer = nullptr;
        ExceptionIDL exception = nullptr;
        const int32_t result = PathTrace_executeRequestIDL(&element_->apifd, element_->base.sessionId, record,
                                                           &answer, &exception);
        // Freed before the assertions, because a failing ASSERT leaves the function at once.
        PathTraceRequestIDL_free(record);
        EXPECT_EQ(result, c.status);
        EXPECT_EQ(answer, nullptr);
        ASSERT_NE(exception, nullptr);
        EXPECT_EQ(exception->code, c.exception_code);
        // The exception carries both views of a failure: code has the handler's value or -1,
        // context has the library status. For code 14 that is 14 and KAVU_ERR_CONNECT_FAIL.
        EXPECT_EQ(exception->context, c.status);
        if (c.exception_text != nullptr) {
            EXPECT_STREQ(exception->text, c.exception_text);
        }
        EXPECT_EQ(kavu_util_pl_ipc_failed(result, exception, "inproc_test"), c.status);

        // Execution passes the status on and hands nothing over.
        kavu_topology_graph_t *graph = nullptr;
        EXPECT_EQ(kavu_pathtrace_execute_request(element_, request_, &graph), c.status);
        EXPECT_EQ(graph, nullptr);
    }
}

// Two separate checks must refuse a closed session: the one in execution, and behind it the one in
// the stub.
TEST_F(InprocTest, DisconnectedSessionNeverCallsTheHandler)
{
    // A good reply is scripted so that a call slipping through would succeed and be noticed.
    answer(make_reply(1, PT_PROF_TYPE_SYSTEM_CPU));
    ASSERT_EQ(kavu_network_element_disconnect(element_), KAVU_OK);
    EXPECT_EQ(kavu_network_element_get_state(element_), KAVU_STATE_DISCONNECTED);
    kavu_topology_graph_t *graph = nullptr;
    EXPECT_EQ(kavu_pathtrace_execute_request(element_, request_, &graph), KAVU_ERR_NOT_CONNECTED);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "not connected to ne");

    // Past execution's own state check, the stub refuses the closed session too.
    __atomic_store_n(&element_->state, KAVU_STATE_CONNECTED, __ATOMIC_RELEASE);
    EXPECT_EQ(kavu_pathtrace_execute_request(element_, request_, &graph), KAVU_ERR_NOT_CONNECTED);
    // This text comes from the remote-call layer, which shows that the stub refused and not
    // execution's check, whose text was "not connected to ne".
    EXPECT_STREQ(kavu_util_pl_ipc_last_error(), "session is not connected");
    EXPECT_EQ(graph, nullptr);
    EXPECT_EQ(script_.calls.load(), 0);
}

// Each thread owns the records of its own calls; the handler is called from all at once.
TEST_F(InprocTest, ConcurrentCallersOnOneSession)
{
    // Set before any thread starts, which lets the handlers read it without the mutex.
    answer(make_reply(4, PT_PROF_TYPE_SYSTEM_CPU));
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    // Counts only graphs with exactly 4 nodes, so a mixed-up or partial reply leaves the total
    // short.
    std::atomic<int> traced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads share the session and the request, while each call has a graph pointer of
        // its own.
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                kavu_topology_graph_t *graph = nullptr;
                if (kavu_pathtrace_execute_request(element_, request_, &graph) == KAVU_OK &&
                    graph != nullptr && graph->node_list != nullptr) {
                    uint32_t size = 0;
                    graph->node_list->get_size(graph->node_list, &size);
                    traced.fetch_add(size == 4 ? 1 : 0);
                }
                kavu_topology_graph_destroy(&graph);
            }
            // Must run on this thread before it ends, since the release in TearDown acts for the
            // test's thread only.
            kavu_util_pl_ipc_release_thread_records();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // 4 threads with 25 calls each make 100 full graphs, and the handler must have run 100 times
    // as well.
    EXPECT_EQ(traced.load(), kThreads * kCalls);
    EXPECT_EQ(script_.calls.load(), kThreads * kCalls);
}

TEST(InprocConnect, RefusesNullArgumentsAndSurvivesAllocationFailure)
{
    Script script;
    network_element_t *element = nullptr;
    EXPECT_EQ(kavu_network_element_connect_inproc(nullptr, &script, &element), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null handler argument");
    EXPECT_EQ(kavu_network_element_connect_inproc(scripted_handler, &script, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), "Null element argument");
    EXPECT_EQ(element, nullptr);

    // Every allocation of the connect in turn; nothing is handed out or leaked when one fails.
    bool injected = true;
    // If connect makes N allocations, rounds 1 to N each fail one of them, and round N + 1 meets
    // no failure, succeeds and ends the loop.
    for (uint64_t nth = 1; injected; ++nth) {
        kavu_alloc_fail_reset();
        kavu_alloc_fail_at(nth, 0);
        const kavu_status_t status = kavu_network_element_connect_inproc(scripted_handler, &script, &element);
        // Read before the reset below, as this count tells whether the round reached its nth
        // allocation.
        injected = kavu_alloc_failures() > 0;
        kavu_alloc_fail_reset();
        if (injected) {
            EXPECT_EQ(status, KAVU_ERR_MEM_FAIL) << "allocation " << nth;
            EXPECT_EQ(element, nullptr);
        } else {
            EXPECT_EQ(status, KAVU_OK);
            // Success in the first round would mean that no allocation was ever made to fail and
            // the loop had tested nothing.
            EXPECT_GT(nth, 1u);
        }
    }
    // Releases the element from the last round, the only one that handed one out.
    EXPECT_EQ(kavu_network_element_destroy(&element), KAVU_OK);
}

}  // namespace
}  // namespace kavu::test
