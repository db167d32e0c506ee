/**
 * @file pathtrace_cpu_profile.h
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

/**
 * Reads one_min_cpu_util of the CPU profile: CPU utilisation over one minute, percent.
 * @param cpu_profile the CPU profile (from kavu_pathtrace_node_get_cpu_profile()).
 * @param one_min_cpu_util receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_cpu_get_one_min_cpu_util(pathtrace_cpu_profile_t *cpu_profile,
                                                               uint8_t *one_min_cpu_util);
/**
 * Reads five_min_cpu_util of the CPU profile: CPU utilisation over five minutes, percent.
 * @param cpu_profile the CPU profile (from kavu_pathtrace_node_get_cpu_profile()).
 * @param five_min_cpu_util receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_cpu_get_five_min_cpu_util(pathtrace_cpu_profile_t *cpu_profile,
                                                                uint8_t *five_min_cpu_util);
/**
 * Reads collection_timestamp of the CPU profile: when the element measured, seconds since the
 * epoch.
 * @param cpu_profile the CPU profile (from kavu_pathtrace_node_get_cpu_profile()).
 * @param collection_timestamp receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_cpu_get_collection_timestamp(pathtrace_cpu_profile_t *cpu_profile,
                                                                   time_t *collection_timestamp);
/**
 * Renders the CPU profile as text: one line "  field: value" per field.
 * @param cpu_profile the CPU profile.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle or a null string.
 */
KAVU_API kavu_status_t kavu_pathtrace_cpu_profile_to_string(pathtrace_cpu_profile_t *cpu_profile,
                                                            char **string);
/**
 * Fills a CPU profile from the element's record; used by request execution.
 * @param profile_idl the element's CPU profile record, or NULL.
 * @param profile the CPU profile to fill (NULL: nothing is done).
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pathtrace_cpu_set_profileIDL(PathTraceCPUProfileIDL profile_idl,
                                                         pathtrace_cpu_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_CPU_PROFILE_H */
