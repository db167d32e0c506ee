// What the element's service asks of a backend: one checked trace query in, one answer out.
//
// The service (server.cpp) authenticates the caller and checks the request; a backend then
// turns the query into the answer: the model backend (model/) from a modelled network, a
// live backend from the network it runs on. Each backend lives in a folder of its own.
#ifndef KAVU_ELEMENT_BACKEND_HPP
#define KAVU_ELEMENT_BACKEND_HPP

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kavu_emulator.hpp"
#include "kavu_types.h"
#include "pathtrace.pb.h"

namespace kavu::emulator {

namespace wire = kavu::pathtrace::v1;

// traceroute's options that a request may carry, as bits of a backend's probe_options().
enum ProbeOption : unsigned {
    kProbeFirstTtl = 1U << 0,
    kProbeMaxTtl = 1U << 1,
    kProbeWait = 1U << 2,
    kProbesPerHop = 1U << 3,
    kProbeTos = 1U << 4,
    kProbeSourceInterface = 1U << 5,
};

// The address families of the flows a backend traces, as bits of its families().
enum TraceFamily : unsigned {
    kTraceIpv4 = 1U << 0,
    kTraceIpv6 = 1U << 1,
};

// A checked request: what it traces and how long the element may take.
struct TraceQuery {
    // The flow's family (both its addresses are of it), and the flow: flow6 for IPv6; flow
    // for IPv4 (for IPv6 it holds the ports and protocol, its addresses stay 0).
    common::IpFamily family = common::IpFamily::v4;
    Flow flow;
    Flow6 flow6;
    int profile = 0;  // 0 echo, 1 CPU, 2 interface, 3 memory, 4 performance monitor
    int timeout = 0;  // seconds, as the request gives it
    // How the hops are probed, as the request asks (traceroute's options); absent for the
    // backend's own choice. Only the options a backend honours (Backend::probe_options) reach it.
    unsigned first_ttl = 1;  // 1..255
    unsigned max_ttl = 255;  // first_ttl..255
    std::optional<unsigned> wait_ms, probes_per_hop, tos;
    std::string source_interface;  // "" for the backend's own
    unsigned asked = 0;            // the ProbeOption bits of the options the request holds
    // The time budget of the trace: the request's timeout from its arrival, or the call's own
    // deadline when that comes first. A backend answers (or gives up) by then.
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
    // True once the caller has gone (cancelled the call, or the server is stopping): a
    // backend that waits may give up then. Empty: never.
    std::function<bool()> cancelled;
    // Who asks, for a backend that serves callers in turn: the verified identity when the
    // element checks credentials, else the caller's connection (its peer address and port).
    std::string caller;
};

// Takes each hop of a trace once it is final, in path order (a streamed trace sends it at
// once). Called on the backend's threads, one call at a time per trace.
using HopSink = std::function<void(const wire::Hop &hop)>;

class Backend {
  public:
    virtual ~Backend() = default;
    // Fills *response for query; a status other than OK goes to the caller as it is.
    // Called from many threads at once.
    virtual grpc::Status trace(const TraceQuery &query, wire::TraceResponse *response) = 0;
    // The same trace, with each hop also given to on_hop as soon as it is final: the hops
    // that on_hop took are the first hops of *response, in order, with the same values. A
    // backend that knows no hop before the end gives them all once the trace is done.
    virtual grpc::Status trace_streaming(const TraceQuery &query, wire::TraceResponse *response,
                                         const HopSink &on_hop)
    {
        grpc::Status status = trace(query, response);
        if (status.ok()) {
            for (const wire::Hop &hop : response->hops()) {
                on_hop(hop);
            }
        }
        return status;
    }
    // The element-to-element call (TraceHop): this element's own view of one hop of a flow.
    // Only a backend that traces the network it runs on answers it.
    virtual grpc::Status trace_hop(const wire::TraceHopRequest &request, wire::TraceHopResponse *response)
    {
        (void)request;
        (void)response;
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this element traces no live network");
    }
    // The ProbeOption bits of traceroute's options that this backend honours; the service
    // refuses a request that asks for any other with UNIMPLEMENTED before the backend sees it.
    virtual unsigned probe_options() const { return 0; }
    // The TraceFamily bits of the flows this backend traces; the service refuses a flow of
    // another family with INVALID_ARGUMENT before the backend sees it. IPv4 unless a backend
    // says more.
    virtual unsigned families() const { return kTraceIpv4; }
    // Rereads the backend's configuration (SIGHUP); false with the reason in *error when the
    // old configuration stays.
    virtual bool reload(std::string *error)
    {
        (void)error;
        return true;
    }
    // The backend's own periodic work, called about once a second by the element's
    // housekeeping (one call at a time), so that a backend needs no thread to wait between
    // its rounds.
    virtual void housekeeping() {}
};

// A hop's round trip, the same in every backend: microseconds (rtt_us) and the same rounded
// to whole milliseconds (rtt_ms), each held to its field's range. A hop that gave no reply
// gets neither.
inline void set_round_trip(double ms, wire::Hop *hop)
{
    const double us = std::clamp(std::round(ms * 1000), 0.0, 4294967294.0);
    const auto micro = static_cast<uint32_t>(us);
    hop->set_rtt_us(micro);
    hop->set_rtt_ms(static_cast<uint32_t>(std::min<uint64_t>((uint64_t{micro} + 500) / 1000, 65535)));
}

// The requested profile's record with no measurement in it (its collection time 0), as every
// backend writes it for a hop that could not measure; nothing for the echo profile.
inline void set_empty_profile(int profile, wire::Hop *hop)
{
    switch (profile) {
        case PT_PROF_TYPE_SYSTEM_CPU:
            hop->mutable_cpu()->set_collection_time(0);
            break;
        case PT_PROF_TYPE_SYSTEM_MEMORY:
            hop->mutable_memory()->set_collection_time(0);
            break;
        case PT_PROF_TYPE_SYSTEM_INTF:
            hop->mutable_interface()->set_collection_time(0);
            break;
        case PT_PROF_TYPE_PERFMON:
            hop->mutable_perfmon()->set_collection_time(0);
            break;
        default:
            break;
    }
}

// The route summary's statuses for how a trace ended, the same in every backend: a loop and
// a TTL that ran out are failed routes.
inline void set_route_outcome(Outcome outcome, wire::TraceResponse *response)
{
    static constexpr struct {
        Outcome outcome;
        wire::RouteStatus route_status;
        wire::TracerouteStatus traceroute_status;
    } kReported[] = {
        {Outcome::reached, wire::ROUTE_STATUS_OK, wire::TRACEROUTE_STATUS_COMPLETE},
        {Outcome::no_route, wire::ROUTE_STATUS_ENOROUTE, wire::TRACEROUTE_STATUS_ERROR},
        {Outcome::loop, wire::ROUTE_STATUS_FAIL, wire::TRACEROUTE_STATUS_ERROR},
        {Outcome::ttl_expired, wire::ROUTE_STATUS_FAIL, wire::TRACEROUTE_STATUS_TIMEOUT},
        // Host unreachable, as an unreachable reply ends a live trace.
        {Outcome::unreachable, wire::ROUTE_STATUS_ENOROUTE, wire::TRACEROUTE_STATUS_ERROR},
        // Replies that never come back, as a live trace whose probes go unanswered.
        {Outcome::unanswered, wire::ROUTE_STATUS_FAIL, wire::TRACEROUTE_STATUS_TIMEOUT},
    };
    for (const auto &r : kReported) {
        if (r.outcome == outcome) {
            response->set_route_status(r.route_status);
            response->set_traceroute_status(r.traceroute_status);
        }
    }
}

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_BACKEND_HPP
