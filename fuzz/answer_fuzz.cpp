// Answer bytes: the first byte picks the requested profile type, the rest is what the element
// answers (a serialized TraceResponse, or anything at all). The answer goes through the
// core's decoder and checks and through execution; a graph that comes out is walked with
// every route, node and profile accessor and renderer, checked against the answer, and
// released.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "pathtrace.pb.h"
#include "pathtrace_private.h"
#include "record_bits.hpp"

namespace {

namespace pb = kavu::pathtrace::v1;
using kavu::fuzz::expect_eq;

// A hop that did not answer: no field set; the client keeps it as a null entry.
bool silent(const pb::Hop &hop)
{
    return hop.ByteSizeLong() == 0;
}

// The C value of a path-trace enumeration's wire value (0, unspecified, leaves the record's 0).
int c_value(int wire_value)
{
    return wire_value > 0 ? wire_value - 1 : wire_value;
}

// The graph holds what the answer said: the route's summary with its widening rules, one
// topology node per hop that answered (silent hops skipped), in order, with the hop's name
// and numbers.
void check_against_answer(const pb::TraceResponse &answer, kavu_topology_graph_t *graph)
{
    const pathtrace_route_t *route = graph->pt_route_info;
    expect_eq("route_index", route->route_index,
              static_cast<uint16_t>(static_cast<int8_t>(static_cast<uint8_t>(answer.route_index()))));
    expect_eq("nodes_errored", route->nodes_errored, static_cast<uint8_t>(answer.nodes_errored()));
    expect_eq("collection_timestamp", route->collection_timestamp, answer.collection_time());

    int hops = 0;
    for (const pb::Hop &hop : answer.hops()) {
        hops += silent(hop) ? 0 : 1;
    }
    // A list whenever the answer has hops, even when every hop is silent.
    expect_eq("node list present", graph->node_list != nullptr, answer.hops_size() > 0);
    int at = 0;
    kavu::fuzz::for_each_node(graph, [&](kavu_topology_node_t *node) {
        while (silent(answer.hops(at))) {
            ++at;
        }
        const pb::Hop &hop = answer.hops(at++);
        expect_eq("hostname", node->hostname != nullptr && hop.hostname() == node->hostname, 1);
        expect_eq("node_index", node->pt_node_info->node_index, static_cast<uint8_t>(hop.index()));
        expect_eq("rtt", node->pt_node_info->rtt, static_cast<uint16_t>(hop.rtt_ms()));
        // The precise round trip: rtt_us as sent, else whole milliseconds, else no reply.
        uint32_t rtt_us = 0;
        const kavu_status_t precise = kavu_pathtrace_node_get_rtt_us(node->pt_node_info, &rtt_us);
        expect_eq("rtt_us status", precise,
                  hop.has_rtt_us() || hop.has_rtt_ms() ? KAVU_OK : KAVU_ERR_NO_DATA);
        expect_eq("rtt_us", rtt_us,
                  hop.has_rtt_us()   ? hop.rtt_us()
                  : hop.has_rtt_ms() ? uint32_t{static_cast<uint16_t>(hop.rtt_ms())} * 1000u
                                     : 0u);
        // An enumeration field holds any 32-bit value: read it as one.
        const int32_t reported = kavu::test::bits32(node->pt_node_info->profiles.profile_type);
        expect_eq("reported profile type", reported, static_cast<int8_t>(c_value(hop.profile_type())));
        --hops;
    });
    expect_eq("hops in the node list", hops, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    network_element_t *element = kavu::fuzz::inproc_element();
    const int profile = data[0] % PT_PROF_TYPE_MAX;
    kavu::fuzz::t_reply = {data + 1, size - 1};

    kavu_topology_graph_t *const untouched = reinterpret_cast<kavu_topology_graph_t *>(uintptr_t{0x6b6b6b6b});
    kavu_topology_graph_t *graph = untouched;
    const kavu_status_t status =
        kavu_pathtrace_execute_request(element, kavu::fuzz::request_for(profile), &graph);
    if (status != KAVU_OK) {
        expect_eq("graph left alone after a failure", graph == untouched, 1);
    } else {
        pb::TraceResponse reply;
        expect_eq("accepted answer parses", reply.ParseFromArray(data + 1, static_cast<int>(size - 1)), 1);
        check_against_answer(reply, graph);
        kavu::fuzz::walk_graph(graph);
        expect_eq("graph released", kavu_topology_graph_destroy(&graph), KAVU_OK);
    }
    kavu_util_pl_ipc_release_thread_records();
    return 0;
}
