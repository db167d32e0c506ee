/**
 * @file pathtrace_echo_profile.h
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

/**
 * Reads reachability_addr of the echo profile: the hop's address, a sockaddr_in copied as 16 bytes.
 * @param echo_profile the echo profile (from kavu_pathtrace_node_get_echo_profile()).
 * @param reachability_addr receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_echo_get_reachability_addr(pathtrace_echo_profile_t *echo_profile,
                                                                 struct sockaddr *reachability_addr);
/**
 * Reads ingress_intf_name of the echo profile: name of the interface the flow entered by: 64 bytes,
 * the name then zero bytes.
 * @param echo_profile the echo profile (from kavu_pathtrace_node_get_echo_profile()).
 * @param ingress_intf_name receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_echo_get_ingress_intf_name(pathtrace_echo_profile_t *echo_profile,
                                                                 char *ingress_intf_name);
/**
 * Reads egress_intf_name of the echo profile: name of the interface the flow left by: 64 bytes, the
 * name then zero bytes.
 * @param echo_profile the echo profile (from kavu_pathtrace_node_get_echo_profile()).
 * @param egress_intf_name receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_echo_get_egress_intf_name(pathtrace_echo_profile_t *echo_profile,
                                                                char *egress_intf_name);
/**
 * Renders the echo profile as text, and its address into addr_buf.
 * @param echo_profile the echo profile.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @param addr_buf receives the dotted-decimal address text (16 bytes are enough).
 * @param len size of addr_buf in bytes; 0 leaves it untouched.
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle, a null string or a null addr_buf.
 */
KAVU_API kavu_status_t kavu_pathtrace_echo_profile_to_string(pathtrace_echo_profile_t *echo_profile,
                                                             char **string, char *addr_buf, uint32_t len);
/**
 * Fills an echo profile from the element's record; used by request execution.
 * @param profile_idl the element's echo profile record, or NULL.
 * @param profile the echo profile to fill (NULL: nothing is done).
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pathtrace_echo_set_profileIDL(PathTraceEchoProfileIDL profile_idl,
                                                          pathtrace_echo_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_ECHO_PROFILE_H */
