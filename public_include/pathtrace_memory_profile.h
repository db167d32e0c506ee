/*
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

KAVU_API kavu_status_t kavu_pathtrace_memory_get_prof_proc_mem_util(pathtrace_memory_profile_t *memory_profile,
                                                                    uint8_t *proc_mem_util);
KAVU_API kavu_status_t kavu_pathtrace_memory_get_collection_timestamp(pathtrace_memory_profile_t *memory_profile,
                                                                      time_t *collection_timestamp);
KAVU_API kavu_status_t kavu_pathtrace_memory_profile_to_string(pathtrace_memory_profile_t *memory_profile,
                                                               char **string);
KAVU_API kavu_status_t kavu_pathtrace_memory_set_profileIDL(PathTraceMemProfileIDL profile_idl,
                                                            pathtrace_memory_profile_t *profile);

KAVU_END_DECLS

#endif /* PATHTRACE_MEMORY_PROFILE_H */
