// Performance-monitor profile of a hop: conversion from the element's record, getters and
// renderer.
#include "pathtrace_perfmon_profile.h"

#include <cstring>

#include "accessor.hpp"
#include "idl_address.hpp"
#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "profile_conversions.hpp"

using namespace kavu::detail;

namespace {

// The record's status text; a record left without one (its copy could not be made) reads as
// the empty text.
const char *status_text(const pathtrace_perfmon_profile_t &profile)
{
    // The getter copies this text and the renderer prints it with %s, and both need a real string.
    // The result is either the record's own text or a literal, so it must not be freed or changed.
    return profile.route_fwd_status != nullptr ? profile.route_fwd_status : "";
}

// The media-stop flag as 0 or 1, read by its byte so that any byte a record holds renders.
int flag_value(const bool &flag)
{
    // Reading a bool whose byte is, say, 2 is undefined in C++. The flag comes in by reference and
    // only its byte is copied, so it is never read as a bool; a byte of 2 then gives 1.
    unsigned char byte;
    std::memcpy(&byte, &flag, sizeof byte);
    return byte != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

// The class tag and the member are template arguments, so a getter is bound to its field at
// compile time. A new getter in this pattern needs an out type that suits the field.
kavu_status_t kavu_pathtrace_perfmon_get_source_addr(pathtrace_perfmon_profile_t *perfmon_profile,
                                                     struct sockaddr *source_addr)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::source_addr>(
        perfmon_profile, source_addr, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_dest_addr(pathtrace_perfmon_profile_t *perfmon_profile,
                                                   struct sockaddr *dest_addr)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::dest_addr>(
        perfmon_profile, dest_addr, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_ip_protocol(pathtrace_perfmon_profile_t *perfmon_profile,
                                                     uint16_t *ip_protocol)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::protocol>(
        perfmon_profile, ip_protocol, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_loss_of_measurement_confidence(
    pathtrace_perfmon_profile_t *perfmon_profile, uint8_t *loss_of_measurement_confidence)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::loss_of_measurement_confidence>(
        perfmon_profile, loss_of_measurement_confidence, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_media_stop_event_occured(
    pathtrace_perfmon_profile_t *perfmon_profile, bool *media_stop_event_occured)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::media_stop_event_occured>(
        perfmon_profile, media_stop_event_occured, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_ip_dscp(pathtrace_perfmon_profile_t *perfmon_profile,
                                                 uint8_t *ip_dscp)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::ip_dscp>(perfmon_profile, ip_dscp,
                                                                                     kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_ip_ttl(pathtrace_perfmon_profile_t *perfmon_profile, uint8_t *ip_ttl)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::ip_ttl>(perfmon_profile, ip_ttl,
                                                                                    kNullArgument);
}

// The rate is held unsigned. If the element sent -1, this getter yields 4294967295 while the
// renderer prints -1 for the same record.
kavu_status_t kavu_pathtrace_perfmon_get_ip_byte_rate(pathtrace_perfmon_profile_t *perfmon_profile,
                                                      uint32_t *ip_byte_rate)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::ip_byte_rate>(
        perfmon_profile, ip_byte_rate, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_ip_byte_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                       uint64_t *ip_byte_count)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::ip_byte_count>(
        perfmon_profile, ip_byte_count, kNullArgument);
}

// The renderer prints neither the drop count nor the two addresses, so a caller who wants them has
// to use the getters.
kavu_status_t kavu_pathtrace_perfmon_get_ip_packet_drop_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                              uint64_t *ip_packet_drop_count)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::ip_packet_drop_count>(
        perfmon_profile, ip_packet_drop_count, kNullArgument);
}

kavu_status_t kavu_pathtrace_perfmon_get_ip_packet_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                         uint64_t *ip_packet_count)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::ip_packet_count>(
        perfmon_profile, ip_packet_count, kNullArgument);
}

// Each call hands out a copy of its own; a record without a status text yields an empty one.
kavu_status_t kavu_pathtrace_perfmon_get_route_fwd_status(pathtrace_perfmon_profile_t *perfmon_profile,
                                                          char **route_fwd_status)
{
    return get_with<PATHTRACE_PERFMON_CLASS>(perfmon_profile, route_fwd_status, kNullArgument,
                                             [](const auto &p, char *&out) {
                                                 // The copy belongs to the caller. It has to be
                                                 // separate because destroying the node frees the
                                                 // record's own text.
                                                 out = kavu_strdup(status_text(p));
                                                 return KAVU_OK;
                                             });
}

kavu_status_t kavu_pathtrace_perfmon_get_flow_count(pathtrace_perfmon_profile_t *perfmon_profile,
                                                    uint32_t *flow_count)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::flow_count>(
        perfmon_profile, flow_count, kNullArgument);
}

// The direction may be a number outside the enumeration, since the conversion stores whatever the
// element sent. Callers should allow for that before they switch on it or index with it.
kavu_status_t kavu_pathtrace_perfmon_get_flow_dirn(pathtrace_perfmon_profile_t *perfmon_profile,
                                                   pathtrace_perfmon_flow_dirn_type_e *flow_dirn)
{
    return get_field<PATHTRACE_PERFMON_CLASS, &pathtrace_perfmon_profile_t::flow_dirn>(
        perfmon_profile, flow_dirn, kNullArgument);
}

// ip_byte_rate and flow_count are printed as the signed 32-bit values the element sent.
kavu_status_t kavu_pathtrace_perfmon_profile_to_string(pathtrace_perfmon_profile_t *perfmon_profile,
                                                       char **string)
{
    return render<PATHTRACE_PERFMON_CLASS>(perfmon_profile, string, [](const auto &p, char *block) {
        // The arguments must stay in the order of the conversions in the format. The asctime text
        // brings its own newline, which is why none follows the first %s. Its temporary object
        // lives until the whole call ends, so c_str() stays valid while the text is formatted. The
        // casts to unsigned long long match %llu whatever type uint64_t is on the platform.
        format_text(
            block,
            "  collection_timestamp: %s  loss_of_measurement_confidence: %d\n  media_stop_event_occured: %d\n"
            "  ip_byte_count: %llu\n  ip_packet_count: %llu\n  ip_byte_rate: %d\n  route_fwd_status: %s\n"
            "  ip_dscp: %d\n  ip_ttl: %d\n  flow_count: %d\n  flow_dirn: %d\n  protocol: %d\n",
            asctime_text(p.collection_timestamp).c_str(), p.loss_of_measurement_confidence,
            flag_value(p.media_stop_event_occured), static_cast<unsigned long long>(p.ip_byte_count),
            static_cast<unsigned long long>(p.ip_packet_count), static_cast<int32_t>(p.ip_byte_rate),
            status_text(p), p.ip_dscp, p.ip_ttl, static_cast<int32_t>(p.flow_count), value_of(p.flow_dirn),
            p.protocol);
    });
}

// The monitored flow's addresses become IPv4 socket addresses with the element's port bits,
// as the echo conversion makes its address; the drop count is taken over like the other
// counters.
kavu_status_t kavu_pathtrace_perfmon_set_profileIDL(PathTracePerfMonProfileIDL profile_idl,
                                                    pathtrace_perfmon_profile_t *profile)
{
    // Passing false means that the addresses are still texts and have to be read here. set_profile
    // reports nothing back, so the result is KAVU_OK even when one of the pointers is null.
    kavu::detail::set_profile(profile_idl, profile, false);
    return KAVU_OK;
}

}  // extern "C"

// Fills the profile field by field from the element's record. The status text pointer is
// overwritten without freeing an earlier one, so the profile must not own a text when it comes in.
void kavu::detail::set_profile(PathTracePerfMonProfileIDL profile_idl, pathtrace_perfmon_profile_t *profile,
                               bool addresses_read)
{
    if (profile == nullptr) {
        return;
    }
    // The tag is set before the element's record is tested, so a profile without one still counts
    // as a performance-monitor profile. Its other fields then keep what the caller left in them.
    // Node destroy frees the status text of any profile with this tag, so that pointer must be
    // null or owned beforehand.
    profile->classID = PATHTRACE_PERFMON_CLASS;
    if (profile_idl == nullptr) {
        return;
    }
    const PathTracePerfMonProfileIDL_ &idl = *profile_idl;
    profile->collection_timestamp = static_cast<time_t>(idl.collection_timestamp);
    // addresses_read tells which form the address is in: the decoder's binary form when true, text
    // when false. Both addresses come from the same answer, so they take the same flag.
    set_ipv4_address(profile->source_addr, idl.src_ip, addresses_read);
    set_port_bits(profile->source_addr, idl.src_port);
    set_ipv4_address(profile->dest_addr, idl.dst_ip, addresses_read);
    set_port_bits(profile->dest_addr, idl.dst_port);
    profile->ip_packet_drop_count = static_cast<uint64_t>(idl.ip_packet_drop_count);
    // The record's own copy; NULL when there is no text or the copy cannot be allocated.
    profile->route_fwd_status = idl.route_fwd_status != nullptr ? kavu_strdup(idl.route_fwd_status) : nullptr;
    profile->loss_of_measurement_confidence = static_cast<uint8_t>(idl.loss_of_measurement_confidence);
    // Any nonzero value counts as set, so a record converted here holds a proper bool.
    profile->media_stop_event_occured = idl.media_stop_event_occured != 0;
    profile->ip_byte_count = static_cast<uint64_t>(idl.ip_byte_count);
    profile->ip_packet_count = static_cast<uint64_t>(idl.ip_packet_count);
    // A negative rate wraps to the same 32 bits, which lets the renderer get the signed value back
    // with a cast.
    profile->ip_byte_rate = static_cast<uint32_t>(idl.ip_byte_rate);
    // A DSCP has six bits and a TTL eight, so both fit. A TTL of 255 that arrives as the signed
    // byte -1 is stored as 255 again.
    profile->ip_dscp = static_cast<uint8_t>(idl.ip_dscp);
    profile->ip_ttl = static_cast<uint8_t>(idl.ip_ttl);
    profile->flow_count = static_cast<uint32_t>(idl.flow_count);
    // Widened with its sign (-1 stays -1) and stored as the field's 32 bits: the element's
    // value need not be a member of the enumeration.
    const int32_t flow_dirn = idl.flow_dirn;
    // The copy below writes exactly four bytes, and the size of a C enumeration is up to the
    // compiler. With another size it would fill only part of the field or run past it.
    static_assert(sizeof profile->flow_dirn == sizeof flow_dirn);
    // Copying the bits avoids a cast to the enumeration, which can be undefined for a value
    // outside its range.
    std::memcpy(&profile->flow_dirn, &flow_dirn, sizeof flow_dirn);
    profile->protocol = static_cast<uint16_t>(idl.protocol);
}
