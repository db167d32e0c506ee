// The C ABI of the route and node records and of the enumerations they carry.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "InBoundToNeIdl.h"
#include "kavu_pathtrace_constants.h"
#include "layout_rows.hpp"
#include "pathtrace_node.h"
#include "pathtrace_private.h"
#include "pathtrace_route.h"

namespace {

TEST(Layout, RouteAndNodeRecordsKeepTheirFieldOrderAndWidths)
{
    const kavu::test::LayoutRow rows[] = {
        KAVU_LAYOUT_ROW(pathtrace_route_t, classID, 0, 4),
        KAVU_LAYOUT_ROW(pathtrace_route_t, route_index, 4, 2),
        KAVU_LAYOUT_ROW(pathtrace_route_t, profile, 8, 4),
        KAVU_LAYOUT_ROW(pathtrace_route_t, route_status, 12, 4),
        KAVU_LAYOUT_ROW(pathtrace_route_t, traceroute_status, 16, 4),
        KAVU_LAYOUT_ROW(pathtrace_route_t, nodes_successful, 20, 1),
        KAVU_LAYOUT_ROW(pathtrace_route_t, nodes_errored, 21, 1),
        KAVU_LAYOUT_ROW(pathtrace_route_t, nodes_no_data, 22, 1),
        KAVU_LAYOUT_ROW(pathtrace_route_t, non_pt_nodes, 23, 1),
        KAVU_LAYOUT_ROW(pathtrace_route_t, collection_timestamp, 24, 8),
        KAVU_LAYOUT_ROW(pathtrace_route_t, last_route_change_timestamp, 32, 8),
        KAVU_LAYOUT_ROW(pathtrace_node_, classID, 0, 4),
        KAVU_LAYOUT_ROW(pathtrace_node_, node_index, 4, 1),
        KAVU_LAYOUT_ROW(pathtrace_node_, ip_ttl, 5, 1),
        KAVU_LAYOUT_ROW(pathtrace_node_, node_type, 8, 4),
        KAVU_LAYOUT_ROW(pathtrace_node_, node_status, 12, 1),
        KAVU_LAYOUT_ROW(pathtrace_node_, rtt_replied, 13, 1),  // in former padding
        KAVU_LAYOUT_ROW(pathtrace_node_, rtt, 14, 2),
        KAVU_LAYOUT_ROW(pathtrace_node_, profiles, 16, 272),
        KAVU_LAYOUT_ROW(pathtrace_profiles_, classID, 0, 4),
        KAVU_LAYOUT_ROW(pathtrace_profiles_, profile_type, 4, 4),
        KAVU_LAYOUT_ROW(pathtrace_profiles_, echo_profile, 8, 148),
        KAVU_LAYOUT_ROW(pathtrace_profiles_, rtt_us, 156, 4),  // in former padding
        KAVU_LAYOUT_ROW(pathtrace_profiles_, u, 160, sizeof(pathtrace_perfmon_profile_t)),
    };
    kavu::test::expect_layout(rows);
    EXPECT_EQ(sizeof(pathtrace_route_t), 40u);
    EXPECT_EQ(sizeof(pathtrace_node_t), 288u);
    // Every union member starts at the union's start, the largest being perfmon.
    EXPECT_EQ(offsetof(pathtrace_profiles_, u.cpu_profile), offsetof(pathtrace_profiles_, u));
    EXPECT_EQ(offsetof(pathtrace_profiles_, u.intf_profile), offsetof(pathtrace_profiles_, u));
    EXPECT_EQ(offsetof(pathtrace_profiles_, u.mem_profile), offsetof(pathtrace_profiles_, u));
    EXPECT_EQ(offsetof(pathtrace_profiles_, u.perfmon_profile), offsetof(pathtrace_profiles_, u));
}

// The element's hop record carries the precise round trip and probes_from_element, and its
// answer record the destination port's state, in bytes that were padding: every other field
// keeps its offset and each record its size.
TEST(Layout, HopRecordOfTheRemoteCallKeepsItsOffsets)
{
    const kavu::test::LayoutRow rows[] = {
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, isset__, 0, 1),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, hostname, 8, 8),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, node_type, 16, 1),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, node_index, 18, 2),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, ip_ttl, 20, 1),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, rtt, 22, 2),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, node_status, 24, 1),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, probes_from_element, 25, 1),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, rtt_us, 28, 4),
        KAVU_LAYOUT_ROW(PathTraceNodeIDL_, Profiles, 32, 8),
    };
    kavu::test::expect_layout(rows);
    EXPECT_EQ(sizeof(PathTraceNodeIDL_), 40u);
    const kavu::test::LayoutRow graph[] = {
        KAVU_LAYOUT_ROW(PathTraceGraphIDL_, non_pt_nodes, 9, 1),
        KAVU_LAYOUT_ROW(PathTraceGraphIDL_, destination_port_state, 10, 1),
        KAVU_LAYOUT_ROW(PathTraceGraphIDL_, collection_timestamp, 16, 8),
        KAVU_LAYOUT_ROW(PathTraceGraphIDL_, node_list, 32, 8),
    };
    kavu::test::expect_layout(graph);
    EXPECT_EQ(sizeof(PathTraceGraphIDL_), 40u);
}

struct EnumRow {
    const char *name;
    long long value, expected;
};
#define ENUM(name, expected)                            \
    EnumRow                                             \
    {                                                   \
#name, static_cast < long long>(name), expected \
    }

TEST(Layout, EnumerationValues)
{
    static_assert(sizeof(pathtrace_route_status_e) == 4);
    static_assert(sizeof(pathtrace_traceroute_status_e) == 4);
    static_assert(sizeof(pathtrace_node_type_e) == 4);
    static_assert(sizeof(pathtrace_node_rc_e) == 4);
    const EnumRow rows[] = {
        ENUM(PT_ROUTE_RC_PENDING, 0),
        ENUM(PT_ROUTE_RC_OK, 1),
        ENUM(PT_ROUTE_RC_NO_MEM, 2),
        ENUM(PT_ROUTE_RC_NO_OPER_COMP, 3),
        ENUM(PT_ROUTE_RC_CONNECTING_TIMEOUT, 4),
        ENUM(PT_ROUTE_RC_ESESCREATE1, 5),
        ENUM(PT_ROUTE_RC_ESESCREATE2, 6),
        ENUM(PT_ROUTE_RC_ESESCOMM, 7),
        ENUM(PT_ROUTE_RC_ETIMEOUT, 8),
        ENUM(PT_ROUTE_RC_NO_SUCH_PROFILE, 9),
        ENUM(PT_ROUTE_RC_TOO_MANY_PROFILE, 10),
        ENUM(PT_ROUTE_RC_EROUTECHG, 11),
        ENUM(PT_ROUTE_RC_EABORT_ROUTECHG, 12),
        ENUM(PT_ROUTE_RC_EINCOMPLETEHOP, 13),
        ENUM(PT_ROUTE_RC_ENOROUTE, 14),
        ENUM(PT_ROUTE_RC_ESESDOWN, 15),
        ENUM(PT_ROUTE_RC_RESP_NULL_PTR, 16),
        ENUM(PT_ROUTE_RC_RESP_SNMP_FAILURE, 17),
        ENUM(PT_ROUTE_RC_QVTV9_DECODE_FAILED, 18),
        ENUM(PT_ROUTE_RC_TELX_REGISTRATION_FAILED, 19),
        ENUM(PT_ROUTE_RC_TELX_MON_OBJ_BUILD_FAILED, 20),
        ENUM(PT_ROUTE_RC_TELX_MONITOR_START_FAILED, 21),
        ENUM(PT_ROUTE_RC_TELX_MONITOR_STOP_FAILED, 22),
        ENUM(PT_ROUTE_RC_TELX_DATA_COLLECTION_FAILED, 23),
        ENUM(PT_ROUTE_RC_TELX_DATA_NO_RECORD, 24),
        ENUM(PT_ROUTE_RC_PROF_PROT_MISMATCH, 25),
        ENUM(PT_ROUTE_RC_PROF_NOT_ATTACHED, 26),
        ENUM(PT_ROUTE_RC_FAIL, 27),
        ENUM(PT_ROUTE_RC_UNKNOWN, 28),

        ENUM(PT_TR_UNKNOWN, 0),
        ENUM(PT_TR_IN_PROGRESS, 1),
        ENUM(PT_TR_COMPLETE, 2),
        ENUM(PT_TR_ERROR, 3),
        ENUM(PT_TR_TIMEOUT, 4),
        ENUM(PT_TR_NO_MATCH, 5),
        ENUM(PT_TR_DISASBLED, 6),

        ENUM(PT_NODE_TYPE_PT, 0),
        ENUM(PT_NODE_TYPE_TR, 1),

        ENUM(KAVU_PT_NODE_RC_FAIL, 0),
        ENUM(KAVU_PT_NODE_RC_OK, 1),
        ENUM(KAVU_PT_NODE_SYSTEM_RC_NO_MEM, 2),
        ENUM(KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR, 3),
        ENUM(KAVU_PT_NODE_SYSTEM_RC_RESP_SNMP_FAILURE, 4),
        ENUM(KAVU_PT_NODE_PERFMON_RC_CLIENT_INVALID, 5),
        ENUM(KAVU_PT_NODE_PERFMON_RC_CLIENT_EXIST, 6),
        ENUM(KAVU_PT_NODE_PERFMON_RC_MOBJ_ACTIVE, 7),
        ENUM(KAVU_PT_NODE_PERFMON_RC_MOBJ_INVALID, 8),
        ENUM(KAVU_PT_NODE_PERFMON_RC_PATH_INVALID, 9),
        ENUM(KAVU_PT_NODE_PERFMON_RC_IF_INVALID, 10),
        ENUM(KAVU_PT_NODE_PERFMON_RC_FSPEC_INVALID, 11),
        ENUM(KAVU_PT_NODE_PERFMON_RC_FSPEC_FAIL, 12),
        ENUM(KAVU_PT_NODE_PERFMON_RC_ROBJ_INVALID, 13),
        ENUM(KAVU_PT_NODE_PERFMON_RC_ROBJ_EXIST, 14),
        ENUM(KAVU_PT_NODE_PERFMON_RC_ROBJ_CREATE_FAIL, 15),
        ENUM(KAVU_PT_NODE_PERFMON_RC_QVT_DECODE_FAIL, 16),
        ENUM(KAVU_PT_NODE_PERFMON_RC_QVT_NOMSG, 17),
        ENUM(KAVU_PT_NODE_PERFMON_RC_QVT_ENCODE_FAIL, 18),
        ENUM(KAVU_PT_NODE_PERFMON_RC_QVT_ENCODE_OPT_FAIL, 19),
        ENUM(KAVU_PT_NODE_PERFMON_RC_XML_NOMSG, 20),
        ENUM(KAVU_PT_NODE_PERFMON_RC_XML_FAIL, 21),
        ENUM(KAVU_PT_NODE_PERFMON_RC_XML_KEY_UNKNOWN, 22),
        ENUM(KAVU_PT_NODE_PERFMON_RC_RPT_NO_RECORD, 23),
        ENUM(KAVU_PT_NODE_PERFMON_RC_RPT_BUF_SHORT, 24),
        ENUM(KAVU_PT_NODE_PERFMON_RC_RPT_XFORM_FAIL, 25),
        ENUM(KAVU_PT_NODE_PERFMON_RC_PARAM_INVALID, 26),
        ENUM(KAVU_PT_NODE_PERFMON_RC_RESOURCE_EXHAUSTED, 27),
        ENUM(KAVU_PT_NODE_PERFMON_RC_MULTI_MON_EXCEEDED, 28),
        ENUM(KAVU_PT_NODE_PERFMON_RC_FLOW_OVERLAP, 29),
        ENUM(KAVU_PT_NODE_PERFMON_RC_INTERNAL_ERROR, 30),
    };
    for (const EnumRow &row : rows) {
        EXPECT_EQ(row.value, row.expected) << row.name;
    }
}

}  // namespace
