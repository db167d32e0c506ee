// The one execution of a trace, shared by the requests of pathtrace.h (IPv4 specifiers, a
// topology graph) and of pathtrace_flow.h (flows of either family, a flow result): the
// checks of the element, the request records of the remote call, the unary or streamed call
// with its failure check, the answer's completeness, and each hop's node record. What the
// hops go into is a hop_sink of the caller's.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstring>

#include "InBoundToNeIdl.h"
#include "kavu_alloc.h"
#include "kavu_constants.h"
#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_types.h"
#include "pathtrace_route.h"

namespace kavu::exec {

// Enumeration-typed fields and parameters carry whatever 32-bit value the caller or the
// element put there, member or not. They are read and written as raw 32 bits so that a value
// outside the enumeration never goes through an enumeration-typed load.
template <typename E>
int32_t raw32(const E &value)
{
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t raw;
    std::memcpy(&raw, &value, sizeof raw);
    return raw;
}

template <typename E>
void store32(E &field, int32_t raw)
{
    static_assert(sizeof(E) == sizeof(int32_t));
    std::memcpy(&field, &raw, sizeof raw);
}

inline bool protocol_valid(int32_t protocol)
{
    return protocol == PT_PROT_TYPE_TCP || protocol == PT_PROT_TYPE_UDP;
}

// Profiles 0 to 4; any other value, a negative one included, taken as unsigned is above 4.
inline bool profile_valid(int32_t profile)
{
    return static_cast<uint32_t>(profile) <= PT_PROF_TYPE_PERFMON;
}

// A new zero-filled record of type R, or null.
template <typename R>
R *new_record()
{
    return static_cast<R *>(kavu_calloc(1, sizeof(R)));
}

// Records the error string that explains code, and returns code.
inline kavu_status_t fail_with(kavu_status_t code, const char *text)
{
    kavu_pl_set_dynamic_errstr(code, text);
    return code;
}

// The request and path records of one remote call; released together on every path.
struct call_records {
    PathTraceRequestIDL request = nullptr;
    PathSpecIDL path = nullptr;

    call_records() = default;
    call_records(const call_records &) = delete;
    call_records &operator=(const call_records &) = delete;
    ~call_records() { release(); }

    void release()
    {
        kavu_free(request);
        request = nullptr;
        kavu_free(path);
        path = nullptr;
    }
};

// What the request records carry besides the two addresses: the request's fields, the ports
// as the bits of a socket address's port field (network byte order).
struct call_fields {
    int32_t profile_type;
    uint16_t timeout;
    uint16_t protocol;
    int16_t src_port;
    int16_t dst_port;
};

// Turns the source (which 0) or destination (1) address of the request into an address
// record of the call.
using address_converter = kavu_status_t (*)(const void *context, int which, NetworkAddressIDL *address);

// Validates the element and refuses a disconnected one ("not connected to ne").
kavu_status_t check_element(network_element_t *element);

// Where the hops of an answer go: a topology graph, or a flow result.
class hop_sink {
  public:
    virtual ~hop_sink() = default;
    // Makes the result with its route record (tagged, all else zero); a failure has set the
    // error string and left nothing behind.
    virtual kavu_status_t open() = 0;
    virtual pathtrace_route_t &route() = 0;
    // Readies the result for count more hops; a failure releases the result.
    virtual kavu_status_t reserve(uint32_t count) = 0;
    // Adds one complete hop, its node record filled from it; a failure releases the result.
    // log_object is the object of the error line of a failed topology node; addresses_read
    // says that the hop's address records carry their binary form (see new_node_record).
    virtual kavu_status_t add(PathTraceNodeIDL hop, int32_t profile_type, bool addresses_read,
                              const void *log_object, const char *func) = 0;
    // Gives the hop added last to the caller's callback: 0 to go on, nonzero to stop.
    virtual int give() = 0;
    // Releases the unfinished result.
    virtual void release() = 0;
};

// How a trace's call is made: one unary call, or a streamed one with the caller's stop flag.
struct call_mode {
    bool streamed = false;
    const volatile sig_atomic_t *stop = nullptr;
};

// Traces through element into sink, after the checks of the request and the element: the
// request records filled from fields and the two converted addresses, the call made, the
// answer turned into the sink's result. A unary call opens the sink once the answer is
// there; a streamed call opens it before the call, gives each hop to give() as it comes, and
// a trace stopped by give() or by the stop flag is KAVU_OK with the route in progress. On
// failure the sink holds nothing.
kavu_status_t trace_into(network_element_t *element, const call_fields &fields, address_converter convert,
                         const void *context, call_mode mode, hop_sink &sink, const char *func);

// The destination port's state that fill_route() keeps beside route's fields (a route record
// has none of its own), and the reading of it and of a hop's probes_from_element that the
// getters of a graph and of a flow result share: a null route or node is a result without a
// route or an index past the last hop, each with its error string.
void set_port_state(pathtrace_route_t &route, int8_t state);
kavu_status_t read_port_state(const pathtrace_route_t *route, pathtrace_port_state_e *state);
kavu_status_t read_probes_from_element(const pathtrace_node_t *node, uint8_t *from_element);

// A new node record of the hop: the hop's fields, its echo profile and the requested profile
// (chosen by profile_type, not by the hop's report). addresses_read: the hop belongs to an
// answer that kavu_util_pl_ipc_answer_addresses_read() vouches for, whose address records
// carry the address that the core's decoder read from their text; it is taken from there
// instead of reading the text again. KAVU_ERR_MEM_FAIL with "pt_info memory alloc failure"
// when it cannot be allocated.
kavu_status_t new_node_record(PathTraceNodeIDL hop, int32_t profile_type, bool addresses_read,
                              const char *func, pathtrace_node_t **node);

}  // namespace kavu::exec
