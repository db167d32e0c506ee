/**
 * @file pathtrace_intf_profile.h
 * kavu path trace: the interface profile of a hop (counters of its ingress and egress
 * interfaces).
 *
 * Contract
 * - Getters: KAVU_ERR_BAD_ARGUMENT for a null out-parameter; the timestamp getter also sets
 *   the error string "Null timestampe argument", the counter getters none.
 * - kavu_pathtrace_intf_profile_to_string() hands out a new 800-byte text (free() it); NULL
 *   string gets "Null string argument". Serialise profile rendering across threads.
 * - kavu_pathtrace_intf_set_profileIDL() fills a profile from the element's record.
 * - Units: the octet and packet counters are 32 bits that wrap at 2^32 (a rate is the
 *   difference of two samples modulo 2^32 over the difference of their collection times, in
 *   seconds); speeds are in kbit/s.
 */
#ifndef PATHTRACE_INTF_PROFILE_H
#define PATHTRACE_INTF_PROFILE_H

#include <stdint.h>
#include <time.h>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/**
 * Reads collection_timestamp of the interface profile: when the element measured, seconds since the
 * epoch.
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param collection_timestamp receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_collection_timestamp(pathtrace_intf_profile_t *intf_profile,
                                                                    time_t *collection_timestamp);
/**
 * Reads octet_input_ingress of the interface profile: octets received on the ingress interface
 * (32-bit counter, wraps).
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param octet_input_ingress receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_octet_input_ingress(pathtrace_intf_profile_t *intf_profile,
                                                                   uint32_t *octet_input_ingress);
/**
 * Reads octet_output_egress of the interface profile: octets sent on the egress interface (32-bit
 * counter, wraps).
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param octet_output_egress receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_octet_output_egress(pathtrace_intf_profile_t *intf_profile,
                                                                   uint32_t *octet_output_egress);
/**
 * Reads pkts_errored_ingress of the interface profile: errored packets on the ingress interface
 * (32-bit counter, wraps).
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param pkts_errored_ingress receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_errored_ingress(pathtrace_intf_profile_t *intf_profile,
                                                                    uint32_t *pkts_errored_ingress);
/**
 * Reads pkts_errored_egress of the interface profile: errored packets on the egress interface
 * (32-bit counter, wraps).
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param pkts_errored_egress receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_errored_egress(pathtrace_intf_profile_t *intf_profile,
                                                                   uint32_t *pkts_errored_egress);
/**
 * Reads pkts_discarded_ingress of the interface profile: discarded packets on the ingress interface
 * (32-bit counter, wraps).
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param pkts_discarded_ingress receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_discarded_ingress(pathtrace_intf_profile_t *intf_profile,
                                                                      uint32_t *pkts_discarded_ingress);
/**
 * Reads pkts_discarded_egress of the interface profile: discarded packets on the egress interface
 * (32-bit counter, wraps).
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param pkts_discarded_egress receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_discarded_egress(pathtrace_intf_profile_t *intf_profile,
                                                                     uint32_t *pkts_discarded_egress);
/**
 * Reads ingress_intf_speed of the interface profile: speed of the ingress interface, kbit/s.
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param ingress_intf_speed receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_ingress_intf_speed(pathtrace_intf_profile_t *intf_profile,
                                                                  uint32_t *ingress_intf_speed);
/**
 * Reads egress_intf_speed of the interface profile: speed of the egress interface, kbit/s.
 * @param intf_profile the interface profile (from kavu_pathtrace_node_get_intf_profile()).
 * @param egress_intf_speed receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_get_egress_intf_speed(pathtrace_intf_profile_t *intf_profile,
                                                                 uint32_t *egress_intf_speed);
/**
 * Renders the interface profile as text: one line "  field: value" per field.
 * @param intf_profile the interface profile.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle or a null string.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_profile_to_string(pathtrace_intf_profile_t *intf_profile,
                                                             char **string);
/**
 * Fills an interface profile from the element's record; used by request execution.
 * @param profile_idl the element's interface profile record, or NULL.
 * @param profile the interface profile to fill (NULL: nothing is done).
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pathtrace_intf_set_profileIDL(PathTraceIntfProfileIDL profile_idl,
                                                          pathtrace_intf_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_INTF_PROFILE_H */
