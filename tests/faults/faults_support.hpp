// Helpers of the fault suites: sessions with chosen options, a fixed description of a graph
// (to tell whether two traces handed out the same thing), and a leak check that a test can
// run between cases when LeakSanitizer is in the build.
#ifndef KAVU_TESTS_FAULTS_SUPPORT_HPP
#define KAVU_TESTS_FAULTS_SUPPORT_HPP

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "error_text.hpp"
#include "execution_support.hpp"
#include "kavu_element.h"
#include "kavu_topology.h"
#include "pathtrace_flow.h"
#include "pathtrace_private.h"
#include "session_guard.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kavu::test {

// Options for a session: the defaults with the given connect wait, call margin and receive
// limit (0 keeps the default limit).
inline kavu_element_options_t session_options(uint32_t connect_timeout_ms, uint32_t call_margin_ms,
                                              uint32_t max_receive_bytes = 0)
{
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    options.connect_timeout_ms = connect_timeout_ms;
    options.call_margin_ms = call_margin_ms;
    if (max_receive_bytes != 0) {
        options.max_receive_bytes = max_receive_bytes;
    }
    return options;
}

// Everything a graph holds, as one text: the route record, and for each topology node its
// host name and its node record, the route forwarding status text of a performance-monitor
// profile in place of its address (or nothing of it, without with_status_text). Two traces
// that handed out the same graph give the same text. Allocates nothing through the core's
// allocator.
// A node record as describe_graph() gives it.
inline std::string describe_node(const pathtrace_node_t *node, bool with_status_text = true)
{
    if (node == nullptr) {
        return "(no record)";
    }
    std::string text;
    pathtrace_node_t record;
    std::memcpy(&record, node, sizeof record);  // padding included
    pathtrace_perfmon_profile_t &perfmon = record.profiles.u.perfmon_profile;
    if (perfmon.classID == PATHTRACE_PERFMON_CLASS) {
        if (with_status_text) {
            text += perfmon.route_fwd_status != nullptr ? perfmon.route_fwd_status : "(no status text)";
        }
        perfmon.route_fwd_status = nullptr;
    }
    return text + bytes_of(record);
}

inline std::string describe_graph(kavu_topology_graph_t *graph, bool with_status_text = true)
{
    std::string text = bytes_of(graph->base) + bytes_of(graph->type);
    text += graph->pt_route_info != nullptr ? bytes_of(*graph->pt_route_info) : "(no route)";
    text += graph->node_list != nullptr ? "list" : "(no list)";
    for (kavu_topology_node_t *node : nodes_of(graph)) {
        text += "|" + std::string(node->hostname != nullptr ? node->hostname : "(null)") + "|";
        text += describe_node(node->pt_node_info, with_status_text);
    }
    return text;
}

// Everything a flow result holds, in the same way: its route, and each hop's host name,
// addresses and node record.
inline std::string describe_flow_result(pathtrace_flow_result_t *result, bool with_status_text = true)
{
    pathtrace_route_t *route = nullptr;
    uint32_t count = 0;
    if (kavu_pathtrace_flow_result_get_route(result, &route) != KAVU_OK ||
        kavu_pathtrace_flow_result_get_hop_count(result, &count) != KAVU_OK) {
        return "(not a result)";
    }
    std::string text = bytes_of(*route);
    for (uint32_t i = 0; i < count; ++i) {
        const pathtrace_flow_hop_t *hop = nullptr;
        if (kavu_pathtrace_flow_result_get_hop(result, i, &hop) != KAVU_OK) {
            return text + "(no hop)";
        }
        text += "|" + std::string(hop->hostname) + "|" + bytes_of(hop->reachability_addr) +
                bytes_of(hop->perfmon_source_addr) + bytes_of(hop->perfmon_dest_addr) +
                describe_node(hop->node, with_status_text);
    }
    return text;
}

// True when LeakSanitizer finds no leak now (always true in a build without it).
inline bool no_leaks_now()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_FAULTS_SUPPORT_HPP
