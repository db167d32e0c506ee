// kavu-pathtrace: traces one flow through a network element and prints the hops.
//
//   kavu-pathtrace [options] SOURCE[:PORT] DESTINATION[:PORT]
//
// Without --element it starts the emulator inside itself, on the built-in network (or
// --topology FILE), on a private unix socket. Exit status: 0 the route is complete, 1 a route
// came back but not OK, 2 usage error, 3 connection or call failure.
//
// The pieces: options.cpp (command line), session.cpp (element and call), trace.cpp and
// fields.cpp (the typed model of an answer), render_*.cpp (one renderer per --format).
// A mode is one function from the options and the session to an exit status.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "exit.hpp"
#include "kavu_core.h"
#include "kavu_element.h"
#include "modes.hpp"
#include "options.hpp"
#include "session.hpp"

namespace kavu::tool {
namespace {

// One trace of the flow, rendered once.
int trace_once(const Options &options, Session &session)
{
    const GraphGuard graph = session.trace(options.flow);
    Trace trace = read_trace(graph.get(), options.flow);
    if (options.example) {
        trace.network = "the built-in example network (a campus), emulated inside kavu-pathtrace";
    } else if (!options.topology.empty()) {
        trace.network = options.topology + ", emulated inside kavu-pathtrace";
    }
    options.format->render(trace, stdout);
    std::fflush(stdout);
    return trace.complete() ? kExitComplete : kExitNotOk;
}

int run(int argc, char **argv)
{
    Options options;
    if (const auto done = parse_options(argc, argv, options)) {
        return *done;
    }
    if (options.verbose > 0) {
        kavu_log_set_level(options.verbose > 1 ? KAVU_LOG_LEVEL_TRACE : KAVU_LOG_LEVEL_DEBUG);
    }
    if (options.verbose > 1) {
        // gRPC's own log, read when the transport starts; a value the user set is kept.
        setenv("GRPC_VERBOSITY", "DEBUG", 0);
        kavu_element_set_transport_log(1);  // the core drops gRPC's lines unless asked
    }
    Session session(options);
    if (options.all_paths) {
        return all_paths(options, session);
    }
    if (options.watch) {
        return watch(options, session);
    }
    return trace_once(options, session);
}

}  // namespace
}  // namespace kavu::tool

int main(int argc, char **argv)
{
    try {
        return kavu::tool::run(argc, argv);
    } catch (const kavu::tool::Exit &e) {
        std::fprintf(stderr, "kavu-pathtrace: %s\n", e.message.c_str());
        return e.code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavu-pathtrace: internal failure: %s\n", e.what());
        return kavu::tool::kExitFailure;
    }
}
