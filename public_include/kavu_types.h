/**
 * @file kavu_types.h
 * Public record types of the kavu path-trace library, and the enumerations they use.
 *
 * Records begin with a signed 32-bit class tag (kavu_class_id.h). Every enumeration-typed
 * field is a 32-bit value, and holds whatever value the element sent, member or not.
 * Ownership:
 * - specifiers and requests belong to the caller, from their create to their destroy function;
 * - after a successful execution the caller owns the graph and, through it, the route record,
 *   the node list, the topology nodes and their node records (kavu_topology.h releases all);
 * - profile records lie by value inside their node record: a profile handle is an address
 *   inside the node record, valid as long as it, never released by itself;
 * - the one heap block a record owns besides itself is the performance-monitor profile's
 *   route_fwd_status text, released with its node record.
 * The layout of the node record and of its profiles container is private
 * (pathtrace_private.h); applications read nodes through pathtrace_node.h.
 */
#ifndef KAVU_TYPES_H
#define KAVU_TYPES_H
/* The lists below are laid out as tables, and tools read them: no reformatting. */
/* clang-format off */

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

/** Profile type of a request: the measurement that every hop reports besides its echo. */
typedef enum pathtrace_profile_type_ {
    PT_PROF_TYPE_ECHO = 0,
    PT_PROF_TYPE_SYSTEM_CPU = 1,
    PT_PROF_TYPE_SYSTEM_INTF = 2,
    PT_PROF_TYPE_SYSTEM_MEMORY = 3,
    PT_PROF_TYPE_PERFMON = 4,
    PT_PROF_TYPE_MAX = 5 /**< count of profile types; refused as a profile */
} pathtrace_profile_type_e;

/** IP protocol of the traced flow. */
typedef enum pathtrace_protocol_type_ {
    PT_PROT_TYPE_TCP = 6,
    PT_PROT_TYPE_UDP = 17
} pathtrace_protocol_type_e;

/** A timeout of one minute, for callers. */
#define PT_1MIN_TIMEOUT 60

/** Outcome of a trace, as the element reports it. */
typedef enum pathtrace_route_status_ {
    PT_ROUTE_RC_PENDING = 0,
    PT_ROUTE_RC_OK = 1,
    PT_ROUTE_RC_NO_MEM = 2,
    PT_ROUTE_RC_NO_OPER_COMP = 3,
    PT_ROUTE_RC_CONNECTING_TIMEOUT = 4,
    PT_ROUTE_RC_ESESCREATE1 = 5,
    PT_ROUTE_RC_ESESCREATE2 = 6,
    PT_ROUTE_RC_ESESCOMM = 7,
    PT_ROUTE_RC_ETIMEOUT = 8,
    PT_ROUTE_RC_NO_SUCH_PROFILE = 9,
    PT_ROUTE_RC_TOO_MANY_PROFILE = 10,
    PT_ROUTE_RC_EROUTECHG = 11,
    PT_ROUTE_RC_EABORT_ROUTECHG = 12,
    PT_ROUTE_RC_EINCOMPLETEHOP = 13,
    PT_ROUTE_RC_ENOROUTE = 14,
    PT_ROUTE_RC_ESESDOWN = 15,
    PT_ROUTE_RC_RESP_NULL_PTR = 16,
    PT_ROUTE_RC_RESP_SNMP_FAILURE = 17,
    PT_ROUTE_RC_QVTV9_DECODE_FAILED = 18,
    PT_ROUTE_RC_TELX_REGISTRATION_FAILED = 19,
    PT_ROUTE_RC_TELX_MON_OBJ_BUILD_FAILED = 20,
    PT_ROUTE_RC_TELX_MONITOR_START_FAILED = 21,
    PT_ROUTE_RC_TELX_MONITOR_STOP_FAILED = 22,
    PT_ROUTE_RC_TELX_DATA_COLLECTION_FAILED = 23,
    PT_ROUTE_RC_TELX_DATA_NO_RECORD = 24,
    PT_ROUTE_RC_PROF_PROT_MISMATCH = 25,
    PT_ROUTE_RC_PROF_NOT_ATTACHED = 26,
    PT_ROUTE_RC_FAIL = 27,
    PT_ROUTE_RC_UNKNOWN = 28
} pathtrace_route_status_e;

/** State of the traceroute run of a trace. */
typedef enum pathtrace_traceroute_status_ {
    PT_TR_UNKNOWN = 0,
    PT_TR_IN_PROGRESS = 1,
    PT_TR_COMPLETE = 2,
    PT_TR_ERROR = 3,
    PT_TR_TIMEOUT = 4,
    PT_TR_NO_MATCH = 5,
    PT_TR_DISASBLED = 6
} pathtrace_traceroute_status_e;

/** Kind of hop. */
typedef enum pathrace_node_type_ {
    PT_NODE_TYPE_PT = 0, /**< a path-trace node */
    PT_NODE_TYPE_TR = 1  /**< a traceroute node */
} pathtrace_node_type_e;

/** Flow direction of a performance-monitor record. */
typedef enum pathtrace_perfmon_flow_dirn_type_ {
    PT_PERFMON_FLOW_DIRN_INPUT = 0,
    PT_PERFMON_FLOW_DIRN_OUTPUT = 1,
    PT_PERFMON_FLOW_DIRN_MAX = 2 /**< end marker */
} pathtrace_perfmon_flow_dirn_type_e;

/** The flow to trace: source and destination socket addresses (IPv4 sockaddr_in, port in
 * network byte order) and the IP protocol. Tag PATHTRACE_PATHSPEC_CLASS. */
typedef struct pathtrace_path_specifier_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    struct sockaddr source; /**< source socket address: sockaddr_in, port in network byte order */
    struct sockaddr dest; /**< destination socket address, likewise */
    uint16_t protocol; /**< IP protocol: PT_PROT_TYPE_TCP or PT_PROT_TYPE_UDP */
} pathtrace_path_specifier_t;

/** A trace request: profile type, a copy of the specifier, and the timeout in seconds that
 * travels to the element. Tag PATHTRACE_REQUEST_CLASS. */
typedef struct pathtrace_request_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    pathtrace_profile_type_e profile_type; /**< profile type of the request */
    struct pathtrace_path_specifier_ pathspec; /**< the request's own copy of the specifier */
    uint16_t timeout; /**< seconds the element may take; the call adds the session's margin */
} pathtrace_request_t;

/** Summary of a trace; held by the graph's pt_route_info. Tag PATHTRACE_ROUTE_CLASS. */
typedef struct pathtrace_route_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    uint16_t route_index; /**< which route of the flow (0 for a single trace) */
    pathtrace_profile_type_e profile; /**< profile type the element reports for the route */
    pathtrace_route_status_e route_status; /**< outcome of the trace */
    pathtrace_traceroute_status_e traceroute_status; /**< state of its traceroute run */
    uint8_t nodes_successful;          /**< hops that answered with data */
    uint8_t nodes_errored;             /**< hops that failed */
    uint8_t nodes_no_data;             /**< hops that answered without data */
    uint8_t non_pt_nodes;              /**< plain traceroute hops */
    time_t collection_timestamp;       /**< seconds since the epoch (UTC); 0: not reported */
    time_t last_route_change_timestamp; /**< seconds since the epoch (UTC); 0: not reported */
} pathtrace_route_t;

/** Echo profile of a hop. Tag PATHTRACE_ECHO_CLASS. */
typedef struct pathtrace_echo_profile_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    struct sockaddr reachability_addr; /**< sockaddr_in: AF_INET, port 0, address */
    char ingress_intf_name[64];        /**< terminated, zero bytes after the name: 63 characters at
                                          most; "" for a plain traceroute hop */
    char egress_intf_name[64];         /**< the same */
} pathtrace_echo_profile_t;

/** CPU profile of a hop. Tag PATHTRACE_CPU_CLASS. */
typedef struct pathtrace_cpu_profile_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    time_t collection_timestamp; /**< seconds since the epoch (UTC) */
    uint8_t one_min_cpu_util;    /**< percent (0 to 100), mean over the last minute */
    uint8_t five_min_cpu_util;   /**< percent (0 to 100), mean over the last five minutes */
} pathtrace_cpu_profile_t;

/** Memory profile of a hop. Tag PATHTRACE_MEMORY_CLASS. */
typedef struct pathtrace_memory_profile_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    time_t collection_timestamp; /**< seconds since the epoch (UTC) */
    uint8_t proc_mem_util;       /**< percent (0 to 100) of the processor memory in use */
} pathtrace_memory_profile_t;

/** Interface profile of a hop. Tag PATHTRACE_INTF_CLASS. */
typedef struct pathtrace_intf_profile_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    time_t collection_timestamp; /**< seconds since the epoch (UTC) */
    /* Counters since the interface came up: 32 bits that wrap at 2^32, so a rate is the
     * difference of two samples modulo 2^32 over the difference of their collection times. */
    uint32_t octet_input_ingress;    /**< octets received on the ingress interface */
    uint32_t octet_output_egress;    /**< octets sent on the egress interface */
    uint32_t pkts_errored_ingress;   /**< packets */
    uint32_t pkts_errored_egress;    /**< packets */
    uint32_t pkts_discarded_ingress; /**< packets */
    uint32_t pkts_discarded_egress;  /**< packets */
    uint32_t ingress_intf_speed;     /**< kbit/s: 10000000 is 10 Gbit/s */
    uint32_t egress_intf_speed;      /**< kbit/s */
} pathtrace_intf_profile_t;

/** Performance-monitor profile of a hop. Tag PATHTRACE_PERFMON_CLASS. route_fwd_status is a
 * heap text owned by the record (may be NULL), released with the node record. */
typedef struct pathtrace_perfmon_profile_ {
    int32_t classID; /**< class tag of the record (kavu_class_id.h) */
    time_t collection_timestamp;    /**< seconds since the epoch (UTC) */
    struct sockaddr source_addr;    /**< the monitored flow's source: sockaddr_in, port in network order */
    struct sockaddr dest_addr;      /**< its destination, in the same form */
    uint8_t loss_of_measurement_confidence; /**< loss of measurement confidence */
    bool media_stop_event_occured; /**< whether a media stop event occurred */
    uint64_t ip_packet_drop_count;  /**< packets of the flow dropped at the hop */
    uint64_t ip_byte_count;         /**< octets of the flow seen, 64 bits */
    uint64_t ip_packet_count;       /**< packets of the flow seen, 64 bits */
    uint32_t ip_byte_rate;          /**< octets per second */
    char *route_fwd_status; /**< route forwarding status text owned by the record, or NULL */
    uint8_t ip_dscp;                /**< DSCP of the flow (0 to 63) */
    uint8_t ip_ttl;                 /**< the flow's TTL as it reaches the hop */
    uint32_t flow_count;            /**< flows the monitor matched */
    pathtrace_perfmon_flow_dirn_type_e flow_dirn; /**< direction of the monitored flow */
    uint16_t protocol; /**< IP protocol of the monitored flow */
} pathtrace_perfmon_profile_t;

/** One hop of a trace; held by its topology node's pt_node_info. Tag PATHTRACE_NODE_CLASS.
 * Layout in pathtrace_private.h. */
typedef struct pathtrace_node_ pathtrace_node_t;

/* clang-format on */
#endif /* KAVU_TYPES_H */
