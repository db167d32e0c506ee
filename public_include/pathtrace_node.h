/*
 * kavu path trace: the node record of one hop.
 *
 * Contract
 * - Getters copy one field, or store a profile handle, into the out-parameter. A null
 *   out-parameter gets KAVU_ERR_BAD_ARGUMENT with the error string "Null argument"; a CPU,
 *   interface, memory or performance-monitor profile asked of a hop that reported another
 *   type gets KAVU_ERR_BAD_ARGUMENT with "invalid profile type".
 * - Profile handles are addresses inside the node record, valid as long as the record and
 *   never released by themselves.
 * - kavu_pathtrace_node_to_string() hands out a new 800-byte text that the caller releases
 *   with free(); when that block cannot be allocated it stores NULL and returns KAVU_OK.
 * - kavu_pathtrace_node_destroy() releases the record and the text it owns, and nulls only
 *   the handle it is given. pathtrace_node_free() is the same as a release callback.
 */
#ifndef PATHTRACE_NODE_H
#define PATHTRACE_NODE_H

#include <stdint.h>

#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

KAVU_API kavu_status_t kavu_pathtrace_node_get_ip_ttl(pathtrace_node_t *node, uint8_t *ip_ttl);
KAVU_API kavu_status_t kavu_pathtrace_node_get_node_index(pathtrace_node_t *node, uint16_t *node_index);
KAVU_API kavu_status_t kavu_pathtrace_node_get_tr_rtt(pathtrace_node_t *node, uint16_t *tr_rtt);
KAVU_API kavu_status_t kavu_pathtrace_node_get_node_status(pathtrace_node_t *node,
                                                           pathtrace_node_rc_e *node_status);
KAVU_API kavu_status_t kavu_pathtrace_node_get_node_type(pathtrace_node_t *node,
                                                         pathtrace_node_type_e *node_type);
KAVU_API kavu_status_t kavu_pathtrace_node_get_echo_profile(pathtrace_node_t *node,
                                                            pathtrace_echo_profile_t **echo_profile);
KAVU_API kavu_status_t kavu_pathtrace_node_get_cpu_profile(pathtrace_node_t *node,
                                                           pathtrace_cpu_profile_t **cpu_profile);
KAVU_API kavu_status_t kavu_pathtrace_node_get_intf_profile(pathtrace_node_t *node,
                                                            pathtrace_intf_profile_t **intf_profile);
KAVU_API kavu_status_t kavu_pathtrace_node_get_memory_profile(pathtrace_node_t *node,
                                                              pathtrace_memory_profile_t **mem_profile);
KAVU_API kavu_status_t kavu_pathtrace_node_get_perfmon_profile(pathtrace_node_t *node,
                                                               pathtrace_perfmon_profile_t **perfmon_profile);
KAVU_API kavu_status_t kavu_pathtrace_node_destroy(pathtrace_node_t **node);
/* Release callback of a node list: destroys the node record data (NULL: nothing). */
KAVU_API void pathtrace_node_free(void *data);
KAVU_API kavu_status_t kavu_pathtrace_node_to_string(pathtrace_node_t *node, char **string);

KAVU_END_DECLS

#endif /* PATHTRACE_NODE_H */
