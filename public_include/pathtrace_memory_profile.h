/**
 * @file pathtrace_memory_profile.h
 * kavu path trace: the memory profile of a hop.
 *
 * Contract
 * - Getters: KAVU_ERR_BAD_ARGUMENT for a null out-parameter; the timestamp getter also sets
 *   the error string "Null timestamp argument", the utilisation getter none.
 * - kavu_pathtrace_memory_profile_to_string() hands out a new 800-byte text (free() it); NULL
 *   string gets "Null string argument". Serialise profile rendering across threads.
 * - kavu_pathtrace_memory_set_profileIDL() fills a profile from the element's record.
 */
#ifndef PATHTRACE_MEMORY_PROFILE_H
#define PATHTRACE_MEMORY_PROFILE_H

#include <stdint.h>
#include <time.h>

#include "InBoundToNeIdl.h"
#include "kavu_constants.h"
#include "kavu_export.h"
#include "kavu_types.h"

KAVU_BEGIN_DECLS

/**
 * Reads prof_proc_mem_util of the memory profile: processor memory in use, percent.
 * @param memory_profile the memory profile (from kavu_pathtrace_node_get_memory_profile()).
 * @param proc_mem_util receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_memory_get_prof_proc_mem_util(
    pathtrace_memory_profile_t *memory_profile, uint8_t *proc_mem_util);
/**
 * Reads collection_timestamp of the memory profile: when the element measured, seconds since the
 * epoch.
 * @param memory_profile the memory profile (from kavu_pathtrace_node_get_memory_profile()).
 * @param collection_timestamp receives the value.
 * @return KAVU_OK; KAVU_ERR_BAD_ARGUMENT for a refused handle or a null out-parameter.
 */
KAVU_API kavu_status_t kavu_pathtrace_memory_get_collection_timestamp(
    pathtrace_memory_profile_t *memory_profile, time_t *collection_timestamp);
/**
 * Renders the memory profile as text: one line "  field: value" per field.
 * @param memory_profile the memory profile.
 * @param string receives a new text of KAVU_TOSTRING_BUF bytes; release it with free().
 * @return KAVU_OK, also when the text could not be allocated (*string is then NULL);
 *     KAVU_ERR_BAD_ARGUMENT for a refused handle or a null string.
 */
KAVU_API kavu_status_t kavu_pathtrace_memory_profile_to_string(pathtrace_memory_profile_t *memory_profile,
                                                               char **string);
/**
 * Fills a memory profile from the element's record; used by request execution.
 * @param profile_idl the element's memory profile record, or NULL.
 * @param profile the memory profile to fill (NULL: nothing is done).
 * @return KAVU_OK.
 */
KAVU_API kavu_status_t kavu_pathtrace_memory_set_profileIDL(PathTraceMemProfileIDL profile_idl,
                                                            pathtrace_memory_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_MEMORY_PROFILE_H */
