// --all-paths: the library's enumeration of every equal-cost path, rendered.
//
// table: one line of totals, then each distinct path with its share of the flows and its
// routers (name, the address its flows met, the profile's main value); json: the merged graph
// (routers with every address met and their hop, edges with their flows, paths with the
// address met at each hop, flows); dot: the graph with the routers of one depth side by side,
// each labelled with every address met.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "exit.hpp"
#include "html.hpp"
#include "json_doc.hpp"
#include "kavu_core.h"
#include "modes.hpp"
#include "pathtrace.h"
#include "pathtrace_flow.h"
#include "pathtrace_multipath.h"
#include "pathtrace_names.h"
#include "text.hpp"

namespace kavu::tool {
namespace {

using ResultGuard =
    std::unique_ptr<pathtrace_multipath_t, Releaser<pathtrace_multipath_t, kavu_pathtrace_multipath_destroy>>;

// One merged node of the graph, stored at the index the library gave it. Edges and paths name
// routers by that index, so the position in Paths::routers must not change after reading. A node
// that could not be read keeps the defaults: no record, empty host, no addresses.
struct Router {
    pathtrace_multipath_node_info_t info{};
    std::string host;  // the element's name for it, or with --resolve a plain hop's by lookup
    Hop hop;
    std::vector<std::string> addresses;  // every address a flow met it at, first seen first
};

// The library's result copied into vectors that the four renderers share. The vectors paths, met
// and port_states run in parallel: met[i] and port_states[i] belong to paths[i], and met[i] has
// one entry for each hop of that path.
struct Paths {
    std::vector<Router> routers;
    std::vector<pathtrace_multipath_edge_t> edges;
    std::vector<pathtrace_multipath_path_t> paths;
    std::vector<std::vector<std::string>> met;        // per path and hop: the address met, "" for none
    std::vector<pathtrace_port_state_e> port_states;  // per path: its first flow's destination port
    std::vector<pathtrace_multipath_flow_t> flows;
};

// The text of a reachability address of either family; "" for none (absent, or all zero).
std::string reachability_text(const sockaddr_storage &address)
{
    // from_sockaddr gives an empty optional for what it cannot convert, so the test of a has to
    // come before the dereference.
    const auto a = common::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr *>(&address));
    return a && !unspecified(*a) ? a->to_string() : "";
}

// Reads nodes first, because the loop over the paths adds the addresses met to the routers by
// index. Edges, paths or flows whose getter fails are left out, whereas a node that fails still
// takes its place.
Paths read_result(pathtrace_multipath_t *result, const Flow &flow)
{
    const ProfileFamily &family = *flow.profile;
    uint32_t nodes = 0, edges = 0, paths = 0, flows = 0;
    kavu_pathtrace_multipath_get_counts(result, &nodes, &edges, &paths, &flows);
    Paths p;
    for (uint32_t i = 0; i < nodes; ++i) {
        Router r;
        if (kavu_pathtrace_multipath_get_node(result, i, &r.info) == KAVU_OK && r.info.record != nullptr) {
            r.hop = read_hop(r.info.hostname, r.info.record, family);
            r.host = r.info.hostname != nullptr ? r.info.hostname : "";
            // The node record holds IPv4 addresses alone: an IPv6 flow's router has its own of
            // either family, as have a performance monitor's flow ends.
            sockaddr_storage address{}, source{}, dest{};
            // Both calls have to succeed before the hop is touched; otherwise it keeps what
            // read_hop took from the record, rather than a mix of old and new addresses.
            if (flow.ipv6() && kavu_pathtrace_multipath_get_node_address(result, i, &address) == KAVU_OK &&
                kavu_pathtrace_multipath_get_node_flow_ends(result, i, &source, &dest) == KAVU_OK) {
                set_addresses(r.hop, address, source, dest);
            }
        }
        // Pushed even when the node could not be read: path.nodes and the edges index this vector,
        // and a skipped entry would shift every later router onto the wrong name.
        p.routers.push_back(std::move(r));
    }
    for (uint32_t i = 0; i < edges; ++i) {
        pathtrace_multipath_edge_t e{};
        if (kavu_pathtrace_multipath_get_edge(result, i, &e) == KAVU_OK) {
            p.edges.push_back(e);
        }
    }
    for (uint32_t i = 0; i < paths; ++i) {
        pathtrace_multipath_path_t path{};
        if (kavu_pathtrace_multipath_get_path(result, i, &path) != KAVU_OK) {
            continue;
        }
        std::vector<std::string> met;
        for (uint32_t h = 0; h < path.length; ++h) {
            sockaddr_storage address{};
            // A hop whose address cannot be fetched still adds an entry, "", so that met[h] stays
            // in step with path.nodes[h].
            met.push_back(kavu_pathtrace_multipath_get_path_hop_address(result, i, h, &address) == KAVU_OK
                              ? reachability_text(address)
                              : "");
            Router &router = p.routers[path.nodes[h]];
            // A linear search instead of a set keeps the order in which addresses were first seen.
            // all_paths relies on it when it resolves a plain hop by addresses.front().
            if (!met.back().empty() && std::find(router.addresses.begin(), router.addresses.end(),
                                                 met.back()) == router.addresses.end()) {
                router.addresses.push_back(met.back());
            }
        }
        // Set beforehand so that a call which writes nothing leaves the state unknown, which the
        // table prints as no text at all.
        pathtrace_port_state_e port = PT_PORT_STATE_UNKNOWN;
        kavu_pathtrace_multipath_get_path_port_state(result, i, &port);
        // The three pushes belong together. A path skipped by the continue above adds to none of
        // the vectors, which keeps their indexes aligned.
        p.paths.push_back(path);
        p.met.push_back(std::move(met));
        p.port_states.push_back(port);
    }
    for (uint32_t i = 0; i < flows; ++i) {
        pathtrace_multipath_flow_t f{};
        if (kavu_pathtrace_multipath_get_flow(result, i, &f) == KAVU_OK) {
            p.flows.push_back(f);
        }
    }
    return p;
}

// What main_value() shows, for labels.
std::string value_header(const Hop &hop, const ProfileFamily &family)
{
    return family.columns.empty() || hop.traceroute_only() ? "RTT" : family.columns.front().header;
}

// The router's name and every address a flow met it at.
std::string router_label(const Router &r)
{
    std::string label = !r.host.empty() ? r.host : "?";
    for (const std::string &address : r.addresses) {
        label += " " + address;
    }
    return label;
}

// A percentage with one decimal, 3 of 8 giving "37.5%"; a whole of 0 gives "0.0%" instead of a
// division by zero. The factor 100.0 makes the arithmetic floating point, so the product cannot
// overflow 32 bits. The buffer holds even the largest uint32_t part over a whole of 1: 15
// characters and the terminator.
std::string share(uint32_t part, uint32_t whole)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", whole == 0 ? 0.0 : 100.0 * part / whole);
    return text;
}

// A status the library has no name for is shown by its number, such as "value 7", so a newer code
// still reaches the reader.
std::string route_status_text(pathtrace_route_status_e status)
{
    const char *name = kavu_pathtrace_route_status_name(static_cast<int>(status));
    return name != nullptr ? name : "value " + std::to_string(static_cast<int>(status));
}

// The flows whose call failed, counted by status.
std::map<kavu_status_t, uint32_t> failures(const Paths &p)
{
    std::map<kavu_status_t, uint32_t> failed;
    for (const auto &f : p.flows) {
        if (f.status != KAVU_OK) {
            failed[f.status] += 1;
        }
    }
    return failed;
}

// Whether the stopping rule held: the source and every router crossed by enough flows for
// the next routers seen from it. It does not when --max-flows (or failed calls) ended the
// enumeration first, and then a branch may be missing.
bool rule_held(const Paths &p, double confidence)
{
    // Compares the flows that crossed a point with the number the library asks for at this
    // confidence, given the next routers seen from there. A point with none, such as the last
    // router of a path, passes without a call; a failed call counts as not enough.
    const auto enough = [confidence](uint32_t crossed, uint32_t next) {
        uint32_t needed = 0;
        return next == 0 || (kavu_pathtrace_multipath_flows_needed(next, confidence, &needed) == KAVU_OK &&
                             crossed >= needed);
    };
    // The source is no entry in routers, so its figures come from its edges: one edge with 4 flows
    // and another with 3 make two first hops crossed by 7 flows.
    uint32_t first_hops = 0, from_source = 0;
    for (const auto &e : p.edges) {
        if (e.from == PT_MULTIPATH_SOURCE) {
            first_hops += 1;
            from_source += e.flows;
        }
    }
    // With no flow out of the source nothing was enumerated, and the rule cannot be said to hold.
    // Without this test, zero first hops would pass as enough.
    if (from_source == 0 || !enough(from_source, first_hops)) {
        return false;
    }
    for (const Router &r : p.routers) {
        if (!enough(r.info.flows, r.info.successors)) {
            return false;
        }
    }
    return true;
}

// Prints the totals, then a block for each path. The totals count failed flows too, as traced is
// the size of p.flows, so the shares of the paths add up to less than 100% when calls failed.
void render_paths_table(const Paths &p, const Options &o, std::FILE *out)
{
    const auto traced = static_cast<uint32_t>(p.flows.size());
    uint32_t failed = 0;
    for (const auto &[status, count] : failures(p)) {
        failed += count;
    }
    // The confidence is held as a fraction: 0.95 is printed as 95%.
    std::fprintf(out, "%zu distinct %s over %u flows (%s port varied, confidence %.0f%%, at most %u flows)",
                 p.paths.size(), p.paths.size() == 1 ? "path" : "paths", traced,
                 o.vary_dst_port ? "destination" : "source", o.confidence * 100, o.max_flows);
    if (failed > 0) {
        std::fprintf(out, ", %u %s failed", failed, failed == 1 ? "call" : "calls");
    }
    if (!rule_held(p, o.confidence)) {
        std::fprintf(out, ", ended before the stopping rule held");
    }
    std::fprintf(out, "\n");
    // A single header serves the whole column, so it depends on the profile alone and not on a
    // hop, as the function value_header does. The local name hides that function for the rest of
    // this body.
    const std::string value_header =
        o.flow.profile->columns.empty() ? "RTT" : o.flow.profile->columns.front().header;
    // The address column fits the longest address met: 16 holds every IPv4 address and its
    // gap, an IPv6 address takes up to 39 characters.
    int address_width = 16;
    for (const auto &met : p.met) {
        for (const std::string &address : met) {
            // The extra character is the gap to the next column: an address of 39 characters
            // widens the column to 40, while one of 15 leaves it at 16.
            address_width = std::max(address_width, static_cast<int>(address.size()) + 1);
        }
    }

    for (size_t i = 0; i < p.paths.size(); ++i) {
        const auto &path = p.paths[i];
        const pathtrace_port_state_e port = p.port_states[i];
        // Paths are numbered from 1 here, but from 0 in the JSON, where flows refer to them by
        // index. A port state other than open or closed adds nothing to the line.
        std::fprintf(out, "\npath %zu: %u %s (%s), first %s port %u, route %s%s\n", i + 1, path.flows,
                     path.flows == 1 ? "flow" : "flows", share(path.flows, traced).c_str(),
                     o.vary_dst_port ? "destination" : "source", path.first_port,
                     route_status_text(path.route_status).c_str(),
                     port == PT_PORT_STATE_OPEN     ? ", destination port open"
                     : port == PT_PORT_STATE_CLOSED ? ", destination port closed"
                                                    : "");
        std::fprintf(out, "  %3s  %-24s %-*s %s\n", "HOP", "HOST", address_width, "ADDRESS",
                     value_header.c_str());
        for (uint32_t h = 0; h < path.length; ++h) {
            const Router &r = p.routers[path.nodes[h]];
            // The address is the one this path's flows met, not the router's whole list: two paths
            // through the same router may show it at different addresses.
            const std::string &address = p.met[i][h];
            std::fprintf(out, "  %3u  %-24s %-*s %s\n", h + 1, !r.host.empty() ? r.host.c_str() : "-",
                         address_width, address.empty() ? "-" : address.c_str(),
                         main_value(r.hop, *o.flow.profile).c_str());
        }
    }
}

// Writes the graph as arrays that refer to one another by position: a node's id is its index,
// which the edges' from and to and the paths' nodes use, and a flow's path is an index into paths.
// Values that were not obtained are null, not empty strings.
void render_paths_json(const Paths &p, const Options &o, std::FILE *out)
{
    json doc = document("all-paths");
    doc["request"] = request_json(o.flow);
    doc["request"]["vary"] = o.vary_dst_port ? "dst-port" : "src-port";
    doc["request"]["confidence"] = o.confidence;
    doc["request"]["max_flows"] = o.max_flows;
    json nodes = json::array();
    for (size_t i = 0; i < p.routers.size(); ++i) {
        const Router &r = p.routers[i];
        json node = {{"id", i},
                     {"hostname", !r.host.empty() ? json(r.host) : json(nullptr)},
                     {"addresses", r.addresses},
                     {"depth", r.info.depth},
                     {"flows", r.info.flows},
                     {"next_hops", r.info.successors}};
        // A router whose record could not be read has no node behind its hop, so hop_json is not
        // called for it.
        node["hop"] = r.hop.node != nullptr ? hop_json(r.hop, *o.flow.profile) : json(nullptr);
        nodes.push_back(std::move(node));
    }
    doc["nodes"] = nodes;
    json edges = json::array();
    for (const auto &e : p.edges) {
        // The source has no id among the nodes, so its sentinel value is replaced by the word
        // "source". A reader of the JSON must therefore expect either a string or a number here.
        edges.push_back({{"from", e.from == PT_MULTIPATH_SOURCE ? json("source") : json(e.from)},
                         {"to", e.to},
                         {"flows", e.flows}});
    }
    doc["edges"] = edges;
    json paths = json::array();
    for (size_t i = 0; i < p.paths.size(); ++i) {
        const auto &path = p.paths[i];
        json addresses = json::array();
        for (const std::string &address : p.met[i]) {
            // Null marks a hop without an address but keeps its place, so addresses and nodes of a
            // path have the same length.
            addresses.push_back(address.empty() ? json(nullptr) : json(address));
        }
        const char *status = kavu_pathtrace_route_status_name(static_cast<int>(path.route_status));
        // The number of valid entries is path.length, so the copy ends there.
        paths.push_back({{"nodes", std::vector<uint32_t>(path.nodes, path.nodes + path.length)},
                         {"addresses", addresses},
                         {"flows", path.flows},
                         {"first_port", path.first_port},
                         {"route_status", status},
                         {"route_status_value", static_cast<int>(path.route_status)},
                         {"destination_port_state", kavu_pathtrace_port_state_name(p.port_states[i])},
                         {"destination_port_state_value", static_cast<int>(p.port_states[i])}});
    }
    doc["paths"] = paths;
    json flows = json::array();
    for (const auto &f : p.flows) {
        // The sentinel that marks the source in an edge stands here for a flow without a path,
        // which becomes null.
        json flow = {{"source_port", f.source_port},
                     {"destination_port", f.dest_port},
                     {"path", f.path == PT_MULTIPATH_SOURCE ? json(nullptr) : json(f.path)}};
        add_status(flow, "status", f.status);
        flows.push_back(std::move(flow));
    }
    doc["flows"] = flows;
    print_json(doc, out);
}

// Writes Graphviz text: the source, the routers as r0, r1 and so on by index, the edges, and last
// the destination if a path reached it. Labels go through dot_quote, since names and addresses are
// joined with line breaks and spaces.
void render_paths_dot(const Paths &p, const Options &o, std::FILE *out)
{
    std::fprintf(out, "digraph paths {\n  rankdir=LR;\n  node [shape=box];\n");
    std::fprintf(out, "  source [shape=ellipse, label=%s];\n",
                 dot_quote(endpoint_text(o.flow.source)).c_str());
    // Grouping by depth comes first because Graphviz needs the routers of one rank named together.
    // As rankdir is LR, a rank=same group is drawn as a column.
    std::map<uint32_t, std::vector<size_t>> by_depth;
    for (size_t i = 0; i < p.routers.size(); ++i) {
        by_depth[p.routers[i].info.depth].push_back(i);
    }
    for (const auto &[depth, ids] : by_depth) {
        std::fprintf(out, "  { rank=same;");
        for (const size_t id : ids) {
            std::fprintf(out, " r%zu;", id);
        }
        std::fprintf(out, " }\n");
    }
    for (size_t i = 0; i < p.routers.size(); ++i) {
        const Router &r = p.routers[i];
        std::string style;
        // Tested before the status, so a plain traceroute hop is dashed whatever its status says;
        // red is left to the other hops whose status is not OK.
        if (r.hop.traceroute_only()) {
            style = ", style=dashed";
        } else if (r.hop.status != KAVU_PT_NODE_RC_OK) {
            style = ", color=red";
        }
        std::fprintf(out, "  r%zu [label=%s%s];\n", i,
                     dot_quote(router_label(r) + "\n" + value_header(r.hop, *o.flow.profile) + " " +
                               main_value(r.hop, *o.flow.profile))
                         .c_str(),
                     style.c_str());
    }
    const auto traced = static_cast<uint32_t>(p.flows.size());
    for (const auto &e : p.edges) {
        const std::string from = e.from == PT_MULTIPATH_SOURCE ? "source" : "r" + std::to_string(e.from);
        std::fprintf(out, "  %s -> r%u [label=%s];\n", from.c_str(), e.to,
                     dot_quote(std::to_string(e.flows) + " (" + share(e.flows, traced) + ")").c_str());
    }
    // The destination, after the last router of every path that reached it.
    std::map<uint32_t, uint32_t> reached;
    for (const auto &path : p.paths) {
        if (path.route_status == PT_ROUTE_RC_OK && path.length > 0) {
            reached[path.nodes[path.length - 1]] += path.flows;
        }
    }
    // Without a path that arrived there is no destination node, so the drawing does not suggest it
    // was reached.
    if (!reached.empty()) {
        std::fprintf(out, "  destination [shape=ellipse, label=%s];\n",
                     dot_quote(endpoint_text(o.flow.destination)).c_str());
    }
    for (const auto &[last, flows] : reached) {
        std::fprintf(out, "  r%u -> destination [label=%s];\n", last,
                     dot_quote(std::to_string(flows) + " (" + share(flows, traced) + ")").c_str());
    }
    std::fprintf(out, "}\n");
}

// One page: the merged graph drawn with the routers of one depth in one column (each with its
// name, every address its flows met it at and the profile's main value; the edges with their
// flows), then the routers and the paths as tables.
void render_paths_html(const Paths &p, const Options &o, std::FILE *out)
{
    using html::Box;
    std::vector<Box> boxes;
    std::vector<html::Arrow> arrows;
    // The source must be box 0, which puts router i at box i + 1. The arrows below count on that
    // shift.
    boxes.push_back({0, 0, {"source", endpoint_text(o.flow.source)}, Box::Look::end});
    std::map<uint32_t, int> rows_at_depth;
    int last_column = 0;
    for (const Router &r : p.routers) {
        Box box;
        box.column = static_cast<int>(r.info.depth);
        // The counter starts at 0 for a new depth and is raised after use, so three routers at
        // depth 2 take rows 0, 1 and 2 of column 2.
        box.row = rows_at_depth[r.info.depth]++;
        last_column = std::max(last_column, box.column);
        box.lines = {!r.host.empty() ? r.host : "*"};
        for (const std::string &address : r.addresses) {
            box.lines.push_back(address);
        }
        box.lines.push_back(value_header(r.hop, *o.flow.profile) + " " + main_value(r.hop, *o.flow.profile));
        // The order of the tests decides: a hop that gave no reply is drawn as a plain hop even if
        // its status is not OK, so the failed look is kept for routers that did reply.
        box.look = r.hop.traceroute_only() || !r.hop.replied() ? Box::Look::plain_hop
                   : r.hop.status != KAVU_PT_NODE_RC_OK        ? Box::Look::failed
                                                               : Box::Look::router;
        boxes.push_back(std::move(box));
    }
    const auto traced = static_cast<uint32_t>(p.flows.size());
    for (const auto &e : p.edges) {
        // An edge from router 2 to router 5 becomes an arrow from box 3 to box 6; the source's
        // sentinel must be turned into 0 before the shift, not shifted itself.
        arrows.push_back({e.from == PT_MULTIPATH_SOURCE ? 0 : e.from + 1, e.to + 1u,
                          std::to_string(e.flows) + " (" + share(e.flows, traced) + ")"});
    }
    // The same sum by last router as in the dot output, so both drawings show equal flows into the
    // destination.
    std::map<uint32_t, uint32_t> reached;
    for (const auto &path : p.paths) {
        if (path.route_status == PT_ROUTE_RC_OK && path.length > 0) {
            reached[path.nodes[path.length - 1]] += path.flows;
        }
    }
    if (!reached.empty()) {
        // One column past the deepest router, so that the arrows into the destination run forward
        // even from paths of different lengths.
        boxes.push_back(
            {last_column + 1, 0, {"destination", endpoint_text(o.flow.destination)}, Box::Look::end});
        for (const auto &[last, flows] : reached) {
            // The destination was pushed last, hence the index boxes.size() - 1: with 3 routers
            // the boxes are 0 to 3 and the destination is 4. Nothing may be pushed between it and
            // these arrows.
            arrows.push_back(
                {last + 1u, boxes.size() - 1, std::to_string(flows) + " (" + share(flows, traced) + ")"});
        }
    }

    std::vector<std::vector<std::string>> router_rows, path_rows;
    for (const Router &r : p.routers) {
        std::string addresses;
        for (const std::string &address : r.addresses) {
            addresses += (addresses.empty() ? "" : " ") + address;
        }
        // The round trip has a column of its own here, so a plain traceroute hop shows "-" in the
        // profile's column, where main_value would repeat its RTT.
        router_rows.push_back({std::to_string(r.info.depth), !r.host.empty() ? r.host : "*",
                               addresses.empty() ? "*" : addresses, r.hop.rtt_cell(),
                               r.hop.traceroute_only() ? "-" : main_value(r.hop, *o.flow.profile),
                               std::to_string(r.info.flows)});
    }
    for (size_t i = 0; i < p.paths.size(); ++i) {
        const auto &path = p.paths[i];
        std::string hops;
        for (uint32_t h = 0; h < path.length; ++h) {
            const Router &r = p.routers[path.nodes[h]];
            const std::string &met = p.met[i][h];
            // The hops of a path are joined in order, each as its name and the address this path
            // met. A router without either appears as a lone "*", so the number of hops can still
            // be read off.
            hops += (h == 0 ? "" : " > ") + (!r.host.empty() ? r.host : "*") + (met.empty() ? "" : " " + met);
        }
        path_rows.push_back({std::to_string(i + 1), std::to_string(path.flows), share(path.flows, traced),
                             route_status_text(path.route_status), hops});
    }
    const std::string flow = flow_text(o.flow);
    std::string body = "<h1>" + html::escape(flow) + "</h1>\n";
    body += "<p>" + std::to_string(p.paths.size()) + (p.paths.size() == 1 ? " path" : " paths") + " from " +
            std::to_string(traced) + (traced == 1 ? " flow" : " flows") + ", profile " +
            html::escape(o.flow.profile->name) + "</p>\n";
    body += "<h2>Paths</h2>\n" + html::drawing(boxes, arrows);
    body += "<h2>Routers</h2>\n" +
            html::table({"DEPTH", "HOST", "ADDRESSES", "RTT", value_header(Hop{}, *o.flow.profile), "FLOWS"},
                        {true, false, false, true, true, true}, router_rows);
    body += "<h2>Each path</h2>\n" + html::table({"PATH", "FLOWS", "SHARE", "ROUTE", "HOPS"},
                                                 {true, true, true, false, false}, path_rows);
    html::page(out, "kavu-pathtrace --all-paths " + flow, body);
}

}  // namespace

// The one value shown for a hop in tables and labels, chosen in steps: "-" with no node or with
// neither data nor a plain traceroute reply to show; the round trip for a plain hop, a hop without
// a profile record or a profile without columns; otherwise the cell of the profile's first column.
// value_header has to be changed along with it.
std::string main_value(const Hop &hop, const ProfileFamily &family)
{
    if (hop.node == nullptr || (!hop.has_data() && !hop.traceroute_only())) {
        return "-";
    }
    if (family.columns.empty() || !hop.profile || hop.traceroute_only()) {
        return hop.replied() ? hop.rtt_cell() : "-";
    }
    return family.columns.front().cell(*hop.profile);
}

namespace {

// Enumerates the flow's paths: with a request of pathtrace.h for an IPv4 flow, as always, and
// with a flow request of pathtrace_flow.h for an IPv6 one.
kavu_status_t enumerate(network_element_t *element, const Flow &flow,
                        const pathtrace_multipath_options_t &options, pathtrace_multipath_t **made)
{
    // Room for either family; to_sockaddr fills it and returns the length used, which the flow
    // call for IPv6 takes along with the address.
    sockaddr_storage source{}, destination{};
    const auto source_size =
        static_cast<socklen_t>(flow.source.address.to_sockaddr(flow.source.port, source));
    const auto destination_size =
        static_cast<socklen_t>(flow.destination.address.to_sockaddr(flow.destination.port, destination));
    const auto protocol = static_cast<pathtrace_protocol_type_e>(flow.protocol);
    if (flow.ipv6()) {
        pathtrace_flow_t *ends = nullptr;
        pathtrace_flow_request_t *request = nullptr;
        // The second call runs only if the first succeeded, as it needs ends. If the second fails,
        // ends is still held and must be released before die.
        if (kavu_pathtrace_new_flow(reinterpret_cast<const sockaddr *>(&source), source_size,
                                    reinterpret_cast<const sockaddr *>(&destination), destination_size,
                                    protocol, &ends) != KAVU_OK ||
            kavu_pathtrace_new_flow_request(flow.profile->type, ends, flow.timeout, &request) != KAVU_OK) {
            kavu_pathtrace_destroy_flow(&ends);
            die(kExitFailure, "out of memory");
        }
        // The ends serve only to build the request, so they go before the enumeration, which may
        // take long.
        kavu_pathtrace_destroy_flow(&ends);
        // The status is kept in a variable because the request has to outlive the call and still
        // be destroyed on both outcomes.
        const kavu_status_t status = kavu_pathtrace_enumerate_flow_paths(element, request, &options, made);
        kavu_pathtrace_destroy_flow_request(&request);
        return status;
    }
    pathtrace_path_specifier_t *spec = nullptr;
    pathtrace_request_t *request = nullptr;
    if (kavu_pathtrace_new_path_spec(reinterpret_cast<const sockaddr *>(&source),
                                     reinterpret_cast<const sockaddr *>(&destination), protocol,
                                     &spec) != KAVU_OK ||
        kavu_pathtrace_new_request(flow.profile->type, spec, flow.timeout, &request) != KAVU_OK) {
        kavu_pathtrace_destroy_path_spec(&spec);
        die(kExitFailure, "out of memory");
    }
    kavu_pathtrace_destroy_path_spec(&spec);
    const kavu_status_t status = kavu_pathtrace_enumerate_paths(element, request, &options, made);
    kavu_pathtrace_destroy_request(&request);
    return status;
}

}  // namespace

// Enumerates, reads, names, renders, and then judges the result. Output is written before the
// checks, so a partial answer is still printed when flows failed or the flow limit ended the run.
int all_paths(const Options &o, Session &session)
{
    pathtrace_multipath_options_t options{};
    // Defaults are filled in first, so that options not set below keep the library's values;
    // called later, it would overwrite the user's.
    kavu_pathtrace_multipath_options_init(&options);
    options.confidence = o.confidence;
    options.max_flows = o.max_flows;
    options.concurrency = o.concurrency;
    options.vary = o.vary_dst_port ? PT_MULTIPATH_VARY_DST_PORT : PT_MULTIPATH_VARY_SRC_PORT;
    pathtrace_multipath_t *made = nullptr;
    const kavu_status_t status = enumerate(session.element(), o.flow, options, &made);
    if (status != KAVU_OK) {
        const char *why = kavu_pl_get_dynamic_errstr();
        die(kExitFailure, std::string("the enumeration failed: ") + kavu_strerror(status) +
                              (why != nullptr && why[0] != '\0' ? std::string(": ") + why : ""));
    }
    // Held to the end of the function: the routers in paths keep the hostname and record pointers
    // obtained from this result, and the renderers still use the hops read from them.
    const ResultGuard result(made);
    Paths paths = read_result(result.get(), o.flow);
    if (o.resolve) {
        // Plain traceroute hops by the first address a flow met them at, as a trace names them
        // (a live element names a plain hop by its address: no name either).
        for (Router &r : paths.routers) {
            // Skips a hop that already has a real name. A plain hop with no host, or whose host is
            // just its first address, is looked up; one called "core1" keeps that name.
            if (!r.hop.traceroute_only() || r.addresses.empty() ||
                (!r.host.empty() && r.host != r.addresses.front())) {
                continue;
            }
            if (const auto address = common::IpAddress::parse(r.addresses.front())) {
                // An empty answer means no name was found, and the hop keeps what it had.
                if (const std::string name = reverse_name(*address); !name.empty()) {
                    r.host = name;
                }
            }
        }
    }
    const std::string format = o.format->name;
    if (format == "json") {
        render_paths_json(paths, o, stdout);
    } else if (format == "dot") {
        render_paths_dot(paths, o, stdout);
    } else if (format == "html") {
        render_paths_html(paths, o, stdout);
    } else {
        render_paths_table(paths, o, stdout);
    }
    // The graph goes out before a message on the error stream or an exit, so the two do not appear
    // in the wrong order.
    std::fflush(stdout);
    // A flow whose call failed (an element out of its budget, say) is missing from the graph,
    // and so may be a branch: the paths printed are not the whole answer.
    uint32_t failed = 0;
    std::string why;
    // Builds the causes as counts and texts joined by commas, such as "2 ..., 1 ...", while adding
    // up the total.
    for (const auto &[cause, count] : failures(paths)) {
        failed += count;
        why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + kavu_strerror(cause);
    }
    if (failed > 0) {
        const bool busy = failures(paths).count(KAVU_ERR_RESOURCE_BUSY) != 0;
        die(kExitFailure, std::to_string(failed) + " of " + std::to_string(paths.flows.size()) +
                              " flows failed (" + why + "); the paths found lack theirs" +
                              (busy ? " (a busy element refuses calls over its trace or probe budget, and "
                                      "refused these through every retry: try again later, or an element "
                                      "with a larger budget)"
                                    : ""));
    }
    // Just a warning: the exit code still depends on the paths' route statuses alone. Failed calls
    // were dealt with above, which leaves the flow limit as the reason to name.
    if (!rule_held(paths, o.confidence)) {
        std::fprintf(stderr,
                     "kavu-pathtrace: --max-flows %u ended the enumeration before every router was crossed "
                     "by the flows the stopping rule needs: a branch may be missing\n",
                     o.max_flows);
    }
    // One path whose route status is not OK is enough for kExitNotOk, even if others reached the
    // destination.
    for (const auto &path : paths.paths) {
        if (path.route_status != PT_ROUTE_RC_OK) {
            return kExitNotOk;
        }
    }
    return kExitComplete;
}

}  // namespace kavu::tool
