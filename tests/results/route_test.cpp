// Route record: fetching it from a graph, the ten getters and destroy.
#include <gtest/gtest.h>

#include "records.hpp"

namespace {

using kavu::test::errstr;
using kavu::test::OutProbe;

// Each row names a getter, the byte width of its out-parameter and the value expected there. One
// table of good rows and one of refused records together cover the ten getters.
TEST(RouteGetters, CopyEachFieldAtItsWidthAndRefuseBadArguments)
{
    kavu::test::OwnedRoute route;
    pathtrace_route_t &r = *route.p;
    // Every field holds a value of its own, so a getter reading the wrong field shows.
    r.route_index = 65535;
    kavu::test::set_bits(r.profile, 4);
    kavu::test::set_bits(r.route_status, 1000);  // outside the enumeration: passed on unchanged
    // Row four expects -2 as 0xFFFFFFFE, its 32-bit two's complement pattern, because the table
    // compares unsigned values.
    kavu::test::set_bits(r.traceroute_status, -2);
    // The four counts, 255 down to 252, fit in one byte and have its top bit set, so a signed read
    // would show as a wrong value.
    r.nodes_successful = 255;
    r.nodes_errored = 254;
    r.nodes_no_data = 253;
    r.non_pt_nodes = 252;
    r.collection_timestamp = 1700000000;
    // A negative time checks that all 64 bits and the sign come through; the row casts it to
    // uint64_t to match.
    r.last_route_change_timestamp = -86400;

    const kavu::test::GetterRow rows[] = {
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_route_index, 2, 65535),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_profile_type, 4, 4),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_route_status, 4, 1000),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_traceroute_status, 4, 0xFFFFFFFEu),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_nodes_successful, 1, 255),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_nodes_errored, 1, 254),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_nodes_no_data, 1, 253),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_non_pt_nodes, 1, 252),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_collection_ts, 8, 1700000000),
        KAVU_GETTER_ROW(kavu_pathtrace_route_get_last_rc_ts, 8, static_cast<uint64_t>(int64_t{-86400})),
    };

    // Records of other classes, and a destroyed route (tag 0).
    kavu::test::OwnedNode node;
    kavu_topology_graph_t graph{};
    graph.base.classId = TOPOLOGY_GRAPH_CLASS;
    graph.pt_route_info = route.p;
    // Copied after the fields are filled, so only the class tag set next differs from the accepted
    // record and a refusal must come from that tag.
    pathtrace_route_t destroyed = r;
    destroyed.classID = KAVU_INVALID_CLASS;
    node.p->profiles.echo_profile.classID = PATHTRACE_ECHO_CLASS;
    void *const refused[] = {nullptr, node.p, &graph, &destroyed, &node.p->profiles.echo_profile};

    kavu::test::check_getter_table(rows, std::size(rows), route.p, refused, std::size(refused));
}

TEST(RouteGet, LendsTheGraphsOwnRecord)
{
    kavu::test::OwnedRoute route;
    kavu_topology_graph_t graph{};
    graph.base.classId = TOPOLOGY_GRAPH_CLASS;
    graph.type = KAVU_TOPOLOGY_PATHTRACE;
    graph.pt_route_info = route.p;

    // Both calls must yield the very pointer stored in the graph, which shows that no copy is made
    // per call.
    pathtrace_route_t *first = nullptr;
    pathtrace_route_t *second = nullptr;
    ASSERT_EQ(kavu_pathtrace_route_get(&graph, &first), KAVU_OK);
    ASSERT_EQ(kavu_pathtrace_route_get(&graph, &second), KAVU_OK);
    EXPECT_EQ(first, route.p);
    EXPECT_EQ(second, route.p);

    // The graph's type is not tested.
    graph.type = KAVU_TOPOLOGY_NETWORK;
    // Cleared so that the check below cannot pass on the pointer left by the earlier call.
    first = nullptr;
    EXPECT_EQ(kavu_pathtrace_route_get(&graph, &first), KAVU_OK);
    EXPECT_EQ(first, route.p);
}

TEST(RouteGet, EmptySlotGivesNullHandleThatGettersRefuse)
{
    kavu_topology_graph_t graph{};
    graph.base.classId = TOPOLOGY_GRAPH_CLASS;
    // A non-null start value, never dereferenced: finding null afterwards proves that the call
    // stored it.
    auto *sentinel = reinterpret_cast<pathtrace_route_t *>(&graph);
    pathtrace_route_t *route = sentinel;
    ASSERT_EQ(kavu_pathtrace_route_get(&graph, &route), KAVU_OK);
    EXPECT_EQ(route, nullptr);
    // The refused getter must not write, so the 7 has to survive.
    uint16_t index = 7;
    EXPECT_EQ(kavu_pathtrace_route_get_route_index(route, &index), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(index, 7);
}

TEST(RouteGet, RefusesBadGraphAndNullOut)
{
    kavu::test::OwnedRoute route;
    kavu_topology_graph_t graph{};
    graph.base.classId = TOPOLOGY_GRAPH_CLASS;
    graph.pt_route_info = route.p;

    // Clearing first ties the text checked below to this one call.
    kavu_pl_clear_dynamic_errstr();
    EXPECT_EQ(kavu_pathtrace_route_get(&graph, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(errstr(), "Null argument");

    // The copy keeps the route pointer, so the class tag alone makes it unacceptable.
    kavu_topology_graph_t other_class = graph;
    other_class.base.classId = NETWORK_ELEMENT_CLASS;
    kavu_topology_graph_t *const refused[] = {nullptr, &other_class,
                                              reinterpret_cast<kavu_topology_graph_t *>(route.p)};
    for (kavu_topology_graph_t *bad : refused) {
        kavu_pl_clear_dynamic_errstr();
        pathtrace_route_t *out = reinterpret_cast<pathtrace_route_t *>(&graph);
        EXPECT_EQ(kavu_pathtrace_route_get(bad, &out), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(out, reinterpret_cast<pathtrace_route_t *>(&graph));
        // With a bad graph and a null out-parameter together, the text stays "(none)" instead of
        // "Null argument": the graph is checked before the out-parameter.
        EXPECT_EQ(kavu_pathtrace_route_get(bad, nullptr), KAVU_ERR_BAD_ARGUMENT);
        EXPECT_EQ(errstr(), "(none)");
    }
}

TEST(RouteDestroy, ReleasesOnceAndNullsOnlyTheGivenHandle)
{
    // Allocated directly instead of through OwnedRoute, because destroy itself takes the record
    // here.
    auto *route = static_cast<pathtrace_route_t *>(kavu_calloc(1, sizeof(pathtrace_route_t)));
    ASSERT_NE(route, nullptr);
    // Destroy accepts a record by this tag; another class is refused, as the next test shows.
    route->classID = PATHTRACE_ROUTE_CLASS;
    // After the destroy this holds the address of a released record, so it may be compared but not
    // dereferenced.
    pathtrace_route_t *copy = route;

    ASSERT_EQ(kavu_pathtrace_route_destroy(&route), KAVU_OK);
    EXPECT_EQ(route, nullptr);
    EXPECT_NE(copy, nullptr);  // only the handle passed is nulled
    // Again through the same handle address: refused by validation, nothing released twice.
    EXPECT_EQ(kavu_pathtrace_route_destroy(&route), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_pathtrace_route_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);
}

TEST(RouteDestroy, RefusesRecordsOfAnotherClassAndLeavesThemIntact)
{
    kavu::test::OwnedNode node;
    auto *as_route = reinterpret_cast<pathtrace_route_t *>(node.p);
    EXPECT_EQ(kavu_pathtrace_route_destroy(&as_route), KAVU_ERR_BAD_ARGUMENT);
    // A refusal leaves the caller's handle as it was, unlike a successful destroy, which nulls it.
    EXPECT_EQ(as_route, reinterpret_cast<pathtrace_route_t *>(node.p));
    EXPECT_EQ(node.p->classID, PATHTRACE_NODE_CLASS);
}

}  // namespace
