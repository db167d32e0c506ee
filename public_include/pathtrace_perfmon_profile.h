/*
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

KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_source_addr(pathtrace_perfmon_profile_t *perfmon_profile,
                                                              struct sockaddr *source_addr);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_dest_addr(pathtrace_perfmon_profile_t *perfmon_profile,
                                                            struct sockaddr *dest_addr);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_protocol(pathtrace_perfmon_profile_t *perfmon_profile,
                                                              uint16_t *ip_protocol);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_loss_of_measurement_confidence(
    pathtrace_perfmon_profile_t *perfmon_profile, uint8_t *loss_of_measurement_confidence);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_media_stop_event_occured(
    pathtrace_perfmon_profile_t *perfmon_profile, bool *media_stop_event_occured);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_dscp(pathtrace_perfmon_profile_t *perfmon_profile,
                                                          uint8_t *ip_dscp);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_ttl(pathtrace_perfmon_profile_t *perfmon_profile,
                                                         uint8_t *ip_ttl);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_byte_rate(pathtrace_perfmon_profile_t *perfmon_profile,
                                                               uint32_t *ip_byte_rate);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_ip_byte_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                                uint64_t *ip_byte_count);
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
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_route_fwd_status(
    pathtrace_perfmon_profile_t *perfmon_profile, char **route_fwd_status);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_flow_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                             uint32_t *flow_count);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_get_flow_dirn(pathtrace_perfmon_profile_t *perfmon_profile,
                                                            pathtrace_perfmon_flow_dirn_type_e *flow_dirn);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_profile_to_string(pathtrace_perfmon_profile_t *perfmon_profile,
                                                                char **string);
KAVU_API kavu_status_t kavu_pathtrace_perfmon_set_profileIDL(PathTracePerfMonProfileIDL profile_idl,
                                                             pathtrace_perfmon_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_PERFMON_PROFILE_H */
