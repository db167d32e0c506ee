// Topology nodes and the release of a topology graph.
//
// A path-trace graph's node list holds topology nodes, while its release function releases
// the node records hung on them (pt_node_info). The graph therefore empties the list itself:
// each node's record goes to the release function, then the node is destroyed, and only the
// emptied list is destroyed, so that the release function never sees a topology node.

#include <cstring>

#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_core.h"
#include "kavu_log_private.h"
#include "kavu_release_private.hpp"
#include "kavu_topology.h"
#include "kavu_util_private.h"
#include "topology_node.h"

namespace {

// Empties a graph's node list: every topology node's record goes to the list's release
// function, then the node is destroyed. An element that is not a topology node is dropped
// from the list untouched: nothing is known of how to release it.
void release_nodes(kavu_collection_t *list)
{
    const kavu_release_fn_t release = kavu_collection_release_fn(list);
    void *element = nullptr;
    while (list->remove_by_index(list, 0, &element) == KAVU_OK) {
        auto *node = static_cast<kavu_topology_node_t *>(element);
        if (!KAVU_CLASS_VALID(node, TOPOLOGY_NODE_CLASS)) {
            KAVU_WARNING(list, "skipping an element that is not a topology node");
            continue;
        }
        if (node->pt_node_info != nullptr && release != nullptr) {
            release(node->pt_node_info);
        }
        node->pt_node_info = nullptr;
        kavu_topology_node_destroy(&node);
    }
}

// Destroys a list the graph owns, when it is one.
void destroy_list(kavu_collection_t *list)
{
    if (KAVU_CLASS_VALID(list, KAVU_COLLECTION_CLASS) && list->destroy != nullptr) {
        list->destroy(&list);
    }
}

}  // namespace

extern "C" {

kavu_status_t kavu_topology_node_new(kavu_topology_node_type_t type, const char *hostname, uint32_t node_id,
                                     kavu_topology_node_t **node)
{
    if (node == nullptr || (type != KAVU_NETWORK_NODE && type != KAVU_PATHTRACE_NODE)) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    // The node and its copy of the host name share one block, the name right behind the
    // record: a graph of many hops makes one block less per hop, and the name lives and dies
    // with its node.
    const char *name = hostname != nullptr ? hostname : "";
    const size_t name_size = strlen(name) + 1;
    auto *made =
        static_cast<kavu_topology_node_t *>(kavu_calloc(1, sizeof(kavu_topology_node_t) + name_size));
    if (made == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    made->hostname = reinterpret_cast<char *>(made + 1);
    memcpy(made->hostname, name, name_size);
    made->base.classId = TOPOLOGY_NODE_CLASS;
    made->type = type;
    made->node_id = node_id;
    *node = made;
    return KAVU_OK;
}

kavu_status_t kavu_topology_node_destroy(kavu_topology_node_t **node)
{
    return kavu::destroy_tagged(node, TOPOLOGY_NODE_CLASS, [](kavu_topology_node_t &made) {
        made.hostname = nullptr;  // inside the node's own block
    });
}

kavu_status_t kavu_topology_graph_destroy(kavu_topology_graph_t **graph)
{
    return kavu::destroy_tagged(graph, TOPOLOGY_GRAPH_CLASS, [](kavu_topology_graph_t &g) {
        if (KAVU_CLASS_VALID(g.node_list, KAVU_COLLECTION_CLASS)) {
            release_nodes(g.node_list);
        }
        destroy_list(g.node_list);
        destroy_list(g.edge_list);
        g.node_list = nullptr;
        g.edge_list = nullptr;
        // A route record owns no block besides itself.
        if (KAVU_CLASS_VALID(g.pt_route_info, PATHTRACE_ROUTE_CLASS)) {
            kavu::release_tagged(g.pt_route_info);
        }
        g.pt_route_info = nullptr;
    });
}

}  // extern "C"
