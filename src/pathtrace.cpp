// Path specifiers, requests and request execution, and the execution that the flows of
// pathtrace_flow.h share with them (execution.hpp).
//
// Specifier and request functions report failures by status alone: they set no error string
// and write no log line. Execution makes one remote call through the core's stub and turns the
// element's answer into a path-trace topology graph; it writes its debug lines and the error
// strings of the failures it detects itself, and hands the graph over only on success.

#include "pathtrace.h"

#include <netinet/in.h>

#include <cstring>

#include "InBoundToNeIdl.h"
#include "execution.hpp"
#include "kavu_alloc.h"
#include "kavu_class_id.h"
#include "kavu_collection.h"
#include "kavu_core.h"
#include "kavu_ipc.h"
#include "kavu_log_private.h"
#include "kavu_release_private.hpp"
#include "kavu_topology.h"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_private.h"
#include "pathtrace_route.h"
#include "pathtrace_stream.h"
#include "profile_conversions.hpp"

namespace kavu::exec {
namespace {

const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

// The text an address record carries: the bytes of its byte list up to their zero byte; the
// empty text for a record without a terminated text.
const char *address_text(NetworkAddressIDL address)
{
    if (address == nullptr || address->addr == nullptr || address->addr->list__ == nullptr ||
        std::memchr(address->addr->list__, 0, address->addr->len__) == nullptr) {
        return "";
    }
    return reinterpret_cast<const char *>(address->addr->list__);
}

// The family list holds every profile type but the echo profile, in the order of their values.
constexpr pathtrace_profile_type_e kFamilyTypes[] = {
#define PT_FAMILY_TYPE(type, short_name, wire, field, record, tag) type,
    PT_PROFILE_FAMILIES(PT_FAMILY_TYPE)
#undef PT_FAMILY_TYPE
};
constexpr bool families_in_order()
{
    for (size_t i = 0; i < sizeof kFamilyTypes / sizeof kFamilyTypes[0]; ++i) {
        if (kFamilyTypes[i] != static_cast<int>(PT_PROF_TYPE_ECHO) + 1 + static_cast<int>(i)) {
            return false;
        }
    }
    return true;
}
static_assert(sizeof kFamilyTypes / sizeof kFamilyTypes[0] == PT_PROF_TYPE_MAX - 1,
              "every profile type but the echo profile has its line in PT_PROFILE_FAMILIES");
static_assert(families_in_order(),
              "PT_PROFILE_FAMILIES lists the profile types in the order of their values");

// Whether the hop's profiles carry the record of the requested profile type (echo only, or a
// type outside 0 to 4, needs none).
bool has_requested_profile(PathTraceProfilesIDL profiles, int32_t profile_type)
{
#define PT_HAS_PROFILE(type, short_name, wire, field, record, tag) \
    case type:                                                     \
        return profiles->wire != nullptr;
    switch (profile_type) {
        PT_PROFILE_FAMILIES(PT_HAS_PROFILE)
        default:
            return true;
    }
#undef PT_HAS_PROFILE
}

// Converts the requested profile of a hop into the union of its node record. The union member
// is chosen by the request's type, not by the hop's report.
void convert_requested_profile(PathTraceProfilesIDL from, int32_t profile_type, bool addresses_read,
                               struct pathtrace_profiles_ &to)
{
#define PT_CONVERT_PROFILE(type, short_name, wire, field, record, tag)      \
    case type:                                                              \
        kavu::detail::set_profile(from->wire, &to.u.field, addresses_read); \
        break;
    switch (profile_type) {
        PT_PROFILE_FAMILIES(PT_CONVERT_PROFILE)
        default:
            break;
    }
#undef PT_CONVERT_PROFILE
}

// A hop that answered holds every piece that execution reads: a host name, the profiles
// record, the echo profile and the requested profile.
bool hop_complete(PathTraceNodeIDL hop, int32_t profile_type)
{
    return hop->hostname != nullptr && hop->Profiles != nullptr && hop->Profiles->EchoProfile != nullptr &&
           has_requested_profile(hop->Profiles, profile_type);
}

// The answer holds every piece that execution reads: its node list record, and in every hop
// that is there a host name, the profiles record, the echo profile and the requested profile.
bool answer_complete(PathTraceGraphIDL answer, int32_t profile_type)
{
    if (answer == nullptr || answer->node_list == nullptr) {
        return false;
    }
    const uint32_t count = answer->node_list->len__;
    if (count > 0 && answer->node_list->list__ == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const PathTraceNodeIDL hop = answer->node_list->list__[i];
        if (hop != nullptr && !hop_complete(hop, profile_type)) {
            return false;
        }
    }
    return true;
}

void fill_route(pathtrace_route_t &route, PathTraceGraphIDL answer)
{
    route.classID = PATHTRACE_ROUTE_CLASS;
    route.route_index = static_cast<uint16_t>(answer->route_index);  // sign-widened to 16 bits
    store32(route.profile, answer->profile);
    store32(route.route_status, answer->route_status);
    store32(route.traceroute_status, answer->traceroute_status);
    route.nodes_successful = static_cast<uint8_t>(answer->nodes_successful);
    route.nodes_errored = static_cast<uint8_t>(answer->nodes_errored);
    route.nodes_no_data = static_cast<uint8_t>(answer->nodes_no_data);
    route.non_pt_nodes = static_cast<uint8_t>(answer->non_pt_nodes);
    route.collection_timestamp = static_cast<time_t>(answer->collection_timestamp);
    route.last_route_change_timestamp = static_cast<time_t>(answer->last_route_change_timestamp);
    set_port_state(route, answer->destination_port_state);
}

// The precise round trip beside the seed's fields, the one place where execution reads
// presence flags: a hop that sent its round trip in microseconds gives it as it came, one that
// sent whole milliseconds only gives them times 1000, and a hop with neither gave no reply.
void fill_precise_rtt(pathtrace_node_t &node, PathTraceNodeIDL hop)
{
    constexpr unsigned kRttBit = 4, kRttUsBit = 7;  // the hop record's field order
    const auto present = [&](unsigned bit) { return (hop->isset__[bit / 8] >> (bit % 8) & 1) != 0; };
    if (present(kRttUsBit)) {
        node.profiles.rtt_us = static_cast<uint32_t>(hop->rtt_us);
        node.rtt_replied = 1;
    } else if (present(kRttBit)) {
        node.profiles.rtt_us = uint32_t{static_cast<uint16_t>(hop->rtt)} * 1000u;
        node.rtt_replied = 1;
    }
}

void fill_node(pathtrace_node_t &node, PathTraceNodeIDL hop)
{
    node.classID = PATHTRACE_NODE_CLASS;
    node.node_index = static_cast<uint8_t>(hop->node_index);  // low 8 bits
    node.ip_ttl = static_cast<uint8_t>(hop->ip_ttl);
    store32(node.node_type, hop->node_type);
    node.node_status = static_cast<uint8_t>(hop->node_status);
    node.rtt = static_cast<uint16_t>(hop->rtt);
    store32(node.profiles.profile_type, hop->Profiles->profile_type);
    fill_precise_rtt(node, hop);
    node.probes_from_element = hop->probes_from_element != 0 ? 1 : 0;
}

// Debug and error lines written on behalf of an exported function, named func: the same
// lines as that function's own.
#define PT_DEBUG_AS(func, ...) kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_DEBUG, "DEBUG", (func), __VA_ARGS__)
#define PT_ERROR_AS(obj, func, ...) \
    kavu_log_pl_func((obj), KAVU_LOG_LEVEL_ERROR, "ERROR", (func), __VA_ARGS__)

// Lists the answer's hops in the log: their count, then one line per hop that is there.
void log_hops(PathTraceGraphIDL answer, const char *func)
{
    const uint32_t count = answer->node_list->len__;
    PathTraceNodeIDL *const hops = answer->node_list->list__;
    PT_DEBUG_AS(func, "%s: node list %d\n", func, static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i) {
        const PathTraceNodeIDL hop = hops[i];
        if (hop == nullptr) {
            continue;
        }
        PT_DEBUG_AS(func, "%s: node %d hostname %s node_type %d node index %d node status %d\n", func,
                    static_cast<int>(i), hop->hostname, hop->node_type, hop->node_index, hop->node_status);
    }
}

// Releases a graph that was never handed over: first its route record, then the graph with its
// node list, the topology nodes in the list and their node records, then a topology node that
// had not reached the list yet, with its node record if it had one.
void release_unfinished_graph(kavu_topology_graph_t *graph, kavu_topology_node_t *pending)
{
    if (graph->pt_route_info != nullptr) {
        kavu_pathtrace_route_destroy(&graph->pt_route_info);
    }
    kavu_topology_graph_destroy(&graph);
    if (pending != nullptr) {
        pathtrace_node_free(pending->pt_node_info);
        pending->pt_node_info = nullptr;
        kavu_topology_node_destroy(&pending);
    }
}

// A streamed trace in progress: where its hops go, and how it ended.
struct stream_state {
    hop_sink *sink = nullptr;
    int32_t profile_type = 0;
    kavu_status_t failure = KAVU_OK;  // the sink was released with it
    bool summary = false;
    bool stopped = false;
    const char *func = nullptr;
};

// Each event of the streamed call: a hop goes into the sink and then to the caller's
// callback; the summary fills the route record.
int take_stream_event(void *context, PathTraceNodeIDL hop, PathTraceGraphIDL summary)
{
    auto &s = *static_cast<stream_state *>(context);
    if (summary != nullptr) {
        fill_route(s.sink->route(), summary);
        s.summary = true;
        return 0;
    }
    if (hop == nullptr) {
        return 0;  // a hop that did not answer at all has no node, as in an executed graph
    }
    if (!hop_complete(hop, s.profile_type)) {
        s.sink->release();
        s.failure = KAVU_ERR_IPC_FAILED;
        return 1;
    }
    s.failure = s.sink->reserve(1);
    if (s.failure == KAVU_OK) {
        s.failure = s.sink->add(hop, s.profile_type, false, hop, s.func);
    }
    if (s.failure != KAVU_OK) {
        return 1;  // the sink was released with the failure
    }
    if (s.sink->give() != 0) {
        s.stopped = true;
        return 1;
    }
    return 0;
}

// A path-trace topology graph: the sink of the requests of pathtrace.h.
class graph_sink final : public hop_sink {
  public:
    graph_sink() = default;
    graph_sink(pathtrace_hop_callback_t on_hop, void *context) : on_hop_(on_hop), context_(context) {}

    kavu_status_t open() override
    {
        auto *made = new_record<kavu_topology_graph_t>();
        if (made == nullptr) {
            return fail_with(KAVU_ERR_MEM_FAIL, "graph memory alloc failure");
        }
        made->type = KAVU_TOPOLOGY_PATHTRACE;
        made->base.classId = TOPOLOGY_GRAPH_CLASS;
        auto *route = new_record<pathtrace_route_t>();
        if (route == nullptr) {
            release_unfinished_graph(made, nullptr);
            return fail_with(KAVU_ERR_MEM_FAIL, "route_info memory alloc failure");
        }
        route->classID = PATHTRACE_ROUTE_CLASS;
        made->pt_route_info = route;
        graph_ = made;
        return KAVU_OK;
    }
    pathtrace_route_t &route() override { return *graph_->pt_route_info; }

    // The node list, made once there are hops to come.
    kavu_status_t reserve(uint32_t count) override
    {
        if (count == 0 || graph_->node_list != nullptr) {
            return KAVU_OK;
        }
        kavu_collection_t *const list = kavu_linked_list_new(pathtrace_node_free, nullptr, nullptr, 0);
        if (list == nullptr) {
            release();
            return fail_with(KAVU_ERR_MEM_FAIL, "node list memory alloc failure");
        }
        graph_->node_list = list;
        return KAVU_OK;
    }

    // Appends one hop to the node list: a topology node with the hop's host name and its node
    // record.
    kavu_status_t add(PathTraceNodeIDL hop, int32_t profile_type, bool addresses_read, const void *log_object,
                      const char *func) override
    {
        PT_DEBUG_AS(func, "%s: hostname is %s\n", func, hop->hostname);

        kavu_topology_node_t *topology_node = nullptr;
        const kavu_status_t rc =
            kavu_topology_node_new(KAVU_PATHTRACE_NODE, hop->hostname, 0, &topology_node);
        if (rc != KAVU_OK || topology_node == nullptr) {
            PT_ERROR_AS(log_object, func, "Memory failed for head node error code %s", kavu_strerror(rc));
            release();
            return rc != KAVU_OK ? rc : KAVU_ERR_MEM_FAIL;
        }
        pathtrace_node_t *node = nullptr;
        if (new_node_record(hop, profile_type, addresses_read, func, &node) != KAVU_OK) {
            release_unfinished_graph(graph_, topology_node);
            graph_ = nullptr;
            return KAVU_ERR_MEM_FAIL;
        }
        topology_node->pt_node_info = node;

        // A hop the list cannot take would be lost with its records: the trace fails instead.
        kavu_collection_t *const list = graph_->node_list;
        if (list->add(list, topology_node) != KAVU_OK) {
            release_unfinished_graph(graph_, topology_node);
            graph_ = nullptr;
            return fail_with(KAVU_ERR_MEM_FAIL, "node list memory alloc failure");
        }
        last_ = topology_node;
        return KAVU_OK;
    }

    int give() override { return on_hop_(context_, last_); }

    void release() override
    {
        if (graph_ != nullptr) {
            release_unfinished_graph(graph_, nullptr);
            graph_ = nullptr;
        }
    }

    // Hands the finished graph over.
    kavu_topology_graph_t *take()
    {
        kavu_topology_graph_t *const made = graph_;
        graph_ = nullptr;
        return made;
    }

  private:
    kavu_topology_graph_t *graph_ = nullptr;
    kavu_topology_node_t *last_ = nullptr;
    pathtrace_hop_callback_t on_hop_ = nullptr;
    void *context_ = nullptr;
};

void copy_sockaddr(struct sockaddr &field, const struct sockaddr *address)
{
    std::memcpy(&field, address, sizeof(struct sockaddr));
}

// Setting a specifier's source or dest: validation, then the address; its first 16 bytes are
// copied over the field.
kavu_status_t set_address(pathtrace_path_specifier_t *path_spec,
                          struct sockaddr pathtrace_path_specifier_t::*field, const struct sockaddr *address)
{
    const kavu_status_t rc = kavu_util_pl_api_init(path_spec, PATHTRACE_PATHSPEC_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (address == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    copy_sockaddr(path_spec->*field, address);
    return KAVU_OK;
}

// The request's addresses, read as IPv4 socket addresses by the core's conversion.
kavu_status_t convert_ipv4(const void *context, int which, NetworkAddressIDL *address)
{
    const auto &spec = static_cast<const pathtrace_request_t *>(context)->pathspec;
    return kavu_util_pl_sockaddr_to_addridl(which == 0 ? &spec.source : &spec.dest, address);
}

// The 16-bit port field of an IPv4 socket address, bits unchanged (network byte order).
int16_t raw_port(const struct sockaddr &address)
{
    struct sockaddr_in in;
    std::memcpy(&in, &address, sizeof in);
    int16_t port;
    std::memcpy(&port, &in.sin_port, sizeof port);
    return port;
}

call_fields fields_of(const pathtrace_request_t &request)
{
    return call_fields{raw32(request.profile_type), request.timeout, request.pathspec.protocol,
                       raw_port(request.pathspec.source), raw_port(request.pathspec.dest)};
}

constexpr const char kStreamName[] = "kavu_pathtrace_stream_request";

}  // namespace

void set_port_state(pathtrace_route_t &route, int8_t state)
{
    std::memcpy(reinterpret_cast<unsigned char *>(&route) + PT_ROUTE_PORT_STATE_OFFSET, &state, sizeof state);
}

kavu_status_t read_port_state(const pathtrace_route_t *route, pathtrace_port_state_e *state)
{
    if (route == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Graph holds no route");
    }
    if (state == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null state argument");
    }
    int8_t held;
    std::memcpy(&held, reinterpret_cast<const unsigned char *>(route) + PT_ROUTE_PORT_STATE_OFFSET,
                sizeof held);
    // A value outside the enumeration says nothing this library can name: unknown.
    const bool named = held == PT_PORT_STATE_OPEN || held == PT_PORT_STATE_CLOSED;
    store32(*state, named ? int32_t{held} : int32_t{PT_PORT_STATE_UNKNOWN});
    return KAVU_OK;
}

kavu_status_t read_probes_from_element(const pathtrace_node_t *node, uint8_t *from_element)
{
    if (node == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "hop index past the last hop");
    }
    return kavu_pathtrace_node_get_probes_from_element(const_cast<pathtrace_node_t *>(node), from_element);
}

kavu_status_t check_element(network_element_t *element)
{
    const kavu_status_t rc = kavu_util_pl_api_init(element, NETWORK_ELEMENT_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (NE_IS_DISCONNECTED(element)) {
        return fail_with(KAVU_ERR_NOT_CONNECTED, "not connected to ne");
    }
    return KAVU_OK;
}

kavu_status_t new_node_record(PathTraceNodeIDL hop, int32_t profile_type, bool addresses_read,
                              const char *func, pathtrace_node_t **made)
{
    auto *node = new_record<pathtrace_node_t>();
    if (node == nullptr) {
        return fail_with(KAVU_ERR_MEM_FAIL, "pt_info memory alloc failure");
    }
    fill_node(*node, hop);
    const PathTraceEchoProfileIDL echo = hop->Profiles->EchoProfile;
    PT_DEBUG_AS(func, "\n%s: echo profile ingress intf name %s egress intf name %s\n", func,
                text_or_empty(echo->ingress_intf_name), text_or_empty(echo->egress_intf_name));
    kavu::detail::set_echo_profile(echo, &node->profiles.echo_profile, addresses_read);
    convert_requested_profile(hop->Profiles, profile_type, addresses_read, node->profiles);
    *made = node;
    return KAVU_OK;
}

namespace {

// Fills the request records of the remote call: allocated, the addresses converted, the
// flow's fields copied. A failure's records are released with records.
kavu_status_t build_call_records(const call_fields &fields, address_converter convert, const void *context,
                                 call_records &records, const char *func)
{
    records.request = new_record<PathTraceRequestIDL_>();
    if (records.request == nullptr) {
        return fail_with(KAVU_ERR_MEM_FAIL, "request idl Allocation failure");
    }
    records.path = new_record<PathSpecIDL_>();
    if (records.path == nullptr) {
        records.release();
        return fail_with(KAVU_ERR_MEM_FAIL, "Pathspec idl Allocation failure");
    }
    records.request->timeout = static_cast<int16_t>(fields.timeout);
    records.request->profile = static_cast<int8_t>(fields.profile_type);

    NetworkAddressIDL src_ip = nullptr;
    kavu_status_t rc = convert(context, 0, &src_ip);
    if (rc != KAVU_OK) {
        return rc;
    }
    records.request->pathspec = records.path;
    records.path->src_ip = src_ip;
    PT_DEBUG_AS(func, "%s: src_ip %s\n", func, address_text(src_ip));

    NetworkAddressIDL dst_ip = nullptr;
    rc = convert(context, 1, &dst_ip);
    if (rc != KAVU_OK) {
        return rc;
    }
    records.path->dst_ip = dst_ip;
    records.path->protocol = static_cast<int16_t>(fields.protocol);
    records.path->src_port = fields.src_port;
    records.path->dst_port = fields.dst_port;
    return KAVU_OK;
}

// Makes one unary call and turns its answer into sink (opened here): the call, its failure
// check, the records released, the answer's completeness, the log of its hops, the route
// and each hop that answered, in order.
kavu_status_t execute_call(network_element_t *element, call_records &records, int32_t profile_type,
                           hop_sink &sink, const char *func)
{
    PathTraceGraphIDL answer = nullptr;
    ExceptionIDL exception = nullptr;
    const int32_t result = PathTrace_executeRequestIDL(&element->apifd, element->base.sessionId,
                                                       records.request, &answer, &exception);
    PT_DEBUG_AS(func, "%s: returned from execute request idl\n", func);
    kavu_status_t rc = kavu_util_pl_ipc_failed(result, exception, func);
    if (rc != KAVU_OK) {
        PT_DEBUG_AS(func, "%s: returned rc failed = %s\n", func, kavu_strerror(rc));
        return rc;
    }
    records.release();
    // The failure check promises a complete answer; one that is not is never read through.
    if (!answer_complete(answer, profile_type)) {
        return KAVU_ERR_IPC_FAILED;
    }
    log_hops(answer, func);

    // The result, handed over by the caller once it is complete.
    rc = sink.open();
    if (rc != KAVU_OK) {
        return rc;
    }
    fill_route(sink.route(), answer);

    const uint32_t count = answer->node_list->len__;
    if (count == 0) {
        return KAVU_OK;
    }
    rc = sink.reserve(count);
    if (rc != KAVU_OK) {
        return rc;
    }
    PathTraceNodeIDL *const hops = answer->node_list->list__;
    const bool addresses_read = kavu_util_pl_ipc_answer_addresses_read(answer) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        const PathTraceNodeIDL hop = hops[i];
        if (hop == nullptr) {
            continue;
        }
        rc = sink.add(hop, profile_type, addresses_read, answer, func);
        if (rc != KAVU_OK) {
            return rc;
        }
    }
    return KAVU_OK;
}

// Makes one streamed call into sink (opened before the call).
kavu_status_t stream_call(network_element_t *element, call_records &records, int32_t profile_type,
                          const volatile sig_atomic_t *stop, hop_sink &sink, const char *func)
{
    kavu_status_t rc = sink.open();
    if (rc != KAVU_OK) {
        return rc;
    }
    stream_state s;
    s.sink = &sink;
    s.profile_type = profile_type;
    s.func = func;
    ExceptionIDL exception = nullptr;
    const int32_t result = PathTrace_streamRequestIDL(
        &element->apifd, element->base.sessionId, records.request, take_stream_event, &s, stop, &exception);
    PT_DEBUG_AS(func, "%s: returned from stream request idl\n", func);
    if (s.failure != KAVU_OK) {
        return s.failure;  // the result went with it
    }
    rc = kavu_util_pl_ipc_failed(result, exception, func);
    if (rc != KAVU_OK) {
        PT_DEBUG_AS(func, "%s: returned rc failed = %s\n", func, kavu_strerror(rc));
        sink.release();
        return rc;
    }
    if (!s.summary) {
        // Stopped by the caller before the summary: the route is still in progress.
        pathtrace_route_t &route = sink.route();
        store32(route.profile, profile_type);
        store32(route.route_status, PT_ROUTE_RC_PENDING);
        store32(route.traceroute_status, PT_TR_IN_PROGRESS);
    }
    return KAVU_OK;
}

}  // namespace

kavu_status_t trace_into(network_element_t *element, const call_fields &fields, address_converter convert,
                         const void *context, call_mode mode, hop_sink &sink, const char *func)
{
    call_records records;
    const kavu_status_t rc = build_call_records(fields, convert, context, records, func);
    if (rc != KAVU_OK) {
        return rc;
    }
    return mode.streamed ? stream_call(element, records, fields.profile_type, mode.stop, sink, func)
                         : execute_call(element, records, fields.profile_type, sink, func);
}

}  // namespace kavu::exec

using namespace kavu::exec;

extern "C" {

KAVU_API kavu_status_t kavu_pathtrace_new_path_spec(const struct sockaddr *source,
                                                    const struct sockaddr *dest,
                                                    pathtrace_protocol_type_e protocol,
                                                    pathtrace_path_specifier_t **path_spec)
{
    if (source == nullptr || dest == nullptr || !protocol_valid(raw32(protocol)) || path_spec == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    auto *spec = new_record<pathtrace_path_specifier_t>();
    if (spec == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    spec->classID = PATHTRACE_PATHSPEC_CLASS;
    copy_sockaddr(spec->source, source);
    copy_sockaddr(spec->dest, dest);
    spec->protocol = static_cast<uint16_t>(raw32(protocol));
    *path_spec = spec;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_source(pathtrace_path_specifier_t *path_spec,
                                                           const struct sockaddr *source)
{
    return set_address(path_spec, &pathtrace_path_specifier_t::source, source);
}

KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_dest(pathtrace_path_specifier_t *path_spec,
                                                         const struct sockaddr *dest)
{
    return set_address(path_spec, &pathtrace_path_specifier_t::dest, dest);
}

KAVU_API kavu_status_t kavu_pathtrace_set_path_spec_protocol(pathtrace_path_specifier_t *path_spec,
                                                             pathtrace_protocol_type_e protocol)
{
    const kavu_status_t rc = kavu_util_pl_api_init(path_spec, PATHTRACE_PATHSPEC_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (!protocol_valid(raw32(protocol))) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    path_spec->protocol = static_cast<uint16_t>(raw32(protocol));
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_destroy_path_spec(pathtrace_path_specifier_t **path_spec)
{
    return kavu::destroy_tagged(path_spec, PATHTRACE_PATHSPEC_CLASS);
}

KAVU_API kavu_status_t kavu_pathtrace_new_request(pathtrace_profile_type_e profile,
                                                  pathtrace_path_specifier_t *path_spec, uint16_t timeout,
                                                  pathtrace_request_t **request)
{
    if (path_spec == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    const kavu_status_t rc = kavu_util_pl_api_init(path_spec, PATHTRACE_PATHSPEC_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (request == nullptr || !profile_valid(raw32(profile))) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    auto *made = new_record<pathtrace_request_t>();
    if (made == nullptr) {
        return KAVU_ERR_MEM_FAIL;
    }
    made->classID = PATHTRACE_REQUEST_CLASS;
    store32(made->profile_type, raw32(profile));
    made->pathspec = *path_spec;
    made->timeout = timeout;
    *request = made;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_set_request_timeout(pathtrace_request_t *request, uint16_t timeout)
{
    const kavu_status_t rc = kavu_util_pl_api_init(request, PATHTRACE_REQUEST_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    request->timeout = timeout;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_set_request_profile(pathtrace_request_t *request,
                                                          pathtrace_profile_type_e profile)
{
    const kavu_status_t rc = kavu_util_pl_api_init(request, PATHTRACE_REQUEST_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (!profile_valid(raw32(profile))) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    store32(request->profile_type, raw32(profile));
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_set_request_path_spec(pathtrace_request_t *request,
                                                            pathtrace_path_specifier_t *path_spec)
{
    kavu_status_t rc = kavu_util_pl_api_init(request, PATHTRACE_REQUEST_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (path_spec == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    rc = kavu_util_pl_api_init(path_spec, PATHTRACE_PATHSPEC_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    request->pathspec = *path_spec;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_destroy_request(pathtrace_request_t **request)
{
    return kavu::destroy_tagged(request, PATHTRACE_REQUEST_CLASS);
}

KAVU_API kavu_status_t kavu_pathtrace_execute_request(network_element_t *element,
                                                      pathtrace_request_t *request,
                                                      kavu_topology_graph_t **graph)
{
    kavu_status_t rc = kavu_util_pl_api_init(request, PATHTRACE_REQUEST_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    rc = check_element(element);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (graph == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null graph argument");
    }
    graph_sink sink;
    rc = trace_into(element, fields_of(*request), convert_ipv4, request, call_mode{}, sink, __func__);
    if (rc != KAVU_OK) {
        return rc;
    }
    *graph = sink.take();
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_stream_request(network_element_t *element, pathtrace_request_t *request,
                                                     pathtrace_hop_callback_t on_hop, void *context,
                                                     const volatile sig_atomic_t *stop,
                                                     kavu_topology_graph_t **graph)
{
    kavu_status_t rc = kavu_util_pl_api_init(request, PATHTRACE_REQUEST_CLASS);
    if (rc != KAVU_OK) {
        return rc;
    }
    rc = check_element(element);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (graph == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null graph argument");
    }
    if (on_hop == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null callback argument");
    }
    graph_sink sink(on_hop, context);
    rc = trace_into(element, fields_of(*request), convert_ipv4, request, call_mode{true, stop}, sink,
                    kStreamName);
    if (rc != KAVU_OK) {
        return rc;
    }
    *graph = sink.take();
    return KAVU_OK;
}

}  // extern "C"
