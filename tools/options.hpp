// The command line of kavu-pathtrace.
#pragma once

#include <string>

#include "render.hpp"
#include "trace.hpp"

namespace kavu::tool {

struct Options {
    Flow flow;
    const Renderer *format = nullptr;  // never null once parsed

    // The element: a target, or the emulator started inside this program on --topology or on
    // the built-in example network (--example).
    std::string element;
    std::string topology;
    bool example = false;
    std::string clock;

    double connect_timeout = 5;
    bool tls = false, tls_insecure = false;
    std::string tls_ca, tls_cert, tls_key, tls_server_name;
    std::string user;
    int verbose = 0;

    // traceroute's options for the element's probes; 0 (-1 for tos, "" for the interface):
    // the element's own choice, and nothing sent.
    unsigned first_ttl = 0, max_ttl = 0, probes_per_hop = 0;
    double wait_seconds = 0;
    int tos = -1;
    std::string source_interface;
    bool probe_options() const
    {
        return first_ttl != 0 || max_ttl != 0 || probes_per_hop != 0 || wait_seconds != 0 || tos >= 0 ||
               !source_interface.empty();
    }
    // Names of plain traceroute hops by reverse lookup of their addresses (--resolve); -n, as
    // traceroute's, keeps them as addresses, which is also the default.
    bool resolve = false;

    // --all-paths: every equal-cost path, by flows that vary in one port.
    bool all_paths = false;
    bool vary_dst_port = false;
    double confidence = 0.95;
    unsigned max_flows = 4096;  // the most there are: the stopping rule ends an enumeration
    unsigned concurrency = 8;

    // --watch [SECONDS] / --count N / --report: the flow traced round after round.
    bool watch = false;
    double watch_interval = 1;
    unsigned count = 0;  // 0: until q on a terminal, 10 rounds otherwise
    bool report = false;
};

// Parses the command line. Returns an exit status when the run ends here (--help), else
// fills options; a usage error ends the run with kExitUsage.
std::optional<int> parse_options(int argc, char **argv, Options &options);

}  // namespace kavu::tool
