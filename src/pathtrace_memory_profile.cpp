// Memory profile of a hop: conversion from the element's record, getters and renderer.
#include "pathtrace_memory_profile.h"

#include "accessor.hpp"
#include "kavu_class_id.h"

using namespace kavu::detail;

extern "C" {

// Copies an element's memory profile into the library's record and reads it back through get_field
// or as text; the set call comes first, as it writes the class mark that the other calls name.
kavu_status_t kavu_pathtrace_memory_get_prof_proc_mem_util(pathtrace_memory_profile_t *memory_profile,
                                                           uint8_t *proc_mem_util)
{
    return get_field<PATHTRACE_MEMORY_CLASS, &pathtrace_memory_profile_t::proc_mem_util>(
        memory_profile, proc_mem_util, kNoErrorText);
}

kavu_status_t kavu_pathtrace_memory_get_collection_timestamp(pathtrace_memory_profile_t *memory_profile,
                                                             time_t *collection_timestamp)
{
    return get_field<PATHTRACE_MEMORY_CLASS, &pathtrace_memory_profile_t::collection_timestamp>(
        memory_profile, collection_timestamp, "Null timestamp argument");
}

kavu_status_t kavu_pathtrace_memory_profile_to_string(pathtrace_memory_profile_t *memory_profile,
                                                      char **string)
{
    return render<PATHTRACE_MEMORY_CLASS>(memory_profile, string, [](const auto &p, char *block) {
        // The uint8_t is promoted to int when passed on, which is why %d fits.
        format_text(block, "  collection_timestamp: %s  proc_mem_util: %d\n",
                    asctime_text(p.collection_timestamp).c_str(), p.proc_mem_util);
    });
}

kavu_status_t kavu_pathtrace_memory_set_profileIDL(PathTraceMemProfileIDL profile_idl,
                                                   pathtrace_memory_profile_t *profile)
{
    // No destination is not an error; there is simply nothing to fill.
    if (profile == nullptr) {
        return KAVU_OK;
    }
    // Marked even without a source record, in which case the other fields keep their earlier
    // values.
    profile->classID = PATHTRACE_MEMORY_CLASS;
    if (profile_idl != nullptr) {
        profile->collection_timestamp = static_cast<time_t>(profile_idl->collection_timestamp);
        // Only the low 8 bits are kept: 75 stays 75, while 300 would become 44.
        profile->proc_mem_util = static_cast<uint8_t>(profile_idl->proc_mem_util);
    }
    return KAVU_OK;
}

}  // extern "C"
