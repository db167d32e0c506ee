/*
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

/* A new specifier for the flow source -> dest over protocol (PT_PROT_TYPE_TCP or _UDP). */
KAVU_API kavu_status_t kavu_pathtrace_new_path_spec(const struct sockaddr *source,
                                                    const struct sockaddr *dest,
                                                    pathtrace_protocol_type_e protocol,
                                                    pathtrace_path_specifier_t **path_spec);
KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_source(pathtrace_path_specifier_t *path_spec,
                                                           const struct sockaddr *source);
KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_dest(pathtrace_path_specifier_t *path_spec,
                                                         const struct sockaddr *dest);
KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_protocol(pathtrace_path_specifier_t *path_spec,
                                                             pathtrace_protocol_type_e protocol);
/* Releases the specifier and sets *path_spec to NULL. */
KAVU_API kavu_status_t kavu_pathtrace_destroy_path_spec(pathtrace_path_specifier_t **path_spec);

/* A new request for profile (0 to 4) over a copy of path_spec, with timeout in seconds. */
KAVU_API kavu_status_t kavu_pathtrace_new_request(pathtrace_profile_type_e profile,
                                                  pathtrace_path_specifier_t *path_spec,
                                                  uint16_t timeout, pathtrace_request_t **request);
KAVU_API kavu_status_t kavu_pathtrace_set_request_timeout(pathtrace_request_t *request, uint16_t timeout);
KAVU_API kavu_status_t kavu_pathtrace_set_request_profile(pathtrace_request_t *request,
                                                          pathtrace_profile_type_e profile);
/* Replaces the request's copy of the specifier with a fresh copy of path_spec. */
KAVU_API kavu_status_t kavu_pathtrace_set_request_path_spec(pathtrace_request_t *request,
                                                            pathtrace_path_specifier_t *path_spec);
/* Releases the request and sets *request to NULL. */
KAVU_API kavu_status_t kavu_pathtrace_destroy_request(pathtrace_request_t **request);

/* Traces the request's flow through element: one blocking remote call. On KAVU_OK *graph
 * holds a new graph of type KAVU_TOPOLOGY_PATHTRACE with the route record and one topology
 * node per hop, in the element's order. KAVU_ERR_NOT_CONNECTED for a disconnected element. */
KAVU_API kavu_status_t kavu_pathtrace_execute_request(network_element_t *element,
                                                      pathtrace_request_t *request,
                                                      kavu_topology_graph_t **graph);

KAVU_END_DECLS

#endif /* PATHTRACE_H */
