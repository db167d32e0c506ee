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

#include "kavu_types.h"

struct pathtrace_profiles_ {
    int32_t classID; /* never assigned: 0 */
    pathtrace_profile_type_e profile_type; /* the type the element reported for the hop */
    pathtrace_echo_profile_t echo_profile;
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
    pathtrace_node_type_e node_type;
    uint8_t node_status; /* a pathtrace_node_rc_e value held in 8 bits */
    uint16_t rtt;
    struct pathtrace_profiles_ profiles;
};

#endif /* PATHTRACE_PRIVATE_H */
