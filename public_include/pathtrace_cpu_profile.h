/*
 * kavu path trace: the CPU profile of a hop.
 *
 * Contract
 * - Getters: KAVU_ERR_BAD_ARGUMENT for a null out-parameter, with no error string.
 * - kavu_pathtrace_cpu_profile_to_string() hands out a new 800-byte text (free() it); NULL
 *   string gets "Null string argument". It renders the timestamp with localtime/asctime,
 *   whose storage the process shares: serialise profile rendering across threads.
 * - kavu_pathtrace_cpu_set_profileIDL() fills a profile from the element's record.
 */
#ifndef PATHTRACE_CPU_PROFILE_H
#define PATHTRACE_CPU_PROFILE_H

#include <stdint.h>
#include <time.h>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

KAVU_API kavu_status_t kavu_pathtrace_cpu_get_one_min_cpu_util(pathtrace_cpu_profile_t *cpu_profile,
                                                               uint8_t *one_min_cpu_util);
KAVU_API kavu_status_t kavu_pathtrace_cpu_get_five_min_cpu_util(pathtrace_cpu_profile_t *cpu_profile,
                                                                uint8_t *five_min_cpu_util);
KAVU_API kavu_status_t kavu_pathtrace_cpu_get_collection_timestamp(pathtrace_cpu_profile_t *cpu_profile,
                                                                   time_t *collection_timestamp);
KAVU_API kavu_status_t kavu_pathtrace_cpu_profile_to_string(pathtrace_cpu_profile_t *cpu_profile, char **string);
KAVU_API kavu_status_t kavu_pathtrace_cpu_set_profileIDL(PathTraceCPUProfileIDL profile_idl,
                                                         pathtrace_cpu_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_CPU_PROFILE_H */
