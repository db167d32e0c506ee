// The JSON trace document (tools/schema/kavu-pathtrace.schema.json describes it): the
// request, the route and every hop, each record's fields by name. Enumerations are names, with
// the number beside them in KEY_value; a value the answer does not hold is null, and so is the
// profile of a hop without data. The pieces are shared with the other documents (json_doc.hpp).
#include <iterator>
#include <string_view>

#include "json_doc.hpp"
#include "kavu_error_codes-gen.h"
#include "render.hpp"
#include "text.hpp"

namespace kavu::tool {
namespace {

// Turns whichever alternative the value holds into the matching JSON type, so numbers and booleans
// stay unquoted; the empty alternative becomes null.
json json_value(const Value &v)
{
    return std::visit(
        [](const auto &x) -> json {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
                return nullptr;
            } else {
                return x;
            }
        },
        v);
}

// Adds the record's fields to the keys already in the object, which lets a caller put its own keys
// beside them; a key that is already there is overwritten.
void add_fields(json &object, const Record &r)
{
    for (size_t i = 0; i < r.specs.size(); ++i) {
        const FieldSpec &spec = r.specs[i];
        const Value v = shown(spec, r.values[i]);
        if (spec.kind == Kind::Name) {
            const char *name = enumeration_name(spec, v);
            // A number without a known name gives a null name, while the number itself still
            // appears under the _value key.
            object[spec.key] = name != nullptr ? json(name) : json(nullptr);
            object[std::string(spec.key) + "_value"] = json_value(v);
        } else if (const auto *us = std::get_if<uint64_t>(&v);
                   spec.kind == Kind::RoundTrip && us != nullptr) {
            object[spec.key] = static_cast<double>(*us) / 1000;  // milliseconds: 58 us is 0.058
        } else {
            // Also takes a round trip that holds no uint64_t, so an absent one is written as null
            // and not as 0.
            object[spec.key] = json_value(v);
        }
    }
}

json record_or_null(const std::optional<Record> &r)
{
    if (!r) {
        return nullptr;
    }
    // Starts as an explicit object so that a record without fields prints as {}, which stays
    // distinct from the null of a missing record.
    json object = json::object();
    add_fields(object, *r);
    return object;
}

json text_or_null(const std::string &s)
{
    return s.empty() ? json(nullptr) : json(s);
}

// The names of the library's statuses, without their prefix: KAVU_ERR_RESOURCE_BUSY is
// "RESOURCE_BUSY", KAVU_OK "OK".
#define KAVU_TOOL_STATUS_NAME(name, text) #name,
// Indexed by the status number itself, so the entries must run in numeric order from 0 without
// gaps; otherwise statuses would get each other's names.
constexpr const char *kStatusNames[] = {KAVU_ERRNO_ENTRIES(KAVU_TOOL_STATUS_NAME)};
#undef KAVU_TOOL_STATUS_NAME

std::string status_name(kavu_status_t status)
{
    const auto index = static_cast<size_t>(status);
    // A status below zero or past the last entry ends here, before it could index outside the
    // array.
    if (static_cast<int>(status) < 0 || index >= std::size(kStatusNames)) {
        return "unknown";
    }
    std::string_view name = kStatusNames[index];
    // The longer prefix has to be tried first: with "KAVU_" in front, KAVU_ERR_RESOURCE_BUSY would
    // come out as ERR_RESOURCE_BUSY. The break keeps a second prefix from being cut off.
    for (std::string_view prefix : {"KAVU_ERR_", "KAVU_"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    return std::string(name);
}

}  // namespace

json document(const char *kind)
{
    json doc;
    doc["version"] = kJsonVersion;
    doc["kind"] = kind;
    return doc;
}

json request_json(const Flow &flow)
{
    json req;
    req["source"] = flow.source.address.to_string();
    req["source_port"] = flow.source.port;
    req["destination"] = flow.destination.address.to_string();
    req["destination_port"] = flow.destination.port;
    // Any protocol other than TCP is reported as udp.
    req["protocol"] = flow.protocol == PT_PROT_TYPE_TCP ? "tcp" : "udp";
    req["profile"] = flow.profile->name;
    req["timeout"] = flow.timeout;
    return req;
}

json hop_json(const Hop &h, const ProfileFamily &family)
{
    json n;
    n["hostname"] = text_or_null(h.host);
    add_fields(n, h.fields);
    n["note"] = text_or_null(h.note);
    n["echo"] = record_or_null(h.echo);
    // Without a profile handle the key is left out altogether; with one, a null says that this hop
    // has no profile data.
    if (family.handle != nullptr) {
        n["profile"] = h.has_data() ? record_or_null(h.profile) : json(nullptr);
    }
    return n;
}

json trace_json(const Trace &t)
{
    json doc = document("trace");
    doc["request"] = request_json(t.flow);
    json route = json::object();
    add_fields(route, t.route_fields);
    route["failure"] = text_or_null(t.failure);
    doc["route"] = route;
    // Set before the loop so that a trace without hops yields an empty array; an unset key would
    // leave the document without "nodes".
    doc["nodes"] = json::array();
    for (const Hop &h : t.hops) {
        doc["nodes"].push_back(hop_json(h, *t.flow.profile));
    }
    return doc;
}

void add_status(json &object, const std::string &key, kavu_status_t status)
{
    object[key] = status_name(status);
    object[key + "_value"] = static_cast<int>(status);
}

void print_json(const json &doc, std::FILE *out, bool one_line)
{
    // An indent of -1 puts the document on one line, as JSON lines needs. The replace handler
    // substitutes invalid UTF-8 in a string, where the default handler would throw and lose the
    // output.
    std::fprintf(out, "%s\n",
                 doc.dump(one_line ? -1 : 2, ' ', false, json::error_handler_t::replace).c_str());
}

void render_json(const Trace &t, std::FILE *out)
{
    print_json(trace_json(t), out);
}

void render_jsonl_hop(const Trace &t, const Hop &h, std::FILE *out)
{
    json line = document("hop");
    line["node"] = hop_json(h, *t.flow.profile);
    print_json(line, out, true);
}

void render_jsonl_summary(const Trace &t, std::FILE *out)
{
    // Derived from the full trace document, so the request and route match render_json's; the kind
    // is then overwritten and the hop list gives way to its length.
    json line = trace_json(t);
    line["kind"] = "summary";
    line.erase("nodes");
    line["node_count"] = t.hops.size();
    print_json(line, out, true);
}

void render_jsonl(const Trace &t, std::FILE *out)
{
    for (const Hop &h : t.hops) {
        render_jsonl_hop(t, h, out);
    }
    render_jsonl_summary(t, out);
}

}  // namespace kavu::tool
