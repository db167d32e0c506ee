// --format html for one trace: the flow, the path drawn from the source through each hop (its
// name, address and the profile's main value; a plain traceroute hop dashed, a failed one red)
// to the destination, the table of hops, and the destination's fate.
#include "html.hpp"
#include "modes.hpp"
#include "render.hpp"
#include "text.hpp"

namespace kavu::tool {

// Fills boxes and arrows side by side, the arrows naming boxes by their index, then assembles the
// page body as one string and hands it to html::page at the end.
void render_html(const Trace &t, std::FILE *out)
{
    using html::Box;
    std::vector<Box> boxes;
    std::vector<html::Arrow> arrows;
    boxes.push_back({0, 0, {"source", endpoint_text(t.flow.source)}, Box::Look::end});
    for (const Hop &h : t.hops) {
        // Stands in for a missing echo, so the lookup below needs no null check; it must live as
        // long as the reference bound to it.
        const Record empty;
        const Record &echo = h.echo ? *h.echo : empty;
        Box box;
        box.column = static_cast<int>(boxes.size());
        box.lines = {cell_text(h.fields["node_index"]) + " " + (h.host.empty() ? "*" : h.host),
                     h.replied() ? cell_text(echo["reachability_addr"]) : "*",
                     !h.replied() ? "no reply"
                     : h.traceroute_only()
                         ? "traceroute hop"
                         : t.flow.profile->name + std::string(": ") + main_value(h, *t.flow.profile)};
        // A hop without a reply is tested first, so it is drawn plain even when its status is not
        // KAVU_PT_NODE_RC_OK.
        box.look = !h.replied() || h.traceroute_only() ? Box::Look::plain_hop
                   : h.status != KAVU_PT_NODE_RC_OK    ? Box::Look::failed
                                                       : Box::Look::router;
        // Must come before the push: the last box is still the previous one, and boxes.size() is
        // the index this hop is about to take. For the first hop that gives 0 to 1, from the
        // source.
        arrows.push_back({boxes.size() - 1, boxes.size(), h.rtt_cell()});
        boxes.push_back(std::move(box));
    }
    if (t.complete()) {
        boxes.push_back({static_cast<int>(boxes.size()),
                         0,
                         {"destination", endpoint_text(t.flow.destination)},
                         Box::Look::end});
        // The destination is already in the list here, so both indexes are one lower than in the
        // loop: with two hops there are four boxes and the arrow runs from 2 to 3.
        arrows.push_back({boxes.size() - 2, boxes.size() - 1, ""});
    }

    // The cells come from the same view as the text table's; only the headers are split, into two
    // vectors that must stay in step.
    const TableView view = table_view(t);
    std::vector<std::string> headers;
    std::vector<bool> right;
    for (const TableView::Header &h : view.headers) {
        headers.push_back(h.text);
        right.push_back(h.right);
    }
    const std::string flow = flow_text(t.flow);
    std::string body = "<h1>" + html::escape(flow) + "</h1>\n";
    if (!t.network.empty()) {
        body += "<p>network: " + html::escape(t.network) + "</p>\n";
    }
    body += "<p>route: " + html::escape(t.route_fields.name("route_status")) +
            (t.failure.empty() ? "" : " (" + html::escape(t.failure) + ")") + ", " +
            std::to_string(t.hops.size()) + (t.hops.size() == 1 ? " hop" : " hops") + ", profile " +
            html::escape(t.flow.profile->name) + "</p>\n";
    body += "<h2>Path</h2>\n" + html::drawing(boxes, arrows);
    body += "<h2>Hops</h2>\n" + html::table(headers, right, view.rows);
    body += "<p class=\"fate\">destination " + html::escape(endpoint_text(t.flow.destination)) + ": " +
            html::escape(destination_fate(t)) + "</p>\n";
    html::page(out, "kavu-pathtrace " + flow, body);
}

}  // namespace kavu::tool
