// trace_flow_cxx: traces one TCP flow with the C++ face of the path-trace library and prints
// one line per hop.
//
//   trace_flow_cxx SOURCE:PORT DESTINATION:PORT [echo|cpu|interface|memory|perfmon] [TARGET]
//
// Without TARGET it starts the emulator inside this program, on the built-in network, and
// connects to it like to any element.
#include <cstdio>
#include <kavu/pathtrace.hpp>
#include <memory>
#include <optional>
#include <string>

#include "kavu_emulator.h"

namespace {

// The position in names becomes the enum value, so the list must keep the order and numbering of
// kavu::Profile: "memory", at index 3, becomes the profile with value 3. A new name also needs the
// loop bound raised.
std::optional<kavu::Profile> profile_named(const std::string &name)
{
    const char *const names[] = {"echo", "cpu", "interface", "memory", "perfmon"};
    for (int i = 0; i < 5; ++i) {
        if (name == names[i]) {
            return static_cast<kavu::Profile>(i);
        }
    }
    return std::nullopt;
}

// What the hop reported besides its echo, as a short text.
std::string measurement(const kavu::Hop &hop)
{
    // The first measurement present wins, in the order cpu, memory, interface, perfmon; a hop with
    // none of them gives an empty text.
    if (hop.cpu) {
        return "cpu " + std::to_string(hop.cpu->one_min_cpu_util) + "%/" +
               std::to_string(hop.cpu->five_min_cpu_util) + "%";
    }
    if (hop.memory) {
        return "memory " + std::to_string(hop.memory->proc_mem_util) + "%";
    }
    if (hop.interface) {
        return "speed " + std::to_string(hop.interface->ingress_intf_speed) + "/" +
               std::to_string(hop.interface->egress_intf_speed) + " kbit/s";
    }
    if (hop.perfmon) {
        return "packets " + std::to_string(hop.perfmon->ip_packet_count) + ", dropped " +
               std::to_string(hop.perfmon->ip_packet_drop_count);
    }
    return "";
}

// Lets unique_ptr stop the emulator on each way out of main. kavu_emulator_stop wants the address
// of a pointer, and the by-value parameter provides one. unique_ptr does not call its deleter for
// null, so nothing is stopped when a TARGET was given.
struct EmulatorStop {
    void operator()(kavu_emulator_t *emulator) const { kavu_emulator_stop(&emulator); }
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s SOURCE:PORT DESTINATION:PORT [PROFILE] [TARGET]\n", argv[0]);
        return 2;
    }
    const auto source = kavu::Endpoint::parse(argv[1]);
    const auto destination = kavu::Endpoint::parse(argv[2]);
    // The optional arguments go by position, so a TARGET can be given only after a profile name.
    // Without a profile the trace uses "echo".
    const auto profile = profile_named(argc > 3 ? argv[3] : "echo");
    if (!source || !destination || !profile) {
        std::fprintf(stderr,
                     "%s: endpoints are A.B.C.D:PORT; profiles echo, cpu, interface, memory, perfmon\n",
                     argv[0]);
        return 2;
    }
    // Declared outside the try block, so that the element connected inside it is destroyed first,
    // also when an exception ends the trace.
    std::unique_ptr<kavu_emulator_t, EmulatorStop> emulator;
    std::string target;
    if (argc > 4) {
        target = argv[4];
    } else {
        char error[256] = "";
        kavu_emulator_t *started = nullptr;
        if (kavu_emulator_start(nullptr, &started, error, sizeof error) != 0) {
            std::fprintf(stderr, "%s: the emulator did not start: %s\n", argv[0], error);
            return 1;
        }
        emulator.reset(started);
        target = kavu_emulator_target(started);
    }
    // The kavu calls below report failure by throwing, so there are no status checks between them.
    // Only kavu::Error is turned into a message and exit status 1.
    try {
        const kavu::Element element = kavu::Element::connect(target);
        const kavu::Flow flow{*source, *destination, kavu::Protocol::tcp};
        const kavu::Trace trace = element.trace(flow, *profile, std::chrono::seconds(10));
        std::printf("%s -> %s: %zu hops, route status %d\n", source->to_string().c_str(),
                    destination->to_string().c_str(), trace.hops().size(),
                    static_cast<int>(trace.route().route_status));
        for (const kavu::Hop &hop : trace.hops()) {
            // A dash stands in when the hop has no echo data, or has it without an address.
            const std::string address =
                hop.echo && hop.echo->reachability_addr ? hop.echo->reachability_addr->to_string() : "-";
            // The strings made by measurement are temporaries that live until the whole printf
            // call is over, so their c_str pointers stay valid while it prints. A plain traceroute
            // hop gets a fixed note instead, without asking for measurements.
            std::printf(
                "%3u %-10s %-15s %4lld ms  %s\n", static_cast<unsigned>(hop.node_index), hop.hostname.c_str(),
                address.c_str(), static_cast<long long>(hop.rtt.count()),
                hop.node_type == PT_NODE_TYPE_TR ? "(plain traceroute hop)" : measurement(hop).c_str());
        }
    } catch (const kavu::Error &e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
