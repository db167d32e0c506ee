/*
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

KAVU_API kavu_status_t kavu_pathtrace_intf_get_collection_timestamp(pathtrace_intf_profile_t *intf_profile,
                                                                    time_t *collection_timestamp);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_octet_input_ingress(pathtrace_intf_profile_t *intf_profile,
                                                                   uint32_t *octet_input_ingress);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_octet_output_egress(pathtrace_intf_profile_t *intf_profile,
                                                                   uint32_t *octet_output_egress);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_errored_ingress(pathtrace_intf_profile_t *intf_profile,
                                                                    uint32_t *pkts_errored_ingress);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_errored_egress(pathtrace_intf_profile_t *intf_profile,
                                                                   uint32_t *pkts_errored_egress);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_discarded_ingress(pathtrace_intf_profile_t *intf_profile,
                                                                      uint32_t *pkts_discarded_ingress);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_pkts_discarded_egress(pathtrace_intf_profile_t *intf_profile,
                                                                     uint32_t *pkts_discarded_egress);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_ingress_intf_speed(pathtrace_intf_profile_t *intf_profile,
                                                                  uint32_t *ingress_intf_speed);
KAVU_API kavu_status_t kavu_pathtrace_intf_get_egress_intf_speed(pathtrace_intf_profile_t *intf_profile,
                                                                 uint32_t *egress_intf_speed);
KAVU_API kavu_status_t kavu_pathtrace_intf_profile_to_string(pathtrace_intf_profile_t *intf_profile, char **string);
KAVU_API kavu_status_t kavu_pathtrace_intf_set_profileIDL(PathTraceIntfProfileIDL profile_idl,
                                                          pathtrace_intf_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_INTF_PROFILE_H */
