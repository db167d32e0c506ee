// CPU profile of a hop: conversion from the element's record, getters and renderer.
#include "pathtrace_cpu_profile.h"

#include "accessor.hpp"
#include "kavu_class_id.h"

using namespace kavu::detail;

extern "C" {

kavu_status_t kavu_pathtrace_cpu_get_one_min_cpu_util(pathtrace_cpu_profile_t *cpu_profile,
                                                      uint8_t *one_min_cpu_util)
{
    return get_field<PATHTRACE_CPU_CLASS, &pathtrace_cpu_profile_t::one_min_cpu_util>(
        cpu_profile, one_min_cpu_util, kNoErrorText);
}

kavu_status_t kavu_pathtrace_cpu_get_five_min_cpu_util(pathtrace_cpu_profile_t *cpu_profile,
                                                       uint8_t *five_min_cpu_util)
{
    return get_field<PATHTRACE_CPU_CLASS, &pathtrace_cpu_profile_t::five_min_cpu_util>(
        cpu_profile, five_min_cpu_util, kNoErrorText);
}

kavu_status_t kavu_pathtrace_cpu_get_collection_timestamp(pathtrace_cpu_profile_t *cpu_profile,
                                                          time_t *collection_timestamp)
{
    return get_field<PATHTRACE_CPU_CLASS, &pathtrace_cpu_profile_t::collection_timestamp>(
        cpu_profile, collection_timestamp, kNoErrorText);
}

kavu_status_t kavu_pathtrace_cpu_profile_to_string(pathtrace_cpu_profile_t *cpu_profile, char **string)
{
    return render<PATHTRACE_CPU_CLASS>(cpu_profile, string, [](const auto &p, char *block) {
        format_text(block, "  collection_timestamp: %s  one_min_cpu_util: %d\n  five_min_cpu_util: %d\n",
                    asctime_text(p.collection_timestamp).c_str(), p.one_min_cpu_util, p.five_min_cpu_util);
    });
}

kavu_status_t kavu_pathtrace_cpu_set_profileIDL(PathTraceCPUProfileIDL profile_idl,
                                                pathtrace_cpu_profile_t *profile)
{
    if (profile == nullptr) {
        return KAVU_OK;
    }
    profile->classID = PATHTRACE_CPU_CLASS;
    if (profile_idl != nullptr) {
        profile->collection_timestamp = static_cast<time_t>(profile_idl->collection_timestamp);
        profile->one_min_cpu_util = static_cast<uint8_t>(profile_idl->one_min_cpu_util);
        profile->five_min_cpu_util = static_cast<uint8_t>(profile_idl->five_min_cpu_util);
    }
    return KAVU_OK;
}

}  // extern "C"
