// Node record of one hop: field getters, profile handles, destroy, the node-list release
// callback and rendering.
#include "pathtrace_node.h"

#include "accessor.hpp"
#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_core.h"
#include "kavu_release_private.hpp"
#include "kavu_util_private.h"
#include "pathtrace_private.h"

namespace {

using namespace kavu::detail;

constexpr const char *kInvalidProfileType = "invalid profile type";

template <auto Field, typename Out>
kavu_status_t node_field(const pathtrace_node_t *node, Out *out) noexcept
{
    return get_field<PATHTRACE_NODE_CLASS, Field>(node, out, kNullArgument);
}

// Hands out the address of one profile inside the node record. The CPU, interface, memory and
// performance-monitor profiles share the union and are handed out only under the profile
// type that the hop reported; whether the union really holds that member is for the profile
// accessors to tell by its class tag.
template <typename Profile, typename Locate>
kavu_status_t node_profile(pathtrace_node_t *node, Profile **profile, bool typed,
                           pathtrace_profile_type_e required, Locate locate) noexcept
{
    return get_with<PATHTRACE_NODE_CLASS>(
        node, profile, kNullArgument, [&](pathtrace_node_t &record, Profile *&out) {
            if (typed && value_of(record.profiles.profile_type) != static_cast<int32_t>(required)) {
                return fail(KAVU_ERR_BAD_ARGUMENT, kInvalidProfileType);
            }
            out = locate(record.profiles);
            return KAVU_OK;
        });
}

}  // namespace

extern "C" {

kavu_status_t kavu_pathtrace_node_get_ip_ttl(pathtrace_node_t *node, uint8_t *ip_ttl)
{
    return node_field<&pathtrace_node_t::ip_ttl>(node, ip_ttl);
}

kavu_status_t kavu_pathtrace_node_get_node_index(pathtrace_node_t *node, uint16_t *node_index)
{
    return node_field<&pathtrace_node_t::node_index>(node, node_index);
}

kavu_status_t kavu_pathtrace_node_get_tr_rtt(pathtrace_node_t *node, uint16_t *tr_rtt)
{
    return node_field<&pathtrace_node_t::rtt>(node, tr_rtt);
}

kavu_status_t kavu_pathtrace_node_get_rtt_us(pathtrace_node_t *node, uint32_t *rtt_us)
{
    return get_with<PATHTRACE_NODE_CLASS>(node, rtt_us, kNullArgument,
                                          [](const pathtrace_node_t &n, uint32_t &out) {
                                              if (n.rtt_replied != 1) {
                                                  return fail(KAVU_ERR_NO_DATA, "No reply from the hop");
                                              }
                                              out = n.profiles.rtt_us;
                                              return KAVU_OK;
                                          });
}

kavu_status_t kavu_pathtrace_node_get_probes_from_element(pathtrace_node_t *node, uint8_t *from_element)
{
    return node_field<&pathtrace_node_t::probes_from_element>(node, from_element);
}

kavu_status_t kavu_pathtrace_node_get_node_status(pathtrace_node_t *node, pathtrace_node_rc_e *node_status)
{
    return node_field<&pathtrace_node_t::node_status>(node, node_status);
}

kavu_status_t kavu_pathtrace_node_get_node_type(pathtrace_node_t *node, pathtrace_node_type_e *node_type)
{
    return node_field<&pathtrace_node_t::node_type>(node, node_type);
}

kavu_status_t kavu_pathtrace_node_get_echo_profile(pathtrace_node_t *node,
                                                   pathtrace_echo_profile_t **echo_profile)
{
    return node_profile(node, echo_profile, false, PT_PROF_TYPE_ECHO,
                        [](pathtrace_profiles_ &p) { return &p.echo_profile; });
}

// The typed profile getters, one per family of the list.
#define PT_NODE_PROFILE_GETTER(type, short_name, wire, field, record, tag)                                 \
    kavu_status_t kavu_pathtrace_node_get_##short_name##_profile(pathtrace_node_t *node, record **profile) \
    {                                                                                                      \
        return node_profile(node, profile, true, type, [](pathtrace_profiles_ &p) { return &p.u.field; }); \
    }
PT_PROFILE_FAMILIES(PT_NODE_PROFILE_GETTER)
#undef PT_NODE_PROFILE_GETTER

kavu_status_t kavu_pathtrace_node_destroy(pathtrace_node_t **node)
{
    return kavu::destroy_tagged(node, PATHTRACE_NODE_CLASS, [](pathtrace_node_t &record) {
        // The union's first 32 bits are the tag of the member that holds data; only a
        // performance-monitor profile owns a heap block (its route forwarding status text).
        if (KAVU_CLASS_VALID(&record.profiles.u, PATHTRACE_PERFMON_CLASS)) {
            kavu_free(record.profiles.u.perfmon_profile.route_fwd_status);
            record.profiles.u.perfmon_profile.route_fwd_status = nullptr;
        }
    });
}

void pathtrace_node_free(void *data)
{
    if (data == nullptr) {
        return;
    }
    auto *node = static_cast<pathtrace_node_t *>(data);
    (void)kavu_pathtrace_node_destroy(&node);
}

kavu_status_t kavu_pathtrace_node_to_string(pathtrace_node_t *node, char **string)
{
    return render<PATHTRACE_NODE_CLASS>(node, string, [](const pathtrace_node_t &n, char *block) {
        format_text(block, "  node_type: %d\n  node_index: %d\n  ip_ttl: %d\n  node_status: %d\n  rtt: %d\n",
                    value_of(n.node_type), static_cast<int>(n.node_index), static_cast<int>(n.ip_ttl),
                    static_cast<int>(n.node_status), static_cast<int>(n.rtt));
    });
}

}  // extern "C"
