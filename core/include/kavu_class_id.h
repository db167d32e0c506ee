/**
 * @file kavu_class_id.h
 * Class tags of kavu records.
 *
 * Every record that crosses the API begins with a signed 32-bit class tag; validation
 * (kavu_util_pl_api_init) compares that first field with the tag the caller expects, so a
 * record of one class handed where another is expected is refused. A record being
 * destroyed has its tag set to KAVU_INVALID_CLASS just before it is freed.
 *
 * The SDK's record classes take the consecutive values 65025 to 65216. Only the tags that
 * this project's libraries set or test are named here; the values between them belong to
 * other SDK libraries and stay reserved. Values are never renumbered.
 */
#ifndef KAVU_CLASS_ID_H
#define KAVU_CLASS_ID_H

/** The class tags of the SDK's records. */
typedef enum kavu_class_types_ {
    KAVU_INVALID_CLASS = 0,
    KAVU_FIRST_CLASS = 65025, /**< first SDK record class */

    NETWORK_ELEMENT_CLASS = 65030,      /**< network_element_t */
    KAVU_ELEMENT_OPTIONS_CLASS = 65031, /**< kavu_element_options_t */

    TOPOLOGY_GRAPH_CLASS = 65107,  /**< kavu_topology_graph_t */
    TOPOLOGY_NODE_CLASS = 65108,   /**< kavu_topology_node_t */
    KAVU_COLLECTION_CLASS = 65109, /**< kavu_collection_t */
    KAVU_ITERATOR_CLASS = 65110,   /**< kavu_iterator_t */

    PATHTRACE_CLASS = 65116, /**< opens the path-trace block; carried by no record */
    PATHTRACE_PATHSPEC_CLASS = 65117,
    PATHTRACE_ROUTE_CLASS = 65118,
    PATHTRACE_NODE_CLASS = 65119,
    PATHTRACE_ECHO_CLASS = 65120,
    PATHTRACE_CPU_CLASS = 65121,
    PATHTRACE_MEMORY_CLASS = 65122,
    PATHTRACE_INTF_CLASS = 65123,
    PATHTRACE_PERFMON_CLASS = 65124,
    PATHTRACE_REQUEST_CLASS = 65125,
    PATHTRACE_MULTIPATH_CLASS = 65126,    /**< pathtrace_multipath_t */
    PATHTRACE_FLOW_CLASS = 65127,         /**< pathtrace_flow_t */
    PATHTRACE_FLOW_REQUEST_CLASS = 65128, /**< pathtrace_flow_request_t */
    PATHTRACE_FLOW_RESULT_CLASS = 65129,  /**< pathtrace_flow_result_t */
    PATHTRACE_FLOW_HOP_CLASS = 65130,     /**< pathtrace_flow_hop_t */

    KAVU_LAST_CLASS = 65216, /**< last SDK record class */
    KAVU_MAX_CLASS_TYPE = 65217
} kavu_class_types_t;

#endif /* KAVU_CLASS_ID_H */
