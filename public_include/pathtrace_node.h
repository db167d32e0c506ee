/**
 * @file pathtrace_node.h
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
 * - Units: ip_ttl is the TTL at which the hop answered; the round trip (tr_rtt) is in whole
 *   milliseconds, 16 bits, and in microseconds through kavu_pathtrace_node_get_rtt_us(),
 *   which also tells a hop that gave no reply (KAVU_ERR_NO_DATA). The 800-byte texts of the renderers are
 * bounded: a longer rendering is cut at 799 characters.
 *
 * Walking the hops of a graph (kavu_topology.h): the graph's node_list holds one topology
 * node per hop, in the element's order; each carries the hop's host name and its node record.
 *
 *     uint32_t count = 0;
 *     kavu_collection_t *list = graph->node_list;
 *     if (list != NULL && list->get_size(list, &count) == KAVU_OK) {
 *         for (uint32_t i = 0; i < count; ++i) {
 *             void *element = NULL;
 *             if (list->get_by_index(list, i, &element) != KAVU_OK || element == NULL)
 *                 continue;
 *             kavu_topology_node_t *hop = element;
 *             pathtrace_node_t *node = hop->pt_node_info;
 *             uint16_t rtt_ms = 0;
 *             pathtrace_node_rc_e status = KAVU_PT_NODE_RC_FAIL;
 *             pathtrace_echo_profile_t *echo = NULL;
 *             char ingress[64] = "";
 *             kavu_pathtrace_node_get_tr_rtt(node, &rtt_ms);
 *             kavu_pathtrace_node_get_node_status(node, &status);
 *             if (kavu_pathtrace_node_get_echo_profile(node, &echo) == KAVU_OK)
 *                 kavu_pathtrace_echo_get_ingress_intf_name(echo, ingress);
 *             printf("%u %s in %s, %u ms, %s\n", i + 1, hop->hostname ? hop->hostname : "-",
 *                    ingress, (unsigned)rtt_ms, kavu_pathtrace_node_status_name(status));
 *         }
 *     }
 *
 * The graph, its node list and every record in it are released at once with
 * kavu_topology_graph_destroy(&graph); handles taken from it are not valid after that.
 */
#ifndef PATHTRACE_NODE_H
#define PATHTRACE_NODE_H

#include <stdint.h>

#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/**
 * Reads ip_ttl of the node: TTL at which the hop answered.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param ip_ttl receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_ip_ttl(pathtrace_node_t *node, uint8_t *ip_ttl);
/**
 * Reads node_index of the node: position the element gave the hop (an 8-bit field, widened).
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param node_index receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_node_index(pathtrace_node_t *node, uint16_t *node_index);
/**
 * Reads tr_rtt of the node: round-trip time to the hop, milliseconds.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param tr_rtt receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_tr_rtt(pathtrace_node_t *node, uint16_t *tr_rtt);
/**
 * Reads the precise round trip of the node: microseconds, beside tr_rtt's whole milliseconds
 * (a round trip of 0.058 ms reads 58 here and 0 there). From an element that reports whole
 * milliseconds only, it is tr_rtt * 1000.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param rtt_us receives the value; left as it was on failure.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter (error
 *         string "Null argument"); KAVU_ERR_NO_DATA (error string "No reply from the hop")
 *         for a hop that gave no reply, whose tr_rtt reads 0.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_rtt_us(pathtrace_node_t *node, uint32_t *rtt_us);
/**
 * Reads whether the probes that found the hop, or timed its round trip, left from the
 * element's own address instead of the flow's source (past an equal-cost split they may have
 * taken another branch than the flow, and the round trip is the element's). The same as
 * kavu_pathtrace_graph_get_hop_probes_from_element() by the hop's index, for a hop given on
 * its own (a streamed hop).
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param from_element receives 1 when they did, 0 when they carried the flow's own five fields
 *     or none were sent.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_probes_from_element(pathtrace_node_t *node,
                                                                   uint8_t *from_element);
/**
 * Reads node_status of the node: the hop's result code (a pathtrace_node_rc_e value).
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param node_status receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_node_status(pathtrace_node_t *node,
                                                           pathtrace_node_rc_e *node_status);
/**
 * Reads node_type of the node: kind of hop: PT_NODE_TYPE_PT or PT_NODE_TYPE_TR.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param node_type receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_node_type(pathtrace_node_t *node,
                                                         pathtrace_node_type_e *node_type);
/**
 * Lends the hop's echo profile: an address inside the node record, valid as long as it.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param echo_profile receives the hop's echo profile.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_echo_profile(pathtrace_node_t *node,
                                                            pathtrace_echo_profile_t **echo_profile);
/**
 * Lends the hop's CPU profile: an address inside the node record, valid as long as it.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param cpu_profile receives the hop's CPU profile.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter;
 *     KAVU_ERR_BAD_ARGUMENT with "invalid profile type" when the hop reported another profile type.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_cpu_profile(pathtrace_node_t *node,
                                                           pathtrace_cpu_profile_t **cpu_profile);
/**
 * Lends the hop's interface profile: an address inside the node record, valid as long as it.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param intf_profile receives the hop's interface profile.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter;
 *     KAVU_ERR_BAD_ARGUMENT with "invalid profile type" when the hop reported another profile type.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_intf_profile(pathtrace_node_t *node,
                                                            pathtrace_intf_profile_t **intf_profile);
/**
 * Lends the hop's memory profile: an address inside the node record, valid as long as it.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param mem_profile receives the hop's memory profile.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter;
 *     KAVU_ERR_BAD_ARGUMENT with "invalid profile type" when the hop reported another profile type.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_memory_profile(pathtrace_node_t *node,
                                                              pathtrace_memory_profile_t **mem_profile);
/**
 * Lends the hop's performance-monitor profile: an address inside the node record, valid as long as
 * it.
 * @param node the hop's node record (a topology node's pt_node_info).
 * @param perfmon_profile receives the hop's performance-monitor profile.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter;
 *     KAVU_ERR_BAD_ARGUMENT with "invalid profile type" when the hop reported another profile type.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_get_perfmon_profile(pathtrace_node_t *node,
                                                               pathtrace_perfmon_profile_t **perfmon_profile);
/**
 * Releases a node record, with the text it owns, and sets *node to NULL.
 * @param node address of the node handle.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a null address or a refused record.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_destroy(pathtrace_node_t **node);
/** Release callback of a node list: destroys the node record data (NULL: nothing).
 * @param data a node record, or NULL.
 */
KAVU_API void pathtrace_node_free(void *data);
/**
 * Renders the node as text: one line "  field: value" per field.
 * @param node the node.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle or a null string.
 */
KAVU_API kavu_status_t kavu_pathtrace_node_to_string(pathtrace_node_t *node, char **string);

KAVU_END_DECLS

#endif /* PATHTRACE_NODE_H */
