// Interface profile of a hop: conversion from the element's record, getters and renderer.
#include "pathtrace_intf_profile.h"

#include <utility>

#include "accessor.hpp"
#include "kavu_class_id.h"

using namespace kavu::detail;

namespace {

// The eight counters, in record order: the element's signed 32-bit field and the record's
// unsigned one of the same name.
using IntfCounter = std::pair<int32_t PathTraceIntfProfileIDL_::*, uint32_t pathtrace_intf_profile_t::*>;
// Turns the interface record that an element sends into the library's own record, and gives its
// fields out singly or as text. kavu_pathtrace_intf_set_profileIDL comes first: it marks the
// record with its class and walks this table to copy the counters. The getters then bind get_field
// to one member each at compile time, and the renderer prints all the fields in one block. A new
// counter therefore needs a row here as well as a getter and a place in the rendered text.
constexpr IntfCounter kCounters[] = {
    {&PathTraceIntfProfileIDL_::octet_input_ingress, &pathtrace_intf_profile_t::octet_input_ingress},
    {&PathTraceIntfProfileIDL_::octet_output_egress, &pathtrace_intf_profile_t::octet_output_egress},
    {&PathTraceIntfProfileIDL_::pkts_errored_ingress, &pathtrace_intf_profile_t::pkts_errored_ingress},
    {&PathTraceIntfProfileIDL_::pkts_errored_egress, &pathtrace_intf_profile_t::pkts_errored_egress},
    {&PathTraceIntfProfileIDL_::pkts_discarded_ingress, &pathtrace_intf_profile_t::pkts_discarded_ingress},
    {&PathTraceIntfProfileIDL_::pkts_discarded_egress, &pathtrace_intf_profile_t::pkts_discarded_egress},
    {&PathTraceIntfProfileIDL_::ingress_intf_speed, &pathtrace_intf_profile_t::ingress_intf_speed},
    {&PathTraceIntfProfileIDL_::egress_intf_speed, &pathtrace_intf_profile_t::egress_intf_speed},
};

}  // namespace

extern "C" {

// Passes a text of its own for the error case, where the counter getters pass kNoErrorText.
kavu_status_t kavu_pathtrace_intf_get_collection_timestamp(pathtrace_intf_profile_t *intf_profile,
                                                           time_t *collection_timestamp)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::collection_timestamp>(
        intf_profile, collection_timestamp, "Null timestampe argument");
}

// The class and the member are template arguments, so a wrong member type fails to compile. The
// other counter getters follow the same pattern and differ only in the member.
kavu_status_t kavu_pathtrace_intf_get_octet_input_ingress(pathtrace_intf_profile_t *intf_profile,
                                                          uint32_t *octet_input_ingress)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::octet_input_ingress>(
        intf_profile, octet_input_ingress, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_get_octet_output_egress(pathtrace_intf_profile_t *intf_profile,
                                                          uint32_t *octet_output_egress)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::octet_output_egress>(
        intf_profile, octet_output_egress, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_get_pkts_errored_ingress(pathtrace_intf_profile_t *intf_profile,
                                                           uint32_t *pkts_errored_ingress)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::pkts_errored_ingress>(
        intf_profile, pkts_errored_ingress, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_get_pkts_errored_egress(pathtrace_intf_profile_t *intf_profile,
                                                          uint32_t *pkts_errored_egress)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::pkts_errored_egress>(
        intf_profile, pkts_errored_egress, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_get_pkts_discarded_ingress(pathtrace_intf_profile_t *intf_profile,
                                                             uint32_t *pkts_discarded_ingress)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::pkts_discarded_ingress>(
        intf_profile, pkts_discarded_ingress, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_get_pkts_discarded_egress(pathtrace_intf_profile_t *intf_profile,
                                                            uint32_t *pkts_discarded_egress)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::pkts_discarded_egress>(
        intf_profile, pkts_discarded_egress, kNoErrorText);
}

// The speeds pass through the same table as the packet and octet counts, so they too are unsigned
// 32-bit values that cannot exceed 4294967295.
kavu_status_t kavu_pathtrace_intf_get_ingress_intf_speed(pathtrace_intf_profile_t *intf_profile,
                                                         uint32_t *ingress_intf_speed)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::ingress_intf_speed>(
        intf_profile, ingress_intf_speed, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_get_egress_intf_speed(pathtrace_intf_profile_t *intf_profile,
                                                        uint32_t *egress_intf_speed)
{
    return get_field<PATHTRACE_INTF_CLASS, &pathtrace_intf_profile_t::egress_intf_speed>(
        intf_profile, egress_intf_speed, kNoErrorText);
}

kavu_status_t kavu_pathtrace_intf_profile_to_string(pathtrace_intf_profile_t *intf_profile, char **string)
{
    // The lambda only fills the block it is given; checking the handle and providing the text's
    // memory are left to render.
    return render<PATHTRACE_INTF_CLASS>(intf_profile, string, [](const auto &p, char *block) {
        // The arguments must follow the order of the names in the format, because nothing else
        // ties them together. The temporary time text lives until the call ends, so its c_str()
        // stays valid throughout.
        format_text(block,
                    "  collection_timestamp: %s  octet_input_ingress: %u\n  octet_output_egress: %u\n"
                    "  pkts_errored_ingress: %u\n  pkts_errored_egress: %u\n  pkts_discarded_ingress: %u\n"
                    "  pkts_discarded_egress: %u\n  ingress_intf_speed: %u\n  egress_intf_speed: %u\n",
                    asctime_text(p.collection_timestamp).c_str(), p.octet_input_ingress,
                    p.octet_output_egress, p.pkts_errored_ingress, p.pkts_errored_egress,
                    p.pkts_discarded_ingress, p.pkts_discarded_egress, p.ingress_intf_speed,
                    p.egress_intf_speed);
    });
}

kavu_status_t kavu_pathtrace_intf_set_profileIDL(PathTraceIntfProfileIDL profile_idl,
                                                 pathtrace_intf_profile_t *profile)
{
    // A missing destination counts as success, so a caller without a record to fill need not test
    // for it.
    if (profile == nullptr) {
        return KAVU_OK;
    }
    // Set even when the element sent no profile: the record is then a valid handle whose other
    // fields keep the values they had, so the caller should pass zeroed memory.
    profile->classID = PATHTRACE_INTF_CLASS;
    if (profile_idl != nullptr) {
        profile->collection_timestamp = static_cast<time_t>(profile_idl->collection_timestamp);
        for (const auto &[from, to] : kCounters) {
            // The cast keeps the 32 bits and reads them as unsigned. A count of 4000000000 arrives
            // as -294967296 and comes out as 4000000000 again.
            profile->*to = static_cast<uint32_t>(profile_idl->*from);
        }
    }
    return KAVU_OK;
}

}  // extern "C"
