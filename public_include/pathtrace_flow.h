/**
 * @file pathtrace_flow.h
 * kavu path trace: flows of either IP family (IPv4 or IPv6), their requests and execution.
 *
 * Beside the specifiers and requests of pathtrace.h, whose 16-byte socket addresses hold
 * IPv4 alone, a flow names its two ends as socket addresses of either family, and its
 * execution gives a result whose hops hold addresses of either family. The measurements are
 * the same records: each hop carries the node record that kavu_pathtrace_execute_request()
 * makes (read it with pathtrace_node.h and the profile headers), beside its addresses.
 *
 * Why socket addresses (struct sockaddr_storage) and not text: a socket address is what a
 * C program passes on to connect(), sendto(), getnameinfo() or inet_ntop(); it has a family
 * field to dispatch on, a fixed size that lies by value in the hop with no allocation of its
 * own, and a form that compares byte for byte, while text would have to be parsed again by
 * every caller and would give no family without parsing it.
 *
 * Contract
 * - Every function returns kavu_status_t; KAVU_OK is success. A failing function changes no
 *   record and writes no out-parameter.
 * - Handles are validated by class tag before use; a refused handle, a null one included,
 *   is KAVU_ERR_BAD_ARGUMENT. Null out-parameters and values out of range are
 *   KAVU_ERR_BAD_ARGUMENT too. Every failure that a function finds itself sets the thread's
 *   error string (kavu_pl_get_dynamic_errstr()) to a text that names it; a remote call's
 *   failure is told as for kavu_pathtrace_execute_request() (kavu_util_pl_ipc_last_error()).
 * - A flow's addresses are sockaddr_in (AF_INET) or sockaddr_in6 (AF_INET6), both of one
 *   family, ports in network byte order; the address length given must hold the family's
 *   whole record. IPv6 flow information and scope are not sent.
 * - A request holds its own copy of the flow: the flow may change or be destroyed at once.
 *   Execution never changes the request, so it may be executed again.
 * - Profiles, statuses and error strings of execution are those of
 *   kavu_pathtrace_execute_request(), "Null result argument" in the place of "Null graph
 *   argument". An IPv4 flow gives the hops that the same flow gives through pathtrace.h.
 * - Ownership: after a successful execution the caller owns the result and everything
 *   reachable from it (route, hops, their node records and texts) and releases all of it with
 *   kavu_pathtrace_flow_result_destroy(). The route and hop records lie inside the result:
 *   they are never released by themselves (not with kavu_pathtrace_route_destroy() nor
 *   kavu_pathtrace_node_destroy()). A failed execution leaves *result as it was.
 * - No function keeps state, starts a thread or locks; a record shared between threads is
 *   serialised by the caller.
 */
#ifndef PATHTRACE_FLOW_H
#define PATHTRACE_FLOW_H

#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>

#include "kavu_constants.h"
#include "kavu_element.h"
#include "kavu_export.h"
#include "kavu_types.h"
#include "pathtrace_route.h"

KAVU_BEGIN_DECLS

/** The flow to trace: source and destination socket addresses of one family (sockaddr_in or
 * sockaddr_in6 in the storage, port in network byte order, the rest of the storage zero) and
 * the IP protocol. Tag PATHTRACE_FLOW_CLASS. */
typedef struct pathtrace_flow_ {
    int32_t classID;                /**< class tag of the record (kavu_class_id.h) */
    struct sockaddr_storage source; /**< source socket address: AF_INET or AF_INET6 */
    struct sockaddr_storage dest;   /**< destination socket address, of the same family */
    uint16_t protocol;              /**< IP protocol: PT_PROT_TYPE_TCP or PT_PROT_TYPE_UDP */
} pathtrace_flow_t;

/** A trace request of a flow: profile type, a copy of the flow and the timeout in seconds that
 * travels to the element. Tag PATHTRACE_FLOW_REQUEST_CLASS. */
typedef struct pathtrace_flow_request_ {
    int32_t classID;                       /**< class tag of the record (kavu_class_id.h) */
    pathtrace_profile_type_e profile_type; /**< the profile asked of every hop, 0 to 4 */
    pathtrace_flow_t flow;                 /**< the request's own copy of the flow */
    uint16_t timeout;                      /**< seconds the element may take */
} pathtrace_flow_request_t;

/** One hop of a flow's trace. Tag PATHTRACE_FLOW_HOP_CLASS. Lives inside its result. */
typedef struct pathtrace_flow_hop_ {
    int32_t classID;      /**< class tag of the record (kavu_class_id.h) */
    const char *hostname; /**< the hop's host name, "" for none */
    /** The hop's node record, as execution of pathtrace.h makes it: index, TTL, type, status,
     * round trips and profiles (pathtrace_node.h). Its echo profile's reachability address,
     * and a performance-monitor profile's addresses, are the IPv4 form of those records:
     * AF_INET 0.0.0.0 for an IPv6 address; the fields below hold either family. */
    pathtrace_node_t *node;
    /** The address the hop answered from: sockaddr_in or sockaddr_in6, port 0; AF_UNSPEC and
     * all zero when the element sent none, or text that is no address. */
    struct sockaddr_storage reachability_addr;
    /** With a performance-monitor profile: the monitored flow's source and destination,
     * with their ports (network byte order), of either family; otherwise AF_UNSPEC, all
     * zero, as is an address the element did not send. */
    struct sockaddr_storage perfmon_source_addr;
    struct sockaddr_storage perfmon_dest_addr; /**< likewise, the monitored flow's destination */
} pathtrace_flow_hop_t;

/** The result of a flow's trace: its route and hops. */
typedef struct pathtrace_flow_result_ pathtrace_flow_result_t;

/** A new flow source -> dest over protocol.
 * @param source the source socket address, sockaddr_in or sockaddr_in6 (port in network
 *     byte order), copied.
 * @param source_len the length of source's record, at least that of its family's record.
 * @param dest the destination socket address, of the same family.
 * @param dest_len the length of dest's record.
 * @param protocol PT_PROT_TYPE_TCP or PT_PROT_TYPE_UDP.
 * @param flow receives the new flow; release it with kavu_pathtrace_destroy_flow().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null argument, a family other than AF_INET
 *     and AF_INET6, a length short of the family's record, ends of two families, or another
 *     protocol; KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_pathtrace_new_flow(const struct sockaddr *source, socklen_t source_len,
                                               const struct sockaddr *dest, socklen_t dest_len,
                                               pathtrace_protocol_type_e protocol, pathtrace_flow_t **flow);

/** A new flow of the seed's IPv4 specifier: its two addresses (read as sockaddr_in, as
 * kavu_pathtrace_execute_request() reads them) and its protocol.
 * @param path_spec the specifier (not changed).
 * @param flow receives the new flow; release it with kavu_pathtrace_destroy_flow().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused specifier, an address whose family is
 *     neither AF_INET nor AF_UNSPEC (which execution reads as IPv4 too), or a null flow;
 *     KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_pathtrace_new_flow_from_path_spec(const pathtrace_path_specifier_t *path_spec,
                                                              pathtrace_flow_t **flow);

/** Releases a flow and sets *flow to NULL.
 * @param flow the address of the flow's handle.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a null address or a refused handle.
 */
KAVU_API kavu_status_t kavu_pathtrace_destroy_flow(pathtrace_flow_t **flow);

/** A new request of the flow for profile, with timeout.
 * @param profile PT_PROF_TYPE_ECHO to PT_PROF_TYPE_PERFMON.
 * @param flow the flow, copied into the request.
 * @param timeout seconds the element may take; the call adds the session's margin.
 * @param request receives the new request; release it with kavu_pathtrace_destroy_flow_request().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused flow, a null request or a profile
 *     outside 0 to 4; KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_pathtrace_new_flow_request(pathtrace_profile_type_e profile,
                                                       const pathtrace_flow_t *flow, uint16_t timeout,
                                                       pathtrace_flow_request_t **request);

/** Sets the request's timeout, any value 0 to 65535.
 * @param request the request.
 * @param timeout seconds.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused request.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_flow_request_timeout(pathtrace_flow_request_t *request,
                                                               uint16_t timeout);

/** Sets the request's profile.
 * @param request the request.
 * @param profile PT_PROF_TYPE_ECHO to PT_PROF_TYPE_PERFMON.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused request or a profile outside 0 to 4.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_flow_request_profile(pathtrace_flow_request_t *request,
                                                               pathtrace_profile_type_e profile);

/** Releases a request and sets *request to NULL.
 * @param request the address of the request's handle.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a null address or a refused handle.
 */
KAVU_API kavu_status_t kavu_pathtrace_destroy_flow_request(pathtrace_flow_request_t **request);

/** Traces the request's flow through element: one remote call, as kavu_pathtrace_execute_request().
 * @param element the element session (not disconnected).
 * @param request the request (not changed).
 * @param result receives the new result on KAVU_OK; release it with
 *     kavu_pathtrace_flow_result_destroy().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null result ("Null result
 *     argument"); KAVU_ERR_NOT_CONNECTED ("not connected to ne"); KAVU_ERR_MEM_FAIL; or the
 *     remote call's status (kavu_util_pl_ipc_last_error() then tells what happened).
 */
KAVU_API kavu_status_t kavu_pathtrace_execute_flow_request(network_element_t *element,
                                                           pathtrace_flow_request_t *request,
                                                           pathtrace_flow_result_t **result);

/** Receives one hop of a streamed flow trace.
 * @param context the caller's context, as given to kavu_pathtrace_stream_flow_request().
 * @param hop the hop, owned by the result being built: valid during the call only, unless the
 *     trace returns KAVU_OK, when it lives as long as the result.
 * @return 0 to go on, nonzero to stop the trace.
 */
typedef int (*pathtrace_flow_hop_callback_t)(void *context, const pathtrace_flow_hop_t *hop);

/** Traces the request's flow, giving each hop to on_hop as it comes, under the contract of
 * kavu_pathtrace_stream_request() (pathtrace_stream.h): a stopped trace is KAVU_OK with the
 * hops so far and a route in progress; a failed one hands nothing over.
 * @param element the element session (not disconnected).
 * @param request the request (not changed).
 * @param on_hop receives each hop, on the calling thread.
 * @param context passed to on_hop.
 * @param stop NULL, or a flag that stops the trace once it is nonzero.
 * @param result receives the new result on KAVU_OK.
 * @return as kavu_pathtrace_execute_flow_request(), and KAVU_ERR_BAD_ARGUMENT for a null
 *     on_hop ("Null callback argument").
 */
KAVU_API kavu_status_t kavu_pathtrace_stream_flow_request(network_element_t *element,
                                                          pathtrace_flow_request_t *request,
                                                          pathtrace_flow_hop_callback_t on_hop, void *context,
                                                          const volatile sig_atomic_t *stop,
                                                          pathtrace_flow_result_t **result);

/** The result's route record (read it with pathtrace_route.h); it lies inside the result.
 * @param result the result.
 * @param route receives the route record.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused result or a null route.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_route(pathtrace_flow_result_t *result,
                                                            pathtrace_route_t **route);

/** The number of hops of the result: every hop that answered, in path order.
 * @param result the result.
 * @param count receives the number.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused result or a null count.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_hop_count(pathtrace_flow_result_t *result,
                                                                uint32_t *count);

/** The hop at index; it lies inside the result.
 * @param result the result.
 * @param index 0 to the number of hops - 1.
 * @param hop receives the hop.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused result, an index past the last hop
 *     or a null hop.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_hop(pathtrace_flow_result_t *result, uint32_t index,
                                                          const pathtrace_flow_hop_t **hop);

/** Renders the hop's echo profile as kavu_pathtrace_echo_profile_to_string() renders it, in the
 * same layout, with the hop's reachability address of either family (reachability_addr above)
 * in the place of the echo record's IPv4 one; an IPv4 hop's text is that renderer's text.
 * @param hop the hop (from kavu_pathtrace_flow_result_get_hop()).
 * @param string receives a new 800-byte text (free() it); NULL when it cannot be allocated.
 * @param addr_buf receives the address text when len has room for any text of its family
 *     (16 bytes for IPv4, INET6_ADDRSTRLEN, 46, for IPv6); with less room the text shows no
 *     address and addr_buf[0] is cleared; len 0 leaves it untouched.
 * @param len size of addr_buf in bytes.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused hop, a null string ("Null string
 *     argument") or a null addr_buf ("Null addr_buf argument"), or the status of
 *     kavu_pathtrace_node_get_echo_profile() for a hop without an echo profile.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_hop_echo_to_string(const pathtrace_flow_hop_t *hop, char **string,
                                                              char *addr_buf, uint32_t len);

/** The destination port's state of the result's trace, as
 * kavu_pathtrace_graph_get_destination_port_state() gives it for a graph (pathtrace_route.h).
 * @param result the result.
 * @param state receives a member of pathtrace_port_state_e; left as it was on failure.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused result or a null state.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_destination_port_state(pathtrace_flow_result_t *result,
                                                                             pathtrace_port_state_e *state);

/** Whether the probes of the result's hop at index left from the element's own address, not
 * the flow's source, as kavu_pathtrace_graph_get_hop_probes_from_element() gives it for a graph.
 * @param result the result.
 * @param index 0 to the number of hops - 1.
 * @param from_element receives 1 or 0; left as it was on failure.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a refused result, an index past the last hop
 *     or a null from_element.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_hop_probes_from_element(pathtrace_flow_result_t *result,
                                                                              uint32_t index,
                                                                              uint8_t *from_element);

/** Releases the result with everything in it and sets *result to NULL.
 * @param result the address of the result's handle.
 * @return KAVU_OK, or KAVU_ERR_BAD_ARGUMENT for a null address or a refused handle.
 */
KAVU_API kavu_status_t kavu_pathtrace_flow_result_destroy(pathtrace_flow_result_t **result);

KAVU_END_DECLS

#endif /* PATHTRACE_FLOW_H */
