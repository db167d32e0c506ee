// The pieces of the tool's JSON documents (kavu-pathtrace.schema.json describes them all):
// one trace, the paths of --all-paths, the statistics of --report and the rounds of --watch.
// Every document opens with the shape's version and its kind; a flow, a hop and a status
// read the same in each.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "kavu_constants.h"
#include "trace.hpp"

namespace kavu::tool {

using json = nlohmann::ordered_json;

// A document's head: {"version": 2, "kind": kind}.
json document(const char *kind);
// The flow as asked for: addresses and ports, protocol, profile, timeout.
json request_json(const Flow &flow);
// One hop as the trace document lists it.
json hop_json(const Hop &hop, const ProfileFamily &family);
// The whole trace document.
json trace_json(const Trace &trace);
// A status of the library by name ("OK", "RESOURCE_BUSY") with its number, in KEY and
// KEY_value.
void add_status(json &object, const std::string &key, kavu_status_t status);
// Writes the document and a newline: indented, or on one line (a line of JSON lines). A text
// of the element that is not UTF-8 gets U+FFFD in place of its bad bytes.
void print_json(const json &doc, std::FILE *out, bool one_line = false);

}  // namespace kavu::tool
