// The JSON document: the request, the route and every hop, each record's fields by name.
#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "render.hpp"
#include "text.hpp"

namespace kavu::tool {
namespace {

using json = nlohmann::ordered_json;

constexpr int kJsonVersion = 1;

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
        object[r.specs[i].key] = json_value(r.values[i]);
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
    doc["route"] = route;
    doc["nodes"] = json::array();
    for (const Hop &h : t.hops) {
        json n;
        n["hostname"] = h.host;
        add_fields(n, h.fields);
        n["echo"] = record_or_null(h.echo);
        if (t.flow.profile->handle != nullptr) {
            n["profile"] = record_or_null(h.profile);
        }
        doc["nodes"].push_back(std::move(n));
    }
    std::fprintf(out, "%s\n", doc.dump(2).c_str());
}

}  // namespace kavu::tool
