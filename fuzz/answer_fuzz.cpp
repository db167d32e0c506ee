// Answer bytes: the first byte picks the requested profile type, the rest is what the element
// answers (a serialized ExecuteRequestReply, or anything at all). The answer goes through the
// core's decoder and checks and through execution; a graph that comes out is walked with
// every route, node and profile accessor and renderer, checked against the answer, and
// released.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "pathtrace.pb.h"
#include "pathtrace_private.h"

namespace {

namespace pb = kavu::pathtrace::v1;
using kavu::fuzz::expect_eq;

// The graph holds what the answer said: the route's summary with its widening rules, one
// topology node per hop that is present (null entries skipped), in order, with the hop's
// name and numbers.
void check_against_answer(const pb::ExecuteRequestReply &reply, kavu_topology_graph_t *graph)
{
    const pb::PathTraceGraphIDL &answer = reply.graph();
    const pathtrace_route_t *route = graph->pt_route_info;
    expect_eq("route_index", route->route_index, static_cast<uint16_t>(static_cast<int8_t>(answer.route_index())));
    expect_eq("nodes_errored", route->nodes_errored, static_cast<uint8_t>(answer.nodes_errored()));
    expect_eq("collection_timestamp", route->collection_timestamp, answer.collection_timestamp());

    int hops = 0;
    for (const pb::PathTraceNodeEntry &entry : answer.node_list().entries()) {
        hops += entry.has_hop() ? 1 : 0;
    }
    // A list whenever the answer's list has entries, even when every entry is null.
    expect_eq("node list present", graph->node_list != nullptr, answer.node_list().entries_size() > 0);
    int at = 0;
    kavu::fuzz::for_each_node(graph, [&](kavu_topology_node_t *node) {
        while (!answer.node_list().entries(at).has_hop()) {
            ++at;
        }
        const pb::PathTraceNodeIDL &hop = answer.node_list().entries(at++).hop();
        expect_eq("hostname", node->hostname != nullptr && hop.hostname() == node->hostname, 1);
        expect_eq("node_index", node->pt_node_info->node_index, static_cast<uint8_t>(hop.node_index()));
        expect_eq("rtt", node->pt_node_info->rtt, static_cast<uint16_t>(hop.rtt()));
        int32_t reported = 0; // an enumeration field holds any 32-bit value: read it as one
        std::memcpy(&reported, &node->pt_node_info->profiles.profile_type, sizeof reported);
        expect_eq("reported profile type", reported, static_cast<int8_t>(hop.profiles().profile_type()));
        --hops;
    });
    expect_eq("hops in the node list", hops, 0);
}

} // namespace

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
    const kavu_status_t status = kavu_pathtrace_execute_request(element, kavu::fuzz::request_for(profile), &graph);
    if (status != KAVU_OK) {
        expect_eq("graph left alone after a failure", graph == untouched, 1);
    } else {
        pb::ExecuteRequestReply reply;
        expect_eq("accepted answer parses", reply.ParseFromArray(data + 1, static_cast<int>(size - 1)), 1);
        check_against_answer(reply, graph);
        kavu::fuzz::walk_graph(graph);
        expect_eq("graph released", kavu_topology_graph_destroy(&graph), KAVU_OK);
    }
    kavu_util_pl_ipc_release_thread_records();
    return 0;
}
