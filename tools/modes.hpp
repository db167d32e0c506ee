// The tool's modes besides one trace: each is one function from the options and the session
// to an exit status.
#pragma once

#include "options.hpp"
#include "session.hpp"
#include "watch_stats.hpp"

namespace kavu::tool {

// --all-paths: every equal-cost path of the flow (the library's enumeration), as a table of
// the distinct paths with their share of flows, a JSON graph, or a Graphviz drawing.
int all_paths(const Options &options, Session &session);

// --watch / --count: the flow traced round after round; on a terminal a table redrawn in
// place until q or Ctrl-C, else (or with --report) the statistics of --count rounds, once.
int watch(const Options &options, Session &session);

// One hop of a trace as a round of --watch counts it: a reply whenever the hop has a round
// trip (whatever its status, data or type), with its round trip in milliseconds.
HopSample sample_of(const Hop &hop);

// The main value of a hop's profile, for labels: the first column of the requested profile,
// or the round trip for the echo profile; "-" for a hop without data.
std::string main_value(const Hop &hop, const ProfileFamily &family);

}  // namespace kavu::tool
