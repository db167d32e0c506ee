// The live backend: the receiving element's walk along the path, each hop's own view from its
// kernel, the probes for the hops without an element, and the answer.
#include "live_backend.hpp"

#include <arpa/inet.h>
#include <cap-ng.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "kavu_pathtrace_constants.h"
#include "answer.hpp"
#include "pathtrace.grpc.pb.h"
#include "kavu_types.h"

namespace kavu::live {

namespace {

using emulator::format_ipv4;
using emulator::parse_ipv4;
using Next = wire::TraceHopResponse;

constexpr unsigned kInitialTtl = 64; // what Linux sends with

int32_t s8(unsigned v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
int32_t s16(unsigned v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int32_t s32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); } // a 32-bit counter wraps
int32_t port_to_wire(uint16_t port) { return static_cast<int16_t>(htons(port)); }

int32_t percent(double v) { return static_cast<int32_t>(std::clamp(std::lround(v), 0L, 100L)); }

int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void set_address(wire::NetworkAddressIDL *a, uint32_t address)
{
    a->set_family(AF_INET);
    a->set_addr(format_ipv4(address));
}

grpc::Status invalid(const std::string &field, const std::string &problem)
{
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, field + ": " + problem);
}

std::optional<std::string> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts a trace or TraceHop call for as long as it runs; over the bound it is refused.
class Slot {
public:
    Slot(std::atomic<int> &running, int bound) : running_(running), held_(running.fetch_add(1) < bound) {}
    ~Slot() { running_.fetch_sub(1); }
    bool held() const { return held_; }

private:
    std::atomic<int> &running_;
    bool held_;
};

std::string link_name(const std::vector<Link> &links, int index)
{
    for (const auto &l : links) {
        if (l.index == index) {
            return l.name;
        }
    }
    return "";
}

// The profile of a hop that has nothing to report: zero records, as the model's.
int no_data_status(int profile)
{
    return profile == PT_PROF_TYPE_PERFMON ? KAVU_PT_NODE_PERFMON_RC_RPT_NO_RECORD
           : profile == PT_PROF_TYPE_ECHO  ? KAVU_PT_NODE_RC_OK
                                           : KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR;
}

void empty_record(int profile, wire::PathTraceProfilesIDL *p)
{
    switch (profile) {
    case PT_PROF_TYPE_SYSTEM_CPU: p->mutable_cpuprofile()->set_collection_timestamp(0); break;
    case PT_PROF_TYPE_SYSTEM_MEMORY: p->mutable_memprofile()->set_collection_timestamp(0); break;
    case PT_PROF_TYPE_SYSTEM_INTF: p->mutable_intfprofile()->set_collection_timestamp(0); break;
    case PT_PROF_TYPE_PERFMON: p->mutable_perfmonprofile()->set_collection_timestamp(0); break;
    default: break;
    }
}

// A plain traceroute hop from a probe reply; a hop that never answered has no address.
void probed_hop(const ProbeReply &reply, unsigned ttl, int profile, wire::PathTraceNodeIDL *h)
{
    const bool answered = reply.kind != ProbeReply::Kind::none;
    h->set_hostname(answered ? format_ipv4(reply.from) : "*");
    h->set_node_type(PT_NODE_TYPE_TR);
    h->set_ip_ttl(s8(ttl));
    h->set_rtt(s16(static_cast<unsigned>(std::clamp(std::lround(reply.rtt_ms), 0L, 65535L))));
    h->set_node_status(answered ? KAVU_PT_NODE_RC_OK : KAVU_PT_NODE_RC_FAIL);
    auto *p = h->mutable_profiles();
    p->set_profile_type(profile);
    auto *echo = p->mutable_echoprofile();
    set_address(echo->mutable_reachability_addr(), answered ? reply.from : 0);
    echo->set_ingress_intf_name("");
    echo->set_egress_intf_name("");
    empty_record(profile, p);
}

} // namespace

std::unique_ptr<LiveBackend> LiveBackend::open(const LiveOptions &options, std::string *error)
{
    auto prober = Prober::open(options.probes, error);
    if (!prober) {
        return nullptr;
    }
    std::unique_ptr<LiveBackend> backend(new LiveBackend(options, std::move(prober)));
    if (!options.peer_ca.empty()) {
        grpc::SslCredentialsOptions ssl;
        const auto ca = read_file(options.peer_ca);
        if (!ca) {
            *error = "cannot read the peers' CA file " + options.peer_ca;
            return nullptr;
        }
        ssl.pem_root_certs = *ca;
        if (!options.client_cert.empty()) {
            const auto cert = read_file(options.client_cert), key = read_file(options.client_key);
            if (!cert || !key) {
                *error = "cannot read the element's certificate or key for its peer calls";
                return nullptr;
            }
            ssl.pem_cert_chain = *cert;
            ssl.pem_private_key = *key;
        }
        backend->peer_credentials_ = grpc::SslCredentials(ssl);
    }
    if (!options.peers_file.empty() && !read_peers(options.peers_file, &backend->peers_, error)) {
        return nullptr;
    }
    if (!options.peer_token_file.empty()) {
        auto token = read_file(options.peer_token_file);
        while (token && !token->empty() && (token->back() == '\n' || token->back() == '\r')) {
            token->pop_back();
        }
        if (!token || token->empty()) {
            *error = "cannot read a token from " + options.peer_token_file;
            return nullptr;
        }
        backend->peer_token_ = *token;
    }
    return backend;
}

LiveBackend::LiveBackend(const LiveOptions &options, std::unique_ptr<Prober> prober)
    : options_(options), prober_(std::move(prober))
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    hostname_ = name;
    options_.max_ttl = std::clamp(options_.max_ttl, 1, 255);
}

void LiveBackend::start()
{
    prober_->start();
    if (!cpu_) {
        cpu_ = std::make_unique<CpuSampler>(options_.cpu_period);
    }
}

grpc::Status LiveBackend::allowed(uint32_t destination) const
{
    if (options_.allowed_destinations.empty() ||
        std::any_of(options_.allowed_destinations.begin(), options_.allowed_destinations.end(),
                    [&](const emulator::Prefix &p) { return p.contains(destination); })) {
        return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "destination " + format_ipv4(destination) + " is outside the prefixes this element traces");
}

grpc::Status LiveBackend::local_hop(const FiveTuple &flow, int profile, uint32_t previous_hop, unsigned ttl,
                                    wire::TraceHopResponse *out)
{
    std::string error;
    const auto addresses = read_addresses(&error);
    if (!addresses) {
        return grpc::Status(grpc::StatusCode::INTERNAL, error);
    }
    // The ingress interface: the one facing the previous hop, or the source; a flow this
    // host sends has none.
    int iif = 0;
    if (previous_hop != 0) {
        iif = interface_toward(*addresses, previous_hop);
        if (iif == 0) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "previous hop " + format_ipv4(previous_hop) + " is on none of this element's subnets");
        }
    } else if (!is_local(*addresses, flow.source)) {
        iif = interface_toward(*addresses, flow.source);
        if (iif == 0) { // a source further away: the flow arrives where the route back leaves
            const FiveTuple back{0, flow.source, flow.destination_port, flow.source_port, flow.protocol};
            const auto reverse = route_lookup(back, 0, &error);
            iif = reverse && reverse->kind == RouteKind::forward ? reverse->oif : 0;
        }
    }
    const auto route = route_lookup(flow, iif, &error);
    const auto links = read_links(&error);
    if (!route || !links) {
        return grpc::Status(grpc::StatusCode::INTERNAL, error);
    }
    const int oif = route->kind == RouteKind::forward ? route->oif : 0;
    auto *h = out->mutable_hop();
    h->set_hostname(hostname_);
    h->set_node_type(PT_NODE_TYPE_PT);
    h->set_ip_ttl(s8(ttl));
    h->set_rtt(0);
    auto *p = h->mutable_profiles();
    p->set_profile_type(profile);
    auto *echo = p->mutable_echoprofile();
    uint32_t answering = iif != 0 ? address_of(*addresses, iif) : route->prefsrc;
    if (answering == 0) {
        answering = is_local(*addresses, flow.source) ? flow.source : 0;
    }
    set_address(echo->mutable_reachability_addr(), answering);
    echo->set_ingress_intf_name(link_name(*links, iif));
    echo->set_egress_intf_name(link_name(*links, oif));

    switch (route->kind) {
    case RouteKind::forward:
        if (route->gateway != 0) {
            out->set_next(Next::NEXT_FORWARD);
            out->set_next_hop(format_ipv4(route->gateway));
            out->set_egress_address(format_ipv4(address_of(*addresses, oif)));
        } else {
            out->set_next(Next::NEXT_DELIVERED); // onto the destination's own subnet
        }
        break;
    case RouteKind::local: out->set_next(Next::NEXT_DELIVERED); break;
    case RouteKind::no_route: out->set_next(Next::NEXT_NO_ROUTE); break;
    }

    // The requested profile from the kernel; what cannot be read leaves the hop without data.
    int status = KAVU_PT_NODE_RC_OK;
    const int64_t now = unix_now();
    switch (profile) {
    case PT_PROF_TYPE_SYSTEM_CPU: {
        const auto load = cpu_ ? cpu_->load() : std::nullopt;
        auto *c = p->mutable_cpuprofile();
        c->set_collection_timestamp(load ? now : 0);
        c->set_one_min_cpu_util(load ? percent(load->one_minute) : 0);
        c->set_five_min_cpu_util(load ? percent(load->five_minutes) : 0);
        status = load ? status : no_data_status(profile);
        break;
    }
    case PT_PROF_TYPE_SYSTEM_MEMORY: {
        const auto memory = memory_percent(&error);
        auto *m = p->mutable_memprofile();
        m->set_collection_timestamp(memory ? now : 0);
        m->set_proc_mem_util(memory ? percent(*memory) : 0);
        status = memory ? status : no_data_status(profile);
        break;
    }
    case PT_PROF_TYPE_SYSTEM_INTF: {
        // Read again now: an interface that vanished since the route lookup fails the hop.
        std::optional<Link> in, egress;
        if ((iif != 0 && !(in = read_link(iif, &error))) || (oif != 0 && !(egress = read_link(oif, &error)))) {
            status = KAVU_PT_NODE_RC_FAIL;
            empty_record(profile, p);
            break;
        }
        auto *f = p->mutable_intfprofile();
        f->set_collection_timestamp(now);
        f->set_octet_input_ingress(in ? s32(in->counters.rx_bytes) : 0);
        f->set_octet_output_egress(egress ? s32(egress->counters.tx_bytes) : 0);
        f->set_pkts_errored_ingress(in ? s32(in->counters.rx_errors) : 0);
        f->set_pkts_errored_egress(egress ? s32(egress->counters.tx_errors) : 0);
        f->set_pkts_discarded_ingress(in ? s32(in->counters.rx_dropped) : 0);
        f->set_pkts_discarded_egress(egress ? s32(egress->counters.tx_dropped) : 0);
        f->set_ingress_intf_speed(in ? s32(in->speed_kbps) : 0);
        f->set_egress_intf_speed(egress ? s32(egress->speed_kbps) : 0);
        break;
    }
    case PT_PROF_TYPE_PERFMON: {
        const auto counters = conntrack_.lookup(flow);
        auto *m = p->mutable_perfmonprofile();
        set_address(m->mutable_src_ip(), flow.source);
        set_address(m->mutable_dst_ip(), flow.destination);
        m->set_src_port(port_to_wire(flow.source_port));
        m->set_dst_port(port_to_wire(flow.destination_port));
        m->set_flow_dirn(PT_PERFMON_FLOW_DIRN_INPUT);
        if (!counters || !counters->accounted) {
            m->set_collection_timestamp(0);
            status = no_data_status(profile);
            break;
        }
        m->set_collection_timestamp(now);
        m->set_ip_packet_count(static_cast<int64_t>(std::min<uint64_t>(counters->packets, INT64_MAX)));
        m->set_ip_byte_count(static_cast<int64_t>(std::min<uint64_t>(counters->bytes, INT64_MAX)));
        m->set_route_fwd_status(route->kind == RouteKind::no_route ? "Dropped: no route" : "Forwarded");
        m->set_ip_ttl(s8(ttl));
        m->set_flow_count(1);
        m->set_protocol(flow.protocol);
        break;
    }
    default: break;
    }
    h->set_node_status(s8(static_cast<unsigned>(status)));
    return grpc::Status::OK;
}

bool read_peers(const std::string &path, std::map<uint32_t, std::string> *peers, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read the peers file " + path;
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, target, extra;
        if (!(words >> address)) {
            continue;
        }
        const auto parsed = parse_ipv4(address);
        if (!(words >> target) || (words >> extra) || !parsed ||
            (target.rfind("unix:", 0) != 0 && target.find(':') == std::string::npos)) {
            *error = path + ":" + std::to_string(number) + ": want 'ADDRESS HOST:PORT' or 'ADDRESS unix:PATH'";
            return false;
        }
        (*peers)[*parsed] = target;
    }
    return true;
}

std::shared_ptr<grpc::Channel> LiveBackend::channel(uint32_t peer)
{
    std::string target = format_ipv4(peer) + ":" + std::to_string(options_.peer_port);
    if (!peers_.empty()) {
        const auto listed = peers_.find(peer);
        if (listed == peers_.end()) {
            return nullptr; // not listed: no element there
        }
        target = listed->second;
    }
    std::lock_guard lock(channels_mutex_);
    auto &c = channels_[peer];
    if (!c) {
        grpc::ChannelArguments args;
        if (!options_.peer_tls_name.empty()) {
            args.SetSslTargetNameOverride(options_.peer_tls_name);
        }
        args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
        // A unix socket is this host's own: no TLS on it.
        const bool local = target.rfind("unix:", 0) == 0;
        c = grpc::CreateCustomChannel(
            target, peer_credentials_ && !local ? peer_credentials_ : grpc::InsecureChannelCredentials(), args);
    }
    return c;
}

grpc::Status LiveBackend::ask_peer(uint32_t peer, const wire::TraceHopRequest &request,
                                   wire::TraceHopResponse *response, std::chrono::system_clock::time_point deadline)
{
    const auto to = channel(peer);
    if (!to) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no element listed for " + format_ipv4(peer));
    }
    auto stub = wire::PathTrace::NewStub(to);
    grpc::ClientContext context;
    context.set_deadline(std::min(deadline, std::chrono::system_clock::now() + options_.peer_deadline));
    // A token travels only where nobody can read it on the way.
    const auto listed = peers_.find(peer);
    const bool local = (peer >> 24) == 127 || (listed != peers_.end() && listed->second.rfind("unix:", 0) == 0);
    if (!peer_token_.empty() && (peer_credentials_ || local)) {
        context.AddMetadata("authorization", "Bearer " + peer_token_);
    }
    grpc::Status status = stub->TraceHop(&context, request, response);
    if (!status.ok()) {
        return status;
    }
    // Only a complete answer is used; anything else counts as no element there.
    const bool forward = response->next() == Next::NEXT_FORWARD;
    if (!response->has_hop() || response->next() == Next::NEXT_UNSPECIFIED ||
        (forward && (!parse_ipv4(response->next_hop()) || !parse_ipv4(response->egress_address())))) {
        return grpc::Status(grpc::StatusCode::DATA_LOSS, "incomplete TraceHop answer from " + format_ipv4(peer));
    }
    return status;
}

grpc::Status LiveBackend::trace_hop(const wire::TraceHopRequest &r, wire::TraceHopResponse *response)
{
    FiveTuple flow;
    const auto source = parse_ipv4(r.src_ip()), destination = parse_ipv4(r.dst_ip()),
               previous = parse_ipv4(r.previous_hop());
    if (!source) {
        return invalid("src_ip", "not a dotted-decimal IPv4 address");
    }
    if (!destination) {
        return invalid("dst_ip", "not a dotted-decimal IPv4 address");
    }
    if (!previous || *previous == 0) {
        return invalid("previous_hop", "not a dotted-decimal IPv4 address");
    }
    if (r.src_port() > 65535 || r.dst_port() > 65535) {
        return invalid(r.src_port() > 65535 ? "src_port" : "dst_port", "over 65535");
    }
    if (r.protocol() != 6 && r.protocol() != 17) {
        return invalid("protocol", std::to_string(r.protocol()) + " is not TCP (6) or UDP (17)");
    }
    if (r.profile() > PT_PROF_TYPE_PERFMON) {
        return invalid("profile", std::to_string(r.profile()) + " is out of range (0 to 4)");
    }
    if (r.ttl() < 1 || r.ttl() > 255) {
        return invalid("ttl", std::to_string(r.ttl()) + " is out of range (1 to 255)");
    }
    flow = {*source, *destination, static_cast<uint16_t>(r.src_port()), static_cast<uint16_t>(r.dst_port()),
            static_cast<uint8_t>(r.protocol())};
    if (auto s = allowed(flow.destination); !s.ok()) {
        return s;
    }
    Slot slot(running_, options_.max_traces);
    if (!slot.held()) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "this element is serving as many calls as it may");
    }
    return local_hop(flow, static_cast<int>(r.profile()), *previous, r.ttl(), response);
}

grpc::Status LiveBackend::trace(const emulator::TraceQuery &query, wire::ExecuteRequestReply *response)
{
    const FiveTuple flow{query.flow.source, query.flow.destination, query.flow.source_port,
                         query.flow.destination_port, query.flow.protocol};
    if (auto s = allowed(flow.destination); !s.ok()) {
        return s;
    }
    Slot slot(running_, options_.max_traces);
    if (!slot.held()) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "this element is running as many traces as it may (" +
                                std::to_string(options_.max_traces) + ")");
    }
    // The time budget, at most a minute however long the caller would wait.
    const auto now = std::chrono::system_clock::now();
    const auto deadline = std::min(query.deadline, now + std::chrono::seconds(60));
    const auto probe_deadline = std::chrono::steady_clock::now() + (deadline - now);

    // Probes carry the flow's own five fields when its source is this element or a host on
    // one of its subnets (whose replies pass through here); otherwise they leave from this
    // element's own address toward the destination.
    std::string error;
    FiveTuple probe_flow = flow;
    const auto addresses = read_addresses(&error);
    if (!addresses) {
        return grpc::Status(grpc::StatusCode::INTERNAL, error);
    }
    if (!is_local(*addresses, flow.source) && interface_toward(*addresses, flow.source) == 0) {
        const auto own = route_lookup({0, flow.destination, flow.source_port, flow.destination_port, flow.protocol}, 0,
                                      &error);
        probe_flow.source = own && own->kind == RouteKind::forward ? own->prefsrc : 0;
    }
    std::future<ProbeRun> probes;
    if (probe_flow.source != 0) {
        probes = std::async(std::launch::async, [&] {
            return prober_->trace(probe_flow, 1, options_.max_ttl - 1, probe_deadline);
        });
    }

    // This element's own hop, then each next hop's element in turn.
    std::vector<wire::TraceHopResponse> hops(1);
    grpc::Status status = local_hop(flow, query.profile, 0, kInitialTtl, &hops[0]);
    bool probe_rest = false;
    using emulator::Outcome;
    Outcome outcome = Outcome::reached;
    std::set<std::string> seen;
    while (status.ok()) {
        const auto &last = hops.back();
        if (last.next() == Next::NEXT_DELIVERED) {
            outcome = Outcome::reached;
            break;
        }
        if (last.next() == Next::NEXT_NO_ROUTE) {
            outcome = Outcome::no_route;
            break;
        }
        const unsigned ttl = static_cast<uint8_t>(last.hop().ip_ttl()) - 1U;
        if (ttl == 0 || hops.size() >= static_cast<size_t>(options_.max_ttl)) {
            outcome = Outcome::ttl_expired;
            break;
        }
        if (!seen.insert(last.egress_address()).second) {
            outcome = Outcome::loop;
            break;
        }
        if (std::chrono::system_clock::now() >= deadline) {
            status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                  "the trace ran out of time after " + std::to_string(hops.size()) + " hops");
            break;
        }
        wire::TraceHopRequest ask;
        ask.set_src_ip(format_ipv4(flow.source));
        ask.set_dst_ip(format_ipv4(flow.destination));
        ask.set_src_port(flow.source_port);
        ask.set_dst_port(flow.destination_port);
        ask.set_protocol(flow.protocol);
        ask.set_profile(static_cast<uint32_t>(query.profile));
        ask.set_previous_hop(last.egress_address());
        ask.set_ttl(ttl);
        wire::TraceHopResponse answer;
        if (!ask_peer(*parse_ipv4(last.next_hop()), ask, &answer, deadline).ok()) {
            probe_rest = true; // no element there (or none in time): the probes tell the rest
            break;
        }
        hops.push_back(std::move(answer));
    }
    ProbeRun run;
    if (probes.valid()) {
        run = probes.get();
    }
    if (!status.ok()) {
        return status;
    }
    if (run.rate_limited) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "this element's probe budget is spent; try again in a few seconds");
    }

    auto *graph = response->mutable_graph();
    auto *list = graph->mutable_node_list();
    unsigned ok = 0, errored = 0, no_data = 0, traceroute_only = 0;
    for (size_t i = 0; i < hops.size(); ++i) {
        auto *h = list->add_entries()->mutable_hop();
        *h = hops[i].hop();
        h->set_node_index(s16(static_cast<unsigned>(i + 1)));
        // Hop i + 1 is i routers away from here; its probe reply, from its ingress address,
        // gives the round trip.
        if (i > 0 && i - 1 < run.replies.size() && run.replies[i - 1].kind != ProbeReply::Kind::none &&
            format_ipv4(run.replies[i - 1].from) == h->profiles().echoprofile().reachability_addr().addr()) {
            h->set_rtt(s16(static_cast<unsigned>(std::clamp(std::lround(run.replies[i - 1].rtt_ms), 0L, 65535L))));
        }
        const int node_status = static_cast<uint8_t>(h->node_status());
        if (node_status == KAVU_PT_NODE_RC_OK) {
            ++ok;
        } else if (node_status == no_data_status(query.profile)) {
            ++no_data;
        } else {
            ++errored;
        }
    }
    if (probe_rest) {
        // The probes from the hop after the last element that answered; the destination's
        // own reply ends the path but is not a hop of it (as the model's paths end at the
        // router that delivers).
        outcome = Outcome::ttl_expired;
        const unsigned arriving = static_cast<uint8_t>(hops.back().hop().ip_ttl()) - 1U;
        for (size_t t = hops.size(); t <= run.replies.size(); ++t) {
            const ProbeReply &reply = run.replies[t - 1];
            if (reply.kind == ProbeReply::Kind::reached) {
                outcome = Outcome::reached;
                if (reply.from == flow.destination) {
                    break;
                }
            }
            probed_hop(reply, arriving - static_cast<unsigned>(t - hops.size()), query.profile,
                       list->add_entries()->mutable_hop());
            auto *h = list->mutable_entries(list->entries_size() - 1)->mutable_hop();
            h->set_node_index(s16(static_cast<unsigned>(list->entries_size())));
            ++traceroute_only;
            if (reply.kind == ProbeReply::Kind::unreachable) {
                outcome = Outcome::no_route;
            }
        }
    }
    emulator::report_outcome(outcome, graph);
    graph->set_route_index(0);
    graph->set_profile(query.profile);
    graph->set_nodes_successful(s8(ok));
    graph->set_nodes_errored(s8(errored));
    graph->set_nodes_no_data(s8(no_data));
    graph->set_non_pt_nodes(s8(traceroute_only));
    graph->set_collection_timestamp(unix_now());
    graph->set_last_route_change_timestamp(0);
    return grpc::Status::OK;
}

bool drop_privileges(const std::string &user, std::string *error)
{
    capng_clear(CAPNG_SELECT_ALL);
    if (geteuid() == 0) {
        const passwd *pw = getpwnam(user.c_str());
        if (pw == nullptr) {
            *error = "no user '" + user + "' to run as (--user)";
            return false;
        }
        if (pw->pw_uid == 0) {
            *error = "--user names root; the element runs as an unprivileged user";
            return false;
        }
        if (capng_change_id(static_cast<int>(pw->pw_uid), static_cast<int>(pw->pw_gid),
                            static_cast<capng_flags_t>(CAPNG_DROP_SUPP_GRP | CAPNG_CLEAR_BOUNDING)) != 0) {
            *error = "cannot change to user '" + user + "' and drop every capability";
            return false;
        }
    } else if (capng_apply(CAPNG_SELECT_CAPS) != 0 || capng_apply(CAPNG_SELECT_AMBIENT) != 0) {
        *error = "cannot drop the element's capabilities";
        return false;
    } else {
        capng_apply(CAPNG_SELECT_BOUNDS); // needs CAP_SETPCAP, which an unprivileged start lacks
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (capng_have_capabilities(CAPNG_SELECT_CAPS) != CAPNG_NONE) {
        *error = "capabilities remain after dropping them";
        return false;
    }
    return true;
}

} // namespace kavu::live
