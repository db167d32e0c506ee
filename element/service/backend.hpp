// What the element's service asks of a backend: one checked trace query in, one answer out.
//
// The service (server.cpp) authenticates the caller and checks the request; a backend then
// turns the query into the answer: the model backend (model/) from a modelled network, a
// live backend from the network it runs on. Each backend lives in a folder of its own.
#ifndef KAVU_ELEMENT_BACKEND_HPP
#define KAVU_ELEMENT_BACKEND_HPP

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>

#include "kavu_emulator.hpp"
#include "pathtrace.pb.h"

namespace kavu::emulator {

namespace wire = kavu::pathtrace::v1;

// A checked request: what it traces and how long the element may take.
struct TraceQuery {
    Flow flow;
    int profile = 0;  // 0 echo, 1 CPU, 2 interface, 3 memory, 4 performance monitor
    int timeout = 0;  // seconds, as the request gives it
    // The time budget of the trace: the request's timeout from its arrival, or the call's own
    // deadline when that comes first. A backend answers (or gives up) by then.
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
};

class Backend {
  public:
    virtual ~Backend() = default;
    // Fills *response for query; a status other than OK goes to the caller as it is.
    // Called from many threads at once.
    virtual grpc::Status trace(const TraceQuery &query, wire::TraceResponse *response) = 0;
    // The element-to-element call (TraceHop): this element's own view of one hop of a flow.
    // Only a backend that traces the network it runs on answers it.
    virtual grpc::Status trace_hop(const wire::TraceHopRequest &request, wire::TraceHopResponse *response)
    {
        (void)request;
        (void)response;
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this element traces no live network");
    }
    // Rereads the backend's configuration (SIGHUP); false with the reason in *error when the
    // old configuration stays.
    virtual bool reload(std::string *error)
    {
        (void)error;
        return true;
    }
};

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
