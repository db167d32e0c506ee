/**
 * @file topology_node.h
 * Topology nodes: one vertex of a kavu topology graph.
 *
 * A topology node keeps its own copy of its host name and carries, in pt_node_info, the
 * path-trace node record of the hop it stands for. Releasing a node with
 * kavu_topology_node_destroy() releases the node and its host name, never pt_node_info:
 * whoever put a record there releases it (a graph does, see kavu_topology.h).
 */
#ifndef TOPOLOGY_NODE_H
#define TOPOLOGY_NODE_H

#include <stdint.h>

#include "kavu_base.h"
#include "kavu_constants.h"
#include "kavu_export.h"

KAVU_BEGIN_DECLS

/** Kind of topology node. */
typedef enum kavu_topology_node_type_ {
    KAVU_NETWORK_NODE = 0, /**< the SDK's general node; never produced by path trace */
    KAVU_PATHTRACE_NODE = 1,
    KAVU_INVALID_NODE_TYPE = 2
} kavu_topology_node_type_t;

struct pathtrace_node_;

/** A vertex of a topology graph: a hop of a path trace. */
typedef struct kavu_topology_node_ {
    kavu_common_base_t base;        /**< classId TOPOLOGY_NODE_CLASS */
    kavu_topology_node_type_t type; /**< kind of node */
    char *hostname;   /**< the node's own copy, kept in the node's block: never free or replace it */
    uint32_t node_id; /**< the node's id */
    struct pathtrace_node_ *pt_node_info; /**< path-trace node record, or NULL */
} kavu_topology_node_t;

/** A new node of type (KAVU_NETWORK_NODE or KAVU_PATHTRACE_NODE) named hostname (copied; NULL
 * is taken as the empty name), with node_id. KAVU_ERR_BAD_ARGUMENT for a null out-parameter
 * or another type, KAVU_ERR_MEM_FAIL when it cannot be allocated; *node written only on
 * KAVU_OK.
 * @param type KAVU_NETWORK_NODE or KAVU_PATHTRACE_NODE.
 * @param hostname the node's host name, copied (NULL: empty).
 * @param node_id the node's id.
 * @param node receives the node.
 * @return KAVU_OK, KAVU_ERR_BAD_ARGUMENT or KAVU_ERR_MEM_FAIL.
 */
KAVU_API kavu_status_t kavu_topology_node_new(kavu_topology_node_type_t type, const char *hostname,
                                              uint32_t node_id, kavu_topology_node_t **node);
/** Releases a node (and its host name copy) and sets *node to NULL. KAVU_ERR_BAD_ARGUMENT for
 * a null address, a null handle or a record that is not a topology node.
 * @param node address of the node handle.
 * @return KAVU_OK or KAVU_ERR_BAD_ARGUMENT.
 */
KAVU_API kavu_status_t kavu_topology_node_destroy(kavu_topology_node_t **node);

KAVU_END_DECLS

#endif /* TOPOLOGY_NODE_H */
