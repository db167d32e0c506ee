/**
 * @file pathtrace.h
 * kavu path trace: path specifiers, requests and their execution.
 *
 * Contract
 * - Every function returns kavu_status_t; KAVU_OK is success. A failing function changes no
 *   record and writes no out-parameter.
 * - Handles are validated by class tag before use (kavu_core.h); a refused handle's status is
 *   returned unchanged.
 * - The specifier and request functions set no error string and write no log line.
 *   kavu_pathtrace_execute_request() sets the thread's error string on the failures it
 *   detects itself (kavu_pl_get_dynamic_errstr()).
 * - Two per-thread texts explain failures, each of its own source:
 *   the error string (kavu_core.h) holds the fixed texts of failures that the library or
 *   the core finds itself ("not connected to ne", "Null graph argument", an allocation
 *   failure, the cause of a refused connection); applications may compare them. A remote
 *   call's failure never sets it, and it stays until the next set or clear.
 *   The remote-call layer's text (kavu_util_pl_ipc_last_error(), kavu_ipc.h) holds the
 *   words of the thread's last remote call: "" after a success, else the element's or the
 *   channel's own account of the failure, which varies with them. Only a remote call sets
 *   it, so after a failure found before the call it still speaks of an earlier call.
 *   They stay two so that a remote failure can neither replace a fixed text nor be mistaken
 *   for one. The rule to read them: clear the error string before the call
 *   (kavu_pl_clear_dynamic_errstr()); after a failure, a non-NULL error string explains it;
 *   without one, KAVU_ERR_BAD_ARGUMENT (a handle refused by validation, an address that is
 *   not IPv4) and KAVU_ERR_MEM_FAIL say all there is; any other status comes from the
 *   remote call, and kavu_util_pl_ipc_last_error() names its cause.
 * - A request holds its own copy of the specifier: the specifier may change or be destroyed
 *   at once. Execution never changes the request, so it may be executed again.
 * - Socket addresses are copied as their first 16 bytes (sizeof(struct sockaddr)); execution
 *   reads them as IPv4 sockaddr_in (port in network byte order).
 * - After a successful execution the caller owns the graph; release it with
 *   kavu_topology_graph_destroy() (kavu_topology.h). A failed execution leaves *graph as it was.
 * - No function keeps state, starts a thread or locks; a record shared between threads is
 *   serialised by the caller.
 */
#ifndef PATHTRACE_H
#define PATHTRACE_H

#include <stdint.h>
#include <sys/socket.h>

#include "kavu_constants.h"
#include "kavu_element.h"
#include "kavu_export.h"
#include "kavu_topology.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/** A new specifier for the flow source -> dest over protocol (PT_PROT_TYPE_TCP or _UDP).
 * @param source source socket address (IPv4 sockaddr_in, port in network byte order), copied.
 * @param dest destination socket address, likewise.
 * @param protocol PT_PROT_TYPE_TCP or PT_PROT_TYPE_UDP.
 * @param path_spec receives the new specifier; release it with kavu_pathtrace_destroy_path_spec().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null argument or another protocol;
 *     KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_pathtrace_new_path_spec(const struct sockaddr *source,
                                                    const struct sockaddr *dest,
                                                    pathtrace_protocol_type_e protocol,
                                                    pathtrace_path_specifier_t **path_spec);
/**
 * Replaces the specifier's source address with a copy of source.
 * @param path_spec the specifier.
 * @param source the new source socket address.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused specifier or a null source.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_source(pathtrace_path_specifier_t *path_spec,
                                                           const struct sockaddr *source);
/**
 * Replaces the specifier's destination address with a copy of dest.
 * @param path_spec the specifier.
 * @param dest the new destination socket address.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused specifier or a null dest.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_dest(pathtrace_path_specifier_t *path_spec,
                                                         const struct sockaddr *dest);
/**
 * Sets the specifier's IP protocol.
 * @param path_spec the specifier.
 * @param protocol PT_PROT_TYPE_TCP or PT_PROT_TYPE_UDP.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused specifier or another protocol.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_protocol(pathtrace_path_specifier_t *path_spec,
                                                             pathtrace_protocol_type_e protocol);
/** Releases the specifier and sets *path_spec to NULL.
 * @param path_spec address of the specifier handle.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null address or a refused specifier.
 */
KAVU_API kavu_status_t kavu_pathtrace_destroy_path_spec(pathtrace_path_specifier_t **path_spec);

/** A new request for profile (0 to 4) over a copy of path_spec, with timeout in seconds.
 * @param profile the profile type, PT_PROF_TYPE_ECHO to PT_PROF_TYPE_PERFMON.
 * @param path_spec the specifier, copied into the request.
 * @param timeout seconds the element may take.
 * @param request receives the new request; release it with kavu_pathtrace_destroy_request().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused specifier, a profile outside 0 to 4 or a
 *     null request; KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_pathtrace_new_request(pathtrace_profile_type_e profile,
                                                  pathtrace_path_specifier_t *path_spec, uint16_t timeout,
                                                  pathtrace_request_t **request);
/**
 * Sets the request's timeout, the seconds the element may take.
 * @param request the request.
 * @param timeout the timeout in seconds.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_request_timeout(pathtrace_request_t *request, uint16_t timeout);
/**
 * Sets the request's profile type.
 * @param request the request.
 * @param profile PT_PROF_TYPE_ECHO to PT_PROF_TYPE_PERFMON.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused request or a profile outside 0 to 4.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_request_profile(pathtrace_request_t *request,
                                                          pathtrace_profile_type_e profile);
/** Replaces the request's copy of the specifier with a fresh copy of path_spec.
 * @param request the request.
 * @param path_spec the specifier to copy.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused request or specifier.
 */
KAVU_API kavu_status_t kavu_pathtrace_set_request_path_spec(pathtrace_request_t *request,
                                                            pathtrace_path_specifier_t *path_spec);
/** Releases the request and sets *request to NULL.
 * @param request address of the request handle.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null address or a refused request.
 */
KAVU_API kavu_status_t kavu_pathtrace_destroy_request(pathtrace_request_t **request);

/** Traces the request's flow through element: one blocking remote call. On KAVU_OK *graph
 * holds a new graph of type KAVU_TOPOLOGY_PATHTRACE with the route record and one topology
 * node per hop, in the element's order. KAVU_ERR_NOT_CONNECTED for a disconnected element.
 * @param element the element session (not disconnected).
 * @param request the request (not changed).
 * @param graph receives the new graph; release it with kavu_topology_graph_destroy().
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null graph ("Null graph
 *     argument"); KAVU_ERR_NOT_CONNECTED ("not connected to ne"); KAVU_ERR_MEM_FAIL; or the remote
 *     call's status (kavu_util_pl_ipc_last_error() then tells what happened).
 */
KAVU_API kavu_status_t kavu_pathtrace_execute_request(network_element_t *element,
                                                      pathtrace_request_t *request,
                                                      kavu_topology_graph_t **graph);

KAVU_END_DECLS

#endif /* PATHTRACE_H */
