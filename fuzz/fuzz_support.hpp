// Pieces shared by the fuzz targets: a stop that libFuzzer reports as a finding, an
// in-process element whose handler answers with bytes the target sets, requests of each
// profile type, and a walk over a graph that calls every accessor and renderer on it.
#ifndef KAVU_FUZZ_SUPPORT_HPP
#define KAVU_FUZZ_SUPPORT_HPP

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_ipc.h"
#include "kavu_topology.h"
#include "pathtrace.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"
#include "test_sockaddr.hpp"

namespace kavu::fuzz {

// A broken expectation: printed, then abort(), which libFuzzer records as a crash with its input.
[[noreturn]] inline void fail(const char *what, long long got, long long expected)
{
    std::fprintf(stderr, "fuzz expectation failed: %s: got %lld, expected %lld\n", what, got, expected);
    std::abort();
}

inline void expect_eq(const char *what, long long got, long long expected)
{
    if (got != expected) {
        fail(what, got, expected);
    }
}

// The bytes the in-process element answers with on this thread.
struct Reply {
    const void *data = nullptr;
    size_t size = 0;
};
inline thread_local Reply t_reply;

inline int32_t reply_handler(void *, const void *, size_t, const void **reply, size_t *reply_len,
                             const char **)
{
    *reply = t_reply.data;
    *reply_len = t_reply.size;
    return 0;
}

// Lines are formatted (hostnames, interface names and addresses from the answer go through
// the log's formatting) and dropped.
inline void drop_log_line(void *, const void *, kavu_log_level_e, const char *, const char *,
                          const char *line)
{
    volatile size_t length = std::strlen(line);
    (void)length;
}

// The session of a target: one in-process element for the whole run, the log at debug level.
inline network_element_t *inproc_element()
{
    static network_element_t *element = [] {
        kavu_log_set_handler(drop_log_line, nullptr);
        kavu_log_set_level(KAVU_LOG_LEVEL_DEBUG);
        network_element_t *made = nullptr;
        if (kavu_network_element_connect_inproc(reply_handler, nullptr, &made) != KAVU_OK) {
            std::abort();
        }
        return made;
    }();
    return element;
}

using kavu::test::net::as_sockaddr;
using kavu::test::net::ipv4;

// A request of each profile type (0 to 4) for one flow, made once and kept for the run.
inline pathtrace_request_t *request_for(int profile)
{
    static const std::array<pathtrace_request_t *, PT_PROF_TYPE_MAX> requests = [] {
        std::array<pathtrace_request_t *, PT_PROF_TYPE_MAX> made{};
        const sockaddr_in src = ipv4("10.10.1.10", 40000);
        const sockaddr_in dst = ipv4("10.20.10.20", 443);
        pathtrace_path_specifier_t *spec = nullptr;
        if (kavu_pathtrace_new_path_spec(as_sockaddr(src), as_sockaddr(dst), PT_PROT_TYPE_TCP, &spec) !=
            KAVU_OK) {
            std::abort();
        }
        for (int p = 0; p < PT_PROF_TYPE_MAX; ++p) {
            if (kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(p), spec, 5, &made[p]) !=
                KAVU_OK) {
                std::abort();
            }
        }
        kavu_pathtrace_destroy_path_spec(&spec);
        return made;
    }();
    return requests.at(static_cast<size_t>(profile));
}

// Releases a text a renderer or getter handed out, after reading it to its end.
inline void consume(char *text)
{
    if (text != nullptr) {
        volatile size_t length = std::strlen(text);
        (void)length;
        std::free(text);
    }
}

// A getter called with a scratch out-parameter of its type; the value is read so that an
// uninitialised write would be seen by the sanitizers.
template <typename Handle, typename Out>
void read_field(kavu_status_t (*getter)(Handle, Out *), Handle handle)
{
    Out value{};
    if (getter(handle, &value) == KAVU_OK) {
        volatile unsigned char first = reinterpret_cast<const unsigned char *>(&value)[0];
        (void)first;
    }
}

template <typename Handle, typename... Out>
void read_fields(Handle handle, kavu_status_t (*...getters)(Handle, Out *))
{
    (read_field(getters, handle), ...);
}

template <typename Profile>
void render(kavu_status_t (*to_string)(Profile *, char **), Profile *profile)
{
    char *text = nullptr;
    if (to_string(profile, &text) == KAVU_OK) {
        consume(text);
    }
}

inline void walk_echo(pathtrace_echo_profile_t *echo)
{
    sockaddr address{};
    kavu_pathtrace_echo_get_reachability_addr(echo, &address);
    char name[64];
    kavu_pathtrace_echo_get_ingress_intf_name(echo, name);
    expect_eq("ingress name terminated", std::memchr(name, 0, sizeof name) != nullptr, 1);
    kavu_pathtrace_echo_get_egress_intf_name(echo, name);
    expect_eq("egress name terminated", std::memchr(name, 0, sizeof name) != nullptr, 1);
    for (uint32_t len : {0u, 8u, static_cast<uint32_t>(INET_ADDRSTRLEN)}) {
        char addr_buf[INET_ADDRSTRLEN] = "unchanged";
        char *text = nullptr;
        if (kavu_pathtrace_echo_profile_to_string(echo, &text, addr_buf, len) == KAVU_OK) {
            consume(text);
        }
    }
}

// Every profile accessor the node offers; the node tells which profile it reports, and the
// profile functions refuse a record of another class.
inline void walk_profiles(pathtrace_node_t *node)
{
    pathtrace_echo_profile_t *echo = nullptr;
    if (kavu_pathtrace_node_get_echo_profile(node, &echo) == KAVU_OK) {
        walk_echo(echo);
    }
    pathtrace_cpu_profile_t *cpu = nullptr;
    if (kavu_pathtrace_node_get_cpu_profile(node, &cpu) == KAVU_OK) {
        read_fields(cpu, kavu_pathtrace_cpu_get_one_min_cpu_util, kavu_pathtrace_cpu_get_five_min_cpu_util,
                    kavu_pathtrace_cpu_get_collection_timestamp);
        render(kavu_pathtrace_cpu_profile_to_string, cpu);
    }
    pathtrace_memory_profile_t *memory = nullptr;
    if (kavu_pathtrace_node_get_memory_profile(node, &memory) == KAVU_OK) {
        read_fields(memory, kavu_pathtrace_memory_get_prof_proc_mem_util,
                    kavu_pathtrace_memory_get_collection_timestamp);
        render(kavu_pathtrace_memory_profile_to_string, memory);
    }
    pathtrace_intf_profile_t *intf = nullptr;
    if (kavu_pathtrace_node_get_intf_profile(node, &intf) == KAVU_OK) {
        read_fields(intf, kavu_pathtrace_intf_get_collection_timestamp,
                    kavu_pathtrace_intf_get_octet_input_ingress, kavu_pathtrace_intf_get_octet_output_egress,
                    kavu_pathtrace_intf_get_pkts_errored_ingress, kavu_pathtrace_intf_get_pkts_errored_egress,
                    kavu_pathtrace_intf_get_pkts_discarded_ingress,
                    kavu_pathtrace_intf_get_pkts_discarded_egress, kavu_pathtrace_intf_get_ingress_intf_speed,
                    kavu_pathtrace_intf_get_egress_intf_speed);
        render(kavu_pathtrace_intf_profile_to_string, intf);
    }
    pathtrace_perfmon_profile_t *perfmon = nullptr;
    if (kavu_pathtrace_node_get_perfmon_profile(node, &perfmon) == KAVU_OK) {
        read_fields(perfmon, kavu_pathtrace_perfmon_get_source_addr, kavu_pathtrace_perfmon_get_dest_addr,
                    kavu_pathtrace_perfmon_get_ip_protocol,
                    kavu_pathtrace_perfmon_get_loss_of_measurement_confidence,
                    kavu_pathtrace_perfmon_get_media_stop_event_occured, kavu_pathtrace_perfmon_get_ip_dscp,
                    kavu_pathtrace_perfmon_get_ip_ttl, kavu_pathtrace_perfmon_get_ip_byte_rate,
                    kavu_pathtrace_perfmon_get_ip_byte_count, kavu_pathtrace_perfmon_get_ip_packet_count,
                    kavu_pathtrace_perfmon_get_flow_count, kavu_pathtrace_perfmon_get_flow_dirn);
        char *status = nullptr;
        if (kavu_pathtrace_perfmon_get_route_fwd_status(perfmon, &status) == KAVU_OK) {
            consume(status);
        }
        render(kavu_pathtrace_perfmon_profile_to_string, perfmon);
    }
}

inline void walk_node(pathtrace_node_t *node)
{
    read_fields(node, kavu_pathtrace_node_get_ip_ttl, kavu_pathtrace_node_get_node_index,
                kavu_pathtrace_node_get_tr_rtt, kavu_pathtrace_node_get_node_status,
                kavu_pathtrace_node_get_node_type);
    render(kavu_pathtrace_node_to_string, node);
    walk_profiles(node);
}

inline void walk_route(kavu_topology_graph_t *graph)
{
    pathtrace_route_t *route = nullptr;
    if (kavu_pathtrace_route_get(graph, &route) != KAVU_OK) {
        fail("route of a graph that execution handed over", 1, 0);
    }
    read_fields(route, kavu_pathtrace_route_get_route_index, kavu_pathtrace_route_get_route_status,
                kavu_pathtrace_route_get_traceroute_status, kavu_pathtrace_route_get_profile_type,
                kavu_pathtrace_route_get_nodes_successful, kavu_pathtrace_route_get_nodes_errored,
                kavu_pathtrace_route_get_nodes_no_data, kavu_pathtrace_route_get_collection_ts,
                kavu_pathtrace_route_get_last_rc_ts, kavu_pathtrace_route_get_non_pt_nodes);
    render(kavu_pathtrace_route_to_string, route);
}

// Calls visit on every topology node of the graph's list, in order, through an iterator.
template <typename Visit>
void for_each_node(kavu_topology_graph_t *graph, Visit visit)
{
    kavu_collection_t *list = graph->node_list;
    if (list == nullptr) {
        return;
    }
    kavu_iterator_t *iterator = nullptr;
    if (list->get_iterator(list, &iterator) != KAVU_OK) {
        fail("iterator over a node list", 1, 0);
    }
    void *element = nullptr;
    while (kavu_iterator_next(iterator, &element) == KAVU_OK) {
        visit(static_cast<kavu_topology_node_t *>(element));
    }
    kavu_iterator_destroy(&iterator);
}

// Route, each node and its profiles, with every accessor and renderer.
inline void walk_graph(kavu_topology_graph_t *graph)
{
    walk_route(graph);
    for_each_node(graph, [](kavu_topology_node_t *node) { walk_node(node->pt_node_info); });
}

}  // namespace kavu::fuzz

#endif  // KAVU_FUZZ_SUPPORT_HPP
