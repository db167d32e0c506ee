// Request checks, measurement models and the answer of the path-trace call.
//
// The answer's numbers are plain: ports as port numbers, TTLs, counts, round trips and counters
// unsigned; the path-trace enumerations by their wire names (a C library value v is the wire
// value v + 1, see pathtrace.proto).
//
// Measurement models, at time t (seconds since the epoch):
// - processor load: the node's cpu wave; one-minute value its mean over the last 60 s,
//   five-minute value its mean over the last 300 s; memory: the memory wave at t; percent,
//   rounded, 0 to 100;
// - interface counters: seed + rate * t, as 32-bit counters (they wrap); speeds in kbit/s;
// - performance monitor: per flow a byte rate of 20000 to 99999 B/s swinging by 10% over
//   10 minutes and a packet size of 64 to 1500 bytes, both from the flow's hash; counts are
//   those of the last 60-second interval; each hop drops its drop_ratio of what reaches it,
//   and a node's set_dscp changes the DSCP that the hops after it see.
// A plain traceroute hop, an erroring hop and a hop with no data carry no measurement, and a
// plain traceroute hop no interface names.
#include "answer.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"

namespace kavu::emulator {

namespace {

constexpr int64_t kPerfmonInterval = 60;

grpc::Status invalid(const std::string &field, const std::string &problem)
{
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, field + ": " + problem);
}

// An optional unsigned field that must be present and lie in [low, high].
template <class Message, class Has, class Get>
grpc::Status ranged(const Message &m, Has has, Get get, const std::string &field, uint64_t low, uint64_t high,
                    uint64_t *out)
{
    if (!(m.*has)()) {
        return invalid(field, "missing");
    }
    const uint64_t v = (m.*get)();
    if (v < low || v > high) {
        return invalid(field, std::to_string(v) + " is out of range (" + std::to_string(low) + " to " +
                                  std::to_string(high) + ")");
    }
    *out = v;
    return grpc::Status::OK;
}

const char *family_enum_name(common::IpFamily family)
{
    return family == common::IpFamily::v6 ? "ADDRESS_FAMILY_IPV6" : "ADDRESS_FAMILY_IPV4";
}

// One address of the flow, of either family; the destination's family must be the source's
// (given as *family; the source sets it).
grpc::Status address(const wire::Flow &flow, bool source, common::IpFamily *family, common::IpAddress *out)
{
    const std::string field = source ? "request.flow.source" : "request.flow.destination";
    if (!(source ? flow.has_source() : flow.has_destination())) {
        return invalid(field, "missing");
    }
    const wire::IpAddress &a = source ? flow.source() : flow.destination();
    if (a.family() == wire::ADDRESS_FAMILY_UNSPECIFIED) {
        return invalid(field + ".family", "missing (ADDRESS_FAMILY_IPV4 or ADDRESS_FAMILY_IPV6)");
    }
    if (a.family() != wire::ADDRESS_FAMILY_IPV4 && a.family() != wire::ADDRESS_FAMILY_IPV6) {
        return invalid(field + ".family",
                       std::to_string(a.family()) + " is not ADDRESS_FAMILY_IPV4 or ADDRESS_FAMILY_IPV6");
    }
    const auto given = a.family() == wire::ADDRESS_FAMILY_IPV6 ? common::IpFamily::v6 : common::IpFamily::v4;
    if (source) {
        *family = given;
    } else if (given != *family) {
        return invalid(field + ".family", std::string(family_enum_name(given)) + " is not the source's " +
                                              family_enum_name(*family) + " (a flow has one family)");
    }
    if (!a.has_address()) {
        return invalid(field + ".address", "missing");
    }
    std::string text = a.address();
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();  // tolerate a sender that keeps the C text's zero byte
    }
    const auto parsed = common::IpAddress::parse(text, given);
    if (!parsed) {
        std::string problem = "'";
        problem += printable(text, 40);
        problem += given == common::IpFamily::v6 ? "' is not an IPv6 address"
                                                 : "' is not a dotted-decimal IPv4 address";
        return invalid(field + ".address", problem);
    }
    *out = *parsed;
    return grpc::Status::OK;
}

// The wire value of a path-trace enumeration's C library value (see pathtrace.proto).
template <class E>
E wire_enum(int c_value)
{
    return static_cast<E>(c_value >= 0 ? c_value + 1 : c_value);
}
uint32_t percent(double v)
{
    return static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 100L));
}

__extension__ typedef unsigned __int128 u128;

// A 32-bit counter that has counted rate_milli / 1000 per second since the epoch.
uint32_t counter(uint32_t seed, uint64_t rate_milli, int64_t t)
{
    const u128 counted = static_cast<u128>(rate_milli) * static_cast<u128>(std::max<int64_t>(t, 0)) / 1000;
    return static_cast<uint32_t>(seed + static_cast<uint64_t>(counted));
}

void set_address(wire::IpAddress *a, uint32_t address)
{
    a->set_family(wire::ADDRESS_FAMILY_IPV4);
    a->set_address(format_ipv4(address));
}

void set_address(wire::IpAddress *a, const Address6 &address)
{
    a->set_family(wire::ADDRESS_FAMILY_IPV6);
    a->set_address(address.to_string());
}

// The unspecified address of a family (0.0.0.0, ::): what a silent hop answers from.
template <class Address>
Address unspecified()
{
    if constexpr (std::is_same_v<Address, Address6>) {
        return Address6::v6({});
    } else {
        return 0;
    }
}

// The flow as the performance monitor sees it, carried from hop to hop.
struct FlowState {
    double packets = 0;
    double packet_size = 0;
    uint8_t dscp = 0;
};

template <class PathT>
const char *forwarding_status(const PathT &path, size_t index)
{
    if (index + 1 < path.hops.size()) {
        return "Forwarded";
    }
    switch (path.outcome) {
        case Outcome::reached:
            return "Forwarded";
        case Outcome::no_route:
            return "Dropped: no route";
        case Outcome::loop:
            return "Forwarded: routing loop";
        case Outcome::ttl_expired:
            return "Dropped: TTL expired";
        case Outcome::unreachable:
            return "Dropped: host unreachable";
        case Outcome::unanswered:
            return "Forwarded";
    }
    return "";
}

// The requested measurement of a hop that has data. The performance monitor's flow state goes
// on from hop to hop whether the hop measures or not.
template <class FlowT, class PathT>
void measure(const Network &net, const PathT &path, size_t index, const TraceQuery &q, const FlowT &flow,
             int64_t now, bool with_data, FlowState &state, wire::Hop *h)
{
    const auto &hop = path.hops[index];
    const Node &node = net.nodes[hop.node];
    const Interface *in = hop.ingress >= 0 ? &net.interfaces[hop.ingress] : nullptr;
    const Interface *out = hop.egress >= 0 ? &net.interfaces[hop.egress] : nullptr;
    const double t = static_cast<double>(now);
    if (q.profile == PT_PROF_TYPE_PERFMON) {
        const double arriving = state.packets;
        const double dropped = std::round(arriving * node.drop_ratio);
        state.packets = std::max(0.0, arriving - dropped);
        const uint8_t dscp = state.dscp;
        if (node.set_dscp) {
            state.dscp = *node.set_dscp;
        }
        if (!with_data) {
            return;
        }
        auto *p = h->mutable_perfmon();
        set_address(p->mutable_source(), flow.source);
        set_address(p->mutable_destination(), flow.destination);
        p->set_source_port(flow.source_port);
        p->set_destination_port(flow.destination_port);
        p->set_collection_time(now);
        p->set_loss_of_measurement_confidence(0);
        p->set_media_stop_event(false);
        const double bytes = std::round(arriving * state.packet_size);
        p->set_dropped_packets(static_cast<uint64_t>(dropped));
        p->set_bytes(static_cast<uint64_t>(bytes));
        p->set_packets(static_cast<uint64_t>(arriving));
        p->set_byte_rate(static_cast<uint32_t>(std::llround(bytes / kPerfmonInterval)));
        p->set_forwarding_status(forwarding_status(path, index));
        p->set_dscp(dscp);
        p->set_ttl(hop.ttl);
        p->set_flow_count(1);
        p->set_direction(wire_enum<wire::FlowDirection>(PT_PERFMON_FLOW_DIRN_INPUT));
        p->set_protocol(static_cast<wire::IpProtocol>(flow.protocol));
        return;
    }
    if (!with_data) {
        return;
    }
    switch (q.profile) {
        case PT_PROF_TYPE_SYSTEM_CPU: {
            auto *p = h->mutable_cpu();
            p->set_collection_time(now);
            p->set_one_minute_percent(percent(node.cpu.mean(t, 60)));
            p->set_five_minute_percent(percent(node.cpu.mean(t, 300)));
            break;
        }
        case PT_PROF_TYPE_SYSTEM_MEMORY: {
            auto *p = h->mutable_memory();
            p->set_collection_time(now);
            p->set_used_percent(percent(node.memory.at(t)));
            break;
        }
        case PT_PROF_TYPE_SYSTEM_INTF: {
            // A counter of a side the hop has no interface on is left out.
            auto *p = h->mutable_interface();
            p->set_collection_time(now);
            if (in != nullptr) {
                const InterfaceRates &rates = net.interface_rates[in->rates];
                p->set_ingress_octets(counter(in->counter_seed, rates.rx_octets_milli, now));
                p->set_ingress_errored_packets(counter(0, rates.rx_errors_milli, now));
                p->set_ingress_discarded_packets(counter(0, rates.rx_discards_milli, now));
                p->set_ingress_speed_kbps(in->speed_kbps);
            }
            if (out != nullptr) {
                const InterfaceRates &rates = net.interface_rates[out->rates];
                p->set_egress_octets(counter(out->counter_seed, rates.tx_octets_milli, now));
                p->set_egress_errored_packets(counter(0, rates.tx_errors_milli, now));
                p->set_egress_discarded_packets(counter(0, rates.tx_discards_milli, now));
                p->set_egress_speed_kbps(out->speed_kbps);
            }
            break;
        }
        default:
            break;
    }
}

// A hop that did not answer, as traceroute's "*": no name, no address, no round trip, an empty
// record of the profile asked for.
template <class HopT>
void silent_hop(const HopT &hop, size_t index, int profile, wire::Hop *h)
{
    h->set_hostname("*");
    h->set_node_type(wire::NODE_TYPE_TRACEROUTE);
    h->set_index(static_cast<uint32_t>(index + 1));
    h->set_ttl(hop.ttl);
    h->set_status(wire_enum<wire::NodeStatus>(KAVU_PT_NODE_RC_FAIL));
    h->set_profile_type(wire_enum<wire::ProfileType>(profile));
    set_address(h->mutable_echo()->mutable_reachability_address(),
                unspecified<std::remove_cvref_t<decltype(hop.address)>>());
    set_empty_profile(profile, h);
}

// The signature of a path by names, to compare paths across networks.
template <class PathT>
std::vector<std::string> signature(const Network &net, const PathT &path)
{
    std::vector<std::string> names;
    auto name = [&](int f) { return f < 0 ? std::string() : net.interfaces[f].name; };
    for (const auto &h : path.hops) {
        names.push_back(net.nodes[h.node].name + "|" + name(h.ingress) + "|" + name(h.egress));
    }
    names.push_back(std::to_string(static_cast<int>(path.outcome)));
    return names;
}

}  // namespace

std::string printable(const std::string &text, size_t limit)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

grpc::Status check_request(const wire::TraceRequest &r, TraceQuery *query)
{
    uint64_t v = 0;
    using R = wire::TraceRequest;
    using F = wire::Flow;
    if (r.profile() == wire::PROFILE_TYPE_UNSPECIFIED) {
        return invalid("request.profile", "missing");
    }
    if (r.profile() < wire::PROFILE_TYPE_ECHO || r.profile() > wire::PROFILE_TYPE_PERFMON) {
        return invalid("request.profile",
                       std::to_string(r.profile()) +
                           " is not a profile type (PROFILE_TYPE_ECHO to PROFILE_TYPE_PERFMON)");
    }
    query->profile = r.profile() - wire::PROFILE_TYPE_ECHO;
    if (r.has_timeout_seconds() && r.timeout_seconds() == 0) {
        return invalid("request.timeout_seconds", "0 gives the trace no time (1 to 65535 seconds)");
    }
    if (auto s =
            ranged(r, &R::has_timeout_seconds, &R::timeout_seconds, "request.timeout_seconds", 1, 65535, &v);
        !s.ok()) {
        return s;
    }
    query->timeout = static_cast<int>(v);
    if (!r.has_flow()) {
        return invalid("request.flow", "missing");
    }
    const F &flow = r.flow();
    if (flow.protocol() == wire::IP_PROTOCOL_UNSPECIFIED) {
        return invalid("request.flow.protocol", "missing");
    }
    if (flow.protocol() != wire::IP_PROTOCOL_TCP && flow.protocol() != wire::IP_PROTOCOL_UDP) {
        return invalid("request.flow.protocol", std::to_string(flow.protocol()) +
                                                    " is not IP_PROTOCOL_TCP (6) or IP_PROTOCOL_UDP (17)");
    }
    query->flow.protocol = static_cast<uint8_t>(flow.protocol());
    if (auto s = ranged(flow, &F::has_source_port, &F::source_port, "request.flow.source_port", 0, 65535, &v);
        !s.ok()) {
        return s;
    }
    query->flow.source_port = static_cast<uint16_t>(v);
    if (auto s = ranged(flow, &F::has_destination_port, &F::destination_port, "request.flow.destination_port",
                        0, 65535, &v);
        !s.ok()) {
        return s;
    }
    query->flow.destination_port = static_cast<uint16_t>(v);
    common::IpAddress source, destination;
    if (auto s = address(flow, true, &query->family, &source); !s.ok()) {
        return s;
    }
    if (auto s = address(flow, false, &query->family, &destination); !s.ok()) {
        return s;
    }
    if (query->family == common::IpFamily::v6) {
        query->flow6.source = source;
        query->flow6.destination = destination;
        query->flow6.source_port = query->flow.source_port;
        query->flow6.destination_port = query->flow.destination_port;
        query->flow6.protocol = query->flow.protocol;
    } else {
        query->flow.source = source.v4_host();
        query->flow.destination = destination.v4_host();
    }
    return check_probe_options(r, query);
}

grpc::Status check_probe_options(const wire::TraceRequest &r, TraceQuery *query)
{
    using R = wire::TraceRequest;
    uint64_t v = 0;
    query->asked = 0;
    // A present option: its range, its bit among those asked for, its value.
    auto option = [&](bool (R::*has)() const, uint32_t (R::*get)() const, const char *name, uint64_t low,
                      uint64_t high, unsigned bit) -> std::optional<grpc::Status> {
        if (!(r.*has)()) {
            return std::nullopt;
        }
        if (auto s = ranged(r, has, get, name, low, high, &v); !s.ok()) {
            return s;
        }
        query->asked |= bit;
        return grpc::Status::OK;
    };
    if (auto s = option(&R::has_first_ttl, &R::first_ttl, "request.first_ttl", 1, 255, kProbeFirstTtl)) {
        if (!s->ok()) {
            return *s;
        }
        query->first_ttl = static_cast<unsigned>(v);
    }
    if (auto s =
            option(&R::has_max_ttl, &R::max_ttl, "request.max_ttl", query->first_ttl, 255, kProbeMaxTtl)) {
        if (!s->ok()) {
            return *s;
        }
        query->max_ttl = static_cast<unsigned>(v);
    }
    if (auto s = option(&R::has_wait_ms, &R::wait_ms, "request.wait_ms", 1, 60000, kProbeWait)) {
        if (!s->ok()) {
            return *s;
        }
        query->wait_ms = static_cast<unsigned>(v);
    }
    if (auto s = option(&R::has_probes_per_hop, &R::probes_per_hop, "request.probes_per_hop", 1, 10,
                        kProbesPerHop)) {
        if (!s->ok()) {
            return *s;
        }
        query->probes_per_hop = static_cast<unsigned>(v);
    }
    if (auto s = option(&R::has_tos, &R::tos, "request.tos", 0, 255, kProbeTos)) {
        if (!s->ok()) {
            return *s;
        }
        query->tos = static_cast<unsigned>(v);
    }
    if (r.has_source_interface()) {
        const std::string &name = r.source_interface();
        const bool printable =
            std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != '/'; });
        if (name.empty() || name.size() > 15 || !printable) {
            return invalid("request.source_interface",
                           "is not an interface name (1 to 15 printable bytes without spaces or '/')");
        }
        query->source_interface = name;
        query->asked |= kProbeSourceInterface;
    }
    return grpc::Status::OK;
}

grpc::Status refuse_unfamiliar(const TraceQuery &query, unsigned families)
{
    const bool v6 = query.family == common::IpFamily::v6;
    if ((families & (v6 ? kTraceIpv6 : kTraceIpv4)) != 0) {
        return grpc::Status::OK;
    }
    return invalid("request.flow.source.family",
                   std::string(family_enum_name(query.family)) + ": this element does not trace " +
                       common::family_name(query.family) + " flows (it traces " +
                       ((families & kTraceIpv4) != 0 ? "IPv4" : "IPv6") + " flows only)");
}

grpc::Status refuse_unhonoured(const TraceQuery &query, unsigned honoured)
{
    static constexpr struct {
        unsigned bit;
        const char *field;
    } kFields[] = {
        {kProbeFirstTtl, "request.first_ttl"},
        {kProbeMaxTtl, "request.max_ttl"},
        {kProbeWait, "request.wait_ms"},
        {kProbesPerHop, "request.probes_per_hop"},
        {kProbeTos, "request.tos"},
        {kProbeSourceInterface, "request.source_interface"},
    };
    for (const auto &f : kFields) {
        if ((query.asked & f.bit) != 0 && (honoured & f.bit) == 0) {
            return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                std::string("this element cannot honour ") + f.field);
        }
    }
    return grpc::Status::OK;
}

namespace {

template <class FlowT, class PathT>
void write_answer_of(const Network &net, const PathT &path, const TraceQuery &q, const FlowT &flow,
                     int64_t now, int64_t last_change, wire::TraceResponse *response, uint64_t probe_seed)
{
    unsigned ok = 0, errored = 0, no_data = 0, traceroute_only = 0;
    const uint64_t hash = flow_hash(flow);
    FlowState state;
    const double rate = static_cast<double>(20000 + (hash >> 8) % 80000) *
                        (1 + 0.1 * std::sin(2 * std::numbers::pi * static_cast<double>(now) / 600 +
                                            static_cast<double>(hash % 1000) / 1000 * 2 * std::numbers::pi));
    state.packet_size = static_cast<double>(64 + (hash >> 24) % 1437);
    state.packets = std::max(1.0, std::round(rate * kPerfmonInterval / state.packet_size));
    // Links with jitter or loss give each answer's probes fates of their own.
    const std::vector<ProbeFate> fates =
        net.varying_links ? probe_fates(net, flow, path, probe_seed) : std::vector<ProbeFate>();
    // The hops from first_ttl to max_ttl: a longer path is cut there, its TTL run out. A hop
    // before first_ttl is measured all the same (the flow's figures build up along the path)
    // but neither listed nor counted.
    const size_t end = std::min<size_t>(path.hops.size(), q.max_ttl);
    for (size_t i = 0; i < end; ++i) {
        const bool listed = i + 1 >= q.first_ttl;
        const unsigned counted[] = {ok, errored, no_data, traceroute_only};
        wire::Hop unlisted;
        const auto &hop = path.hops[i];
        const Node &node = net.nodes[hop.node];
        auto *h = listed ? response->add_hops() : &unlisted;
        // A plain traceroute hop is known only by its probe's reply; a hop that runs path
        // trace gives its own view even when its probe's reply was lost, but no round trip.
        const bool replied = hop.heard && (fates.empty() || fates[i].answered);
        if (!hop.heard || (!replied && !node.pathtrace)) {
            silent_hop(hop, i, q.profile, h);
            traceroute_only += listed ? 1 : 0;
            measure(net, path, i, q, flow, now, false, state, h);
            continue;
        }
        h->set_hostname(node.name);
        h->set_index(static_cast<uint32_t>(i + 1));
        h->set_ttl(hop.ttl);
        if (replied) {
            set_round_trip(fates.empty() ? hop.delay_ms + hop.return_ms + node.response_ms : fates[i].rtt_ms,
                           h);
        }
        bool with_data = true;
        int status = KAVU_PT_NODE_RC_OK;
        if (!node.pathtrace) {
            h->set_node_type(wire::NODE_TYPE_TRACEROUTE);
            with_data = false;
            ++traceroute_only;
        } else {
            h->set_node_type(wire::NODE_TYPE_PATHTRACE);
            if (node.failure == Failure::error) {
                status = node.failure_status;
                with_data = false;
                ++errored;
            } else if (node.failure == Failure::no_data) {
                status = q.profile == PT_PROF_TYPE_PERFMON ? KAVU_PT_NODE_PERFMON_RC_RPT_NO_RECORD
                         : q.profile == PT_PROF_TYPE_ECHO  ? KAVU_PT_NODE_RC_OK
                                                           : KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR;
                with_data = false;
                ++no_data;
            } else {
                ++ok;
            }
        }
        // The status as the C record holds it: 8 signed bits (a status of 200 is -56).
        h->set_status(wire_enum<wire::NodeStatus>(static_cast<int8_t>(static_cast<uint8_t>(status))));
        h->set_profile_type(wire_enum<wire::ProfileType>(q.profile));
        auto *echo = h->mutable_echo();
        set_address(echo->mutable_reachability_address(), hop.address);
        // A plain traceroute hop tells only the address it answered from.
        if (node.pathtrace && hop.ingress >= 0) {
            echo->set_ingress_interface(net.interfaces[hop.ingress].name);
        }
        if (node.pathtrace && hop.egress >= 0) {
            echo->set_egress_interface(net.interfaces[hop.egress].name);
        }
        measure(net, path, i, q, flow, now, with_data, state, h);
        if (!listed) {
            ok = counted[0];
            errored = counted[1];
            no_data = counted[2];
            traceroute_only = counted[3];
        }
    }
    response->set_route_index(0);
    response->set_profile(wire_enum<wire::ProfileType>(q.profile));
    set_route_outcome(path.hops.size() > end ? Outcome::ttl_expired : path.outcome, response);
    response->set_nodes_successful(ok);
    response->set_nodes_errored(errored);
    response->set_nodes_no_data(no_data);
    response->set_non_pathtrace_nodes(traceroute_only);
    response->set_collection_time(now);
    response->set_last_route_change_time(last_change);
}

}  // namespace

void write_answer(const Network &net, const Path &path, const TraceQuery &q, int64_t now, int64_t last_change,
                  wire::TraceResponse *response, uint64_t probe_seed)
{
    write_answer_of(net, path, q, q.flow, now, last_change, response, probe_seed);
}

void write_answer(const Network &net, const Path6 &path, const TraceQuery &q, int64_t now,
                  int64_t last_change, wire::TraceResponse *response, uint64_t probe_seed)
{
    write_answer_of(net, path, q, q.flow6, now, last_change, response, probe_seed);
}

void NetworkHistory::push(std::shared_ptr<const Network> network, int64_t loaded_at)
{
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(network), loaded_at});
    while (entries_.size() > 8) {
        entries_.pop_front();
    }
}

std::shared_ptr<const Network> NetworkHistory::current() const
{
    std::lock_guard lock(mutex_);
    return entries_.empty() ? nullptr : entries_.back().network;
}

template <class FlowT>
auto NetworkHistory::trace_of(const FlowT &flow, int64_t *last_change,
                              std::shared_ptr<const Network> *network) const
{
    std::deque<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries = entries_;
    }
    if (network != nullptr) {
        *network = entries.back().network;
    }
    auto path = trace(*entries.back().network, flow);
    const auto newest = signature(*entries.back().network, path);
    *last_change = entries.back().loaded_at;
    for (size_t k = entries.size() - 1; k > 0; --k) {
        const Network &older = *entries[k - 1].network;
        if (signature(older, trace(older, flow)) != newest) {
            break;
        }
        *last_change = entries[k - 1].loaded_at;
    }
    return path;
}

Path NetworkHistory::trace_with_change(const Flow &flow, int64_t *last_change,
                                       std::shared_ptr<const Network> *network) const
{
    return trace_of(flow, last_change, network);
}

Path6 NetworkHistory::trace_with_change(const Flow6 &flow, int64_t *last_change,
                                        std::shared_ptr<const Network> *network) const
{
    return trace_of(flow, last_change, network);
}

}  // namespace kavu::emulator
