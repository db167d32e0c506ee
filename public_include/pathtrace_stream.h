/**
 * @file pathtrace_stream.h
 * kavu path trace: a request executed with its hops given as they come.
 *
 * kavu_pathtrace_stream_request() traces like kavu_pathtrace_execute_request() (pathtrace.h)
 * and yields the same graph, but the element sends each hop as soon as it knows it, and each
 * hop is given to a callback on the calling thread the moment it arrives, before the next.
 *
 * Contract
 * - Statuses, error strings and the remote-call layer's text are those of
 *   kavu_pathtrace_execute_request(), with the same order of checks; a null callback is
 *   KAVU_ERR_BAD_ARGUMENT with "Null callback argument", after the graph's check.
 * - Each hop is a topology node of the graph being built (its host name, and in pt_node_info
 *   the hop's node record, read with pathtrace_node.h), already in the graph's node list. It
 *   belongs to the graph: the callback reads it and keeps no pointer past the call, unless
 *   the call returns KAVU_OK, when the caller owns the graph and everything in it. A hop that
 *   did not answer at all is not given, as an executed graph holds no node for it.
 * - The callback returns 0 to go on, or nonzero to stop the trace: the call to the element
 *   is cancelled at once. stop, when not NULL, is looked at while the call waits (at least
 *   every 20 ms), so that a trace can be stopped between hops too; a signal handler may set
 *   it. A stopped trace is KAVU_OK: the graph holds the hops given so far, and its route
 *   record is still in progress (route status PT_ROUTE_RC_PENDING, traceroute status
 *   PT_TR_IN_PROGRESS, the request's profile, all else zero).
 * - A trace that fails after some hops were given (the element failed, the channel broke,
 *   the deadline passed) returns the failure's status and hands nothing over; the hops given
 *   were released with the graph.
 * - Memory: the call holds the graph and one event of the element's at a time.
 * - The callback must not use the same session for another call of its own.
 */
#ifndef PATHTRACE_STREAM_H
#define PATHTRACE_STREAM_H

#include <signal.h>

#include "kavu_constants.h"
#include "kavu_element.h"
#include "kavu_export.h"
#include "kavu_topology.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/** Receives one hop of a streamed trace.
 * @param context the caller's context, as given to kavu_pathtrace_stream_request().
 * @param node the hop's topology node (owned by the graph; see the contract above).
 * @return 0 to go on, nonzero to stop the trace.
 */
typedef int (*pathtrace_hop_callback_t)(void *context, const kavu_topology_node_t *node);

/** Traces the request's flow through element, giving each hop to on_hop as it comes. On
 * KAVU_OK *graph holds the graph that kavu_pathtrace_execute_request() would give (or, when
 * stopped, the hops so far with a route in progress).
 * @param element the element session (not disconnected).
 * @param request the request (not changed).
 * @param on_hop receives each hop, on the calling thread.
 * @param context passed to on_hop.
 * @param stop NULL, or a flag that stops the trace once it is nonzero.
 * @param graph receives the new graph; release it with kavu_topology_graph_destroy().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle, a null graph ("Null graph
 *     argument") or a null on_hop ("Null callback argument"); KAVU_ERR_NOT_CONNECTED ("not
 *     connected to ne"); KAVU_ERR_MEM_FAIL; or the remote call's status
 *     (kavu_util_pl_ipc_last_error() then tells what happened).
 */
KAVU_API kavu_status_t kavu_pathtrace_stream_request(network_element_t *element, pathtrace_request_t *request,
                                                     pathtrace_hop_callback_t on_hop, void *context,
                                                     const volatile sig_atomic_t *stop,
                                                     kavu_topology_graph_t **graph);

KAVU_END_DECLS

#endif /* PATHTRACE_STREAM_H */
