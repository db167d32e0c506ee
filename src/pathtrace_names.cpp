// Names of the values of the status enumerations, generated from the lists of
// pathtrace_names-gen.hpp.
#include "pathtrace_names.h"

#include <cstddef>

#include "pathtrace_names-gen.hpp"
#include "pathtrace_route.h"

namespace {

// Turns each name list into a constant table and answers the C functions by indexing it with the
// value passed in. The lookup does not compare values, so it is right only if entry i holds value
// i; the static_asserts prove that while compiling, and a misplaced entry stops the build. The
// names in the tables are string literals, so callers must not free them.
struct Entry {
    long long value;
    const char *name;
};

// The comma after each entry separates the array elements, and the one left at the end is allowed
// in a braced list. The cast lets one Entry type serve all the enumerations.
#define KAVU_NAME_ENTRY(enumerator, text) Entry{static_cast<long long>(enumerator), text},

constexpr Entry kRouteStatus[] = {KAVU_PT_ROUTE_STATUS_NAMES(KAVU_NAME_ENTRY)};
constexpr Entry kTracerouteStatus[] = {KAVU_PT_TRACEROUTE_STATUS_NAMES(KAVU_NAME_ENTRY)};
constexpr Entry kNodeStatus[] = {KAVU_PT_NODE_STATUS_NAMES(KAVU_NAME_ENTRY)};
constexpr Entry kNodeType[] = {KAVU_PT_NODE_TYPE_NAMES(KAVU_NAME_ENTRY)};
constexpr Entry kProfileType[] = {KAVU_PT_PROFILE_TYPE_NAMES(KAVU_NAME_ENTRY)};
constexpr Entry kFlowDirn[] = {KAVU_PT_FLOW_DIRN_NAMES(KAVU_NAME_ENTRY)};
constexpr Entry kPortState[] = {KAVU_PT_PORT_STATE_NAMES(KAVU_NAME_ENTRY)};

#undef KAVU_NAME_ENTRY

// A list holds every value from 0 in order, and ends at the enumeration's last value.
template <size_t N>
constexpr bool in_order(const Entry (&list)[N], long long last)
{
    for (size_t i = 0; i < N; ++i) {
        // An entry at index 2 that holds 3 fails here, so gaps, swaps and duplicates are all
        // caught.
        if (list[i].value != static_cast<long long>(i) || list[i].name == nullptr ||
            list[i].name[0] == '\0') {
            return false;
        }
    }
    // The loop accepts a list that stops early; this comparison with the last value does not.
    return list[N - 1].value == last;
}

static_assert(in_order(kRouteStatus, PT_ROUTE_RC_UNKNOWN),
              "route status names out of step with kavu_types.h");
static_assert(in_order(kTracerouteStatus, PT_TR_DISASBLED), "traceroute status names out of step");
static_assert(in_order(kNodeStatus, KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR),
              "node status names out of step with kavu_pathtrace_constants.h");
static_assert(in_order(kNodeType, PT_NODE_TYPE_TR), "node type names out of step");
// The profile and flow-direction enumerations end with a count that has no name.
static_assert(in_order(kProfileType, PT_PROF_TYPE_MAX - 1), "profile type names out of step");
static_assert(in_order(kFlowDirn, PT_PERFMON_FLOW_DIRN_MAX - 1), "flow direction names out of step");
static_assert(in_order(kPortState, PT_PORT_STATE_CLOSED),
              "port state names out of step with pathtrace_route.h");

template <size_t N>
const char *name_in(const Entry (&list)[N], int value)
{
    // The value comes from C as a plain int, so it is bounded before it is used as an index. With
    // the two node types, 1 gives TR, while 2 and -1 give the fallback.
    return value >= 0 && static_cast<size_t>(value) < N ? list[value].name : KAVU_PT_NAME_UNKNOWN;
}

}  // namespace

extern "C" {

const char *kavu_pathtrace_route_status_name(int value)
{
    return name_in(kRouteStatus, value);
}
const char *kavu_pathtrace_traceroute_status_name(int value)
{
    return name_in(kTracerouteStatus, value);
}
const char *kavu_pathtrace_node_status_name(int value)
{
    return name_in(kNodeStatus, value);
}
const char *kavu_pathtrace_node_type_name(int value)
{
    return name_in(kNodeType, value);
}
const char *kavu_pathtrace_profile_type_name(int value)
{
    return name_in(kProfileType, value);
}
const char *kavu_pathtrace_perfmon_flow_dirn_name(int value)
{
    return name_in(kFlowDirn, value);
}
const char *kavu_pathtrace_port_state_name(int value)
{
    return name_in(kPortState, value);
}

}  // extern "C"
