// Route record of a trace: fetching it from the graph, its getters, destroy and rendering;
// the graph's destination port state and its hops' probes_from_element, which the seed's
// records have no field for.
#include "pathtrace_route.h"

#include "accessor.hpp"
#include "execution.hpp"
#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_collection.h"
#include "kavu_core.h"
#include "kavu_release_private.hpp"
#include "kavu_topology.h"
#include "topology_node.h"

namespace {

using namespace kavu::detail;

// Gives access to the route record that a topology graph holds. A caller takes the record from the
// graph with kavu_pathtrace_route_get and passes it to the getters, which go through route_field
// with one member each, or to the renderer. Two further functions start from the graph itself:
// they validate it, pick out its route record or the node record of one hop, and let kavu::exec
// read the value from that. The record can be null when the graph has none, so the pointer needs a
// test before use.
template <auto Field, typename Out>
kavu_status_t route_field(const pathtrace_route_t *route, Out *out) noexcept
{
    return get_field<PATHTRACE_ROUTE_CLASS, Field>(route, out, kNullArgument);
}

// Validates a graph handle, with the error string that names it.
kavu_status_t valid_graph(const kavu_topology_graph_t *graph)
{
    // The two functions that read through kavu::exec call this first, because they look inside the
    // graph themselves. kavu_pathtrace_route_get leaves the check to get_with.
    const kavu_status_t rc = kavu_util_pl_api_init(graph, TOPOLOGY_GRAPH_CLASS);
    return rc == KAVU_OK ? KAVU_OK : fail(rc, "Invalid graph handle");
}

// The node record of the graph's hop at index, or null past the last hop.
const pathtrace_node_t *graph_hop(kavu_topology_graph_t &graph, uint32_t index)
{
    kavu_collection_t *const list = graph.node_list;
    void *element = nullptr;
    // The order of the tests matters: the list must exist before its method is called, and the
    // element is looked at only after the call has succeeded. As element starts as null, a call
    // that succeeds without setting it also ends in null.
    if (list == nullptr || list->get_by_index(list, index, &element) != KAVU_OK || element == nullptr) {
        return nullptr;
    }
    // A hop can be in the list and have no node record, in which case this is null as well. The
    // caller sees the same result as for an index past the end.
    return static_cast<const kavu_topology_node_t *>(element)->pt_node_info;
}

}  // namespace

extern "C" {

kavu_status_t kavu_pathtrace_graph_get_destination_port_state(kavu_topology_graph_t *topology_graph,
                                                              pathtrace_port_state_e *state)
{
    const kavu_status_t rc = valid_graph(topology_graph);
    // The graph is dereferenced only once the check has passed. Its route record is handed on as
    // it is, null included.
    return rc != KAVU_OK ? rc : kavu::exec::read_port_state(topology_graph->pt_route_info, state);
}

kavu_status_t kavu_pathtrace_graph_get_hop_probes_from_element(kavu_topology_graph_t *topology_graph,
                                                               uint32_t index, uint8_t *from_element)
{
    const kavu_status_t rc = valid_graph(topology_graph);
    // graph_hop takes a reference, so the handle may be dereferenced only in this branch, after
    // validation.
    return rc != KAVU_OK
               ? rc
               : kavu::exec::read_probes_from_element(graph_hop(*topology_graph, index), from_element);
}

kavu_status_t kavu_pathtrace_route_get(kavu_topology_graph_t *topology_graph, pathtrace_route_t **route)
{
    // The graph lends its own route record (null when it holds none).
    return get_with<TOPOLOGY_GRAPH_CLASS>(topology_graph, route, kNullArgument,
                                          [](const kavu_topology_graph_t &graph, pathtrace_route_t *&out) {
                                              // No copy is made, so the caller gets the very
                                              // record that the port state is read from. The
                                              // status is KAVU_OK even for a null record, so
                                              // testing the status alone is not enough.
                                              out = graph.pt_route_info;
                                              return KAVU_OK;
                                          });
}

kavu_status_t kavu_pathtrace_route_get_route_index(pathtrace_route_t *route, uint16_t *route_index)
{
    return route_field<&pathtrace_route_t::route_index>(route, route_index);
}

kavu_status_t kavu_pathtrace_route_get_route_status(pathtrace_route_t *route,
                                                    pathtrace_route_status_e *route_status)
{
    return route_field<&pathtrace_route_t::route_status>(route, route_status);
}

// This is a separate enumeration from the route status, with its own numbers: 1 means IN_PROGRESS
// here but OK there. Each needs its own name function.
kavu_status_t kavu_pathtrace_route_get_traceroute_status(pathtrace_route_t *route,
                                                         pathtrace_traceroute_status_e *traceroute_status)
{
    return route_field<&pathtrace_route_t::traceroute_status>(route, traceroute_status);
}

kavu_status_t kavu_pathtrace_route_get_profile_type(pathtrace_route_t *route,
                                                    pathtrace_profile_type_e *profile_type)
{
    return route_field<&pathtrace_route_t::profile>(route, profile_type);
}

// The node counts are 8-bit fields, so each can hold at most 255.
kavu_status_t kavu_pathtrace_route_get_nodes_successful(pathtrace_route_t *route, uint8_t *nodes_successful)
{
    return route_field<&pathtrace_route_t::nodes_successful>(route, nodes_successful);
}

kavu_status_t kavu_pathtrace_route_get_nodes_errored(pathtrace_route_t *route, uint8_t *nodes_errored)
{
    return route_field<&pathtrace_route_t::nodes_errored>(route, nodes_errored);
}

kavu_status_t kavu_pathtrace_route_get_nodes_no_data(pathtrace_route_t *route, uint8_t *nodes_no_data)
{
    return route_field<&pathtrace_route_t::nodes_no_data>(route, nodes_no_data);
}

kavu_status_t kavu_pathtrace_route_get_collection_ts(pathtrace_route_t *route, time_t *collection_ts)
{
    return route_field<&pathtrace_route_t::collection_timestamp>(route, collection_ts);
}

kavu_status_t kavu_pathtrace_route_get_last_rc_ts(pathtrace_route_t *route, time_t *last_rc_ts)
{
    return route_field<&pathtrace_route_t::last_route_change_timestamp>(route, last_rc_ts);
}

kavu_status_t kavu_pathtrace_route_get_non_pt_nodes(pathtrace_route_t *route, uint8_t *non_pt_nodes)
{
    return route_field<&pathtrace_route_t::non_pt_nodes>(route, non_pt_nodes);
}

kavu_status_t kavu_pathtrace_route_destroy(pathtrace_route_t **route)
{
    // No cleanup callback is passed, unlike in the node's destroy, which has a status text to
    // free. A heap block added to the route record would need one here.
    return kavu::destroy_tagged(route, PATHTRACE_ROUTE_CLASS);
}

kavu_status_t kavu_pathtrace_route_to_string(pathtrace_route_t *route, char **string)
{
    return render<PATHTRACE_ROUTE_CLASS>(route, string, [](const pathtrace_route_t &r, char *block) {
        // The last route change comes first; each ctime text ends in its own newline.
        const time_text last_change = ctime_text(r.last_route_change_timestamp);
        // Both time texts are kept in named objects so that their c_str() pointers stay valid
        // through the call below.
        const time_text collection = ctime_text(r.collection_timestamp);
        // The arguments follow the format: two times, the index, three enumerations, then four
        // counts. A new field has to go in at the same place in both. Enumerations are printed as
        // numbers, so a route status of OK shows as 1.
        format_text(block,
                    "  last_route_change_timestamp: %s  collection_timestamp: %s  route_index: %d\n"
                    "  profile: %d\n  route_status: %d\n  traceroute_status: %d\n"
                    "  nodes_successful: %d\n  nodes_errored: %d\n  nodes_no_data: %d\n"
                    "  non_pt_nodes: %d\n",
                    last_change.c_str(), collection.c_str(), static_cast<int>(r.route_index),
                    value_of(r.profile), value_of(r.route_status), value_of(r.traceroute_status),
                    static_cast<int>(r.nodes_successful), static_cast<int>(r.nodes_errored),
                    static_cast<int>(r.nodes_no_data), static_cast<int>(r.non_pt_nodes));
    });
}

}  // extern "C"
