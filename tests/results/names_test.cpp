// Names of the status enumerations: both ends of every list, the first value past the end
// and a negative value.
#include <gtest/gtest.h>

#include <string>

#include "pathtrace_names.h"

namespace {

TEST(Names, EveryEnumerationAtItsEndsAndPastThem)
{
    const struct {
        const char *(*name)(int);
        int value;
        const char *expected;
    } rows[] = {
        {kavu_pathtrace_route_status_name, PT_ROUTE_RC_PENDING, "PENDING"},
        {kavu_pathtrace_route_status_name, PT_ROUTE_RC_ENOROUTE, "ENOROUTE"},
        {kavu_pathtrace_route_status_name, PT_ROUTE_RC_UNKNOWN, "UNKNOWN"},
        {kavu_pathtrace_route_status_name, PT_ROUTE_RC_UNKNOWN + 1, "unknown"},
        {kavu_pathtrace_route_status_name, -1, "unknown"},
        {kavu_pathtrace_traceroute_status_name, PT_TR_UNKNOWN, "UNKNOWN"},
        {kavu_pathtrace_traceroute_status_name, PT_TR_DISASBLED, "DISASBLED"},
        {kavu_pathtrace_traceroute_status_name, PT_TR_DISASBLED + 1, "unknown"},
        {kavu_pathtrace_node_status_name, KAVU_PT_NODE_RC_FAIL, "FAIL"},
        {kavu_pathtrace_node_status_name, KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR, "SYSTEM_RESP_NULL_PTR"},
        {kavu_pathtrace_node_status_name, KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR, "PERFMON_INTERNAL_ERROR"},
        {kavu_pathtrace_node_status_name, KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR + 1, "unknown"},
        {kavu_pathtrace_node_status_name, INT32_MIN, "unknown"},
        {kavu_pathtrace_node_type_name, PT_NODE_TYPE_PT, "PT"},
        {kavu_pathtrace_node_type_name, PT_NODE_TYPE_TR, "TR"},
        {kavu_pathtrace_node_type_name, 2, "unknown"},
        {kavu_pathtrace_profile_type_name, PT_PROF_TYPE_ECHO, "ECHO"},
        {kavu_pathtrace_profile_type_name, PT_PROF_TYPE_PERFMON, "PERFMON"},
        {kavu_pathtrace_profile_type_name, PT_PROF_TYPE_MAX, "unknown"},
        {kavu_pathtrace_perfmon_flow_dirn_name, PT_PERFMON_FLOW_DIRN_OUTPUT, "OUTPUT"},
        {kavu_pathtrace_perfmon_flow_dirn_name, PT_PERFMON_FLOW_DIRN_MAX, "unknown"},
        {kavu_pathtrace_perfmon_flow_dirn_name, -1, "unknown"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.expected) + " " + std::to_string(row.value));
        EXPECT_STREQ(row.name(row.value), row.expected);
    }
    EXPECT_STREQ(KAVU_PT_NAME_UNKNOWN, "unknown");
}

}  // namespace
