// The session with the element: the emulator started inside this program when no element is
// named, the connection with its TLS options and credentials, and the trace call.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include "kavu_element.h"
#include "kavu_topology.h"
#include "options.hpp"
#include "pathtrace_flow.h"
#include "trace.hpp"

namespace kavu::emulator {
class Emulator;
}

namespace kavu::tool {

class Ticker;

template <class T, kavu_status_t (*Release)(T **)>
struct Releaser {
    void operator()(T *p) const { Release(&p); }
};
using GraphGuard =
    std::unique_ptr<kavu_topology_graph_t, Releaser<kavu_topology_graph_t, kavu_topology_graph_destroy>>;
using FlowResultGuard =
    std::unique_ptr<pathtrace_flow_result_t,
                    Releaser<pathtrace_flow_result_t, kavu_pathtrace_flow_result_destroy>>;

// What one trace call handed back, owned: the graph of an IPv4 flow's trace (pathtrace.h), or
// the result of an IPv6 flow's (pathtrace_flow.h). The Trace read from it borrows from it.
struct Answer {
    GraphGuard graph;
    FlowResultGuard result;

    Trace read(const Flow &flow) const
    {
        return result ? read_trace(result.get(), flow) : read_trace(graph.get(), flow);
    }
};

class Session {
  public:
    // Connects as the options say; ends the run with a message when it cannot.
    explicit Session(const Options &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Traces one flow; ends the run with a message when the call fails.
    Answer trace(const Flow &flow);
    // Traces one flow with its hops as they come: each hop goes to on_hop at once (its records
    // lent for the call only); a nonzero *stop ends the trace with the hops so far (the route
    // still in progress). Ends the run with a message when the call fails.
    Answer trace_streaming(const Flow &flow, const std::function<void(const Hop &)> &on_hop,
                           const volatile sig_atomic_t *stop);

    // True when nothing of the session needs to be undone before the process ends: no emulator
    // inside (its private socket is removed when it stops), only a connection to an element.
    bool ends_with_the_process() const { return inside_ == nullptr; }

    const std::string &target() const { return target_; }
    network_element_t *element() const { return element_; }

  private:
    Answer run_trace(const Flow &flow, const std::function<void(const Hop &)> *on_hop,
                     const volatile sig_atomic_t *stop);
    std::unique_ptr<kavu::emulator::Emulator> inside_;
    std::string target_;
    network_element_t *element_ = nullptr;
    std::unique_ptr<Ticker> watch_;  // with -v: prints the session's state changes
};

}  // namespace kavu::tool
