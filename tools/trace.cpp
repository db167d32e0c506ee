#include "trace.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "exit.hpp"
#include "pathtrace_names.h"
#include "pathtrace_node.h"
#include "pathtrace_route.h"

namespace kavu::tool {

std::optional<int64_t> number(const Value &v)
{
    if (const auto *s = std::get_if<int64_t>(&v)) {
        return *s;
    }
    if (const auto *u = std::get_if<uint64_t>(&v);
        u != nullptr && *u <= std::numeric_limits<int64_t>::max()) {
        return static_cast<int64_t>(*u);
    }
    return std::nullopt;
}

std::string cell_text(const Value &v)
{
    if (absent(v)) {
        return "-";
    }
    if (const auto *text = std::get_if<std::string>(&v)) {
        return text->empty() ? "-" : *text;
    }
    if (const auto *flag = std::get_if<bool>(&v)) {
        return *flag ? "yes" : "no";
    }
    if (const auto *u = std::get_if<uint64_t>(&v)) {
        return std::to_string(*u);
    }
    return std::to_string(std::get<int64_t>(v));
}

const Value &Record::operator[](std::string_view key) const
{
    static const Value none;
    for (size_t i = 0; i < specs.size() && i < values.size(); ++i) {
        if (key == specs[i].key) {
            return values[i];
        }
    }
    return none;
}

std::string Record::name(std::string_view key) const
{
    for (size_t i = 0; i < specs.size() && i < values.size(); ++i) {
        if (key != specs[i].key) {
            continue;
        }
        const int64_t value = number(values[i]).value_or(-1);
        const char *text = specs[i].name != nullptr && value >= INT32_MIN && value <= INT32_MAX
                               ? specs[i].name(static_cast<int>(value))
                               : nullptr;
        if (text == nullptr || std::strcmp(text, KAVU_PT_NAME_UNKNOWN) == 0) {
            return "value " + std::to_string(value);
        }
        return text;
    }
    return "value -1";
}

Record read_record(std::span<const FieldSpec> specs, void *handle)
{
    Record r{specs, {}};
    r.values.reserve(specs.size());
    for (const FieldSpec &spec : specs) {
        r.values.push_back(spec.read(handle));
    }
    return r;
}

namespace {

template <class E>
std::optional<E> enumerated(const Value &v)
{
    const auto n = number(v);
    if (!n) {
        return std::nullopt;
    }
    return static_cast<E>(*n);
}

Hop read_hop(kavu_topology_node_t *tnode, const ProfileFamily &family)
{
    Hop hop;
    hop.host = tnode->hostname != nullptr ? tnode->hostname : "";
    hop.node = tnode->pt_node_info;
    hop.fields = read_record(node_fields(), hop.node);
    hop.type = enumerated<pathtrace_node_type_e>(hop.fields["node_type"]);
    hop.status = enumerated<pathtrace_node_rc_e>(hop.fields["node_status"]);
    if (kavu_pathtrace_node_get_echo_profile(hop.node, &hop.echo_handle) == KAVU_OK) {
        hop.echo = read_record(echo_fields(), hop.echo_handle);
    } else {
        hop.echo_handle = nullptr;
    }
    if (family.handle != nullptr) {
        hop.profile_handle = family.handle(hop.node);
        if (hop.profile_handle != nullptr) {
            hop.profile = read_record(family.fields, hop.profile_handle);
        }
    }
    return hop;
}

}  // namespace

Trace read_trace(kavu_topology_graph_t *graph, const Flow &flow)
{
    Trace t;
    t.flow = flow;
    if (kavu_pathtrace_route_get(graph, &t.route) != KAVU_OK || t.route == nullptr) {
        die(kExitFailure, "the element's answer has no route summary; check the element");
    }
    t.route_fields = read_record(route_fields(), t.route);
    t.route_status = enumerated<pathtrace_route_status_e>(t.route_fields["route_status"]);
    uint32_t size = 0;
    kavu_collection_t *list = graph->node_list;
    if (list != nullptr && list->get_size(list, &size) != KAVU_OK) {
        size = 0;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void *element = nullptr;
        if (list->get_by_index(list, i, &element) != KAVU_OK || element == nullptr) {
            continue;
        }
        t.hops.push_back(read_hop(static_cast<kavu_topology_node_t *>(element), *flow.profile));
    }
    return t;
}

}  // namespace kavu::tool
