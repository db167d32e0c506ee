// Request checks, measurement models and the answer of the path-trace call.
//
// Wire widths: the s8 and s16 fields of the answer carry unsigned record values (TTL 200,
// hop counts, round-trip times) as the signed value of the same bits, which the client reads
// back unchanged. Ports travel as the raw 16 bits of a sockaddr_in port field, that is the
// network-order port read as a host number.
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
// A plain traceroute hop, an erroring hop and a hop with no data carry zero records.
#include "answer.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"

namespace kavu::emulator {

namespace {

constexpr int64_t kPerfmonInterval = 60;

grpc::Status invalid(const std::string &field, const std::string &problem)
{
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, field + ": " + problem);
}

// A signed field that must be present and fit [low, high].
template <class Message, class Has, class Get>
grpc::Status ranged(const Message &m, Has has, Get get, const std::string &field, int64_t low, int64_t high,
                    int64_t *out)
{
    if (!(m.*has)()) {
        return invalid(field, "missing");
    }
    const int64_t v = (m.*get)();
    if (v < low || v > high) {
        return invalid(field, std::to_string(v) + " is out of range (" + std::to_string(low) + " to " +
                                  std::to_string(high) + ")");
    }
    *out = v;
    return grpc::Status::OK;
}

grpc::Status address(const wire::PathSpecIDL &spec, bool source, uint32_t *out)
{
    const std::string field = source ? "request.pathspec.src_ip" : "request.pathspec.dst_ip";
    if (!(source ? spec.has_src_ip() : spec.has_dst_ip())) {
        return invalid(field, "missing");
    }
    const wire::NetworkAddressIDL &a = source ? spec.src_ip() : spec.dst_ip();
    if (!a.has_addr()) {
        return invalid(field + ".addr", "missing");
    }
    std::string text = a.addr();
    if (!text.empty() && text.back() == '\0') {
        text.pop_back(); // tolerate a sender that keeps the C text's zero byte
    }
    const auto parsed = parse_ipv4(text);
    if (!parsed) {
        std::string problem = "'";
        problem += printable(text, 40);
        problem += "' is not a dotted-decimal IPv4 address";
        return invalid(field + ".addr", problem);
    }
    *out = *parsed;
    return grpc::Status::OK;
}

uint16_t port_from_wire(int64_t v) { return ntohs(static_cast<uint16_t>(v)); }
int32_t port_to_wire(uint16_t port) { return static_cast<int16_t>(htons(port)); }
int32_t s8(unsigned v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
int32_t s16(unsigned v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
int32_t percent(double v) { return static_cast<int32_t>(std::clamp(std::lround(v), 0L, 100L)); }

__extension__ typedef unsigned __int128 u128;

// A 32-bit counter that has counted rate_milli / 1000 per second since the epoch.
uint32_t counter(uint32_t seed, uint64_t rate_milli, int64_t t)
{
    const u128 counted = static_cast<u128>(rate_milli) * static_cast<u128>(std::max<int64_t>(t, 0)) / 1000;
    return static_cast<uint32_t>(seed + static_cast<uint64_t>(counted));
}

void set_address(wire::NetworkAddressIDL *a, uint32_t address)
{
    a->set_family(AF_INET);
    a->set_addr(format_ipv4(address));
}

// The flow as the performance monitor sees it, carried from hop to hop.
struct FlowState {
    double packets = 0;
    double packet_size = 0;
    uint8_t dscp = 0;
};

const char *forwarding_status(const Path &path, size_t index)
{
    if (index + 1 < path.hops.size()) {
        return "Forwarded";
    }
    switch (path.outcome) {
    case Outcome::reached: return "Forwarded";
    case Outcome::no_route: return "Dropped: no route";
    case Outcome::loop: return "Forwarded: routing loop";
    case Outcome::ttl_expired: return "Dropped: TTL expired";
    }
    return "";
}

void measure(const Network &net, const Path &path, size_t index, const TraceQuery &q, int64_t now,
             bool with_data, FlowState &state, wire::PathTraceProfilesIDL *profiles)
{
    const Hop &hop = path.hops[index];
    const Node &node = net.nodes[hop.node];
    const Interface *in = hop.ingress >= 0 ? &net.interfaces[hop.ingress] : nullptr;
    const Interface *out = hop.egress >= 0 ? &net.interfaces[hop.egress] : nullptr;
    const double t = static_cast<double>(now);
    switch (q.profile) {
    case PT_PROF_TYPE_SYSTEM_CPU: {
        auto *p = profiles->mutable_cpuprofile();
        p->set_collection_timestamp(with_data ? now : 0);
        p->set_one_min_cpu_util(with_data ? percent(node.cpu.mean(t, 60)) : 0);
        p->set_five_min_cpu_util(with_data ? percent(node.cpu.mean(t, 300)) : 0);
        break;
    }
    case PT_PROF_TYPE_SYSTEM_MEMORY: {
        auto *p = profiles->mutable_memprofile();
        p->set_collection_timestamp(with_data ? now : 0);
        p->set_proc_mem_util(with_data ? percent(node.memory.at(t)) : 0);
        break;
    }
    case PT_PROF_TYPE_SYSTEM_INTF: {
        auto *p = profiles->mutable_intfprofile();
        const bool i = with_data && in != nullptr, o = with_data && out != nullptr;
        p->set_collection_timestamp(with_data ? now : 0);
        p->set_octet_input_ingress(i ? s32(counter(in->counter_seed, in->rx_octets_milli, now)) : 0);
        p->set_octet_output_egress(o ? s32(counter(out->counter_seed, out->tx_octets_milli, now)) : 0);
        p->set_pkts_errored_ingress(i ? s32(counter(0, in->rx_errors_milli, now)) : 0);
        p->set_pkts_errored_egress(o ? s32(counter(0, out->tx_errors_milli, now)) : 0);
        p->set_pkts_discarded_ingress(i ? s32(counter(0, in->rx_discards_milli, now)) : 0);
        p->set_pkts_discarded_egress(o ? s32(counter(0, out->tx_discards_milli, now)) : 0);
        p->set_ingress_intf_speed(i ? s32(in->speed_kbps) : 0);
        p->set_egress_intf_speed(o ? s32(out->speed_kbps) : 0);
        break;
    }
    case PT_PROF_TYPE_PERFMON: {
        auto *p = profiles->mutable_perfmonprofile();
        const double arriving = state.packets;
        const double dropped = std::round(arriving * node.drop_ratio);
        state.packets = std::max(0.0, arriving - dropped);
        const uint8_t dscp = state.dscp;
        if (node.set_dscp) {
            state.dscp = *node.set_dscp;
        }
        set_address(p->mutable_src_ip(), q.flow.source);
        set_address(p->mutable_dst_ip(), q.flow.destination);
        p->set_src_port(port_to_wire(q.flow.source_port));
        p->set_dst_port(port_to_wire(q.flow.destination_port));
        p->set_collection_timestamp(with_data ? now : 0);
        p->set_loss_of_measurement_confidence(0);
        p->set_media_stop_event_occured(0);
        const double bytes = std::round(arriving * state.packet_size);
        p->set_ip_packet_drop_count(with_data ? static_cast<int64_t>(dropped) : 0);
        p->set_ip_byte_count(with_data ? static_cast<int64_t>(bytes) : 0);
        p->set_ip_packet_count(with_data ? static_cast<int64_t>(arriving) : 0);
        p->set_ip_byte_rate(with_data ? static_cast<int32_t>(std::llround(bytes / kPerfmonInterval)) : 0);
        p->set_route_fwd_status(with_data ? forwarding_status(path, index) : "");
        p->set_ip_dscp(with_data ? s8(dscp) : 0);
        p->set_ip_ttl(with_data ? s8(hop.ttl) : 0);
        p->set_flow_count(with_data ? 1 : 0);
        p->set_flow_dirn(PT_PERFMON_FLOW_DIRN_INPUT);
        p->set_protocol(with_data ? q.flow.protocol : 0);
        break;
    }
    default:
        break;
    }
}

// The signature of a path by names, to compare paths across networks.
std::vector<std::string> signature(const Network &net, const Path &path)
{
    std::vector<std::string> names;
    auto name = [&](int f) { return f < 0 ? std::string() : net.interfaces[f].name; };
    for (const Hop &h : path.hops) {
        names.push_back(net.nodes[h.node].name + "|" + name(h.ingress) + "|" + name(h.egress));
    }
    names.push_back(std::to_string(static_cast<int>(path.outcome)));
    return names;
}

} // namespace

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

grpc::Status check_request(const wire::ExecuteRequestCall &call, TraceQuery *query)
{
    if (!call.has_request()) {
        return invalid("request", "missing");
    }
    const wire::PathTraceRequestIDL &r = call.request();
    int64_t v = 0;
    using R = wire::PathTraceRequestIDL;
    using S = wire::PathSpecIDL;
    if (auto s = ranged(r, &R::has_profile, &R::profile, "request.profile", PT_PROF_TYPE_ECHO,
                        PT_PROF_TYPE_PERFMON, &v);
        !s.ok()) {
        return s;
    }
    query->profile = static_cast<int>(v);
    if (auto s = ranged(r, &R::has_timeout, &R::timeout, "request.timeout", INT16_MIN, INT16_MAX, &v); !s.ok()) {
        return s;
    }
    query->timeout = static_cast<int>(v);
    if (!r.has_pathspec()) {
        return invalid("request.pathspec", "missing");
    }
    const S &spec = r.pathspec();
    if (!spec.has_protocol()) {
        return invalid("request.pathspec.protocol", "missing");
    }
    if (spec.protocol() != PT_PROT_TYPE_TCP && spec.protocol() != PT_PROT_TYPE_UDP) {
        return invalid("request.pathspec.protocol", std::to_string(spec.protocol()) + " is not TCP (6) or UDP (17)");
    }
    query->flow.protocol = static_cast<uint8_t>(spec.protocol());
    if (auto s = ranged(spec, &S::has_src_port, &S::src_port, "request.pathspec.src_port", INT16_MIN, INT16_MAX, &v);
        !s.ok()) {
        return s;
    }
    query->flow.source_port = port_from_wire(v);
    if (auto s = ranged(spec, &S::has_dst_port, &S::dst_port, "request.pathspec.dst_port", INT16_MIN, INT16_MAX, &v);
        !s.ok()) {
        return s;
    }
    query->flow.destination_port = port_from_wire(v);
    if (auto s = address(spec, true, &query->flow.source); !s.ok()) {
        return s;
    }
    return address(spec, false, &query->flow.destination);
}

void write_answer(const Network &net, const Path &path, const TraceQuery &q, int64_t now, int64_t last_change,
                  wire::PathTraceGraphIDL *graph)
{
    unsigned ok = 0, errored = 0, no_data = 0, traceroute_only = 0;
    const uint64_t hash = flow_hash(q.flow);
    FlowState state;
    const double rate = static_cast<double>(20000 + (hash >> 8) % 80000) *
                        (1 + 0.1 * std::sin(2 * std::numbers::pi * static_cast<double>(now) / 600 +
                                            static_cast<double>(hash % 1000) / 1000 * 2 * std::numbers::pi));
    state.packet_size = static_cast<double>(64 + (hash >> 24) % 1437);
    state.packets = std::max(1.0, std::round(rate * kPerfmonInterval / state.packet_size));
    auto *list = graph->mutable_node_list();
    for (size_t i = 0; i < path.hops.size(); ++i) {
        const Hop &hop = path.hops[i];
        const Node &node = net.nodes[hop.node];
        auto *h = list->add_entries()->mutable_hop();
        h->set_hostname(node.name);
        h->set_node_index(s16(static_cast<unsigned>(i + 1)));
        h->set_ip_ttl(s8(hop.ttl));
        const double rtt = 2 * hop.delay_ms + node.response_ms;
        h->set_rtt(s16(static_cast<unsigned>(std::clamp(std::lround(rtt), 0L, 65535L))));
        bool with_data = true;
        int status = KAVU_PT_NODE_RC_OK;
        if (!node.pathtrace) {
            h->set_node_type(PT_NODE_TYPE_TR);
            with_data = false;
            ++traceroute_only;
        } else {
            h->set_node_type(PT_NODE_TYPE_PT);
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
        h->set_node_status(s8(static_cast<unsigned>(status)));
        auto *profiles = h->mutable_profiles();
        profiles->set_profile_type(q.profile);
        auto *echo = profiles->mutable_echoprofile();
        const int answering = hop.ingress >= 0 ? hop.ingress : node.interfaces.front();
        set_address(echo->mutable_reachability_addr(), net.interfaces[answering].address);
        // A plain traceroute hop tells only the address it answered from.
        echo->set_ingress_intf_name(node.pathtrace && hop.ingress >= 0 ? net.interfaces[hop.ingress].name : "");
        echo->set_egress_intf_name(node.pathtrace && hop.egress >= 0 ? net.interfaces[hop.egress].name : "");
        measure(net, path, i, q, now, with_data, state, profiles);
    }
    graph->set_route_index(0);
    graph->set_profile(q.profile);
    // How each outcome is reported: a loop, and a TTL that ran out, as PT_ROUTE_RC_FAIL.
    static constexpr struct {
        Outcome outcome;
        int route_status, traceroute_status;
    } kReported[] = {
        {Outcome::reached, PT_ROUTE_RC_OK, PT_TR_COMPLETE},
        {Outcome::no_route, PT_ROUTE_RC_ENOROUTE, PT_TR_ERROR},
        {Outcome::loop, PT_ROUTE_RC_FAIL, PT_TR_ERROR},
        {Outcome::ttl_expired, PT_ROUTE_RC_FAIL, PT_TR_TIMEOUT},
    };
    for (const auto &r : kReported) {
        if (r.outcome == path.outcome) {
            graph->set_route_status(r.route_status);
            graph->set_traceroute_status(r.traceroute_status);
        }
    }
    graph->set_nodes_successful(s8(ok));
    graph->set_nodes_errored(s8(errored));
    graph->set_nodes_no_data(s8(no_data));
    graph->set_non_pt_nodes(s8(traceroute_only));
    graph->set_collection_timestamp(now);
    graph->set_last_route_change_timestamp(last_change);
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

Path NetworkHistory::trace_with_change(const Flow &flow, int64_t *last_change,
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
    Path path = trace(*entries.back().network, flow);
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

} // namespace kavu::emulator
