/**
 * @file pathtrace_perfmon_profile.h
 * kavu path trace: the performance-monitor profile of a hop.
 *
 * Contract
 * - Getters: KAVU_ERR_BAD_ARGUMENT with the error string "Null argument" for a null
 *   out-parameter.
 * - kavu_pathtrace_perfmon_get_route_fwd_status() hands out a new copy of the text on every
 *   call (free() it); NULL when the copy cannot be allocated, still with KAVU_OK.
 * - kavu_pathtrace_perfmon_profile_to_string() hands out a new 800-byte text (free() it); NULL
 *   string gets "Null string argument". Serialise profile rendering across threads.
 * - kavu_pathtrace_perfmon_set_profileIDL() fills a profile from the element's record; the
 *   profile then owns a copy of the route forwarding status text. The monitored flow's source
 *   and destination become IPv4 socket addresses (AF_INET, the element's port bits in network
 *   byte order), made as the echo conversion makes its address; the packet-drop count is
 *   taken over. The rendered text shows neither the addresses nor the drop count.
 */
#ifndef PATHTRACE_PERFMON_PROFILE_H
#define PATHTRACE_PERFMON_PROFILE_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/**
 * Reads source_addr of the performance-monitor profile: the monitored flow's source, a sockaddr
 * copied as 16 bytes.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param source_addr receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_source_addr(pathtrace_perfmon_profile_t *perfmon_profile,
                                                              struct sockaddr *source_addr);
/**
 * Reads dest_addr of the performance-monitor profile: the monitored flow's destination, a sockaddr
 * copied as 16 bytes.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param dest_addr receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_dest_addr(pathtrace_perfmon_profile_t *perfmon_profile,
                                                            struct sockaddr *dest_addr);
/**
 * Reads ip_protocol of the performance-monitor profile: the monitored flow's IP protocol.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param ip_protocol receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_protocol(pathtrace_perfmon_profile_t *perfmon_profile,
                                                              uint16_t *ip_protocol);
/**
 * Reads loss_of_measurement_confidence of the performance-monitor profile: loss of measurement
 * confidence.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param loss_of_measurement_confidence receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_loss_of_measurement_confidence(
    pathtrace_perfmon_profile_t *perfmon_profile, uint8_t *loss_of_measurement_confidence);
/**
 * Reads media_stop_event_occured of the performance-monitor profile: whether a media stop event
 * occurred.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param media_stop_event_occured receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_media_stop_event_occured(
    pathtrace_perfmon_profile_t *perfmon_profile, bool *media_stop_event_occured);
/**
 * Reads ip_dscp of the performance-monitor profile: DSCP of the monitored flow.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param ip_dscp receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_dscp(pathtrace_perfmon_profile_t *perfmon_profile,
                                                          uint8_t *ip_dscp);
/**
 * Reads ip_ttl of the performance-monitor profile: TTL at which the hop answered.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param ip_ttl receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_ttl(pathtrace_perfmon_profile_t *perfmon_profile,
                                                         uint8_t *ip_ttl);
/**
 * Reads ip_byte_rate of the performance-monitor profile: byte rate of the monitored flow, bytes per
 * second.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param ip_byte_rate receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_byte_rate(pathtrace_perfmon_profile_t *perfmon_profile,
                                                               uint32_t *ip_byte_rate);
/**
 * Reads ip_byte_count of the performance-monitor profile: bytes of the monitored flow.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param ip_byte_count receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_byte_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                                uint64_t *ip_byte_count);
/**
 * Reads ip_packet_count of the performance-monitor profile: packets of the monitored flow.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param ip_packet_count receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_packet_count(
    pathtrace_perfmon_profile_t *perfmon_profile, uint64_t *ip_packet_count);
/**
 * Packets of the monitored flow that the hop dropped, as the element counts them.
 * @param perfmon_profile the profile (a handle inside its node record)
 * @param ip_packet_drop_count receives the count (packets, 64 bits)
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT with the error string "Null argument" for a null
 *         out-parameter
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_packet_drop_count(
    pathtrace_perfmon_profile_t *perfmon_profile, uint64_t *ip_packet_drop_count);
/**
 * Reads route_fwd_status of the performance-monitor profile: a new copy of the route forwarding
 * status text (release it with free()), or NULL when the copy could not be made.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param route_fwd_status receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_route_fwd_status(
    pathtrace_perfmon_profile_t *perfmon_profile, char **route_fwd_status);
/**
 * Reads flow_count of the performance-monitor profile: number of flows monitored.
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param flow_count receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_flow_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                             uint32_t *flow_count);
/**
 * Reads flow_dirn of the performance-monitor profile: direction of the monitored flow (a
 * pathtrace_perfmon_flow_dirn_type_e value).
 * @param perfmon_profile the performance-monitor profile (from
 *     kavu_pathtrace_node_get_perfmon_profile()).
 * @param flow_dirn receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_flow_dirn(pathtrace_perfmon_profile_t *perfmon_profile,
                                                            pathtrace_perfmon_flow_dirn_type_e *flow_dirn);
/**
 * Renders the performance-monitor profile as text: one line "  field: value" per field.
 * @param perfmon_profile the performance-monitor profile.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle or a null string.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_profile_to_string(pathtrace_perfmon_profile_t *perfmon_profile,
                                                                char **string);
/**
 * Fills a performance-monitor profile from the element's record; used by request execution.
 * @param profile_idl the element's performance-monitor profile record (NULL leaves the fields as
 *     they are).
 * @param profile the performance-monitor profile to fill (NULL: nothing is done).
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pathtrace_perfmon_set_profileIDL(PathTracePerfMonProfileIDL profile_idl,
                                                             pathtrace_perfmon_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_PERFMON_PROFILE_H */
