// Several threads execute requests through one session at once; each must get the graph of
// its own request.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "execution_support.hpp"

namespace {

using namespace kavu::test;

// The element answers each request with hops named after the request's source port, and as
// many hops as that port modulo 4, plus one.
grpc::Status answer_by_port(const wire::TraceRequest &call, wire::TraceResponse *reply)
{
    const auto port = static_cast<uint16_t>(call.flow().source_port());
    // Ports 2000 to 2007 give 1, 2, 3, 4, 1, 2, 3 and 4 hops, so a graph swapped between
    // neighbouring threads shows a wrong length, and one swapped between threads four apart shows
    // a wrong hostname.
    const int hops = port % 4 + 1;
    *reply = make_reply(hops, PT_PROF_TYPE_SYSTEM_CPU);
    for (int i = 0; i < hops; ++i) {
        reply->mutable_hops(i)->set_hostname("p" + std::to_string(port) + "-" + std::to_string(i));
    }
    return grpc::Status::OK;
}

TEST(ExecutionConcurrency, ThreadsShareOneSession)
{
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    element.handle(answer_by_port);
    network_element_t *ne = connect_element(element.target());
    ASSERT_NE(ne, nullptr);

    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is taken by value because the loop changes it while the thread runs; ne and wrong are
        // shared by reference and outlive the threads, which are joined before the function ends.
        threads.emplace_back([&, t] {
            const uint16_t port = static_cast<uint16_t>(2000 + t);
            pathtrace_request_t *request = make_request(PT_PROF_TYPE_SYSTEM_CPU, 5, port);
            for (int round = 0; round < kRounds; ++round) {
                kavu_topology_graph_t *graph = nullptr;
                if (kavu_pathtrace_execute_request(ne, request, &graph) != KAVU_OK) {
                    ++wrong;
                    // A failed execution leaves graph null, so the round has nothing to destroy.
                    continue;
                }
                const auto nodes = nodes_of(graph);
                // A wrong count clears right, which also keeps the loop below from comparing
                // hostnames.
                bool right = nodes.size() == static_cast<size_t>(port % 4 + 1);
                for (size_t i = 0; right && i < nodes.size(); ++i) {
                    right = nodes[i]->hostname == "p" + std::to_string(port) + "-" + std::to_string(i) &&
                            nodes[i]->pt_node_info->profiles.u.cpu_profile.classID == PATHTRACE_CPU_CLASS;
                }
                if (!right) {
                    ++wrong;
                }
                kavu_topology_graph_destroy(&graph);
            }
            kavu_pathtrace_destroy_request(&request);
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // One call per execution: 8 threads times 20 rounds make 160, so a retried or shared call
    // would change the count.
    EXPECT_EQ(element.call_count(), kThreads * kRounds);
    kavu_network_element_destroy(&ne);
}

}  // namespace
