// Topology nodes and the release of a path-trace graph. A graph is built here the way
// request execution builds one; every block it owns must be released exactly once, which
// the sanitizers check (a leak or a double release fails the suite).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavu_alloc_seam.h"
#include "kavu_class_id.h"
#include "kavu_topology.h"
#include "topology_node.h"

namespace {

// Stand-ins for the path-trace route and node records: tagged blocks from the allocator.
struct FakeRecord {
    int32_t classID;
    int id;
};

std::vector<int> g_released_records;

void release_fake_record(void *record)
{
    auto *r = static_cast<FakeRecord *>(record);
    g_released_records.push_back(r->id);
    r->classID = KAVU_INVALID_CLASS;
    kavu_free(r);
}

FakeRecord *fake_record(int32_t tag, int id)
{
    auto *r = static_cast<FakeRecord *>(kavu_calloc(1, sizeof(FakeRecord)));
    r->classID = tag;
    r->id = id;
    return r;
}

class Topology : public ::testing::Test {
  protected:
    void SetUp() override { g_released_records.clear(); }
    void TearDown() override { kavu_alloc_fail_reset(); }

    // A path-trace graph with a route record and one topology node per id; id 0 gets no
    // node record.
    static kavu_topology_graph_t *make_graph(const std::vector<int> &ids, bool with_route = true)
    {
        auto *graph = static_cast<kavu_topology_graph_t *>(kavu_calloc(1, sizeof(kavu_topology_graph_t)));
        graph->base.classId = TOPOLOGY_GRAPH_CLASS;
        graph->type = KAVU_TOPOLOGY_PATHTRACE;
        if (with_route) {
            graph->pt_route_info =
                reinterpret_cast<struct pathtrace_route_ *>(fake_record(PATHTRACE_ROUTE_CLASS, -1));
        }
        if (!ids.empty()) {
            graph->node_list = kavu_linked_list_new(release_fake_record, nullptr, nullptr, 0);
        }
        for (int id : ids) {
            kavu_topology_node_t *node = nullptr;
            EXPECT_EQ(
                kavu_topology_node_new(KAVU_PATHTRACE_NODE, ("hop" + std::to_string(id)).c_str(), 0, &node),
                KAVU_OK);
            if (id != 0) {
                node->pt_node_info =
                    reinterpret_cast<struct pathtrace_node_ *>(fake_record(PATHTRACE_NODE_CLASS, id));
            }
            EXPECT_EQ(graph->node_list->add(graph->node_list, node), KAVU_OK);
        }
        return graph;
    }
};

TEST_F(Topology, NodeKeepsItsOwnCopyOfTheHostName)
{
    char name[] = "router-1";
    kavu_topology_node_t *node = nullptr;
    ASSERT_EQ(kavu_topology_node_new(KAVU_PATHTRACE_NODE, name, 42, &node), KAVU_OK);
    name[0] = 'X';
    EXPECT_STREQ(node->hostname, "router-1");
    EXPECT_NE(node->hostname, name);
    EXPECT_EQ(node->base.classId, TOPOLOGY_NODE_CLASS);
    EXPECT_EQ(node->base.sessionId, 0u);
    EXPECT_EQ(node->type, KAVU_PATHTRACE_NODE);
    EXPECT_EQ(node->node_id, 42u);
    EXPECT_EQ(node->pt_node_info, nullptr);
    EXPECT_EQ(kavu_topology_node_destroy(&node), KAVU_OK);
    EXPECT_EQ(node, nullptr);

    ASSERT_EQ(kavu_topology_node_new(KAVU_NETWORK_NODE, nullptr, 0, &node), KAVU_OK);
    ASSERT_NE(node->hostname, nullptr);  // no name is the empty name
    EXPECT_STREQ(node->hostname, "");
    kavu_topology_node_destroy(&node);
}

TEST_F(Topology, NodeCreationErrorsWriteNothing)
{
    kavu_topology_node_t *const untouched = reinterpret_cast<kavu_topology_node_t *>(0x1);
    kavu_topology_node_t *node = untouched;
    EXPECT_EQ(kavu_topology_node_new(KAVU_PATHTRACE_NODE, "r", 0, nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_topology_node_new(KAVU_INVALID_NODE_TYPE, "r", 0, &node), KAVU_ERR_BAD_ARGUMENT);
    // -1 as a C caller may pass it; C++ calls its conversion unspecified, so -Wconversion is
    // silenced for this one call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
    EXPECT_EQ(kavu_topology_node_new(static_cast<kavu_topology_node_type_t>(-1), "r", 0, &node),
              KAVU_ERR_BAD_ARGUMENT);
#pragma GCC diagnostic pop
    kavu_alloc_fail_at(1, 0);  // the node and its host name are one block
    EXPECT_EQ(kavu_topology_node_new(KAVU_PATHTRACE_NODE, "r", 0, &node), KAVU_ERR_MEM_FAIL);
    kavu_alloc_fail_reset();
    EXPECT_EQ(node, untouched);
}

TEST_F(Topology, NodeDestroyValidatesAndLeavesTheNodeRecordAlone)
{
    kavu_topology_node_t *none = nullptr;
    EXPECT_EQ(kavu_topology_node_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_topology_node_destroy(&none), KAVU_ERR_BAD_ARGUMENT);
    FakeRecord not_a_node{TOPOLOGY_GRAPH_CLASS, 0};
    auto *foreign = reinterpret_cast<kavu_topology_node_t *>(&not_a_node);
    EXPECT_EQ(kavu_topology_node_destroy(&foreign), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(foreign, reinterpret_cast<kavu_topology_node_t *>(&not_a_node));

    FakeRecord *record = fake_record(PATHTRACE_NODE_CLASS, 5);
    kavu_topology_node_t *node = nullptr;
    ASSERT_EQ(kavu_topology_node_new(KAVU_PATHTRACE_NODE, "r", 0, &node), KAVU_OK);
    node->pt_node_info = reinterpret_cast<struct pathtrace_node_ *>(record);
    EXPECT_EQ(kavu_topology_node_destroy(&node), KAVU_OK);
    EXPECT_EQ(record->classID, PATHTRACE_NODE_CLASS);  // still alive and ours
    EXPECT_TRUE(g_released_records.empty());
    kavu_free(record);
}

TEST_F(Topology, GraphDestroyReleasesRouteNodesAndNodeRecordsOnce)
{
    kavu_topology_graph_t *graph = make_graph({1, 0, 2, 3});
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    EXPECT_EQ(graph, nullptr);
    // Each node record once, in list order; the node without a record is skipped; the
    // topology nodes themselves never reach the release function.
    EXPECT_EQ(g_released_records, (std::vector<int>{1, 2, 3}));
}

TEST_F(Topology, GraphDestroyWithoutHopsOrRoute)
{
    kavu_topology_graph_t *graph = make_graph({});
    EXPECT_EQ(graph->node_list, nullptr);
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);  // route record only
    EXPECT_EQ(graph, nullptr);

    graph = make_graph({4}, false);
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    EXPECT_EQ(g_released_records, std::vector<int>{4});
}

TEST_F(Topology, GraphDestroyLeavesARouteSlotOfAnotherClass)
{
    // A caller that released the route itself and left something else in the slot: the graph
    // does not release a block it cannot recognise as a route record.
    FakeRecord *other = fake_record(PATHTRACE_NODE_CLASS, 9);
    kavu_topology_graph_t *graph = make_graph({}, false);
    graph->pt_route_info = reinterpret_cast<struct pathtrace_route_ *>(other);
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    EXPECT_EQ(other->classID, PATHTRACE_NODE_CLASS);
    kavu_free(other);
}

TEST_F(Topology, GraphDestroyReleasesTheEdgeListWithItsOwnReleaseFunction)
{
    kavu_topology_graph_t *graph = make_graph({1});
    graph->edge_list = kavu_linked_list_new(release_fake_record, nullptr, nullptr, 0);
    graph->edge_list->add(graph->edge_list, fake_record(KAVU_INVALID_CLASS, 100));
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    EXPECT_EQ(g_released_records, (std::vector<int>{1, 100}));
}

TEST_F(Topology, GraphDestroySkipsAnElementThatIsNotATopologyNode)
{
    kavu_topology_graph_t *graph = make_graph({1});
    FakeRecord *stray = fake_record(PATHTRACE_NODE_CLASS, 7);
    graph->node_list->add(graph->node_list, stray);
    EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    EXPECT_EQ(g_released_records, std::vector<int>{1});  // the stray is not taken for a node
    kavu_free(stray);
}

TEST_F(Topology, GraphDestroyRefusesWhatIsNotAGraph)
{
    kavu_topology_graph_t *none = nullptr;
    EXPECT_EQ(kavu_topology_graph_destroy(nullptr), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(kavu_topology_graph_destroy(&none), KAVU_ERR_BAD_ARGUMENT);

    kavu_topology_node_t *node = nullptr;
    ASSERT_EQ(kavu_topology_node_new(KAVU_PATHTRACE_NODE, "r", 0, &node), KAVU_OK);
    auto *as_graph = reinterpret_cast<kavu_topology_graph_t *>(node);
    EXPECT_EQ(kavu_topology_graph_destroy(&as_graph), KAVU_ERR_BAD_ARGUMENT);
    EXPECT_EQ(as_graph, reinterpret_cast<kavu_topology_graph_t *>(node));
    EXPECT_EQ(node->base.classId, TOPOLOGY_NODE_CLASS);
    kavu_topology_node_destroy(&node);
}

}  // namespace
