// Sixteen threads trace a thousand times each through one session. Every trace must bring
// back the graph of the thread's own request; now and then each thread provokes a failure of
// its own (a null graph argument, or an allocation failure through its own allocator seam)
// and checks that its error string says so, that it stays so while the other threads keep
// succeeding, and that the other threads' traces never see its fault.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "faults_support.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_core.h"
#include "pathtrace.h"
#include "scripted_element.hpp"

namespace {

using namespace kavu::test;
using namespace std::chrono_literals;

constexpr int kThreads = 16;
constexpr int kTraces = 1000;
constexpr int kHops = 2;
constexpr int kProvokeEvery = 100;
constexpr uint16_t kFirstPort = 3000;

// The element answers each request with kHops hops named after the request's source port.
grpc::Status answer_by_port(const wire::TraceRequest &call, wire::TraceResponse *reply)
{
    const auto port = static_cast<uint16_t>(call.flow().source_port());
    *reply = make_reply(kHops, PT_PROF_TYPE_SYSTEM_CPU);
    for (int i = 0; i < kHops; ++i) {
        reply->mutable_hops(i)->set_hostname("p" + std::to_string(port) + "-" + std::to_string(i));
    }
    return grpc::Status::OK;
}

// The failure a thread provokes on itself: even threads pass a null graph argument, odd
// threads make their own next allocation fail.
struct Provoked {
    kavu_status_t status;
    const char *text;
};

Provoked provoke(network_element_t *element, pathtrace_request_t *request, int thread)
{
    if (thread % 2 == 0) {
        return {kavu_pathtrace_execute_request(element, request, nullptr), "Null graph argument"};
    }
    kavu_topology_graph_t *graph = nullptr;
    kavu_alloc_fail_at(1, 0);
    const kavu_status_t status = kavu_pathtrace_execute_request(element, request, &graph);
    kavu_alloc_fail_reset();
    return {status, "request idl Allocation failure"};
}

bool error_string_is(const Provoked &provoked)
{
    const char *text = kavu_pl_get_dynamic_errstr();
    return text != nullptr && std::strcmp(text, provoked.text) == 0 &&
           kavu_pl_get_dynamic_errcode() == provoked.status;
}

struct Tally {
    std::atomic<int> traced{0};       // traces that brought back the thread's own graph
    std::atomic<int> wrong_graph{0};  // traces that failed or brought back another graph
    std::atomic<int> wrong_error{0};  // provoked failures whose status or error string was not the thread's
    std::atomic<int> finished{0};     // threads done
};

void run_thread(network_element_t *element, int thread, Tally &tally)
{
    const auto port = static_cast<uint16_t>(kFirstPort + thread);
    const std::string prefix = "p" + std::to_string(port) + "-";
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_SYSTEM_CPU, 10, port);
    kavu_pl_clear_dynamic_errstr();
    Provoked last{KAVU_OK, nullptr};
    for (int i = 0; i < kTraces; ++i) {
        kavu_topology_graph_t *graph = nullptr;
        if (kavu_pathtrace_execute_request(element, request, &graph) != KAVU_OK || graph == nullptr) {
            ++tally.wrong_graph;
            continue;
        }
        const auto nodes = nodes_of(graph);
        bool own = nodes.size() == kHops;
        for (size_t n = 0; own && n < nodes.size(); ++n) {
            own = nodes[n]->hostname == prefix + std::to_string(n) &&
                  nodes[n]->pt_node_info->profiles.u.cpu_profile.classID == PATHTRACE_CPU_CLASS;
        }
        kavu_topology_graph_destroy(&graph);
        ++(own ? tally.traced : tally.wrong_graph);
        // A success leaves the error string of the thread's last failure as it was.
        if (last.text != nullptr && !error_string_is(last)) {
            ++tally.wrong_error;
        }

        // Each thread at its own phase, so that the others keep tracing while it waits.
        if (i % kProvokeEvery == thread * kProvokeEvery / kThreads) {
            last = provoke(element, request, thread);
            const kavu_status_t expected = thread % 2 == 0 ? KAVU_ERR_BAD_ARGUMENT : KAVU_ERR_MEM_FAIL;
            if (last.status != expected || !error_string_is(last)) {
                ++tally.wrong_error;
            }
            // Let the other threads succeed a while (unless they are done), then look again.
            const int seen = tally.traced.load();
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (tally.traced.load() < seen + 2 * kThreads && tally.finished.load() < kThreads - 1 &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            if (!error_string_is(last)) {
                ++tally.wrong_error;
            }
        }
    }
    kavu_pathtrace_destroy_request(&request);
    ++tally.finished;
}

TEST(Concurrency, SixteenThreadsTraceAThousandTimesThroughOneSession)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    element.handle(answer_by_port);
    SessionGuard session(element.target(), session_options(5000, 5000));
    ASSERT_EQ(session.status(), KAVU_OK);

    Tally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(run_thread, session.get(), t, std::ref(tally));
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(tally.traced.load(), kThreads * kTraces);
    EXPECT_EQ(tally.wrong_graph.load(), 0);
    EXPECT_EQ(tally.wrong_error.load(), 0);
    // Every trace made one call; a provoked failure makes none.
    EXPECT_EQ(element.call_count(), kThreads * kTraces);
    EXPECT_EQ(kavu_network_element_get_state(session.get()), KAVU_STATE_CONNECTED);
}

}  // namespace
