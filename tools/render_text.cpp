// The text output: the library's own renderers of the route, each hop, its echo and its
// profile, one after the other; a flow's hop's echo through the flow's renderer, which shows
// its address of either family in the same layout.
#include <netinet/in.h>

#include <cstdlib>

#include "kavu_core.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_flow.h"
#include "pathtrace_node.h"
#include "pathtrace_route.h"
#include "render.hpp"

namespace kavu::tool {
namespace {

// Runs one renderer of the library and prints the text it hands over, then releases it.
template <class Render>
void print_rendered(std::FILE *out, Render render)
{
    char *text = nullptr;
    const kavu_status_t status = render(&text);
    if (status == KAVU_OK && text != nullptr) {
        std::fputs(text, out);
    } else {
        std::fprintf(out, "  (not rendered: %s)\n",
                     status != KAVU_OK ? kavu_strerror(status) : "no memory for the text");
    }
    std::free(text);
}

}  // namespace

void render_text(const Trace &t, std::FILE *out)
{
    std::fprintf(out, "route:\n");
    print_rendered(out, [&](char **text) { return kavu_pathtrace_route_to_string(t.route, text); });
    if (!t.failure.empty()) {
        std::fprintf(out, "  failure: %s\n", t.failure.c_str());
    }
    const ProfileFamily &family = *t.flow.profile;
    for (const Hop &h : t.hops) {
        std::fprintf(out, "node %s:\n", h.host.c_str());
        print_rendered(out, [&](char **text) { return kavu_pathtrace_node_to_string(h.node, text); });
        if (!h.note.empty()) {
            std::fprintf(out, "  note: %s\n", h.note.c_str());
        }
        // A flow's hop holds its address of either family beside the node record's IPv4 one.
        char address[INET6_ADDRSTRLEN] = "";
        print_rendered(out, [&](char **text) {
            return h.flow_hop != nullptr
                       ? kavu_pathtrace_flow_hop_echo_to_string(h.flow_hop, text, address, sizeof address)
                       : kavu_pathtrace_echo_profile_to_string(h.echo_handle, text, address, sizeof address);
        });
        if (family.to_string == nullptr) {
            continue;
        }
        print_rendered(out, [&](char **text) {
            return static_cast<kavu_status_t>(family.to_string(h.profile_handle, text));
        });
        // Fields the library's text leaves out, of a hop with data.
        for (size_t i = 0; h.has_data() && h.profile && i < family.fields.size(); ++i) {
            if (family.fields[i].beyond_library_text) {
                std::fprintf(out, "  %s: %s\n", family.fields[i].key,
                             cell_text(h.profile->values[i]).c_str());
            }
        }
    }
}

}  // namespace kavu::tool
