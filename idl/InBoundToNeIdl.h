/*
 * Records of the element's remote call (interface definition, path-trace service).
 *
 * Rules common to every record
 * - A record type's name denotes a handle, the address of a record: a field typed
 *   PathSpecIDL holds the address of a separate path record, never the record itself.
 * - Every record but the two lists begins with isset__, its presence flags: bit n of the
 *   flags (byte n / 8, bit n % 8, least significant first) is set when field n (counting
 *   from 0 in declaration order, isset__ excluded) is present. The remote-call layer fills
 *   them from the wire and sets them for every field it sends.
 * - Numbers are signed; only list lengths are unsigned. Text fields hold terminated text.
 * - A list is len__ elements at list__. An address's byte list holds the dotted-decimal text
 *   followed by its zero byte; len__ counts that zero byte.
 *
 * Ownership: each *_new function returns a zero-filled record from kavu_calloc() (NULL on
 * allocation failure); each *_free function releases a record with everything reachable
 * from it (its lists, texts and sub-records) and accepts NULL.
 * The records of an answer that PathTrace_executeRequestIDL hands out (the graph and all
 * that is reachable from it) are not made by *_new: they are carved from a few blocks that
 * the calling thread's remote-call layer owns, and the layer releases them as a whole at the
 * thread's next call, at kavu_util_pl_ipc_release_thread_records() or at the thread's exit.
 * The caller reads them and never passes them, or any part of them, to a *_free function.
 */
#ifndef IN_BOUND_TO_NE_IDL_H
#define IN_BOUND_TO_NE_IDL_H

#include <stdint.h>

#include "kavu_export.h"

/* Version of the interface definition, and of its path-trace service. */
#define KAVU_VERSION_MAJOR 1
#define KAVU_VERSION_MINOR 0
#define KAVU_VERSION_MAINTENANCE 0
#define KAVU_VERSION_PATHTRACE_MAJOR 0
#define KAVU_VERSION_PATHTRACE_MINOR 1
#define KAVU_VERSION_PATHTRACE_MAINTENANCE 0

KAVU_BEGIN_DECLS

typedef struct list_byte__ {
    uint32_t len__;
    int8_t *list__;
} * list_byte_;

typedef struct NetworkAddressIDL_ {
    uint8_t isset__[1];
    int32_t family;
    list_byte_ addr;
} * NetworkAddressIDL;

typedef struct PathSpecIDL_ {
    uint8_t isset__[1];
    int16_t src_port; /* port field of a sockaddr_in: network byte order, bits unchanged */
    int16_t dst_port;
    int16_t protocol;
    NetworkAddressIDL src_ip;
    NetworkAddressIDL dst_ip;
} * PathSpecIDL;

typedef struct PathTraceRequestIDL_ {
    uint8_t isset__[1];
    int8_t profile;
    int16_t timeout;
    PathSpecIDL pathspec;
} * PathTraceRequestIDL;

typedef struct ExceptionIDL_ {
    uint8_t isset__[1];
    int32_t code;
    char *text;
    int32_t context;
} * ExceptionIDL;

typedef struct PathTraceEchoProfileIDL_ {
    uint8_t isset__[1];
    NetworkAddressIDL reachability_addr;
    char *ingress_intf_name;
    char *egress_intf_name;
} * PathTraceEchoProfileIDL;

typedef struct PathTraceIntfProfileIDL_ {
    uint8_t isset__[2];
    int64_t collection_timestamp;
    int32_t octet_input_ingress;
    int32_t octet_output_egress;
    int32_t pkts_errored_ingress;
    int32_t pkts_errored_egress;
    int32_t pkts_discarded_ingress;
    int32_t pkts_discarded_egress;
    int32_t ingress_intf_speed;
    int32_t egress_intf_speed;
} * PathTraceIntfProfileIDL;

typedef struct PathTraceCPUProfileIDL_ {
    uint8_t isset__[1];
    int64_t collection_timestamp;
    int8_t one_min_cpu_util;
    int8_t five_min_cpu_util;
} * PathTraceCPUProfileIDL;

typedef struct PathTraceMemProfileIDL_ {
    uint8_t isset__[1];
    int64_t collection_timestamp;
    int8_t proc_mem_util;
} * PathTraceMemProfileIDL;

typedef struct PathTracePerfMonProfileIDL_ {
    uint8_t isset__[3];
    NetworkAddressIDL src_ip;
    NetworkAddressIDL dst_ip;
    int16_t src_port;
    int16_t dst_port;
    int64_t collection_timestamp;
    int8_t loss_of_measurement_confidence;
    int8_t media_stop_event_occured;
    int64_t ip_packet_drop_count;
    int64_t ip_byte_count;
    int64_t ip_packet_count;
    int32_t ip_byte_rate;
    char *route_fwd_status;
    int8_t ip_dscp;
    int8_t ip_ttl;
    int32_t flow_count;
    int8_t flow_dirn;
    int16_t protocol;
} * PathTracePerfMonProfileIDL;

typedef struct PathTraceProfilesIDL_ {
    uint8_t isset__[1];
    int8_t profile_type;
    PathTraceEchoProfileIDL EchoProfile;
    PathTraceIntfProfileIDL IntfProfile;
    PathTraceCPUProfileIDL CPUProfile;
    PathTraceMemProfileIDL MemProfile;
    PathTracePerfMonProfileIDL PerfMonProfile;
} * PathTraceProfilesIDL;

typedef struct PathTraceNodeIDL_ {
    uint8_t isset__[1];
    char *hostname;
    int8_t node_type;
    int16_t node_index;
    int8_t ip_ttl;
    int16_t rtt;
    int8_t node_status;
    /* 1 when the probes that found the hop or timed its round trip left from the element's own
     * address instead of the flow's source (wire field probes_from_element); 0 when they
     * carried the flow's own five fields, none were sent, or the element did not say. Absent
     * and false mean the same, so it has no presence flag (the flag byte is full); it lies in
     * the byte that alignment left free after node_status: no field moves. */
    int8_t probes_from_element;
    /* The round trip in microseconds (the unsigned bits), beside rtt in whole milliseconds.
     * It lies in the bytes that alignment left free before Profiles, so that every other
     * field keeps its offset and the record its size; being declared out of turn, its
     * presence flag is bit 7, after Profiles' bit 6. */
    int32_t rtt_us;
    PathTraceProfilesIDL Profiles;
} * PathTraceNodeIDL;

typedef struct list_PathTraceNodeIDL__ {
    uint32_t len__;
    PathTraceNodeIDL *list__; /* an element may be NULL */
} * list_PathTraceNodeIDL_;

typedef struct PathTraceGraphIDL_ {
    uint8_t isset__[2];
    int8_t route_index;
    int8_t profile;
    int8_t route_status;
    int8_t traceroute_status;
    int8_t nodes_successful;
    int8_t nodes_errored;
    int8_t nodes_no_data;
    int8_t non_pt_nodes;
    /* The destination port's state (wire field destination_port_state): 0 unknown, 1 open,
     * 2 closed, or another value the element sent. It lies in the bytes that alignment left
     * free before collection_timestamp, so that no field moves; being declared out of turn,
     * its presence flag is bit 11, after node_list's bit 10. */
    int8_t destination_port_state;
    int64_t collection_timestamp;
    int64_t last_route_change_timestamp;
    list_PathTraceNodeIDL_ node_list;
} * PathTraceGraphIDL;

/* List accessors. len_ and list_ accept NULL (0 and NULL); get_ returns 0 / NULL for an
 * index at or past len__; set_ ignores such an index. */
KAVU_API uint32_t len_list_byte_(list_byte_ list);
KAVU_API int8_t *list_list_byte_(list_byte_ list);
KAVU_API int8_t get_list_byte_(list_byte_ list, uint32_t n);
KAVU_API void set_list_byte_(list_byte_ list, uint32_t n, int8_t value);
KAVU_API uint32_t len_list_PathTraceNodeIDL_(list_PathTraceNodeIDL_ list);
KAVU_API PathTraceNodeIDL *list_list_PathTraceNodeIDL_(list_PathTraceNodeIDL_ list);
KAVU_API PathTraceNodeIDL get_list_PathTraceNodeIDL_(list_PathTraceNodeIDL_ list, uint32_t n);
KAVU_API void set_list_PathTraceNodeIDL_(list_PathTraceNodeIDL_ list, uint32_t n, PathTraceNodeIDL value);

/* A list of len zeroed elements (the element array is allocated too; NULL for len 0). */
KAVU_API list_byte_ list_byte__new(uint32_t len);
KAVU_API list_PathTraceNodeIDL_ list_PathTraceNodeIDL__new(uint32_t len);

#define KAVU_IDL_RECORD_FUNCS_(name) \
    KAVU_API name name##_new(void);  \
    KAVU_API void name##_free(name record);

KAVU_IDL_RECORD_FUNCS_(NetworkAddressIDL)
KAVU_IDL_RECORD_FUNCS_(PathSpecIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceRequestIDL)
KAVU_IDL_RECORD_FUNCS_(ExceptionIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceEchoProfileIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceIntfProfileIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceCPUProfileIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceMemProfileIDL)
KAVU_IDL_RECORD_FUNCS_(PathTracePerfMonProfileIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceProfilesIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceNodeIDL)
KAVU_IDL_RECORD_FUNCS_(PathTraceGraphIDL)
KAVU_API void list_byte__free(list_byte_ list);
/* Releases the list, and every hop in it with PathTraceNodeIDL_free. */
KAVU_API void list_PathTraceNodeIDL__free(list_PathTraceNodeIDL_ list);

/* A new address record whose byte list holds text (copied with its zero byte); NULL on
 * allocation failure or a NULL text. family is stored as given. */
KAVU_API NetworkAddressIDL NetworkAddressIDL_from_text(int32_t family, const char *text);

KAVU_END_DECLS

#endif /* IN_BOUND_TO_NE_IDL_H */
