// CSV for spreadsheets (RFC 4180): a header line, then one line per hop. Columns are the
// route's status (prefixed "route."), then the JSON document's hop keys, the echo and profile
// fields prefixed "echo." and "profile."; an absent value is an empty cell.
#include <string>
#include <vector>

#include "render.hpp"

namespace kavu::tool {
namespace {

// One cell: quoted when it holds a comma, a quote or a line break. A text from the element
// that a spreadsheet would take as a formula (=, +, -, @, tab, carriage return first) gets a
// leading apostrophe, so that opening the file never runs it.
std::string cell(const std::string &text, bool from_element)
{
    std::string s = text;
    if (from_element && !s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos) {
        s.insert(0, 1, '\'');
    }
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string quoted = "\"";
    for (char c : s) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string plain(const Value &v)
{
    if (absent(v)) {
        return "";
    }
    if (const auto *text = std::get_if<std::string>(&v)) {
        return *text;
    }
    if (const auto *flag = std::get_if<bool>(&v)) {
        return *flag ? "true" : "false";
    }
    return cell_text(v);
}

struct Line {
    std::vector<std::string> header, cells;

    void add(const std::string &key, const std::string &text, bool from_element)
    {
        header.push_back(key);
        cells.push_back(cell(text, from_element));
    }

    // Every field of a record (all absent when there is no record), with an enumeration's
    // number beside its name.
    void add(const std::string &prefix, std::span<const FieldSpec> specs, const std::optional<Record> &r)
    {
        for (size_t i = 0; i < specs.size(); ++i) {
            const FieldSpec &spec = specs[i];
            const Value v = r ? shown(spec, r->values[i]) : Value{};
            const std::string key = prefix + spec.key;
            if (spec.kind == Kind::Name) {
                const char *name = enumeration_name(spec, v);
                add(key, name != nullptr ? name : "", false);
                add(key + "_value", plain(v), false);
            } else if (spec.kind == Kind::RoundTrip) {
                add(key, milliseconds_text(v), false);
            } else {
                add(key, plain(v), spec.kind == Kind::Text);
            }
        }
    }
};

std::string joined(const std::vector<std::string> &cells)
{
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
        line += (i == 0 ? "" : ",") + cells[i];
    }
    return line + "\r\n";
}

}  // namespace

void render_csv(const Trace &t, std::FILE *out)
{
    const ProfileFamily &family = *t.flow.profile;
    auto line_of = [&](const Hop *h) {
        Line l;
        // The route's status and the destination port's state on every line, so that each
        // line tells whether its route is whole and how the destination answered.
        const std::span<const FieldSpec> route = route_fields();
        for (size_t i = 0; i < route.size(); ++i) {
            if (const std::string_view key = route[i].key;
                key == "route_status" || key == "destination_port_state") {
                l.add("route.", route.subspan(i, 1), Record{route.subspan(i, 1), {t.route_fields.values[i]}});
            }
        }
        l.add("hostname", h != nullptr ? h->host : "", true);
        l.add("", node_fields(), h != nullptr ? std::optional<Record>(h->fields) : std::nullopt);
        l.add("note", h != nullptr ? h->note : "", false);
        l.add("echo.", echo_fields(), h != nullptr ? h->echo : std::nullopt);
        if (family.handle != nullptr) {
            l.add("profile.", family.fields, h != nullptr && h->has_data() ? h->profile : std::nullopt);
        }
        return l;
    };
    std::fputs(joined(line_of(nullptr).header).c_str(), out);
    for (const Hop &h : t.hops) {
        std::fputs(joined(line_of(&h).cells).c_str(), out);
    }
}

}  // namespace kavu::tool
