/**
 * @file pathtrace_route.h
 * kavu path trace: the route record of a trace.
 *
 * Contract
 * - kavu_pathtrace_route_get() lends the graph's own route record (not a copy); it lives as
 *   long as the graph, which releases it.
 * - Getters copy one field into an out-parameter of exactly the field's width. A null
 *   out-parameter gets KAVU_ERR_BAD_ARGUMENT with the error string "Null argument".
 * - kavu_pathtrace_route_to_string() hands out a new 800-byte text that the caller releases
 *   with free(); when that block cannot be allocated it stores NULL and returns KAVU_OK.
 *   Timestamps are rendered in local time with ctime_r, so it is safe from several threads.
 * - kavu_pathtrace_route_destroy() frees the record and nulls only the handle it is given:
 *   before destroying a graph's route record, clear the graph's pt_route_info.
 */
#ifndef PATHTRACE_ROUTE_H
#define PATHTRACE_ROUTE_H

#include <stdint.h>
#include <time.h>

#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_topology.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/** Whether the destination's port listens, as the destination answered the element's probes:
 * open (a TCP SYN-ACK), closed (a TCP reset or an ICMP port unreachable), or unknown (no probe
 * reached it, or the element sends no probes, as a modelled network). */
typedef enum pathtrace_port_state_ {
    PT_PORT_STATE_UNKNOWN = 0,
    PT_PORT_STATE_OPEN = 1,
    PT_PORT_STATE_CLOSED = 2
} pathtrace_port_state_e;

/**
 * Reads the destination port's state of the graph's trace. The route record has no field
 * for it; the graph of an execution holds it beside the record.
 * @param topology_graph the graph of an execution (kavu_pathtrace_execute_request() or
 *     kavu_pathtrace_stream_request()).
 * @param state receives a member of pathtrace_port_state_e (a value the element sent outside
 *     the enumeration reads PT_PORT_STATE_UNKNOWN); left as it was on failure.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused graph ("Invalid graph handle"), a graph
 *     without a route record ("Graph holds no route") or a null state ("Null state argument").
 */
KAVU_API kavu_status_t kavu_pathtrace_graph_get_destination_port_state(kavu_topology_graph_t *topology_graph,
                                                                       pathtrace_port_state_e *state);
/**
 * Reads whether the probes that found the graph's hop at index, or timed its round trip, left
 * from the element's own address instead of the flow's source: an element cannot send a far
 * source's packets, so past an equal-cost split they may have taken another branch than the
 * flow, and the round trip is the element's.
 * @param topology_graph the graph of an execution.
 * @param index the hop's position in the graph's node list, 0 for the first.
 * @param from_element receives 1 when they did, 0 when they carried the flow's own five fields
 *     or none were sent; left as it was on failure.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused graph ("Invalid graph handle"), an
 *     index past the last hop ("hop index past the last hop") or a null from_element ("Null
 *     argument").
 */
KAVU_API kavu_status_t kavu_pathtrace_graph_get_hop_probes_from_element(kavu_topology_graph_t *topology_graph,
                                                                        uint32_t index,
                                                                        uint8_t *from_element);

/**
 * Lends the graph's route record.
 * @param topology_graph the graph of an execution.
 * @param route receives the graph's own route record, valid as long as the graph.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused graph or a null route, with "Null argument".
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get(kavu_topology_graph_t *topology_graph,
                                                pathtrace_route_t **route);
/**
 * Reads route_index of the route: index of the route.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param route_index receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_route_index(pathtrace_route_t *route, uint16_t *route_index);
/**
 * Reads route_status of the route: outcome of the trace (a pathtrace_route_status_e value, member
 * or not).
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param route_status receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_route_status(pathtrace_route_t *route,
                                                             pathtrace_route_status_e *route_status);
/**
 * Reads traceroute_status of the route: state of the trace's traceroute run (a
 * pathtrace_traceroute_status_e value).
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param traceroute_status receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_traceroute_status(
    pathtrace_route_t *route, pathtrace_traceroute_status_e *traceroute_status);
/**
 * Reads profile_type of the route: profile type the element reports for the route.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param profile_type receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_profile_type(pathtrace_route_t *route,
                                                             pathtrace_profile_type_e *profile_type);
/**
 * Reads nodes_successful of the route: number of hops that answered.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param nodes_successful receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_nodes_successful(pathtrace_route_t *route,
                                                                 uint8_t *nodes_successful);
/**
 * Reads nodes_errored of the route: number of hops that failed.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param nodes_errored receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_nodes_errored(pathtrace_route_t *route,
                                                              uint8_t *nodes_errored);
/**
 * Reads nodes_no_data of the route: number of hops without data.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param nodes_no_data receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_nodes_no_data(pathtrace_route_t *route,
                                                              uint8_t *nodes_no_data);
/**
 * Reads collection_ts of the route: when the element collected the route, seconds since the epoch.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param collection_ts receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_collection_ts(pathtrace_route_t *route,
                                                              time_t *collection_ts);
/**
 * Reads last_rc_ts of the route: when the route last changed, seconds since the epoch.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param last_rc_ts receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_last_rc_ts(pathtrace_route_t *route, time_t *last_rc_ts);
/**
 * Reads non_pt_nodes of the route: number of plain traceroute hops.
 * @param route the route record (from kavu_pathtrace_route_get()).
 * @param non_pt_nodes receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_get_non_pt_nodes(pathtrace_route_t *route, uint8_t *non_pt_nodes);
/**
 * Releases a route record and sets *route to NULL (clear the graph's pt_route_info first).
 * @param route address of the route handle.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null address or a refused record.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_destroy(pathtrace_route_t **route);
/**
 * Renders the route as text: one line "  field: value" per field.
 * @param route the route.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle or a null string.
 */
KAVU_API kavu_status_t kavu_pathtrace_route_to_string(pathtrace_route_t *route, char **string);

KAVU_END_DECLS

#endif /* PATHTRACE_ROUTE_H */
