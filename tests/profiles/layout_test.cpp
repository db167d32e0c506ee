// The C layout of the five profile records and the values of the flow-direction enumeration.
#include <gtest/gtest.h>

#include <cstddef>

#include "kavu_types.h"
#include "layout_rows.hpp"

namespace {

// LP64 layout: declared order, declared widths, natural alignment.
const kavu::test::LayoutRow kMembers[] = {
    KAVU_LAYOUT_ROW(pathtrace_echo_profile_t, classID, 0, 4),
    KAVU_LAYOUT_ROW(pathtrace_echo_profile_t, reachability_addr, 4, 16),
    KAVU_LAYOUT_ROW(pathtrace_echo_profile_t, ingress_intf_name, 20, 64),
    KAVU_LAYOUT_ROW(pathtrace_echo_profile_t, egress_intf_name, 84, 64),

    KAVU_LAYOUT_ROW(pathtrace_cpu_profile_t, classID, 0, 4),
    KAVU_LAYOUT_ROW(pathtrace_cpu_profile_t, collection_timestamp, 8, 8),
    KAVU_LAYOUT_ROW(pathtrace_cpu_profile_t, one_min_cpu_util, 16, 1),
    KAVU_LAYOUT_ROW(pathtrace_cpu_profile_t, five_min_cpu_util, 17, 1),

    KAVU_LAYOUT_ROW(pathtrace_memory_profile_t, classID, 0, 4),
    KAVU_LAYOUT_ROW(pathtrace_memory_profile_t, collection_timestamp, 8, 8),
    KAVU_LAYOUT_ROW(pathtrace_memory_profile_t, proc_mem_util, 16, 1),

    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, classID, 0, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, collection_timestamp, 8, 8),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, octet_input_ingress, 16, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, octet_output_egress, 20, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, pkts_errored_ingress, 24, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, pkts_errored_egress, 28, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, pkts_discarded_ingress, 32, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, pkts_discarded_egress, 36, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, ingress_intf_speed, 40, 4),
    KAVU_LAYOUT_ROW(pathtrace_intf_profile_t, egress_intf_speed, 44, 4),

    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, classID, 0, 4),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, collection_timestamp, 8, 8),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, source_addr, 16, 16),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, dest_addr, 32, 16),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, loss_of_measurement_confidence, 48, 1),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, media_stop_event_occured, 49, 1),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, ip_packet_drop_count, 56, 8),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, ip_byte_count, 64, 8),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, ip_packet_count, 72, 8),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, ip_byte_rate, 80, 4),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, route_fwd_status, 88, 8),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, ip_dscp, 96, 1),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, ip_ttl, 97, 1),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, flow_count, 100, 4),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, flow_dirn, 104, 4),
    KAVU_LAYOUT_ROW(pathtrace_perfmon_profile_t, protocol, 108, 2),
};

TEST(ProfileLayout, MembersInDeclaredOrderAndWidth)
{
    kavu::test::expect_layout(kMembers);
    EXPECT_EQ(sizeof(pathtrace_echo_profile_t), 148u);
    EXPECT_EQ(sizeof(pathtrace_cpu_profile_t), 24u);
    EXPECT_EQ(sizeof(pathtrace_memory_profile_t), 24u);
    EXPECT_EQ(sizeof(pathtrace_intf_profile_t), 48u);
    EXPECT_EQ(sizeof(pathtrace_perfmon_profile_t), 112u);
}

TEST(ProfileLayout, FlowDirectionValues)
{
    EXPECT_EQ(sizeof(pathtrace_perfmon_flow_dirn_type_e), 4u);
    EXPECT_EQ(PT_PERFMON_FLOW_DIRN_INPUT, 0);
    EXPECT_EQ(PT_PERFMON_FLOW_DIRN_OUTPUT, 1);
    EXPECT_EQ(PT_PERFMON_FLOW_DIRN_MAX, 2);
}

}  // namespace
