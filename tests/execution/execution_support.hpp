// Helpers of the execution suites: a session to a scripted element, a request over a fixed
// flow, log capture, and readers of the graph that execution hands over.
#ifndef KAVU_TESTS_EXECUTION_SUPPORT_HPP
#define KAVU_TESTS_EXECUTION_SUPPORT_HPP

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_topology.h"
#include "log_capture.hpp"
#include "pathtrace.h"
#include "pathtrace_private.h"
#include "record_bits.hpp"
#include "scripted_element.hpp"
#include "test_sockaddr.hpp"

namespace kavu::test {

inline constexpr const char *kExecute = "kavu_pathtrace_execute_request";

using net::as_sockaddr;
using net::ipv4;

// A graph handle no call ever stores, to see that an out-parameter stayed untouched.
inline kavu_topology_graph_t *graph_sentinel()
{
    return sentinel<kavu_topology_graph_t>();
}

// A request for profile over 192.168.1.10:80 -> 192.168.2.20:443, UDP.
inline pathtrace_request_t *make_request(int32_t profile, uint16_t timeout, uint16_t src_port = 80)
{
    const sockaddr_in src = ipv4("192.168.1.10", src_port);
    const sockaddr_in dst = ipv4("192.168.2.20", 443);
    pathtrace_path_specifier_t *spec = nullptr;
    pathtrace_request_t *request = nullptr;
    EXPECT_EQ(kavu_pathtrace_new_path_spec(as_sockaddr(src), as_sockaddr(dst), PT_PROT_TYPE_UDP, &spec),
              KAVU_OK);
    EXPECT_EQ(
        kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile), spec, timeout, &request),
        KAVU_OK);
    kavu_pathtrace_destroy_path_spec(&spec);
    return request;
}

// Connects to target, waiting for the channel.
inline network_element_t *connect_element(const std::string &target, uint32_t call_margin_ms = 5000)
{
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    options.call_margin_ms = call_margin_ms;
    network_element_t *element = nullptr;
    EXPECT_EQ(kavu_network_element_connect(target.c_str(), &options, &element), KAVU_OK)
        << kavu_pl_get_dynamic_errstr();
    return element;
}

// Releases a graph at the end of a scope.
struct GraphGuard {
    kavu_topology_graph_t *graph = nullptr;
    GraphGuard() = default;
    GraphGuard(const GraphGuard &) = delete;
    GraphGuard &operator=(const GraphGuard &) = delete;
    ~GraphGuard()
    {
        if (graph != nullptr) {
            EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
        }
    }
};

// The topology nodes of a graph, in list order (none when it has no list).
inline std::vector<kavu_topology_node_t *> nodes_of(kavu_topology_graph_t *graph)
{
    std::vector<kavu_topology_node_t *> nodes;
    kavu_collection_t *list = graph->node_list;
    if (list == nullptr) {
        return nodes;
    }
    uint32_t size = 0;
    EXPECT_EQ(list->get_size(list, &size), KAVU_OK);
    for (uint32_t i = 0; i < size; ++i) {
        void *element = nullptr;
        EXPECT_EQ(list->get_by_index(list, i, &element), KAVU_OK);
        nodes.push_back(static_cast<kavu_topology_node_t *>(element));
    }
    return nodes;
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_EXECUTION_SUPPORT_HPP
