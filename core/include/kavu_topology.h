/**
 * @file kavu_topology.h
 * kavu topology graphs.
 *
 * Ownership of a path-trace graph (type KAVU_TOPOLOGY_PATHTRACE), as request execution hands
 * it over: the graph owns its route record (pt_route_info), its node list, every topology
 * node in the list and, in each node's pt_node_info, the hop's node record. The node list's
 * release function (kavu_collection_release_fn) is the release function of those node
 * records. kavu_topology_graph_destroy() releases all of it, each block exactly once.
 * A caller that destroys the route record or a node record itself first clears the graph's
 * slot that names it (pt_route_info, pt_node_info), or the graph would release it again.
 */
#ifndef KAVU_TOPOLOGY_H
#define KAVU_TOPOLOGY_H

#include "kavu_base.h"
#include "kavu_collection.h"
#include "kavu_constants.h"
#include "kavu_export.h"
#include "topology_node.h"

KAVU_BEGIN_DECLS

struct pathtrace_route_;

/** A topology graph: of a path trace, the route record and one topology node per hop. */
typedef struct kavu_topology_graph_ {
    kavu_common_base_t base;                /**< classId TOPOLOGY_GRAPH_CLASS */
    kavu_topology_type_t type;              /**< kind of graph */
    kavu_collection_t *node_list;           /**< of kavu_topology_node_t; NULL for none */
    kavu_collection_t *edge_list;           /**< NULL for path-trace graphs */
    struct pathtrace_route_ *pt_route_info; /**< the route record, or NULL */
} kavu_topology_graph_t;

/** Releases the graph and everything it owns (see above), then sets *graph to NULL.
 * For each topology node the node list's release function is applied to pt_node_info, then
 * the node is destroyed; the route record is released when it carries PATHTRACE_ROUTE_CLASS.
 * KAVU_ERR_BAD_ARGUMENT for a null address, a null handle or a record that is not a graph.
 * @param graph address of the graph handle.
 * @return KAVU_OK or KAVU_ERR_BAD_ARGUMENT.
 */
KAVU_API kavu_status_t kavu_topology_graph_destroy(kavu_topology_graph_t **graph);

KAVU_END_DECLS

#endif /* KAVU_TOPOLOGY_H */
