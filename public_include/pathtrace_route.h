/*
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

KAVU_API kavu_status_t kavu_pathtrace_route_get(kavu_topology_graph_t *topology_graph,
                                                pathtrace_route_t **route);
KAVU_API kavu_status_t kavu_pathtrace_route_get_route_index(pathtrace_route_t *route, uint16_t *route_index);
KAVU_API kavu_status_t kavu_pathtrace_route_get_route_status(pathtrace_route_t *route,
                                                             pathtrace_route_status_e *route_status);
KAVU_API kavu_status_t kavu_pathtrace_route_get_traceroute_status(pathtrace_route_t *route,
                                                                  pathtrace_traceroute_status_e *traceroute_status);
KAVU_API kavu_status_t kavu_pathtrace_route_get_profile_type(pathtrace_route_t *route,
                                                             pathtrace_profile_type_e *profile_type);
KAVU_API kavu_status_t kavu_pathtrace_route_get_nodes_successful(pathtrace_route_t *route,
                                                                 uint8_t *nodes_successful);
KAVU_API kavu_status_t kavu_pathtrace_route_get_nodes_errored(pathtrace_route_t *route, uint8_t *nodes_errored);
KAVU_API kavu_status_t kavu_pathtrace_route_get_nodes_no_data(pathtrace_route_t *route, uint8_t *nodes_no_data);
KAVU_API kavu_status_t kavu_pathtrace_route_get_collection_ts(pathtrace_route_t *route, time_t *collection_ts);
KAVU_API kavu_status_t kavu_pathtrace_route_get_last_rc_ts(pathtrace_route_t *route, time_t *last_rc_ts);
KAVU_API kavu_status_t kavu_pathtrace_route_get_non_pt_nodes(pathtrace_route_t *route, uint8_t *non_pt_nodes);
KAVU_API kavu_status_t kavu_pathtrace_route_destroy(pathtrace_route_t **route);
KAVU_API kavu_status_t kavu_pathtrace_route_to_string(pathtrace_route_t *route, char **string);

KAVU_END_DECLS

#endif /* PATHTRACE_ROUTE_H */
