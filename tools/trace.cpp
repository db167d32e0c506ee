/*
 * Reads the answer of a trace call into a Trace and words what became of the destination. Both
 * forms of read_trace take the route first, then the hops, each through a table of FieldSpec
 * entries into a Record of values, then the port state; annotate comes last because it judges the
 * finished route fields and hops. Trace and Hop keep raw pointers into the library's records, so
 * the Answer they were read from has to outlive them.
 */
#include "trace.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "exit.hpp"
#include "pathtrace_names.h"
#include "pathtrace_node.h"
#include "pathtrace_route.h"
#include "text.hpp"

namespace kavu::tool {

// Brings both integer types to one signed type, so callers can compare without asking which was
// stored. Text, a flag, an absent value or an unsigned value above the int64_t maximum gives
// nullopt.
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
    // std::get throws for any other alternative, so a type added to Value needs a branch of its
    // own above this line.
    return std::to_string(std::get<int64_t>(v));
}

std::string milliseconds_text(const Value &microseconds)
{
    const auto *us = std::get_if<uint64_t>(&microseconds);
    if (us == nullptr) {
        return "";
    }
    char fraction[8];
    // Whole numbers and a remainder padded to three digits avoid floating point: 12345 gives
    // \"12.345\" and 5 gives \"0.005\".
    std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(*us % 1000));
    return std::to_string(*us / 1000) + fraction;
}

std::string Hop::rtt_cell() const
{
    return replied() ? milliseconds_text(fields["rtt"]) + " ms" : "*";
}

const Value &Record::operator[](std::string_view key) const
{
    // Being static, the absent value can be returned by reference for an unknown key, and the
    // caller needs no separate check.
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
        const char *text = enumeration_name(specs[i], values[i]);
        if (text == nullptr || std::strcmp(text, KAVU_PT_NAME_UNKNOWN) == 0) {
            // Keeps an unnamed value readable: 42 without a name becomes \"value 42\". The -1
            // stands for a value that is not a number, as it does below for a key the record
            // lacks.
            return "value " + std::to_string(number(values[i]).value_or(-1));
        }
        return text;
    }
    return "value -1";
}

Value shown(const FieldSpec &spec, const Value &v)
{
    if (const auto *text = std::get_if<std::string>(&v); text != nullptr && text->empty()) {
        return {};
    }
    // A timestamp of 0 is taken as not set, so it does not show up as a date in 1970. An empty
    // optional does not equal 0, so a value that is not a number passes through unchanged.
    if (spec.kind == Kind::Timestamp && number(v) == 0) {
        return {};
    }
    return v;
}

const char *enumeration_name(const FieldSpec &spec, const Value &v)
{
    const auto value = number(v);
    // Null says that there is nothing to name, as the value is no number or the field has no name
    // function; a number outside the int range gets the unknown name instead, since the cast would
    // change it.
    if (!value || spec.name == nullptr) {
        return nullptr;
    }
    return *value >= INT32_MIN && *value <= INT32_MAX ? spec.name(static_cast<int>(*value))
                                                      : KAVU_PT_NAME_UNKNOWN;
}

Record read_record(std::span<const FieldSpec> specs, void *handle)
{
    Record r{specs, {}};
    r.values.reserve(specs.size());
    for (const FieldSpec &spec : specs) {
        // A field without a reader still gets an absent value, so values[i] belongs to specs[i];
        // the searches by key and set_port_state rely on this.
        r.values.push_back(spec.read != nullptr ? spec.read(handle) : Value{});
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

}  // namespace

// Clears only the address fields of the echo record and keeps the rest, but drops the profile
// record as a whole. The library handles stay set.
void forget_reply(Hop &hop)
{
    if (hop.echo) {
        for (size_t i = 0; i < hop.echo->specs.size() && i < hop.echo->values.size(); ++i) {
            if (hop.echo->specs[i].kind == Kind::Address) {
                hop.echo->values[i] = {};
            }
        }
    }
    hop.profile.reset();
}

namespace {

// The field of this key, or null when the record has none.
Value *field(Record &r, std::string_view key)
{
    // The writable counterpart of Record's operator[]. The pointer is good only while the values
    // vector is not resized.
    for (size_t i = 0; i < r.specs.size() && i < r.values.size(); ++i) {
        if (key == r.specs[i].key) {
            return &r.values[i];
        }
    }
    return nullptr;
}

// A socket address of either family as a field's value: its text, absent for none.
Value address_value(const sockaddr_storage &address)
{
    std::string text = address_text(address);
    return text.empty() ? Value{} : Value{std::move(text)};
}

Value port_value(const sockaddr_storage &address)
{
    const auto port = port_of(address);
    // Port 0 of an IPv4 or IPv6 address remains a value; only another family makes it absent.
    return port ? Value{static_cast<uint64_t>(*port)} : Value{};
}

}  // namespace

Hop read_hop(const char *host, pathtrace_node_t *node, const ProfileFamily &family)
{
    Hop hop;
    hop.host = host != nullptr ? host : "";
    hop.node = node;
    // Read before type and status, which are taken from these fields.
    hop.fields = read_record(node_fields(), hop.node);
    hop.type = enumerated<pathtrace_node_type_e>(hop.fields["node_type"]);
    hop.status = enumerated<pathtrace_node_rc_e>(hop.fields["node_status"]);
    if (kavu_pathtrace_node_get_echo_profile(hop.node, &hop.echo_handle) == KAVU_OK) {
        hop.echo = read_record(echo_fields(), hop.echo_handle);
    } else {
        // Whatever the failed call left in the handle is discarded, so a handle that is not null
        // came from a call that succeeded.
        hop.echo_handle = nullptr;
    }
    // A family without a handle function has no profile record to read, and the hop's profile then
    // stays empty.
    if (family.handle != nullptr) {
        hop.profile_handle = family.handle(hop.node);
        if (hop.profile_handle != nullptr) {
            hop.profile = read_record(family.fields, hop.profile_handle);
        }
    }
    if (!hop.replied()) {
        // What the element fills in for a hop that never answered (address 0.0.0.0, an empty
        // measurement) is no value of the hop's.
        forget_reply(hop);
    }
    return hop;
}

// Replaces the addresses read from the node record with those given beside it, which can be of
// either family. The hop must have been read already; a record that lacks one of the fields is
// left as it is.
void set_addresses(Hop &hop, const sockaddr_storage &reachability, const sockaddr_storage &perfmon_source,
                   const sockaddr_storage &perfmon_dest)
{
    if (hop.echo) {
        if (Value *v = field(*hop.echo, "reachability_addr")) {
            *v = address_value(reachability);
        }
    }
    if (hop.profile) {
        const struct {
            const char *address, *port;
            const sockaddr_storage &value;
        } ends[] = {{"source_addr", "source_port", perfmon_source}, {"dest_addr", "dest_port", perfmon_dest}};
        for (const auto &end : ends) {
            if (Value *v = field(*hop.profile, end.address)) {
                *v = address_value(end.value);
            }
            if (Value *v = field(*hop.profile, end.port)) {
                *v = port_value(end.value);
            }
        }
    }
    // Repeated after read_hop, because the assignment above may have put an address back into the
    // echo record of a hop that did not reply.
    if (!hop.replied()) {
        forget_reply(hop);
    }
}

Hop read_hop(const pathtrace_flow_hop_t &flow_hop, const ProfileFamily &family)
{
    Hop hop = read_hop(flow_hop.hostname, flow_hop.node, family);
    set_addresses(hop, flow_hop.reachability_addr, flow_hop.perfmon_source_addr, flow_hop.perfmon_dest_addr);
    // Only borrowed. render_text takes a pointer that is not null as the sign to use the flow's
    // own echo renderer.
    hop.flow_hop = &flow_hop;
    return hop;
}

namespace {

// The name of a hop: its host, else its position.
std::string host_of(const Hop &hop)
{
    return hop.host.empty() ? "hop " + cell_text(hop.fields["node_index"]) : hop.host;
}

// The host that the hops name, or "the source" before the first hop.
std::string last_host(const std::vector<Hop> &hops)
{
    return hops.empty() ? "the source" : host_of(hops.back());
}

// The last hop that replied, or "the source" when none did.
std::string last_replying_host(const std::vector<Hop> &hops)
{
    // Walks backwards past the silent hops at the end: with A, B and two silent hops it gives B.
    for (auto h = hops.rbegin(); h != hops.rend(); ++h) {
        if (h->replied()) {
            return host_of(*h);
        }
    }
    return "the source";
}

// How the element reports the ends of a route that is not complete: no route at a dead end;
// a failed route with the traceroute in error when a router is seen again (a loop), or timed
// out when the TTL ran out.
std::string failure_of(const Trace &t)
{
    const auto traceroute = number(t.route_fields["traceroute_status"]);
    // Tested first, so that a trace ending in silence is reported as that, even when its route
    // status would also fit one of the cases below.
    if (!t.complete() && !t.hops.empty() && !t.hops.back().replied()) {
        return "no reply after " + last_replying_host(t.hops);
    }
    if (t.route_status == PT_ROUTE_RC_ENOROUTE) {
        return "no route after " + last_host(t.hops);
    }
    if (t.route_status == PT_ROUTE_RC_FAIL && traceroute == PT_TR_ERROR && !t.hops.empty()) {
        // Looks for the last hop's host among the earlier ones: A, B, C, B gives \"loop at B\".
        // Hops without a name are left out, since two empty names would look like the same host.
        for (size_t i = 0; i + 1 < t.hops.size(); ++i) {
            if (!t.hops.back().host.empty() && t.hops[i].host == t.hops.back().host) {
                return "loop at " + t.hops.back().host;
            }
        }
    }
    if (t.route_status == PT_ROUTE_RC_FAIL && traceroute == PT_TR_TIMEOUT) {
        return "TTL ran out after " + last_host(t.hops);
    }
    // Empty means that no failure was recognised, also for a route that is not complete;
    // destination_fate then falls back on the name of the route status.
    return "";
}

}  // namespace

std::string flow_text(const Flow &flow)
{
    return std::string(flow.protocol == PT_PROT_TYPE_UDP ? "udp " : "tcp ") + endpoint_text(flow.source) +
           (flow.source_port_defaulted ? " (default)" : "") + " -> " + endpoint_text(flow.destination) +
           (flow.destination_port_defaulted ? " (default)" : "");
}

// Uses t.failure, so annotate has to have run on the trace before.
std::string destination_fate(const Trace &t)
{
    if (t.complete()) {
        const auto port = number(t.route_fields["destination_port_state"]);
        // port is an optional, and an absent one equals neither state, which leaves the plain
        // \"reached\".
        return port == PT_PORT_STATE_OPEN     ? "reached, port open"
               : port == PT_PORT_STATE_CLOSED ? "reached, port closed"
                                              : "reached";
    }
    const auto traceroute = number(t.route_fields["traceroute_status"]);
    if (!t.hops.empty() && !t.hops.back().replied()) {
        return t.failure;  // "no reply after HOST": the trace ended in silence
    }
    if (t.route_status == PT_ROUTE_RC_FAIL && traceroute == PT_TR_TIMEOUT) {
        // With the failure text this reads, for example, \"no reply (TTL ran out after HOST)\".
        return "no reply" + (t.failure.empty() ? "" : " (" + t.failure + ")");
    }
    if (!t.failure.empty()) {
        return "unreachable (" + t.failure + ")";
    }
    return "not reached (route " + t.route_fields.name("route_status") + ")";
}

std::string hop_note(const Hop &h)
{
    std::string note = h.type == PT_NODE_TYPE_PT && !h.has_data() ? "no data" : "";
    if (h.probes_from_element()) {
        note += std::string(note.empty() ? "" : "; ") + kProbesFromElementNote;
    }
    return note;
}

void annotate(Trace &t)
{
    // The notes are assigned anew before the failure is added to the last one, so calling this
    // twice does not repeat any text.
    for (Hop &h : t.hops) {
        h.note = hop_note(h);
    }
    t.failure = failure_of(t);
    if (!t.failure.empty() && !t.hops.empty()) {
        std::string &note = t.hops.back().note;
        // The failure follows an existing note after a semicolon, as in \"no data; no route after
        // HOST\".
        note = note.empty() ? t.failure : note + "; " + t.failure;
    }
}

void resolve_names(Trace &t)
{
    for (Hop &h : t.hops) {
        if (!h.traceroute_only() || !h.echo) {
            continue;
        }
        // A live element names a plain hop by its address: that is no name either.
        const auto *text = std::get_if<std::string>(&(*h.echo)["reachability_addr"]);
        const auto address = text != nullptr ? common::IpAddress::parse(*text) : std::nullopt;
        // Skips a hop without a usable address and one that already has a real name. A host equal
        // to the address text does not count as a name, so such a hop is still looked up.
        if (!address || unspecified(*address) || (!h.host.empty() && h.host != *text)) {
            continue;
        }
        // An empty result means that no name was found, and the hop keeps the host it had.
        if (const std::string name = reverse_name(*address); !name.empty()) {
            h.host = name;
        }
    }
}

// May wait for the system's resolver. NI_NAMEREQD makes the lookup fail when there is no name,
// where it would otherwise return the address as text.
std::string reverse_name(const common::IpAddress &address)
{
    sockaddr_storage socket{};
    const size_t size = address.to_sockaddr(0, socket);
    char name[NI_MAXHOST] = "";
    return getnameinfo(reinterpret_cast<const sockaddr *>(&socket), static_cast<socklen_t>(size), name,
                       sizeof name, nullptr, 0, NI_NAMEREQD) == 0
               ? name
               : "";
}

namespace {

// Sets the route field that the result holds beside its route record.
template <class Result>
void set_port_state(Trace &t, Result *result, kavu_status_t (*getter)(Result *, pathtrace_port_state_e *))
{
    // This is the table with_route read the route with, so the index found here is also the index
    // in t.route_fields.values. When the getter fails, the value read earlier stays.
    const std::span<const FieldSpec> specs = route_fields();
    for (size_t i = 0; i < specs.size(); ++i) {
        pathtrace_port_state_e state = PT_PORT_STATE_UNKNOWN;
        if (std::string_view(specs[i].key) == "destination_port_state" && getter(result, &state) == KAVU_OK) {
            t.route_fields.values[i] = static_cast<int64_t>(state);
        }
    }
}

// A trace with its route read; ends the run without one.
Trace with_route(pathtrace_route_t *route, const Flow &flow)
{
    // The later steps read through the route, so an answer without one ends the run here.
    if (route == nullptr) {
        die(kExitFailure, "the element's answer has no route summary; check the element");
    }
    Trace t;
    t.flow = flow;
    t.route = route;
    t.route_fields = read_record(route_fields(), t.route);
    t.route_status = enumerated<pathtrace_route_status_e>(t.route_fields["route_status"]);
    return t;
}

}  // namespace

Trace read_trace(kavu_topology_graph_t *graph, const Flow &flow)
{
    pathtrace_route_t *route = nullptr;
    Trace t = with_route(kavu_pathtrace_route_get(graph, &route) == KAVU_OK ? route : nullptr, flow);
    uint32_t size = 0;
    kavu_collection_t *list = graph->node_list;
    // A missing list or a failed size call counts as no hops, and the trace is then judged by its
    // route alone.
    if (list != nullptr && list->get_size(list, &size) != KAVU_OK) {
        size = 0;
    }
    for (uint32_t i = 0; i < size; ++i) {
        void *element = nullptr;
        // An entry that cannot be fetched is passed over, so t.hops can be shorter than the list.
        if (list->get_by_index(list, i, &element) != KAVU_OK || element == nullptr) {
            continue;
        }
        const auto *tnode = static_cast<kavu_topology_node_t *>(element);
        t.hops.push_back(read_hop(tnode->hostname, tnode->pt_node_info, *flow.profile));
    }
    set_port_state(t, graph, kavu_pathtrace_graph_get_destination_port_state);
    annotate(t);
    return t;
}

Trace read_trace(pathtrace_flow_result_t *result, const Flow &flow)
{
    pathtrace_route_t *route = nullptr;
    Trace t =
        with_route(kavu_pathtrace_flow_result_get_route(result, &route) == KAVU_OK ? route : nullptr, flow);
    uint32_t count = 0;
    if (kavu_pathtrace_flow_result_get_hop_count(result, &count) != KAVU_OK) {
        count = 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const pathtrace_flow_hop_t *hop = nullptr;
        if (kavu_pathtrace_flow_result_get_hop(result, i, &hop) == KAVU_OK && hop != nullptr) {
            // The hop keeps a pointer to this record, which belongs to result, so the record must
            // not be copied to a local first.
            t.hops.push_back(read_hop(*hop, *flow.profile));
        }
    }
    set_port_state(t, result, kavu_pathtrace_flow_result_get_destination_port_state);
    annotate(t);
    return t;
}

}  // namespace kavu::tool
