/*
 * kavu path trace: the echo profile of a hop (reachability address, ingress and egress
 * interface names).
 *
 * Contract
 * - Getters: KAVU_ERR_BAD_ARGUMENT with the error string "Null argument" for a null
 *   out-parameter. The name getters write exactly 64 bytes: the name, then zero bytes.
 * - kavu_pathtrace_echo_profile_to_string() hands out a new 800-byte text (free() it) and
 *   writes the address text into addr_buf (len bytes; 16 are enough; len 0 leaves it
 *   untouched). NULL string: "Null string argument"; NULL addr_buf: "Null addr_buf argument".
 * - kavu_pathtrace_echo_set_profileIDL() fills a profile from the element's record; used by
 *   request execution.
 */
#ifndef PATHTRACE_ECHO_PROFILE_H
#define PATHTRACE_ECHO_PROFILE_H

#include <stdint.h>
#include <sys/socket.h>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

KAVU_API kavu_status_t kavu_pathtrace_echo_get_reachability_addr(pathtrace_echo_profile_t *echo_profile,
                                                                 struct sockaddr *reachability_addr);
KAVU_API kavu_status_t kavu_pathtrace_echo_get_ingress_intf_name(pathtrace_echo_profile_t *echo_profile,
                                                                 char *ingress_intf_name);
KAVU_API kavu_status_t kavu_pathtrace_echo_get_egress_intf_name(pathtrace_echo_profile_t *echo_profile,
                                                                char *egress_intf_name);
KAVU_API kavu_status_t kavu_pathtrace_echo_profile_to_string(pathtrace_echo_profile_t *echo_profile,
                                                             char **string, char *addr_buf, uint32_t len);
KAVU_API kavu_status_t kavu_pathtrace_echo_set_profileIDL(PathTraceEchoProfileIDL profile_idl,
                                                          pathtrace_echo_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_ECHO_PROFILE_H */
