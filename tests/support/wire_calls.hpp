// Trace calls in the wire's own form, for the suites and programs that speak to an element
// directly (the service's tests, the fuzz seeds, the benchmarks).
#ifndef KAVU_TESTS_WIRE_CALLS_HPP
#define KAVU_TESTS_WIRE_CALLS_HPP

#include <cstdint>
#include <string>

#include "pathtrace.pb.h"

namespace kavu::test {

// A flow's five fields as the wire carries them; by default the built-in network's flow
// 10.10.1.10:40000 -> 10.20.10.20:443 over TCP.
struct WireFlow {
    kavu::pathtrace::v1::IpProtocol protocol = kavu::pathtrace::v1::IP_PROTOCOL_TCP;
    std::string source = "10.10.1.10";
    uint32_t source_port = 40000;
    std::string destination = "10.20.10.20";
    uint32_t destination_port = 443;
};

// A trace call for flow with profile, a timeout in seconds and a session id (0: none).
inline kavu::pathtrace::v1::TraceRequest trace_call(kavu::pathtrace::v1::ProfileType profile,
                                                    const WireFlow &flow = {}, uint32_t timeout_seconds = 60,
                                                    uint32_t session_id = 0)
{
    namespace wire = kavu::pathtrace::v1;
    wire::TraceRequest call;
    if (session_id != 0) {
        call.set_session_id(session_id);
    }
    call.set_profile(profile);
    call.set_timeout_seconds(timeout_seconds);
    wire::Flow *f = call.mutable_flow();
    f->set_protocol(flow.protocol);
    f->set_source_port(flow.source_port);
    f->set_destination_port(flow.destination_port);
    f->mutable_source()->set_family(wire::ADDRESS_FAMILY_IPV4);
    f->mutable_source()->set_address(flow.source);
    f->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV4);
    f->mutable_destination()->set_address(flow.destination);
    return call;
}

}  // namespace kavu::test

#endif  // KAVU_TESTS_WIRE_CALLS_HPP
