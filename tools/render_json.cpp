// The JSON document (tools/kavu-pathtrace.schema.json describes it): the request, the route
// and every hop, each record's fields by name. Enumerations are names, with the number beside
// them in KEY_value; a value the answer does not hold is null, and so is the profile of a hop
// without data.
#include <arpa/inet.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "render.hpp"
#include "text.hpp"

namespace kavu::tool {
namespace {

using json = nlohmann::ordered_json;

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

void add_fields(json &object, const Record &r)
{
    for (size_t i = 0; i < r.specs.size(); ++i) {
        const FieldSpec &spec = r.specs[i];
        const Value v = shown(spec, r.values[i]);
        if (spec.kind == Kind::Name) {
            const char *name = enumeration_name(spec, v);
            object[spec.key] = name != nullptr ? json(name) : json(nullptr);
            object[std::string(spec.key) + "_value"] = json_value(v);
        } else {
            object[spec.key] = json_value(v);
        }
    }
}

json record_or_null(const std::optional<Record> &r)
{
    if (!r) {
        return nullptr;
    }
    json object = json::object();
    add_fields(object, *r);
    return object;
}

json text_or_null(const std::string &s)
{
    return s.empty() ? json(nullptr) : json(s);
}

json request_of(const Flow &flow)
{
    json req;
    sockaddr sa{};
    std::memcpy(&sa, &flow.source, sizeof flow.source);
    req["source"] = address_text(sa);
    req["source_port"] = ntohs(flow.source.sin_port);
    std::memcpy(&sa, &flow.destination, sizeof flow.destination);
    req["destination"] = address_text(sa);
    req["destination_port"] = ntohs(flow.destination.sin_port);
    req["protocol"] = flow.protocol == PT_PROT_TYPE_TCP ? "tcp" : "udp";
    req["profile"] = flow.profile->name;
    req["timeout"] = flow.timeout;
    return req;
}

}  // namespace

void render_json(const Trace &t, std::FILE *out)
{
    json doc;
    doc["version"] = kJsonVersion;
    doc["request"] = request_of(t.flow);
    json route = json::object();
    add_fields(route, t.route_fields);
    route["failure"] = text_or_null(t.failure);
    doc["route"] = route;
    doc["nodes"] = json::array();
    for (const Hop &h : t.hops) {
        json n;
        n["hostname"] = text_or_null(h.host);
        add_fields(n, h.fields);
        n["note"] = text_or_null(h.note);
        n["echo"] = record_or_null(h.echo);
        if (t.flow.profile->handle != nullptr) {
            n["profile"] = h.has_data() ? record_or_null(h.profile) : json(nullptr);
        }
        doc["nodes"].push_back(std::move(n));
    }
    // A text of the element that is not UTF-8 gets U+FFFD in place of its bad bytes instead
    // of ending the run.
    std::fprintf(out, "%s\n", doc.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace kavu::tool
