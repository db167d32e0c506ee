// The Graphviz graph: the source, one box per hop (dashed for a plain traceroute hop, red for
// a hop that failed), edges labelled with the interfaces and round trips, and the destination
// when the route is complete.
#include "render.hpp"
#include "text.hpp"

namespace kavu::tool {

void render_dot(const Trace &t, std::FILE *out)
{
    std::fprintf(out, "digraph path {\n  rankdir=LR;\n  node [shape=box];\n");
    std::fprintf(out, "  source [shape=ellipse, label=%s];\n",
                 dot_quote(endpoint_text(t.flow.source)).c_str());
    std::string previous = "source";
    std::string via;
    for (const Hop &h : t.hops) {
        const Record empty;
        const Record &echo = h.echo ? *h.echo : empty;
        const std::string index = cell_text(h.fields["node_index"]);
        const std::string id = "hop" + index;
        std::string style;
        if (h.traceroute_only()) {
            style = ", style=dashed";
        } else if (h.status != KAVU_PT_NODE_RC_OK) {
            style = ", color=red";
        }
        std::fprintf(out, "  %s [label=%s%s];\n", id.c_str(),
                     dot_quote(index + " " + h.host + "\n" + cell_text(echo["reachability_addr"])).c_str(),
                     style.c_str());
        const std::string in = cell_text(echo["ingress_intf_name"]);
        std::fprintf(out, "  %s -> %s [label=%s];\n", previous.c_str(), id.c_str(),
                     dot_quote((via.empty() ? "" : via + " > ") + in + "\n" + h.rtt_cell()).c_str());
        previous = id;
        via = cell_text(echo["egress_intf_name"]);
    }
    if (t.complete()) {
        std::fprintf(out, "  destination [shape=ellipse, label=%s];\n",
                     dot_quote(endpoint_text(t.flow.destination)).c_str());
        std::fprintf(out, "  %s -> destination [label=%s];\n", previous.c_str(), dot_quote(via).c_str());
    }
    std::fprintf(out, "}\n");
}

}  // namespace kavu::tool
