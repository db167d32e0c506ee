/*
 * Private layout of the path-trace node record and of its profiles container. Not installed:
 * applications read nodes through pathtrace_node.h.
 *
 * The union u holds the one further profile the request asked for. Every member begins with
 * its class tag, so the first 32 bits of the union tell which member holds data: the tag of
 * the member whose conversion ran, or 0 when none ran.
 */
#ifndef PATHTRACE_PRIVATE_H
#define PATHTRACE_PRIVATE_H

#include <stddef.h>
#include <stdint.h>

#include "kavu_types.h"

/*
 * The measurement profile families besides the echo profile, one line each: the profile type,
 * the short name of the family's functions (kavu_pathtrace_<short>_set_profileIDL,
 * kavu_pathtrace_node_get_<short>_profile, kavu_pathtrace_<short>_profile_to_string), the
 * member of the remote call's profiles record, the member of the node record's union, the
 * record type and its class tag. Dispatch over the profile type is made from this list.
 */
#define PT_PROFILE_FAMILIES(X)                                                                             \
    X(PT_PROF_TYPE_SYSTEM_CPU, cpu, CPUProfile, cpu_profile, pathtrace_cpu_profile_t, PATHTRACE_CPU_CLASS) \
    X(PT_PROF_TYPE_SYSTEM_INTF, intf, IntfProfile, intf_profile, pathtrace_intf_profile_t,                 \
      PATHTRACE_INTF_CLASS)                                                                                \
    X(PT_PROF_TYPE_SYSTEM_MEMORY, memory, MemProfile, mem_profile, pathtrace_memory_profile_t,             \
      PATHTRACE_MEMORY_CLASS)                                                                              \
    X(PT_PROF_TYPE_PERFMON, perfmon, PerfMonProfile, perfmon_profile, pathtrace_perfmon_profile_t,         \
      PATHTRACE_PERFMON_CLASS)

struct pathtrace_profiles_ {
    int32_t classID;                       /* never assigned: 0 */
    pathtrace_profile_type_e profile_type; /* the type the element reported for the hop */
    pathtrace_echo_profile_t echo_profile;
    /* The hop's round trip in microseconds (kavu_pathtrace_node_get_rtt_us), valid when the
     * node's rtt_replied is 1. It lies in the four bytes that alignment leaves free between
     * the echo profile and the union: no field moves and the record keeps its size. */
    uint32_t rtt_us;
    union {
        pathtrace_cpu_profile_t cpu_profile;
        pathtrace_intf_profile_t intf_profile;
        pathtrace_memory_profile_t mem_profile;
        pathtrace_perfmon_profile_t perfmon_profile;
    } u;
};

struct pathtrace_node_ {
    int32_t classID;
    uint8_t node_index;
    uint8_t ip_ttl;
    /* 1 when the hop's probes left from the element's own address, not the flow's source
     * (kavu_pathtrace_graph_get_hop_probes_from_element). It lies in the bytes that alignment
     * leaves free before node_type: no field moves. */
    uint8_t probes_from_element;
    pathtrace_node_type_e node_type;
    uint8_t node_status; /* a pathtrace_node_rc_e value held in 8 bits */
    /* 1 when the hop replied, so that profiles.rtt_us holds its round trip; 0 for a hop that
     * gave no reply (and in a record that execution did not fill). It lies in the byte that
     * alignment leaves free before rtt: no field moves. */
    uint8_t rtt_replied;
    uint16_t rtt;
    struct pathtrace_profiles_ profiles;
};

/* The destination port's state of a route record that execution made (a pathtrace_port_state_e
 * value, member or not, in one byte): it lies in the bytes that alignment leaves free after
 * route_index, so that the public record keeps its fields, offsets and size. A record that
 * execution made is zero-filled: unknown until the answer says otherwise. */
#define PT_ROUTE_PORT_STATE_OFFSET (offsetof(pathtrace_route_t, route_index) + sizeof(uint16_t))

#ifdef __cplusplus
static_assert(PT_ROUTE_PORT_STATE_OFFSET < offsetof(pathtrace_route_t, profile),
              "the route record has no free byte after route_index");
#endif

#endif /* PATHTRACE_PRIVATE_H */
