/**
 * @file pathtrace_multipath.h
 * kavu path trace: every equal-cost path between two hosts.
 *
 * An enumeration traces many flows that differ only in their source port (or destination
 * port) and merges their hops into one graph of routers. It stops by a stopping rule: a router
 * from which k distinct next routers have been seen is taken to have exactly k once
 * kavu_pathtrace_multipath_flows_needed(k) flows have crossed it, which bounds the chance of
 * missing a next router by 1 - confidence (a router reached by one flow in m is crossed by one
 * flow in m of those sent, so flows keep being sent until every router reached has its count,
 * or max_flows is reached).
 *
 * Contract
 * - Every function returns kavu_status_t; KAVU_OK is success. A failing function writes no
 *   out-parameter. Null arguments and options out of range are KAVU_ERR_BAD_ARGUMENT.
 * - kavu_pathtrace_enumerate_paths() traces up to max_flows flows, each with a call of
 *   kavu_pathtrace_execute_request() through the one session (repeated while the element
 *   refuses it as busy, below), at most `concurrency` calls in flight at once, on threads that
 *   it starts and joins before it returns. Flows are merged in the order of their port,
 *   whatever order their answers arrive in, so the result does not depend on timing; answers
 *   of flows sent past the stopping point are dropped.
 * - A call that the element refuses as busy (KAVU_ERR_RESOURCE_BUSY: over its trace or probe
 *   budget) is made again after a pause, during which no call starts (calls in flight go on).
 *   The refusal of a call made since the last pause began starts a new pause, twice as long
 *   (20 ms the first, at most 400 ms, each drawn at random between its half and its whole),
 *   and halves the calls allowed in flight (never below one); each success halves the next
 *   pause again and allows one more call in flight, up to `concurrency`. After 10 pauses with
 *   no success between them (about two seconds) the element is taken to be busy for good: no
 *   call is made again, and later refusals are kept at once. A flow is called at most 32
 *   times; one refused every time is kept with KAVU_ERR_RESOURCE_BUSY. A flow whose answer
 *   is larger than the session's max_receive_bytes fails with the same status but is not
 *   called again.
 * - A flow whose call fails otherwise is kept with its status and no path. When the first
 *   flow fails (refused as busy on all its calls included), the enumeration fails with that
 *   status: a dead element fails at once, an element busy for good within the bound above.
 * - kavu_pathtrace_enumerate_flow_paths() does the same for a flow request of either family
 *   (pathtrace_flow.h), each flow with a call of kavu_pathtrace_execute_flow_request(). Its
 *   routers and paths hold addresses of either family: kavu_pathtrace_multipath_get_node_address()
 *   and kavu_pathtrace_multipath_get_path_hop_address() give them, while the 16-byte addresses
 *   of the node info and of kavu_pathtrace_multipath_get_path_address() are all zero for an
 *   IPv6 one; kavu_pathtrace_multipath_get_node_flow_ends() gives a performance-monitor
 *   record's flow ends of either family.
 * - The caller owns the result and releases it with kavu_pathtrace_multipath_destroy(). The
 *   texts and node records that the getters hand out live as long as the result.
 */
#ifndef PATHTRACE_MULTIPATH_H
#define PATHTRACE_MULTIPATH_H

#include <stdint.h>
#include <sys/socket.h>

#include "kavu_constants.h"
#include "kavu_element.h"
#include "kavu_export.h"
#include "kavu_types.h"
#include "pathtrace_flow.h"

KAVU_BEGIN_DECLS

/** The result of an enumeration: routers, edges, distinct paths and flows. */
typedef struct pathtrace_multipath_ pathtrace_multipath_t;

/** Which port of the flow varies from one flow to the next. */
typedef enum pathtrace_multipath_vary_ {
    PT_MULTIPATH_VARY_SRC_PORT = 0, /**< the source port: request's port, +1, +2, ... */
    PT_MULTIPATH_VARY_DST_PORT = 1  /**< the destination port, likewise */
} pathtrace_multipath_vary_e;

/** The edge source of the first hop: the flow's source host, which is no router of the graph. */
#define PT_MULTIPATH_SOURCE UINT32_MAX

/** Options of an enumeration; kavu_pathtrace_multipath_options_init() fills the defaults. */
typedef struct pathtrace_multipath_options_ {
    double confidence;    /**< chance of finding every next router, 0.5 to 0.999; default 0.95 */
    uint32_t max_flows;   /**< most flows traced, 1 to 4096; default 256 */
    uint32_t concurrency; /**< most calls in flight at once, 1 to 64; default 8 */
    int32_t vary;         /**< a pathtrace_multipath_vary_e value; default source port */
} pathtrace_multipath_options_t;

/** A router of the merged graph. Routers are merged by host name, or by reachability
 * address where the hop has no name; a hop with neither is merged by its predecessor and
 * depth. */
typedef struct pathtrace_multipath_node_info_ {
    const char *hostname;     /**< the hop's host name, "" for none; lives as long as the result */
    struct sockaddr address;  /**< reachability address (sockaddr_in), all zero when the hop has none
                                   or an IPv6 one (kavu_pathtrace_multipath_get_node_address()) */
    uint32_t depth;           /**< hop number at which it was first seen, 1 for the first hop */
    uint32_t flows;           /**< flows that crossed it */
    uint32_t successors;      /**< distinct next routers seen from it */
    pathtrace_node_t *record; /**< the hop's node record from the first flow that crossed it
                                   (read it with pathtrace_node.h); owned by the result */
} pathtrace_multipath_node_info_t;

/** An edge of the merged graph: flows that went from one router to the next. */
typedef struct pathtrace_multipath_edge_ {
    uint32_t from;  /**< index of the router, or PT_MULTIPATH_SOURCE for the source host */
    uint32_t to;    /**< index of the next router */
    uint32_t flows; /**< flows that took the edge */
} pathtrace_multipath_edge_t;

/** A distinct path: the routers in order, and the flows that took it. */
typedef struct pathtrace_multipath_path_ {
    const uint32_t *nodes;                 /**< router indexes, hop 1 first; lives as long as the result */
    uint32_t length;                       /**< number of routers */
    uint32_t flows;                        /**< flows that took the path */
    uint16_t first_port;                   /**< the varied port (host order) of the first flow on it */
    pathtrace_route_status_e route_status; /**< the route status of the first flow on it */
} pathtrace_multipath_path_t;

/** One traced flow. */
typedef struct pathtrace_multipath_flow_ {
    uint16_t source_port; /**< host byte order */
    uint16_t dest_port;   /**< host byte order */
    uint32_t path;        /**< index of its path, or PT_MULTIPATH_SOURCE when its call failed */
    kavu_status_t status; /**< the status of its (last) call */
} pathtrace_multipath_flow_t;

/** Fills options with the defaults.
 * @param options the options to fill
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a null options */
KAVU_API kavu_status_t kavu_pathtrace_multipath_options_init(pathtrace_multipath_options_t *options);

/** The stopping rule: flows that must cross a router from which k next routers were seen
 * before it is taken to have exactly k, for the given confidence.
 * @param k next routers seen, 1 to 1024
 * @param confidence 0.5 to 0.999
 * @param flows receives the number of flows
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_flows_needed(uint32_t k, double confidence, uint32_t *flows);

/** Enumerates the paths of the request's flow: traces flows that differ in the varied port
 * until the stopping rule holds at every router reached, or max_flows are traced.
 * @param element a connected session
 * @param request the request of the first flow (profile, addresses, ports, timeout)
 * @param options the options, or NULL for the defaults
 * @param result receives the new result on KAVU_OK
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT; KAVU_ERR_MEM_FAIL; or the status of the first
 *         flow when it fails (KAVU_ERR_RESOURCE_BUSY once refused on all its calls) */
KAVU_API kavu_status_t kavu_pathtrace_enumerate_paths(network_element_t *element,
                                                      pathtrace_request_t *request,
                                                      const pathtrace_multipath_options_t *options,
                                                      pathtrace_multipath_t **result);

/** Enumerates the paths of a flow request of either family (pathtrace_flow.h) as
 * kavu_pathtrace_enumerate_paths() does those of a request: flows that differ in the varied
 * port of the request's flow, each traced with kavu_pathtrace_execute_flow_request().
 * @param element a connected session
 * @param request the flow request of the first flow (profile, flow, timeout)
 * @param options the options, or NULL for the defaults
 * @param result receives the new result on KAVU_OK
 * @return as kavu_pathtrace_enumerate_paths() */
KAVU_API kavu_status_t kavu_pathtrace_enumerate_flow_paths(network_element_t *element,
                                                           pathtrace_flow_request_t *request,
                                                           const pathtrace_multipath_options_t *options,
                                                           pathtrace_multipath_t **result);

/** Counts of the result's routers, edges, distinct paths and flows; any pointer may be NULL.
 * @param result the result
 * @param nodes receives the number of routers
 * @param edges receives the number of edges
 * @param paths receives the number of distinct paths
 * @param flows receives the number of flows traced
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a null or foreign result */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_counts(pathtrace_multipath_t *result, uint32_t *nodes,
                                                           uint32_t *edges, uint32_t *paths, uint32_t *flows);

/** The router at index.
 * @param result the result
 * @param index 0 to the number of routers - 1
 * @param node receives the router
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_node(pathtrace_multipath_t *result, uint32_t index,
                                                         pathtrace_multipath_node_info_t *node);

/** The edge at index; edges are ordered by source router, then by next router.
 * @param result the result
 * @param index 0 to the number of edges - 1
 * @param edge receives the edge
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_edge(pathtrace_multipath_t *result, uint32_t index,
                                                         pathtrace_multipath_edge_t *edge);

/** The distinct path at index, in the order their first flows were traced.
 * @param result the result
 * @param index 0 to the number of paths - 1
 * @param path receives the path
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_path(pathtrace_multipath_t *result, uint32_t index,
                                                         pathtrace_multipath_path_t *path);

/** The address at which the first flow of a path met one of its routers: a router reached
 * from different branches answers from a different address on each (the interface the flow
 * arrives on), while kavu_pathtrace_multipath_get_node() gives the first address seen.
 * @param result the result
 * @param path index of the path, 0 to the number of paths - 1
 * @param hop position on the path, 0 for its first router, to its length - 1
 * @param address receives the reachability address (sockaddr_in), all zero when the hop has none
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_path_address(pathtrace_multipath_t *result, uint32_t path,
                                                                 uint32_t hop, struct sockaddr *address);

/** The reachability address of the router at index, of either family.
 * @param result the result
 * @param index 0 to the number of routers - 1
 * @param address receives sockaddr_in or sockaddr_in6 (port 0), AF_UNSPEC and all zero when
 *        the hop has none
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_node_address(pathtrace_multipath_t *result,
                                                                 uint32_t index,
                                                                 struct sockaddr_storage *address);

/** The monitored flow's ends in the performance-monitor profile of the router's node record
 * (that of the first flow that crossed it), of either family; the record's own
 * (pathtrace_perfmon_profile.h) hold IPv4 ones alone.
 * @param result the result
 * @param index 0 to the number of routers - 1
 * @param source receives the flow's source: sockaddr_in or sockaddr_in6 with its port (network
 *        byte order); AF_UNSPEC and all zero for a record of another profile, or an end the
 *        element did not send
 * @param dest receives the flow's destination, likewise
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_node_flow_ends(pathtrace_multipath_t *result,
                                                                   uint32_t index,
                                                                   struct sockaddr_storage *source,
                                                                   struct sockaddr_storage *dest);

/** The address at which the first flow of a path met one of its routers, of either family
 * (kavu_pathtrace_multipath_get_path_address() gives the IPv4 form).
 * @param result the result
 * @param path index of the path, 0 to the number of paths - 1
 * @param hop position on the path, 0 for its first router, to its length - 1
 * @param address receives sockaddr_in or sockaddr_in6 (port 0), AF_UNSPEC and all zero when
 *        the hop has none
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_path_hop_address(pathtrace_multipath_t *result,
                                                                     uint32_t path, uint32_t hop,
                                                                     struct sockaddr_storage *address);

/** The flow at index, in the order they were sent.
 * @param result the result
 * @param index 0 to the number of flows - 1
 * @param flow receives the flow
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_flow(pathtrace_multipath_t *result, uint32_t index,
                                                         pathtrace_multipath_flow_t *flow);

/** The destination port's state that the first flow of a path met, as
 * kavu_pathtrace_graph_get_destination_port_state() (pathtrace_route.h) gives it for its trace.
 * @param result the result
 * @param index 0 to the number of paths - 1
 * @param state receives a member of pathtrace_port_state_e
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT */
KAVU_API kavu_status_t kavu_pathtrace_multipath_get_path_port_state(pathtrace_multipath_t *result,
                                                                    uint32_t index,
                                                                    pathtrace_port_state_e *state);

/** Releases the result and sets *result to NULL.
 * @param result the address of the result handle
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a null or foreign handle */
KAVU_API kavu_status_t kavu_pathtrace_multipath_destroy(pathtrace_multipath_t **result);

KAVU_END_DECLS

#endif /* PATHTRACE_MULTIPATH_H */
