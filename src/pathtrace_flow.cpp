// Flows of either family, their requests, their execution into a flow result, and the
// result's getters.
//
// Execution is the one of pathtrace.h (execution.hpp): the same checks, request records,
// remote call and node records per hop. What differs is what the call carries and what the
// hops go into: the flow's addresses travel as the text of their own family, and each hop
// keeps its node record beside the addresses of either family that the element sent.
#include "pathtrace_flow.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

#include "InBoundToNeIdl.h"
#include "execution.hpp"
#include "idl_address.hpp"
#include "kavu_class_id.h"
#include "kavu_common/ip_address.hpp"
#include "kavu_log_private.h"
#include "kavu_release_private.hpp"
#include "pathtrace_node.h"
#include "pathtrace_private.h"

using kavu::common::IpAddress;
using namespace kavu::exec;

// Traces the path of a flow, two socket addresses of one family with a protocol, and keeps the
// route and the hops that come back. A caller builds a flow, copies it into a request, then
// executes or streams that request; both ways hand trace_into a converter for the flow's addresses
// and a flow_sink that collects the hops. When the trace succeeds the sink gives its result up to
// the caller, and when it fails the sink's destructor frees what was gathered. The route and hop
// getters return pointers into the result, which end with it.
struct pathtrace_flow_result_ {
    int32_t classID;             // PATHTRACE_FLOW_RESULT_CLASS
    pathtrace_route_t route;     // the route record, by value
    // Each of the first count entries owns its hostname and its node. The entries are plain
    // records moved by memcpy, so only the newest array may be released with its contents.
    pathtrace_flow_hop_t *hops;  // count hops, room for capacity
    // Entries from count up to capacity own nothing, which is why release_result stops at count.
    uint32_t count;
    uint32_t capacity;
};

namespace {

constexpr const char kExecuteName[] = "kavu_pathtrace_execute_flow_request";
constexpr const char kStreamName[] = "kavu_pathtrace_stream_flow_request";

// Validates a handle of class class_id; a refused one records text.
kavu_status_t valid_handle(const void *handle, int32_t class_id, const char *text)
{
    const kavu_status_t rc = kavu_util_pl_api_init(handle, class_id);
    return rc == KAVU_OK ? KAVU_OK : fail_with(rc, text);
}

// The length of the socket address record of a family that flows carry; 0 for another family.
socklen_t family_length(sa_family_t family)
{
    switch (family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        default:
            return 0;
    }
}

// Checks one end of a flow and reads its family.
kavu_status_t check_end(const struct sockaddr *address, socklen_t len, sa_family_t *family)
{
    if (address == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null address argument");
    }
    const socklen_t needed = family_length(address->sa_family);
    if (needed == 0) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "address family is neither AF_INET nor AF_INET6");
    }
    // A longer length is accepted, so a caller may pass the size of a whole sockaddr_storage;
    // copy_end later takes just the family's record, 16 bytes for IPv4 and 28 for IPv6 on Linux.
    if (len < needed) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "address length short of its family's record");
    }
    *family = address->sa_family;
    return KAVU_OK;
}

// The family's record of address, the rest of the storage zero.
void copy_end(struct sockaddr_storage &field, const struct sockaddr *address)
{
    // The flow is later copied whole into requests, so the bytes past a short IPv4 record must
    // hold something defined.
    std::memset(&field, 0, sizeof field);
    // The length comes from the family alone, so check_end must have accepted the address first:
    // for another family the length is 0 and nothing would be copied.
    std::memcpy(&field, address, family_length(address->sa_family));
}

// The port field of a flow's end (sin_port and sin6_port alike), bits unchanged.
int16_t port_bits(const struct sockaddr_storage &address)
{
    // The call carries the port as a signed 16-bit field, so the bytes are copied, not converted.
    // Port 80 is stored as the bytes 00 50, and a little-endian host reads them here as 20480.
    int16_t port;
    if (address.ss_family == AF_INET6) {
        std::memcpy(&port, &reinterpret_cast<const sockaddr_in6 &>(address).sin6_port, sizeof port);
    } else {
        std::memcpy(&port, &reinterpret_cast<const sockaddr_in &>(address).sin_port, sizeof port);
    }
    return port;
}

// The address records of one call: the two ends of the flow as the text of their family.
// They live on the caller's stack for the length of the call; the remote-call layer only
// reads them.
struct flow_addresses {
    // Borrowed from the request; it must be set before the converter runs.
    const pathtrace_flow_t *flow = nullptr;
    // Once filled, records point to bytes and bytes point to text within this same object, so it
    // must not be copied or moved while the call uses it.
    char text[2][IpAddress::max_text] = {};
    list_byte__ bytes[2] = {};
    NetworkAddressIDL_ records[2] = {};
};

// The converter that trace_into receives, with a flow_addresses as its context: which is 0 for the
// source and anything else means the destination. It allocates nothing; the address it hands out
// points into the context, so there is nothing to free afterwards.
kavu_status_t convert_flow_end(const void *context, int which, NetworkAddressIDL *address)
{
    // Dropping const is allowed because both executions pass the address of a local that is not
    // const.
    auto &a = *static_cast<flow_addresses *>(const_cast<void *>(context));
    const sockaddr_storage &end = which == 0 ? a.flow->source : a.flow->dest;
    const auto ip = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr *>(&end));
    if (!ip) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "address family is neither AF_INET nor AF_INET6");
    }
    // The extra one counts the terminating zero, so an address text of nine characters is sent
    // with a length of 10.
    a.bytes[which].len__ = static_cast<uint32_t>(ip->format(a.text[which]) + 1);
    a.bytes[which].list__ = reinterpret_cast<int8_t *>(a.text[which]);
    NetworkAddressIDL_ &record = a.records[which];
    record.isset__[0] = 0x3;  // family and addr
    record.family = end.ss_family;
    record.addr = &a.bytes[which];
    *address = &record;
    return KAVU_OK;
}

// The socket address of an element's address record, of the family its text names: IPv4
// dotted text or IPv6 text; AF_UNSPEC, all zero, for an absent record or other text. port
// holds the port field's bits (network byte order).
void set_address(struct sockaddr_storage &out, NetworkAddressIDL address, int16_t port)
{
    // Clearing first is what makes each early way out yield AF_UNSPEC, whose value is 0, instead
    // of leaving what out held before.
    std::memset(&out, 0, sizeof out);
    const std::size_t len = kavu::detail::address_text_len(address);
    if (len == 0) {
        return;
    }
    // The view takes its length from len and does not look for a terminator in the received byte
    // list.
    const auto ip =
        IpAddress::parse(std::string_view(reinterpret_cast<const char *>(address->addr->list__), len));
    if (ip) {
        uint16_t bits;
        // Copying the bits keeps ports above 32767, which arrive as negative numbers. The ntohs
        // below undoes what port_bits describes: 20480 on a little-endian host becomes port 80
        // again.
        std::memcpy(&bits, &port, sizeof bits);
        ip->to_sockaddr(ntohs(bits), out);
    }
}

// Frees what the hop owns but not the hop itself, since hops live either in a result's array or on
// the stack of flow_sink::add.
void release_hop(pathtrace_flow_hop_t &hop)
{
    pathtrace_node_free(hop.node);
    // The hostname is const for readers of the hop only; it was allocated by kavu_strdup in
    // flow_sink::add.
    kavu_free(const_cast<char *>(hop.hostname));
}

// Empties a result without freeing its record. The sink's release and the public destroy call
// share it, and each deals with the record itself afterwards.
void release_result(pathtrace_flow_result_t &result)
{
    // The hops' own memory has to go before the array, because the array holds the only pointers
    // to it.
    for (uint32_t i = 0; i < result.count; ++i) {
        release_hop(result.hops[i]);
    }
    kavu_free(result.hops);
    result.hops = nullptr;
    result.count = 0;
}

// A flow result: the sink of the requests of pathtrace_flow.h.
class flow_sink final : public hop_sink {
  public:
    // Without a callback on_hop_ stays null, so give() must not be called on a sink made this way.
    flow_sink() = default;
    flow_sink(pathtrace_flow_hop_callback_t on_hop, void *context) : on_hop_(on_hop), context_(context) {}
    // The destructor frees the result, so a copied sink would free the same one a second time.
    flow_sink(const flow_sink &) = delete;
    flow_sink &operator=(const flow_sink &) = delete;
    // Covers the early returns of both executions. After take() the pointer is null and nothing is
    // freed.
    ~flow_sink() override { release(); }

    // Must succeed before route, reserve, add or give is called, as they use result_ without
    // checking it.
    kavu_status_t open() override
    {
        result_ = new_record<pathtrace_flow_result_t>();
        if (result_ == nullptr) {
            return fail_with(KAVU_ERR_MEM_FAIL, "result memory alloc failure");
        }
        result_->classID = PATHTRACE_FLOW_RESULT_CLASS;
        // The route sits inside the result but is handed out as a handle of its own, so it needs
        // its own class mark.
        result_->route.classID = PATHTRACE_ROUTE_CLASS;
        return KAVU_OK;
    }
    pathtrace_route_t &route() override { return result_->route; }

    // Room for count more hops: exactly that many for a whole answer, twice the room each
    // time a stream runs out of it.
    kavu_status_t reserve(uint32_t count) override
    {
        // An answer of no hops asks for nothing: 0 is within the capacity of 0, and hops stays
        // null.
        const uint32_t needed = result_->count + count;
        if (needed <= result_->capacity) {
            return KAVU_OK;
        }
        // A request for five hops on an empty result makes room for exactly 5. Hops that come one
        // at a time get 8 places, and the ninth, needing 9, doubles that to 16. A whole answer of
        // a single hop takes the second way too and gets 8.
        const uint32_t capacity = count > 1 ? needed : (result_->capacity != 0 ? 2 * result_->capacity : 8);
        auto *hops = static_cast<pathtrace_flow_hop_t *>(kavu_calloc(capacity, sizeof(pathtrace_flow_hop_t)));
        if (hops == nullptr) {
            // A failure drops the whole result and not just the new hops. The destructor's later
            // release() then finds null and does nothing.
            release();
            return fail_with(KAVU_ERR_MEM_FAIL, "hop memory alloc failure");
        }
        // With no hops yet the old array may be null, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (result_->count != 0) {
            std::memcpy(hops, result_->hops, result_->count * sizeof *hops);
        }
        // Only the old array goes; the hostnames and nodes now belong to the copied entries. Hop
        // pointers handed to the callback earlier end here.
        kavu_free(result_->hops);
        result_->hops = hops;
        result_->capacity = capacity;
        return KAVU_OK;
    }

    // Builds the hop on the stack and stores it as the last step. It does not check the capacity,
    // so reserve must have made room for it.
    kavu_status_t add(PathTraceNodeIDL hop, int32_t profile_type, bool addresses_read, const void *,
                      const char *func) override
    {
        kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_DEBUG, "DEBUG", func, "%s: hostname is %s\n", func,
                         hop->hostname);
        // Zeroed so that the addresses not set below read as AF_UNSPEC.
        pathtrace_flow_hop_t made{};
        made.classID = PATHTRACE_FLOW_HOP_CLASS;
        made.hostname = kavu_strdup(hop->hostname);
        if (made.hostname == nullptr) {
            release();
            return fail_with(KAVU_ERR_MEM_FAIL, "hostname memory alloc failure");
        }
        if (new_node_record(hop, profile_type, addresses_read, func, &made.node) != KAVU_OK) {
            // The hop is not counted in the result yet, so release() alone would leave its
            // hostname behind.
            release_hop(made);
            release();
            // Whatever code new_node_record returned, the caller sees a memory failure.
            return KAVU_ERR_MEM_FAIL;
        }
        // This address is stored with port 0; only the monitored flow's ends below carry ports.
        set_address(made.reachability_addr, hop->Profiles->EchoProfile->reachability_addr, 0);
        const PathTracePerfMonProfileIDL perfmon = hop->Profiles->PerfMonProfile;
        // Both conditions count: the record is used only when the request's profile asked for
        // performance monitoring and the element sent one.
        if (profile_type == PT_PROF_TYPE_PERFMON && perfmon != nullptr) {
            set_address(made.perfmon_source_addr, perfmon->src_ip, perfmon->src_port);
            set_address(made.perfmon_dest_addr, perfmon->dst_ip, perfmon->dst_port);
        }
        // Nothing can fail after this point, so count never covers a half-made hop.
        result_->hops[result_->count++] = made;
        return KAVU_OK;
    }

    // Shows the callback the hop added last, so an add must have succeeded before. The pointer
    // leads into the array and holds only until a later reserve moves it; the callback's return
    // value goes back to the caller unchanged.
    int give() override { return on_hop_(context_, &result_->hops[result_->count - 1]); }

    void release() override
    {
        // May be called repeatedly: add and reserve call it on failure, and the destructor calls
        // it again.
        if (result_ != nullptr) {
            release_result(*result_);
            kavu::release_tagged(result_);
            result_ = nullptr;
        }
    }

    // Hands the finished result over.
    pathtrace_flow_result_t *take()
    {
        // Ownership passes to the caller, so this belongs after a trace that succeeded; the sink
        // cannot be used again without another open().
        pathtrace_flow_result_t *const made = result_;
        result_ = nullptr;
        return made;
    }

  private:
    pathtrace_flow_result_t *result_ = nullptr;
    pathtrace_flow_hop_callback_t on_hop_ = nullptr;
    void *context_ = nullptr;
};

// The checks that both executions begin with: the request, the element, the result.
kavu_status_t check_execution(network_element_t *element, pathtrace_flow_request_t *request,
                              pathtrace_flow_result_t **result)
{
    // The order decides which error a caller sees when several arguments are bad: request first,
    // then element, then result.
    kavu_status_t rc = valid_handle(request, PATHTRACE_FLOW_REQUEST_CLASS, "Invalid request handle");
    if (rc != KAVU_OK) {
        return rc;
    }
    rc = check_element(element);
    if (rc != KAVU_OK) {
        // A missing connection is passed on as it is, since the handle itself is not what is
        // wrong.
        return rc == KAVU_ERR_NOT_CONNECTED ? rc : fail_with(rc, "Invalid element handle");
    }
    if (result == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null result argument");
    }
    return KAVU_OK;
}

call_fields fields_of(const pathtrace_flow_request_t &request)
{
    // The values are given by position and must follow the order of call_fields' members. The
    // ports go in as raw network-order bits.
    return call_fields{raw32(request.profile_type), request.timeout, request.flow.protocol,
                       port_bits(request.flow.source), port_bits(request.flow.dest)};
}

kavu_status_t valid_result(pathtrace_flow_result_t *result)
{
    return valid_handle(result, PATHTRACE_FLOW_RESULT_CLASS, "Invalid result handle");
}

}  // namespace

extern "C" {

KAVU_API kavu_status_t kavu_pathtrace_new_flow(const struct sockaddr *source, socklen_t source_len,
                                               const struct sockaddr *dest, socklen_t dest_len,
                                               pathtrace_protocol_type_e protocol, pathtrace_flow_t **flow)
{
    sa_family_t source_family = AF_UNSPEC, dest_family = AF_UNSPEC;
    kavu_status_t rc = check_end(source, source_len, &source_family);
    if (rc != KAVU_OK) {
        return rc;
    }
    rc = check_end(dest, dest_len, &dest_family);
    if (rc != KAVU_OK) {
        return rc;
    }
    // The families must match exactly, so an IPv4 address mapped into IPv6 counts as AF_INET6 and
    // cannot be paired with an AF_INET end.
    if (source_family != dest_family) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "source and destination of different families");
    }
    // Checked as a number because a C caller can pass a value that is none of the enumerators.
    if (!protocol_valid(raw32(protocol))) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "protocol is neither TCP nor UDP");
    }
    // The last argument check comes before the allocation, so no refusal has anything to free, and
    // *flow is written only on success.
    if (flow == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null flow argument");
    }
    auto *made = new_record<pathtrace_flow_t>();
    if (made == nullptr) {
        return fail_with(KAVU_ERR_MEM_FAIL, "flow memory alloc failure");
    }
    made->classID = PATHTRACE_FLOW_CLASS;
    copy_end(made->source, source);
    copy_end(made->dest, dest);
    made->protocol = static_cast<uint16_t>(raw32(protocol));
    *flow = made;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_new_flow_from_path_spec(const pathtrace_path_specifier_t *path_spec,
                                                              pathtrace_flow_t **flow)
{
    const kavu_status_t rc = valid_handle(path_spec, PATHTRACE_PATHSPEC_CLASS, "Invalid path_spec handle");
    if (rc != KAVU_OK) {
        return rc;
    }
    // Read as execution reads them: sockaddr_in, AF_UNSPEC taken for AF_INET as the core's
    // conversion takes it.
    sockaddr_in ends[2];
    // Working on copies leaves the caller's path_spec untouched when the family is rewritten
    // below.
    std::memcpy(&ends[0], &path_spec->source, sizeof ends[0]);
    std::memcpy(&ends[1], &path_spec->dest, sizeof ends[1]);
    for (sockaddr_in &end : ends) {
        if (end.sin_family != AF_INET && end.sin_family != AF_UNSPEC) {
            return fail_with(KAVU_ERR_BAD_ARGUMENT, "path_spec address is not IPv4");
        }
        // Needed for an end that came as AF_UNSPEC, which check_end would refuse.
        end.sin_family = AF_INET;
    }
    // The protocol and the flow pointer are not checked above; kavu_pathtrace_new_flow does that.
    return kavu_pathtrace_new_flow(reinterpret_cast<const sockaddr *>(&ends[0]), sizeof ends[0],
                                   reinterpret_cast<const sockaddr *>(&ends[1]), sizeof ends[1],
                                   static_cast<pathtrace_protocol_type_e>(path_spec->protocol), flow);
}

KAVU_API kavu_status_t kavu_pathtrace_destroy_flow(pathtrace_flow_t **flow)
{
    const kavu_status_t rc = kavu::destroy_tagged(flow, PATHTRACE_FLOW_CLASS);
    return rc == KAVU_OK ? rc : fail_with(rc, "Invalid flow handle");
}

KAVU_API kavu_status_t kavu_pathtrace_new_flow_request(pathtrace_profile_type_e profile,
                                                       const pathtrace_flow_t *flow, uint16_t timeout,
                                                       pathtrace_flow_request_t **request)
{
    const kavu_status_t rc = valid_handle(flow, PATHTRACE_FLOW_CLASS, "Invalid flow handle");
    if (rc != KAVU_OK) {
        return rc;
    }
    if (!profile_valid(raw32(profile))) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "profile outside 0 to 4");
    }
    if (request == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null request argument");
    }
    auto *made = new_record<pathtrace_flow_request_t>();
    if (made == nullptr) {
        return fail_with(KAVU_ERR_MEM_FAIL, "request memory alloc failure");
    }
    made->classID = PATHTRACE_FLOW_REQUEST_CLASS;
    store32(made->profile_type, raw32(profile));
    // The request holds its own copy, so the flow may be destroyed or reused for other requests
    // right away.
    made->flow = *flow;
    made->timeout = timeout;
    *request = made;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_set_flow_request_timeout(pathtrace_flow_request_t *request,
                                                               uint16_t timeout)
{
    const kavu_status_t rc = valid_handle(request, PATHTRACE_FLOW_REQUEST_CLASS, "Invalid request handle");
    if (rc != KAVU_OK) {
        return rc;
    }
    // Any 16-bit value is stored, 0 included; it is read when the request is next executed.
    request->timeout = timeout;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_set_flow_request_profile(pathtrace_flow_request_t *request,
                                                               pathtrace_profile_type_e profile)
{
    const kavu_status_t rc = valid_handle(request, PATHTRACE_FLOW_REQUEST_CLASS, "Invalid request handle");
    if (rc != KAVU_OK) {
        return rc;
    }
    // A refused profile leaves the request with the one it had.
    if (!profile_valid(raw32(profile))) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "profile outside 0 to 4");
    }
    store32(request->profile_type, raw32(profile));
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_destroy_flow_request(pathtrace_flow_request_t **request)
{
    const kavu_status_t rc = kavu::destroy_tagged(request, PATHTRACE_FLOW_REQUEST_CLASS);
    return rc == KAVU_OK ? rc : fail_with(rc, "Invalid request handle");
}

KAVU_API kavu_status_t kavu_pathtrace_execute_flow_request(network_element_t *element,
                                                           pathtrace_flow_request_t *request,
                                                           pathtrace_flow_result_t **result)
{
    kavu_status_t rc = check_execution(element, request, result);
    if (rc != KAVU_OK) {
        return rc;
    }
    // Must stay alive until trace_into returns, because the converted address records point into
    // it.
    flow_addresses addresses;
    addresses.flow = &request->flow;
    // Owns the partial result, so the early return below needs no cleanup and *result stays
    // untouched.
    flow_sink sink;
    rc = trace_into(element, fields_of(*request), convert_flow_end, &addresses, call_mode{}, sink,
                    kExecuteName);
    if (rc != KAVU_OK) {
        return rc;
    }
    *result = sink.take();
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_stream_flow_request(network_element_t *element,
                                                          pathtrace_flow_request_t *request,
                                                          pathtrace_flow_hop_callback_t on_hop, void *context,
                                                          const volatile sig_atomic_t *stop,
                                                          pathtrace_flow_result_t **result)
{
    kavu_status_t rc = check_execution(element, request, result);
    if (rc != KAVU_OK) {
        return rc;
    }
    // Refused before anything is sent, as give() calls on_hop without a check.
    if (on_hop == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null callback argument");
    }
    flow_addresses addresses;
    addresses.flow = &request->flow;
    flow_sink sink(on_hop, context);
    // Differs from the plain execution in its mode: streaming is on, and stop is passed along
    // without being read here. Its type is one that a signal handler may set.
    rc = trace_into(element, fields_of(*request), convert_flow_end, &addresses, call_mode{true, stop}, sink,
                    kStreamName);
    // Hops already shown to the callback are freed with the sink on this path, so a callback must
    // copy whatever it wants to keep.
    if (rc != KAVU_OK) {
        return rc;
    }
    *result = sink.take();
    return KAVU_OK;
}

// The route handed out is part of the result: it must not be freed by itself and ends when the
// result is destroyed.
KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_route(pathtrace_flow_result_t *result,
                                                            pathtrace_route_t **route)
{
    const kavu_status_t rc = valid_result(result);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (route == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null route argument");
    }
    *route = &result->route;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_hop_count(pathtrace_flow_result_t *result,
                                                                uint32_t *count)
{
    const kavu_status_t rc = valid_result(result);
    if (rc != KAVU_OK) {
        return rc;
    }
    if (count == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null count argument");
    }
    *count = result->count;
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_hop(pathtrace_flow_result_t *result, uint32_t index,
                                                          const pathtrace_flow_hop_t **hop)
{
    const kavu_status_t rc = valid_result(result);
    if (rc != KAVU_OK) {
        return rc;
    }
    // The index is unsigned, so one comparison is enough: with 3 hops, 0 to 2 pass, and an empty
    // result refuses even 0.
    if (index >= result->count) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "hop index past the last hop");
    }
    if (hop == nullptr) {
        return fail_with(KAVU_ERR_BAD_ARGUMENT, "Null hop argument");
    }
    *hop = &result->hops[index];
    return KAVU_OK;
}

KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_destination_port_state(pathtrace_flow_result_t *result,
                                                                             pathtrace_port_state_e *state)
{
    const kavu_status_t rc = valid_result(result);
    return rc != KAVU_OK ? rc : read_port_state(&result->route, state);
}

KAVU_API kavu_status_t kavu_pathtrace_flow_result_get_hop_probes_from_element(pathtrace_flow_result_t *result,
                                                                              uint32_t index,
                                                                              uint8_t *from_element)
{
    const kavu_status_t rc = valid_result(result);
    // An index past the end is not refused here but turned into a null node, which leaves the
    // error to read_probes_from_element. Unlike the hop getter, this one records no text about the
    // index itself.
    return rc != KAVU_OK ? rc
                         : read_probes_from_element(
                               index < result->count ? result->hops[index].node : nullptr, from_element);
}

KAVU_API kavu_status_t kavu_pathtrace_flow_result_destroy(pathtrace_flow_result_t **result)
{
    // release_result frees the hops along with the record, so route and hop pointers obtained
    // earlier must not be used afterwards.
    const kavu_status_t rc = kavu::destroy_tagged(result, PATHTRACE_FLOW_RESULT_CLASS, release_result);
    return rc == KAVU_OK ? rc : fail_with(rc, "Invalid result handle");
}

}  // extern "C"
