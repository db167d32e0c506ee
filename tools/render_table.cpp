// The table: a summary line of the route, then one row per hop; numbers right-aligned,
// texts left-aligned.
#include <algorithm>
#include <string>
#include <vector>

#include "render.hpp"
#include "text.hpp"

namespace kavu::tool {
namespace {

// A timestamp of 0 is an element's "not known" (a live element keeps no route history), as
// the JSON document's null says; it is not shown as 1970.
std::string time_cell(const Value &v)
{
    // An absent value and a zero both end as "-"; only a nonzero number of seconds is formatted as
    // local time.
    const auto seconds = number(v);
    return seconds && *seconds != 0 ? local_time(static_cast<time_t>(*seconds)) : "-";
}

// The order of the tests matters: a silent hop is "no reply" whatever else it holds, a plain
// traceroute hop comes next, and only then is the node's own status read.
std::string status_cell(const Hop &h)
{
    if (!h.replied()) {
        return "no reply";
    }
    if (h.traceroute_only()) {
        return "traceroute";
    }
    return absent(h.fields["node_status"]) ? "-" : h.fields.name("node_status");
}

}  // namespace

// Keeps one cell per header in each row, in the same order. render_table indexes widths, headers
// and cells by the same column number, so a column added to one must be added to the other.
TableView table_view(const Trace &t)
{
    TableView view;
    auto &headers = view.headers;
    auto &rows = view.rows;
    headers = {{"HOP", true},     {"HOST", false}, {"ADDRESS", false}, {"INGRESS", false},
               {"EGRESS", false}, {"TTL", true},   {"RTT", true},      {"STATUS", false}};
    const auto &columns = t.flow.profile->columns;
    for (const Column &c : columns) {
        headers.push_back({c.header, c.right_aligned});
    }
    for (const Hop &h : t.hops) {
        const Record empty;
        const Record &echo = h.echo ? *h.echo : empty;
        const bool replied = h.replied();
        // A missing host reads "-" when the hop replied and "*" when it did not, so the two cases
        // can be told apart.
        std::vector<std::string> row = {cell_text(h.fields["node_index"]),
                                        h.host.empty() ? (replied ? "-" : "*") : h.host,
                                        replied ? cell_text(echo["reachability_addr"]) : "*",
                                        cell_text(echo["ingress_intf_name"]),
                                        cell_text(echo["egress_intf_name"]),
                                        cell_text(h.fields["ip_ttl"]),
                                        h.rtt_cell(),
                                        status_cell(h)};
        for (const Column &c : columns) {
            // The dash fills the profile's columns for a hop without data, keeping the row as long
            // as the header.
            row.push_back(h.has_data() && h.profile ? c.cell(*h.profile) : "-");
        }
        rows.push_back(std::move(row));
    }
    // Notes (no data, why the route ends) in a last column, when there is one to show.
    if (std::any_of(t.hops.begin(), t.hops.end(), [](const Hop &h) { return !h.note.empty(); })) {
        headers.push_back({"NOTE", false});
        for (size_t i = 0; i < rows.size(); ++i) {
            // Each row gets a cell once the column exists, a dash where there is no note. The
            // index serves both lists because the loop above added one row per hop, in order.
            rows[i].push_back(t.hops[i].note.empty() ? "-" : t.hops[i].note);
        }
    }
    return view;
}

void render_table(const Trace &t, std::FILE *out)
{
    const Record &r = t.route_fields;
    std::fprintf(out, "flow: %s\n", flow_text(t.flow).c_str());
    if (!t.network.empty()) {
        std::fprintf(out, "network: %s\n", t.network.c_str());
    }
    // The text in brackets is a temporary string; its c_str() stays valid because temporaries live
    // until the whole fprintf call has ended.
    std::fprintf(out,
                 "route %s: %s%s, traceroute %s, %zu %s (%s ok, %s errored, %s no data, %s traceroute only), "
                 "profile %s, collected %s, route changed %s\n",
                 cell_text(r["route_index"]).c_str(), r.name("route_status").c_str(),
                 t.failure.empty() ? "" : (" (" + t.failure + ")").c_str(),
                 r.name("traceroute_status").c_str(), t.hops.size(), t.hops.size() == 1 ? "hop" : "hops",
                 cell_text(r["nodes_successful"]).c_str(), cell_text(r["nodes_errored"]).c_str(),
                 cell_text(r["nodes_no_data"]).c_str(), cell_text(r["non_pt_nodes"]).c_str(),
                 t.flow.profile->name, time_cell(r["collection_timestamp"]).c_str(),
                 time_cell(r["last_route_change_timestamp"]).c_str());

    TableView view = table_view(t);
    auto &headers = view.headers;
    auto &rows = view.rows;
    std::vector<size_t> width(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        // Starts from the header's length and grows to the longest cell: "HOP" over "9" and "10"
        // gives 3.
        width[i] = headers[i].text.size();
        for (const auto &row : rows) {
            width[i] = std::max(width[i], row[i].size());
        }
    }
    // Texts of the element reach the terminal without control characters, which could drive
    // it (escape sequences): each one shows as '?'.
    for (auto &row : rows) {
        for (std::string &cell : row) {
            for (char &c : cell) {
                // The cast keeps bytes from 0x80 up, as in UTF-8 names, from counting as negative
                // where char is signed and so being replaced. One character replaces one, so the
                // widths measured above still hold.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    c = '?';
                }
            }
        }
    }
    auto print_row = [&](const std::vector<std::string> &row) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // Cannot wrap below zero, since each width is at least as long as any cell in its
            // column, the header included.
            const std::string pad(width[i] - row[i].size(), ' ');
            const bool last = i + 1 == row.size();
            // Right-aligned cells get their padding in front: "10" in a width of 3 becomes " 10".
            // A left-aligned last cell gets none, so lines do not end in spaces.
            line += headers[i].right ? pad + row[i] : row[i] + (last ? "" : pad);
            if (!last) {
                line += "  ";
            }
        }
        std::fprintf(out, "%s\n", line.c_str());
    };
    // The header texts are copied into a plain row so that print_row aligns them with the same
    // widths as the cells.
    std::vector<std::string> header_row;
    for (const TableView::Header &h : headers) {
        header_row.push_back(h.text);
    }
    print_row(header_row);
    for (const auto &row : rows) {
        print_row(row);
    }
    std::fprintf(out, "destination %s: %s\n", endpoint_text(t.flow.destination).c_str(),
                 destination_fate(t).c_str());
}

}  // namespace kavu::tool
