// Route and node renderers: whole texts under TZ=UTC, and the failure paths they share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "records.hpp"

namespace {

using kavu::test::errstr;

std::string take(char *text)
{
    std::string out = text == nullptr ? std::string("(null)") : std::string(text);
    std::free(text);
    return out;
}

struct RouteCase {
    const char *name;
    std::function<void(pathtrace_route_t &)> fill;
    const char *expected;
};

TEST(RouteToString, RendersTheWholeText)
{
    const RouteCase cases[] = {
        {"largest values, epoch collection",
         [](pathtrace_route_t &r) {
             r.route_index = 65535;
             kavu::test::set_bits(r.profile, 4);
             kavu::test::set_bits(r.route_status, PT_ROUTE_RC_UNKNOWN);
             kavu::test::set_bits(r.traceroute_status, PT_TR_DISASBLED);
             r.nodes_successful = 255;
             r.nodes_errored = 254;
             r.nodes_no_data = 253;
             r.non_pt_nodes = 252;
             r.collection_timestamp = 0;
             r.last_route_change_timestamp = 86400;
         },
         "  last_route_change_timestamp: Fri Jan  2 00:00:00 1970\n"
         "  collection_timestamp: Thu Jan  1 00:00:00 1970\n"
         "  route_index: 65535\n  profile: 4\n  route_status: 28\n  traceroute_status: 6\n"
         "  nodes_successful: 255\n  nodes_errored: 254\n  nodes_no_data: 253\n  non_pt_nodes: 252\n"},
        {"both timestamps 0, everything zero", [](pathtrace_route_t &) {},
         "  last_route_change_timestamp: Thu Jan  1 00:00:00 1970\n"
         "  collection_timestamp: Thu Jan  1 00:00:00 1970\n"
         "  route_index: 0\n  profile: 0\n  route_status: 0\n  traceroute_status: 0\n"
         "  nodes_successful: 0\n  nodes_errored: 0\n  nodes_no_data: 0\n  non_pt_nodes: 0\n"},
        {"values outside the enumerations as signed decimals; last four-digit year",
         [](pathtrace_route_t &r) {
             kavu::test::set_bits(r.profile, -1);
             kavu::test::set_bits(r.route_status, 1000);
             kavu::test::set_bits(r.traceroute_status, std::numeric_limits<int32_t>::min());
             r.collection_timestamp = 253402300799;  // 9999-12-31 23:59:59
             r.last_route_change_timestamp = 1700000000;
         },
         "  last_route_change_timestamp: Tue Nov 14 22:13:20 2023\n"
         "  collection_timestamp: Fri Dec 31 23:59:59 9999\n"
         "  route_index: 0\n  profile: -1\n  route_status: 1000\n  traceroute_status: -2147483648\n"
         "  nodes_successful: 0\n  nodes_errored: 0\n  nodes_no_data: 0\n  non_pt_nodes: 0\n"},
        {"years that have no ctime text get a stand-in line",
         [](pathtrace_route_t &r) {
             r.last_route_change_timestamp = 253402300800;  // year 10000
             r.collection_timestamp = std::numeric_limits<int64_t>::max();
         },
         "  last_route_change_timestamp: (unrepresentable time 253402300800)\n"
         "  collection_timestamp: (unrepresentable time 9223372036854775807)\n"
         "  route_index: 0\n  profile: 0\n  route_status: 0\n  traceroute_status: 0\n"
         "  nodes_successful: 0\n  nodes_errored: 0\n  nodes_no_data: 0\n  non_pt_nodes: 0\n"},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        kavu::test::OwnedRoute route;
        c.fill(*route.p);
        char *text = nullptr;
        ASSERT_EQ(kavu_pathtrace_route_to_string(route.p, &text), KAVU_OK);
        EXPECT_EQ(take(text), c.expected);
    }
}

TEST(NodeToString, RendersTheWholeText)
{
    struct Case {
        int32_t node_type;
        uint8_t node_index, ip_ttl, node_status;
        uint16_t rtt;
        const char *expected;
    };
    const Case cases[] = {
        {1, 3, 64, 1, 12, "  node_type: 1\n  node_index: 3\n  ip_ttl: 64\n  node_status: 1\n  rtt: 12\n"},
        {-1, 255, 254, 253, 65535,
         "  node_type: -1\n  node_index: 255\n  ip_ttl: 254\n  node_status: 253\n  rtt: 65535\n"},
        {0, 0, 0, 0, 0, "  node_type: 0\n  node_index: 0\n  ip_ttl: 0\n  node_status: 0\n  rtt: 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        kavu::test::OwnedNode node;
        kavu::test::set_bits(node.p->node_type, c.node_type);
        node.p->node_index = c.node_index;
        node.p->ip_ttl = c.ip_ttl;
        node.p->node_status = c.node_status;
        node.p->rtt = c.rtt;
        char *text = nullptr;
        ASSERT_EQ(kavu_pathtrace_node_to_string(node.p, &text), KAVU_OK);
        EXPECT_EQ(take(text), c.expected);
    }
}

// Both renderers share their failure paths; each row is one renderer with a good record and
// a record of the other class.
struct Renderer {
    const char *name;
    kavu::test::ErasedGetter render;
};
const Renderer kRenderers[] = {
    {"route", &kavu::test::erased<&kavu_pathtrace_route_to_string>},
    {"node", &kavu::test::erased<&kavu_pathtrace_node_to_string>},
};

TEST(RenderFailures, NullStringBadHandleAndNoMemory)
{
    kavu::test::OwnedRoute route;
    kavu::test::OwnedNode node;
    for (const Renderer &r : kRenderers) {
        SCOPED_TRACE(r.name);
        const bool is_route = std::string(r.name) == "route";
        void *good = is_route ? static_cast<void *>(route.p) : static_cast<void *>(node.p);
        void *other = is_route ? static_cast<void *>(node.p) : static_cast<void *>(route.p);
        char marker = 'x';

        kavu_pl_clear_dynamic_errstr();
        EXPECT_EQ(r.render(good, nullptr), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(errstr(), "Null string argument");

        for (void *bad : {static_cast<void *>(nullptr), other}) {
            kavu_pl_clear_dynamic_errstr();
            char *text = &marker;
            EXPECT_EQ(r.render(bad, &text), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_EQ(text, &marker);
            EXPECT_EQ(r.render(bad, nullptr), KAVU_ERR_BAD_ARGUMENT);
            EXPECT_EQ(errstr(), "(none)");
        }

        // The text block cannot be allocated: null text, still KAVU_OK, no error string.
        kavu_pl_clear_dynamic_errstr();
        kavu_alloc_fail_reset();
        kavu_alloc_fail_at(1, 0);
        char *text = &marker;
        EXPECT_EQ(r.render(good, &text), KAVU_OK);
        EXPECT_EQ(kavu_alloc_failures(), 1u);
        kavu_alloc_fail_reset();
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(errstr(), "(none)");

        // Each success is a fresh block of its own.
        char *first = nullptr;
        char *second = nullptr;
        ASSERT_EQ(r.render(good, &first), KAVU_OK);
        ASSERT_EQ(r.render(good, &second), KAVU_OK);
        EXPECT_NE(first, second);
        EXPECT_STREQ(first, second);
        std::free(first);
        std::free(second);
    }
}

}  // namespace
