// The live backend: the receiving element's walk along the path, each hop's own view from its
// kernel, the probes for the hops without an element, and the answer.
#include "live_backend.hpp"

#include <arpa/inet.h>
#include <cap-ng.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kavu_pathtrace_constants.h"
#include "kavu_types.h"
#include "pathtrace.grpc.pb.h"

namespace kavu::live {

namespace {

using emulator::set_empty_profile;
using emulator::set_round_trip;
constexpr unsigned kInitialTtl = 64;                                       // what Linux sends with
constexpr uint8_t kIcmpHostUnreachable = 1, kIcmp6AddressUnreachable = 3;  // a neighbour not found
// How long a probe to a destination past its last router waits for that router's host
// unreachable: traceroute's own wait.
constexpr std::chrono::milliseconds kResolveWait{5000};
// Helper threads per trace: its probes and the early calls' dispatcher.
constexpr unsigned kHelpersPerTrace = 2;

uint32_t u32(uint64_t v)
{
    return static_cast<uint32_t>(v);
}  // a 32-bit counter wraps
uint32_t percent(double v)
{
    return static_cast<uint32_t>(std::clamp(std::lround(v), 0L, 100L));
}

// The wire value of a C library enumeration value (the wire keeps 0 for "unspecified").
template <class E>
E wire_enum(int c_value)
{
    return static_cast<E>(c_value + 1);
}

int64_t unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void set_address(wire::IpAddress *a, const IpAddress &address)
{
    a->set_family(address.is_v6() ? wire::ADDRESS_FAMILY_IPV6 : wire::ADDRESS_FAMILY_IPV4);
    a->set_address(address.to_string());
}

// The unset address of the family: what a hop without an address reports.
IpAddress none_of(IpFamily family)
{
    return family == IpFamily::v6 ? IpAddress::v6({}) : IpAddress{};
}

bool loopback(const IpAddress &a)
{
    static const IpAddress v6_loopback = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    return a.is_v4() ? a.bytes()[0] == 127 : a == v6_loopback;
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

// An interface's name by its index (no dump of every link and its counters); "" once it is gone.
std::string link_name(int index)
{
    char name[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(index), name) != nullptr ? name : "";
}

// The profile of a hop that has nothing to report: zero records, as the model's.
int no_data_status(int profile)
{
    return profile == PT_PROF_TYPE_PERFMON ? KAVU_PT_NODE_PERFMON_RC_RPT_NO_RECORD
           : profile == PT_PROF_TYPE_ECHO  ? KAVU_PT_NODE_RC_OK
                                           : KAVU_PT_NODE_SYSTEM_RC_RESP_NULL_PTR;
}

// A plain traceroute hop from a probe reply; a hop that never answered has no address.
void probed_hop(const ProbeReply &reply, unsigned ttl, int profile, wire::Hop *h)
{
    const bool answered = reply.kind != ProbeReply::Kind::none;
    h->set_hostname(answered ? reply.from.to_string() : "*");
    h->set_node_type(wire::NODE_TYPE_TRACEROUTE);
    h->set_ttl(ttl);
    if (answered) {
        set_round_trip(reply.rtt_ms, h);
    }
    h->set_status(wire_enum<wire::NodeStatus>(answered ? KAVU_PT_NODE_RC_OK : KAVU_PT_NODE_RC_FAIL));
    h->set_profile_type(wire_enum<wire::ProfileType>(profile));
    set_address(h->mutable_echo()->mutable_reachability_address(),
                answered ? reply.from : none_of(reply.from.family()));
    set_empty_profile(profile, h);
}

// The flow of a trace request.
FiveTuple query_flow(const emulator::TraceQuery &q)
{
    if (q.family == IpFamily::v6) {
        const auto &f = q.flow6;
        return {f.source, f.destination, f.source_port, f.destination_port, f.protocol, f.flow_label};
    }
    const auto &f = q.flow;
    return {IpAddress::v4(f.source), IpAddress::v4(f.destination), f.source_port, f.destination_port,
            f.protocol};
}

// The interface a flow from its source arrives by at this host: none for its own flow, the one
// facing a source on its subnets, else the one the route back to the source leaves by.
int arrival_interface(const std::vector<InterfaceAddress> &addresses, const FiveTuple &flow)
{
    if (is_local(addresses, flow.source)) {
        return 0;
    }
    if (const int on = interface_toward(addresses, flow.source); on != 0) {
        return on;
    }
    std::string error;
    const FiveTuple back{none_of(flow.family()), flow.source,   flow.destination_port,
                         flow.source_port,       flow.protocol, flow.flow_label};
    const auto reverse = route_lookup(back, 0, &error);
    return reverse && reverse->kind == RouteKind::forward ? reverse->oif : 0;
}

}  // namespace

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

namespace {

// The budget of a backend: one probe reserved per TTL that a trace probes (1 to max_ttl - 1),
// max_traces traces at once.
BudgetLimits budget_limits(const LiveOptions &options)
{
    BudgetLimits limits = options.budget;
    limits.trace_probes = std::clamp(options.max_ttl, 1, 255) - 1;
    limits.running = options.max_traces;
    return limits;
}

}  // namespace

LiveBackend::LiveBackend(const LiveOptions &options, std::unique_ptr<Prober> prober)
    : options_(options),
      budget_(budget_limits(options)),
      prober_(std::move(prober)),
      cpu_(std::make_unique<CpuSampler>(options.cpu_period)),
      helpers_(static_cast<unsigned>(std::max(options.max_traces, 1)) * kHelpersPerTrace,
               static_cast<size_t>(std::max(options.max_traces, 1)) * kHelpersPerTrace)
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    hostname_ = name;
    options_.max_ttl = std::clamp(options_.max_ttl, 1, 255);
}

void LiveBackend::start()
{
    prober_->start();
}

void LiveBackend::housekeeping()
{
    cpu_->sample_if_due();
}

grpc::Status LiveBackend::allowed(const IpAddress &destination) const
{
    if (options_.allowed_destinations.empty() ||
        std::any_of(options_.allowed_destinations.begin(), options_.allowed_destinations.end(),
                    [&](const common::IpPrefix &p) { return p.contains(destination); })) {
        return grpc::Status::OK;
    }
    return grpc::Status(
        grpc::StatusCode::PERMISSION_DENIED,
        "destination " + destination.to_string() + " is outside the prefixes this element traces");
}

grpc::Status LiveBackend::local_hop(const FiveTuple &flow, int profile, const IpAddress &previous_hop,
                                    unsigned ttl, wire::TraceHopResponse *out,
                                    const std::optional<IpAddress> &link_local_next_hop)
{
    std::string error;
    const auto addresses = read_addresses(&error);
    if (!addresses) {
        return grpc::Status(grpc::StatusCode::INTERNAL, error);
    }
    // The ingress interface: the one facing the previous hop, or the source; a flow this
    // host sends has none.
    int iif = 0;
    if (link_local_next_hop) {
        // The previous hop forwards to this link-local address: the flow comes in by the
        // interface holding it (one that faces the previous hop, where more than one does).
        const int toward = interface_toward(*addresses, previous_hop);
        for (const InterfaceAddress &a : *addresses) {
            if (a.address == *link_local_next_hop && (iif == 0 || a.index == toward)) {
                iif = a.index;
            }
        }
        if (iif == 0) {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "link-local next hop " + link_local_next_hop->to_string() +
                                    " is none of this element's addresses");
        }
    } else if (!unset(previous_hop)) {
        iif = interface_toward(*addresses, previous_hop);
        if (iif == 0) {
            return grpc::Status(
                grpc::StatusCode::FAILED_PRECONDITION,
                "previous hop " + previous_hop.to_string() + " is on none of this element's subnets");
        }
    } else {
        iif = arrival_interface(*addresses, flow);
    }
    const auto route = route_lookup(flow, iif, &error);
    if (!route) {
        return grpc::Status(grpc::StatusCode::INTERNAL, error);
    }
    const int oif = route->kind == RouteKind::forward ? route->oif : 0;
    auto *h = out->mutable_hop();
    h->set_hostname(hostname_);
    h->set_node_type(wire::NODE_TYPE_PATHTRACE);
    h->set_ttl(ttl);
    h->set_profile_type(wire_enum<wire::ProfileType>(profile));
    auto *echo = h->mutable_echo();
    // The address the hop answers a probe from, as traceroute shows it: the destination's
    // own (its reply comes from the address probed); a router's ICMP error leaves from the
    // address its kernel picks for the way back to the source, or the ingress interface's
    // with icmp_errors_use_inbound_ifaddr.
    // An ICMPv6 error leaves from the source address the kernel selects on the ingress
    // interface (when the route back names no preferred source): the ingress interface's
    // address, as an ICMP error with icmp_errors_use_inbound_ifaddr.
    const bool v6 = flow.family() == IpFamily::v6;
    const IpAddress nothing = none_of(flow.family());
    IpAddress answering = nothing;
    if (route->kind == RouteKind::local) {
        answering = flow.destination;
    } else if (iif != 0) {
        // Without a route back to the source the hop cannot answer at all: silent.
        const auto back = route_lookup(
            {nothing, flow.source, 0, 0, v6 ? uint8_t{IPPROTO_ICMPV6} : uint8_t{IPPROTO_ICMP}}, 0, &error);
        const bool inbound =
            v6 ||
            read_file("/proc/sys/net/ipv4/icmp_errors_use_inbound_ifaddr").value_or("1").substr(0, 1) != "0";
        answering = back && back->kind == RouteKind::no_route  ? nothing
                    : inbound || !back || unset(back->prefsrc) ? address_of(*addresses, iif, flow.family())
                                                               : back->prefsrc;
    } else {
        answering = !unset(route->prefsrc)              ? route->prefsrc
                    : is_local(*addresses, flow.source) ? flow.source
                                                        : nothing;
    }
    set_address(echo->mutable_reachability_address(), answering);
    if (iif != 0) {
        echo->set_ingress_interface(link_name(iif));
    }
    if (oif != 0) {
        echo->set_egress_interface(link_name(oif));
    }

    switch (route->kind) {
        case RouteKind::forward:
            if (!unset(route->gateway)) {
                out->set_next(wire::NEXT_HOP_FORWARD);
                set_address(out->mutable_next_hop(), route->gateway);
                set_address(out->mutable_egress_address(), address_of(*addresses, oif, flow.family()));
            } else {
                out->set_next(wire::NEXT_HOP_DELIVERED);  // onto the destination's own subnet
            }
            break;
        case RouteKind::local:
            out->set_next(wire::NEXT_HOP_DELIVERED);
            break;
        case RouteKind::no_route:
            out->set_next(wire::NEXT_HOP_NO_ROUTE);
            break;
    }

    // The requested profile from the kernel; what cannot be read leaves the hop without data.
    int status = KAVU_PT_NODE_RC_OK;
    const int64_t now = unix_now();
    switch (profile) {
        case PT_PROF_TYPE_SYSTEM_CPU: {
            const auto load = cpu_->load();
            auto *c = h->mutable_cpu();
            c->set_collection_time(load ? now : 0);
            c->set_one_minute_percent(load ? percent(load->one_minute) : 0);
            c->set_five_minute_percent(load ? percent(load->five_minutes) : 0);
            status = load ? status : no_data_status(profile);
            break;
        }
        case PT_PROF_TYPE_SYSTEM_MEMORY: {
            const auto memory = memory_percent(&error);
            auto *m = h->mutable_memory();
            m->set_collection_time(memory ? now : 0);
            m->set_used_percent(memory ? percent(*memory) : 0);
            status = memory ? status : no_data_status(profile);
            break;
        }
        case PT_PROF_TYPE_SYSTEM_INTF: {
            // Read again now: an interface that vanished since the route lookup fails the hop.
            std::optional<Link> in, egress;
            if ((iif != 0 && !(in = read_link(iif, &error))) ||
                (oif != 0 && !(egress = read_link(oif, &error)))) {
                status = KAVU_PT_NODE_RC_FAIL;
                set_empty_profile(profile, h);
                break;
            }
            auto *f = h->mutable_interface();
            f->set_collection_time(now);
            f->set_ingress_octets(in ? u32(in->counters.rx_bytes) : 0);
            f->set_egress_octets(egress ? u32(egress->counters.tx_bytes) : 0);
            f->set_ingress_errored_packets(in ? u32(in->counters.rx_errors) : 0);
            f->set_egress_errored_packets(egress ? u32(egress->counters.tx_errors) : 0);
            f->set_ingress_discarded_packets(in ? u32(in->counters.rx_dropped) : 0);
            f->set_egress_discarded_packets(egress ? u32(egress->counters.tx_dropped) : 0);
            f->set_ingress_speed_kbps(in ? in->speed_kbps : 0);
            f->set_egress_speed_kbps(egress ? egress->speed_kbps : 0);
            break;
        }
        case PT_PROF_TYPE_PERFMON: {
            const auto counters = conntrack_.lookup(flow);
            auto *m = h->mutable_perfmon();
            set_address(m->mutable_source(), flow.source);
            set_address(m->mutable_destination(), flow.destination);
            m->set_source_port(flow.source_port);
            m->set_destination_port(flow.destination_port);
            m->set_direction(wire_enum<wire::FlowDirection>(PT_PERFMON_FLOW_DIRN_INPUT));
            if (!counters || !counters->accounted) {
                m->set_collection_time(0);
                status = no_data_status(profile);
                break;
            }
            m->set_collection_time(now);
            m->set_packets(counters->packets);
            m->set_bytes(counters->bytes);
            m->set_forwarding_status(route->kind == RouteKind::no_route ? "Dropped: no route" : "Forwarded");
            m->set_ttl(ttl);
            m->set_flow_count(1);
            m->set_protocol(static_cast<wire::IpProtocol>(flow.protocol));
            break;
        }
        default:
            break;
    }
    h->set_status(wire_enum<wire::NodeStatus>(status));
    return grpc::Status::OK;
}

bool read_peers(const std::string &path, std::map<IpAddress, std::string> *peers, std::string *error)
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
        const auto parsed = IpAddress::parse(address);
        if (!(words >> target) || (words >> extra) || !parsed ||
            (target.rfind("unix:", 0) != 0 && target.find(':') == std::string::npos)) {
            *error =
                path + ":" + std::to_string(number) + ": want 'ADDRESS HOST:PORT' or 'ADDRESS unix:PATH'";
            return false;
        }
        (*peers)[*parsed] = target;
    }
    return true;
}

std::shared_ptr<grpc::Channel> LiveBackend::channel(const IpAddress &peer, const std::string &zone)
{
    // A link-local address with its zone: the interface it is reached by ("%25" is the URI's "%").
    std::string target =
        zone.empty() ? (peer.is_v6() ? "[" + peer.to_string() + "]" : peer.to_string()) + ":" +
                           std::to_string(options_.peer_port)
                     : "ipv6:[" + peer.to_string() + "%25" + zone + "]:" + std::to_string(options_.peer_port);
    if (!peers_.empty()) {
        const auto listed = peers_.find(peer);
        if (listed == peers_.end()) {
            return nullptr;  // not listed: no element there
        }
        target = listed->second;
    }
    std::lock_guard lock(channels_mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto key = std::make_pair(peer, zone);
    if (channels_.size() >= kMaxPeerChannels && channels_.find(key) == channels_.end()) {
        channels_.erase(
            std::min_element(channels_.begin(), channels_.end(), [](const auto &a, const auto &b) {
                return a.second.used < b.second.used;
            }));  // its connection closes once no call holds it
    }
    auto &entry = channels_[key];
    entry.used = now;
    auto &c = entry.channel;
    if (!c) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 120000);  // an idle peer's connection closes
        if (!options_.peer_tls_name.empty()) {
            args.SetSslTargetNameOverride(options_.peer_tls_name);
        }
        args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
        // Subchannels of its own, not gRPC's process-wide pool: a channel made again for an
        // address where nothing listened starts a connection at once, and cannot inherit the
        // reconnect backoff of a subchannel that the closed channel left in that pool.
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        // A peer that refused a connection is tried again soon: an element that has just
        // started is heard by the next trace, not after minutes of backoff.
        args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
        args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
        args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
        // A unix socket is this host's own: no TLS on it.
        const bool local = target.rfind("unix:", 0) == 0;
        c = grpc::CreateCustomChannel(
            target, peer_credentials_ && !local ? peer_credentials_ : grpc::InsecureChannelCredentials(),
            args);
    }
    return c;
}

std::shared_ptr<grpc::Channel> LiveBackend::prepare_call(const IpAddress &peer,
                                                         std::chrono::system_clock::time_point call_deadline,
                                                         grpc::ClientContext *context,
                                                         const std::string &zone)
{
    auto to = channel(peer, zone);
    if (!to) {
        return nullptr;
    }
    context->set_deadline(call_deadline);
    // A token travels only where nobody can read it on the way.
    const auto listed = peers_.find(peer);
    const bool local = loopback(peer) || (listed != peers_.end() && listed->second.rfind("unix:", 0) == 0);
    if (!peer_token_.empty() && (peer_credentials_ || local)) {
        context->AddMetadata("authorization", "Bearer " + peer_token_);
    }
    return to;
}

grpc::Status LiveBackend::checked_answer(const IpAddress &peer, const std::shared_ptr<grpc::Channel> &to,
                                         const grpc::Status &status, wire::TraceHopResponse *response,
                                         bool *not_running, const std::string &zone)
{
    *not_running = false;
    if (!status.ok()) {
        // Nothing listens when the connection itself was refused (or the unix socket is not
        // there); a server that answered UNAVAILABLE, or a connection whose handshake failed
        // or timed out, has an element behind it that is busy or slow, not absent.
        const std::string &m = status.error_message();
        *not_running = status.error_code() == grpc::StatusCode::UNAVAILABLE &&
                       (m.find("Connection refused") != std::string::npos ||
                        m.find("No route to host") != std::string::npos ||
                        m.find("No such file or directory") != std::string::npos);
        if (*not_running) {
            // A channel left open to an address without an element would try to connect
            // there again and again in the background (each try a SYN to that host).
            std::lock_guard lock(channels_mutex_);
            if (const auto it = channels_.find(std::make_pair(peer, zone));
                it != channels_.end() && it->second.channel == to) {
                channels_.erase(it);
            }
        }
        return status;
    }
    // Only a complete answer is used; anything else counts as no element there.
    const bool forward = response->next() == wire::NEXT_HOP_FORWARD;
    if (!response->has_hop() || response->next() == wire::NEXT_HOP_UNSPECIFIED ||
        !response->hop().has_ttl() ||
        (forward && (!IpAddress::parse(response->next_hop().address(), peer.family()) ||
                     !IpAddress::parse(response->egress_address().address(), peer.family())))) {
        return grpc::Status(grpc::StatusCode::DATA_LOSS,
                            "incomplete TraceHop answer from " + peer.to_string());
    }
    return status;
}

grpc::Status LiveBackend::ask_peer(const IpAddress &peer, const wire::TraceHopRequest &request,
                                   wire::TraceHopResponse *response,
                                   std::chrono::system_clock::time_point call_deadline,
                                   grpc::ClientContext *context, bool *not_running, const std::string &zone)
{
    const auto to = prepare_call(peer, call_deadline, context, zone);
    if (!to) {
        *not_running = true;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no element listed for " + peer.to_string());
    }
    const grpc::Status status = wire::PathTracePeerService::NewStub(to)->TraceHop(context, request, response);
    return checked_answer(peer, to, status, response, not_running, zone);
}

grpc::Status LiveBackend::trace_hop(const wire::TraceHopRequest &r, wire::TraceHopResponse *response)
{
    const auto &f = r.flow();
    const auto source = IpAddress::parse(f.source().address()),
               destination = IpAddress::parse(f.destination().address()),
               previous = IpAddress::parse(r.previous_hop().address());
    if (!source) {
        return invalid("flow.source", "not an IPv4 or IPv6 address");
    }
    if (!destination || destination->family() != source->family()) {
        return invalid("flow.destination", "not an address of the source's family");
    }
    if (!previous || unset(*previous) || previous->family() != source->family()) {
        return invalid("previous_hop", "not an address of the flow's family");
    }
    if (!prober_->probes(source->family())) {
        return invalid("flow", std::string("this element cannot trace ") +
                                   common::family_name(source->family()) + " flows (its kernel has no IPv6)");
    }
    if (!f.has_source_port() || !f.has_destination_port() || f.source_port() > 65535 ||
        f.destination_port() > 65535) {
        return invalid("flow ports", "missing or over 65535");
    }
    if (f.protocol() != wire::IP_PROTOCOL_TCP && f.protocol() != wire::IP_PROTOCOL_UDP) {
        return invalid("flow.protocol", "neither TCP nor UDP");
    }
    if (r.profile() < wire::PROFILE_TYPE_ECHO || r.profile() > wire::PROFILE_TYPE_PERFMON) {
        return invalid("profile", "out of range");
    }
    if (r.ttl() < 1 || r.ttl() > 255) {
        return invalid("ttl", std::to_string(r.ttl()) + " is out of range (1 to 255)");
    }
    std::optional<IpAddress> link_local_next_hop;
    if (r.has_link_local_next_hop()) {
        link_local_next_hop = IpAddress::parse(r.link_local_next_hop().address());
        if (!link_local_next_hop || !link_local(*link_local_next_hop) || !source->is_v6()) {
            return invalid("link_local_next_hop", "not a link-local IPv6 address of an IPv6 flow");
        }
    }
    const FiveTuple flow{*source, *destination, static_cast<uint16_t>(f.source_port()),
                         static_cast<uint16_t>(f.destination_port()), static_cast<uint8_t>(f.protocol())};
    if (auto s = allowed(flow.destination); !s.ok()) {
        return s;
    }
    Slot slot(hop_calls_, options_.max_traces * kHopCallsPerTrace);
    if (!slot.held()) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "this element is serving as many TraceHop calls as it may (" +
                                std::to_string(options_.max_traces * kHopCallsPerTrace) + ")");
    }
    return local_hop(flow, static_cast<int>(r.profile()) - 1, *previous, r.ttl(), response,
                     link_local_next_hop);
}

namespace {

// What the walk asks a next hop's element: the flow, the profile, the address the flow
// arrives from and the TTL it arrives with.
wire::TraceHopRequest hop_request(const FiveTuple &flow, int profile, const wire::IpAddress &previous,
                                  unsigned ttl)
{
    wire::TraceHopRequest ask;
    auto *f = ask.mutable_flow();
    set_address(f->mutable_source(), flow.source);
    set_address(f->mutable_destination(), flow.destination);
    f->set_source_port(flow.source_port);
    f->set_destination_port(flow.destination_port);
    f->set_protocol(static_cast<wire::IpProtocol>(flow.protocol));
    ask.set_profile(wire_enum<wire::ProfileType>(profile));
    *ask.mutable_previous_hop() = previous;
    ask.set_ttl(ttl);
    return ask;
}

struct HopCounts {
    unsigned ok = 0, errored = 0, no_data = 0, traceroute_only = 0;
};

// The route summary's fields besides its outcome.
void finish_answer(int profile, const HopCounts &counts, wire::TraceResponse *response)
{
    response->set_route_index(0);
    response->set_profile(wire_enum<wire::ProfileType>(profile));
    response->set_nodes_successful(counts.ok);
    response->set_nodes_errored(counts.errored);
    response->set_nodes_no_data(counts.no_data);
    response->set_non_pathtrace_nodes(counts.traceroute_only);
    response->set_collection_time(unix_now());
    response->set_last_route_change_time(0);
}

// A hop whose element is there but could not be heard: a path-trace hop that failed, at the
// address it was asked at, without interfaces or measurement.
void unheard_hop(const IpAddress &address, unsigned ttl, int profile, wire::Hop *h)
{
    h->set_hostname(address.to_string());
    h->set_node_type(wire::NODE_TYPE_PATHTRACE);
    h->set_ttl(ttl);
    h->set_status(wire_enum<wire::NodeStatus>(KAVU_PT_NODE_RC_FAIL));
    h->set_profile_type(wire_enum<wire::ProfileType>(profile));
    set_address(h->mutable_echo()->mutable_reachability_address(), address);
    set_empty_profile(profile, h);
}

}  // namespace

// The elements further along the path, asked ahead of the walk as the probes give their
// addresses. The hop the probe with TTL t found is asked at that address, as arriving with TTL
// 64 - t on the link that holds that address (the address itself names the link, since the
// hop before forwards to it as its gateway). The walk takes an early answer only where it
// would ask that very address with that TTL (after an element it asks the next hop, its
// gateway, which is the address on the link it comes over; after a hop without an element it
// asks the address the probes found).
class LiveBackend::EarlyAsks {
  public:
    struct Ask {
        IpAddress peer;
        unsigned ttl = 0;
        wire::TraceHopRequest request;
        grpc::ClientContext context;
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<wire::PathTracePeerService::Stub> stub;
        grpc::Status status;
        bool not_running = false;
        wire::TraceHopResponse answer;
        std::promise<void> done;
        std::shared_future<void> ready = done.get_future().share();
    };

    EarlyAsks(LiveBackend &backend, const FiveTuple &flow, int profile,
              std::chrono::system_clock::time_point deadline, ProbeProgress &progress)
        : backend_(backend), flow_(flow), profile_(profile), deadline_(deadline), progress_(progress)
    {
        // On one of the backend's helper threads, which stay between traces (a thread made
        // per trace cost more than the probes took); without one free, no early call.
        std::lock_guard lock(mutex_);
        if (backend_.helpers_.submit([this] {
                run();
                ended();
            })) {
            ++running_;
        }
    }
    EarlyAsks(const EarlyAsks &) = delete;
    EarlyAsks &operator=(const EarlyAsks &) = delete;
    ~EarlyAsks() { finish(); }

    // The early call for the hop at this index of the walk (the element's own hop is 0), if
    // one was made with this address and TTL; null when its probe has not come back yet.
    Ask *find(size_t index, const IpAddress &peer, unsigned ttl)
    {
        std::lock_guard lock(mutex_);
        const auto it = asks_.find(index);
        return it != asks_.end() && it->second->peer == peer && it->second->ttl == ttl ? it->second.get()
                                                                                       : nullptr;
    }
    // Cancels the calls still running (the walk is done with them) and waits until every
    // call has ended; the probe run ends by the trace's deadline.
    void finish()
    {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            for (auto &[index, ask] : asks_) {
                ask->context.TryCancel();
            }
        }
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return running_ == 0; });
    }

  private:
    // Each time-exceeded reply as it comes (the walk asks the first next hop itself at once:
    // from the one after it on) is asked about at once, and so is the destination's own
    // reply: past a router that delivers onto its link the walk asks the destination's
    // address too, as the address it arrives from, and nothing listening there (a plain host)
    // is the common answer, which costs a connection attempt. The calls are gRPC's callback
    // calls, all in flight together without a thread each.
    void run()
    {
        std::vector<bool> taken;
        while (const auto i = progress_.next_answered(&taken)) {
            const size_t t = *i + 1;
            std::optional<ProbeReply> reply;
            progress_.known(*i, &reply);
            const bool router =
                reply && reply->kind == ProbeReply::Kind::time_exceeded && !unset(reply->from);
            const bool destination =
                reply && reply->kind == ProbeReply::Kind::reached && reply->from == flow_.destination;
            // Every probe past the destination reaches it too: only the first is the path's.
            if (t < 2 || !(router || destination) || (destination && t >= destination_at_)) {
                continue;
            }
            if (destination) {
                destination_at_ = t;
            }
            if (!ask(t, reply->from)) {
                break;
            }
        }
    }

  public:
    // Asks the element at peer about the hop at index t of the walk, arriving with TTL 64 - t
    // on the link that holds peer (see above); false once the walk is done.
    bool ask(size_t t, const IpAddress &peer)
    {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || asks_.count(t) != 0) {
                return !finished_;
            }
        }
        // Made whole before it is listed (under the lock, which the call's end takes before
        // it reads the call: gRPC's own ordering is not one ThreadSanitizer sees).
        auto owned = std::make_unique<Ask>();
        Ask *ask = owned.get();
        ask->peer = peer;
        ask->ttl = kInitialTtl - static_cast<unsigned>(t);
        wire::IpAddress at;
        set_address(&at, peer);
        ask->request = hop_request(flow_, profile_, at, ask->ttl);
        const auto call_deadline =
            std::min(deadline_, std::chrono::system_clock::now() + backend_.options_.peer_deadline);
        ask->channel = backend_.prepare_call(ask->peer, call_deadline, &ask->context);
        if (ask->channel) {
            ask->stub = wire::PathTracePeerService::NewStub(ask->channel);
        } else {
            ask->not_running = true;
            ask->status =
                grpc::Status(grpc::StatusCode::UNAVAILABLE, "no element listed for " + ask->peer.to_string());
            ask->done.set_value();
        }
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return false;
            }
            asks_.emplace(t, std::move(owned));
            if (!ask->channel) {
                return true;
            }
            ++running_;
        }
        ask->stub->async()->TraceHop(
            &ask->context, &ask->request, &ask->answer, [this, ask](grpc::Status status) {
                {
                    std::lock_guard lock(mutex_);
                }
                ask->status =
                    backend_.checked_answer(ask->peer, ask->channel, status, &ask->answer, &ask->not_running);
                ask->done.set_value();
                ended();
            });
        return true;
    }

  private:
    // Under the lock: once finish() sees the last one end, this object may go at once.
    void ended()
    {
        std::lock_guard lock(mutex_);
        --running_;
        ended_.notify_all();
    }

    LiveBackend &backend_;
    const FiveTuple flow_;
    const int profile_;
    const std::chrono::system_clock::time_point deadline_;
    ProbeProgress &progress_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool finished_ = false;
    size_t running_ = 0;                // the producer's task and the calls in flight
    size_t destination_at_ = SIZE_MAX;  // the lowest TTL that reached the destination (producer's own)
    std::map<size_t, std::unique_ptr<Ask>> asks_;
};

LiveBackend::Heard LiveBackend::ask_heard(const IpAddress &peer, const wire::TraceHopRequest &request,
                                          wire::TraceHopResponse *answer,
                                          std::chrono::system_clock::time_point deadline, EarlyAsks *early,
                                          size_t index, bool patient, const std::string &zone)
{
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    const auto began = system_clock::now();
    // An early call asked without the link-local next hop, which the element must confirm.
    if (auto *ahead = request.has_link_local_next_hop() ? nullptr : early->find(index, peer, request.ttl())) {
        ahead->ready.wait();
        if (ahead->status.ok()) {
            *answer = std::move(ahead->answer);
            return Heard::answered;
        }
        if (ahead->not_running) {
            return Heard::not_running;
        }
    }
    const auto give_up = std::min(deadline, began + 4 * options_.peer_deadline);
    thread_local std::minstd_rand jitter(std::random_device{}());
    auto pause = milliseconds(20);
    for (int attempt = 1; system_clock::now() < give_up; ++attempt) {
        grpc::ClientContext context;
        bool not_running = false;
        const auto call_deadline = std::min(give_up, system_clock::now() + attempt * options_.peer_deadline);
        const grpc::Status status =
            ask_peer(peer, request, answer, call_deadline, &context, &not_running, zone);
        if (status.ok()) {
            return Heard::answered;
        }
        if (not_running) {
            return Heard::not_running;
        }
        const auto code = status.error_code();
        if (!patient && code != grpc::StatusCode::RESOURCE_EXHAUSTED) {
            return Heard::not_running;
        }
        if (code == grpc::StatusCode::DEADLINE_EXCEEDED) {
            continue;  // slow: at once again, with a longer deadline
        }
        if (code != grpc::StatusCode::RESOURCE_EXHAUSTED && code != grpc::StatusCode::UNAVAILABLE &&
            code != grpc::StatusCode::ABORTED) {
            return Heard::unheard;  // it answered, but not with its view
        }
        // Busy: a pause that doubles with each refusal (20 ms to 400 ms, jittered).
        const auto wait = milliseconds(pause.count() / 2 +
                                       static_cast<long>(jitter() % static_cast<unsigned>(pause.count())));
        if (system_clock::now() + wait >= give_up) {
            break;
        }
        std::this_thread::sleep_for(wait);
        pause = std::min(pause * 2, milliseconds(400));
    }
    return Heard::unheard;
}

grpc::Status LiveBackend::trace(const emulator::TraceQuery &query, wire::TraceResponse *response)
{
    return trace_streaming(query, response, [](const wire::Hop &) {});
}

grpc::Status LiveBackend::trace_streaming(const emulator::TraceQuery &query, wire::TraceResponse *response,
                                          const emulator::HopSink &on_hop)
{
    const FiveTuple flow = query_flow(query);
    if (auto s = allowed(flow.destination); !s.ok()) {
        return s;
    }
    // The time budget, at most a minute however long the caller would wait.
    const auto now = std::chrono::system_clock::now();
    const auto deadline = std::min(query.deadline, now + std::chrono::seconds(60));
    const auto probe_deadline = std::chrono::steady_clock::now() + (deadline - now);
    // Admitted with every probe the trace may send; waits its turn up to the deadline.
    ProbeBudget::Grant grant;
    if (auto s = budget_.admit(query.caller, probe_deadline, &grant, query.cancelled); !s.ok()) {
        return s;
    }

    // Probes carry the flow's own five fields when its source is this element or a host on
    // one of its subnets (whose replies pass through here); otherwise they leave from this
    // element's own address toward the destination.
    std::string error;
    FiveTuple probe_flow = flow;
    const auto addresses = read_addresses(&error);
    if (!addresses) {
        return grpc::Status(grpc::StatusCode::INTERNAL, error);
    }
    const int source_link = is_local(*addresses, flow.source) ? 0 : interface_toward(*addresses, flow.source);
    if (source_link != 0 && !is_local(*addresses, flow.destination) &&
        interface_toward(*addresses, flow.destination) == source_link) {
        // Two hosts of one subnet: the source's kernel delivers on the link, past no router.
        emulator::set_route_outcome(emulator::Outcome::reached, response);
        finish_answer(query.profile, {}, response);
        return grpc::Status::OK;
    }
    if (!is_local(*addresses, flow.source) && source_link == 0) {
        const auto own = route_lookup({none_of(flow.family()), flow.destination, flow.source_port,
                                       flow.destination_port, flow.protocol, flow.flow_label},
                                      0, &error);
        probe_flow.source = own && own->kind == RouteKind::forward ? own->prefsrc : none_of(flow.family());
    }
    // The probes leave by the egress and next hop of the flow's own route here (the kernel
    // would send a raw packet by its addresses alone, onto any equal-cost branch).
    Egress egress;
    std::optional<IpAddress> gateway;  // the first next hop, asked at once
    if (const auto route = route_lookup(flow, arrival_interface(*addresses, flow), &error);
        route && route->kind == RouteKind::forward) {
        if (!unset(route->gateway)) {
            gateway = route->gateway;
        }
        if (!unset(probe_flow.source)) {
            egress.oif = route->oif;
            egress.next_hop = gateway ? *gateway : flow.destination;
            if (is_local(*addresses, probe_flow.source)) {
                const auto raw = raw_route_lookup(probe_flow.source, flow.destination, route->oif, &error);
                egress.pinned = raw && raw->kind == RouteKind::forward && raw->oif == route->oif &&
                                raw->gateway == route->gateway;
            }
        }
    }
    // A flow from this element's own address starts at the next router, as its kernel sends
    // it (traceroute from here lists no hop for here). Hop h of the answer (traceroute's TTL h)
    // is position h - 1 + skipped of the walk; the walk ends at the request's max_ttl.
    const size_t skipped = is_local(*addresses, flow.source) ? 1 : 0;
    const size_t limit = std::min<size_t>(static_cast<size_t>(options_.max_ttl), query.max_ttl + skipped);
    const ProbeSettings settings{std::chrono::milliseconds(query.wait_ms.value_or(0)),
                                 static_cast<uint8_t>(query.tos.value_or(0))};
    ProbeProgress progress;
    std::promise<void> probing;
    std::future<void> probes = probing.get_future();
    const auto probe = [&] {
        prober_->trace(probe_flow, 1, static_cast<int>(limit) - 1, probe_deadline, egress, &grant, &progress,
                       settings);
        probing.set_value();
    };
    if (unset(probe_flow.source) || limit <= 1) {
        progress.finish({});
        probing.set_value();
    } else if (!helpers_.submit(probe)) {
        probes = std::async(std::launch::async, probe);
    }
    EarlyAsks early(*this, flow, query.profile, deadline, progress);
    if (gateway && !link_local(*gateway) && limit > 1) {
        // The walk's first call (its own hop is worked out meanwhile): the same as the walk
        // makes once it has its own hop, asked at the gateway, which names the link as well
        // as the address the flow leaves from (a link-local one the walk asks on its link).
        early.ask(1, *gateway);
    }

    // The walk: position p of the path is p routers away from here (this element is 0) and is
    // what the probe with TTL p found. A position is given by the element there where one
    // answers, otherwise by the probes; after a hop without an element the element at the
    // address the probes found next is asked, and its answer leads the walk on.
    using emulator::Outcome;  // how the trace ended, as the model reports it
    std::vector<wire::Hop> path;
    // Hops before the request's first_ttl are walked but neither listed nor counted.
    const auto listed = [&](size_t i) { return i + 1 >= query.first_ttl + skipped; };
    // Each hop goes to on_hop once it is final: its own view is in and its probe's reply
    // too (or the probes are done), in path order.
    size_t given = skipped;
    auto give = [&](bool wait) {
        for (; given < path.size(); ++given) {
            wire::Hop &h = path[given];
            std::optional<ProbeReply> reply;
            if (given > 0 && wait) {
                reply = progress.wait(given - 1);
            } else if (given > 0 && !progress.known(given - 1, &reply)) {
                return;
            }
            h.set_index(static_cast<uint32_t>(given + 1 - skipped));
            if (h.node_type() != wire::NODE_TYPE_TRACEROUTE) {
                // Hop p's probe reply, from the address it answers at, gives its round trip.
                // This element answers at once; a hop whose probe got no reply has no round
                // trip (a lost probe, as traceroute and mtr count it).
                h.clear_rtt_ms();
                h.clear_rtt_us();
                if (given == 0) {
                    set_round_trip(0, &h);
                } else if (reply && reply->kind != ProbeReply::Kind::none &&
                           reply->from.to_string() == h.echo().reachability_address().address()) {
                    set_round_trip(reply->rtt_ms, &h);
                }
            }
            // Found or timed by probes that could not carry the flow's own source.
            if (given > 0 && probe_flow.source != flow.source &&
                (h.node_type() == wire::NODE_TYPE_TRACEROUTE || h.has_rtt_us())) {
                h.set_probes_from_element(true);
            }
            if (listed(given)) {
                on_hop(h);
            }
        }
    };
    std::optional<bool> port_open;  // as the destination answered a probe
    // Past the router that delivers onto the destination's link: the destination's probe
    // tells whether a host holds the address. A router answers host unreachable only once its
    // neighbour resolution has failed (Linux: after three tries a second apart), later than a
    // probe waits, so a probe that got nothing is sent again with traceroute's own wait.
    const auto delivered = [&](size_t last) {
        const size_t at = last;  // the destination's probe: TTL last + 1
        std::optional<ProbeReply> beyond = at + 1 < limit ? progress.wait(at) : std::nullopt;
        if (!unset(probe_flow.source) && at + 1 < limit &&
            (!beyond || beyond->kind == ProbeReply::Kind::none) &&
            std::chrono::system_clock::now() < deadline) {
            progress.run();  // the prober is done with the grant
            if (grant.left() > 0 || grant.extend(1, probe_deadline)) {
                ProbeSettings patient = settings;
                patient.wait = settings.wait.count() > 0 ? settings.wait : kResolveWait;
                const int ttl = static_cast<int>(at) + 1;
                const ProbeRun again =
                    prober_->trace(probe_flow, ttl, ttl, probe_deadline, egress, &grant, nullptr, patient);
                if (!again.replies.empty()) {
                    beyond = again.replies[0];
                }
            }
        }
        if (beyond && beyond->kind == ProbeReply::Kind::reached) {
            port_open = beyond->open;
        }
        if (!beyond || beyond->kind != ProbeReply::Kind::unreachable) {
            return Outcome::reached;
        }
        // Its host unreachable comes from the router's own address (a hop already listed);
        // from another address it is a hop of its own.
        if (beyond->from.to_string() != path[last].echo().reachability_address().address()) {
            probed_hop(*beyond, kInitialTtl - static_cast<unsigned>(at + 1), query.profile,
                       &path.emplace_back());
        }
        return Outcome::unreachable;
    };
    wire::TraceHopResponse here;
    grpc::Status status = local_hop(flow, query.profile, none_of(flow.family()), kInitialTtl, &here);
    Outcome outcome = Outcome::reached;
    std::set<std::string> seen;
    std::set<IpAddress> not_running;  // addresses where nothing listens
    bool by_probes = false;
    while (status.ok()) {
        give(false);
        const size_t p = path.size() + (by_probes ? 0 : 1);  // the position asked next
        if (!by_probes) {
            path.push_back(here.hop());
            give(false);
            if (here.next() == wire::NEXT_HOP_DELIVERED) {
                outcome = Outcome::reached;
                // Delivered onto a link, not to itself: a router that owns the destination at
                // the far end of that link is the path's last hop (a plain host is not one).
                const auto &at = here.hop().echo().reachability_address().address();
                if (at != flow.destination.to_string() && here.hop().ttl() > 1 && path.size() < limit &&
                    std::chrono::system_clock::now() < deadline) {
                    wire::IpAddress destination;
                    set_address(&destination, flow.destination);
                    wire::TraceHopResponse last;
                    const unsigned ttl = here.hop().ttl() - 1U;
                    if (ask_heard(flow.destination, hop_request(flow, query.profile, destination, ttl), &last,
                                  deadline, &early, p, false) == Heard::answered &&
                        last.hop().echo().reachability_address().address() == destination.address()) {
                        path.push_back(last.hop());
                    } else {
                        outcome = delivered(path.size() - 1);
                    }
                }
                break;
            }
            if (here.next() == wire::NEXT_HOP_NO_ROUTE) {
                outcome = Outcome::no_route;
                break;
            }
            if (here.hop().ttl() <= 1 || path.size() >= limit) {
                outcome = Outcome::ttl_expired;
                break;
            }
            if (!seen.insert(here.egress_address().address()).second) {
                outcome = Outcome::loop;
                break;
            }
            if (std::chrono::system_clock::now() >= deadline) {
                status =
                    grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                 "the trace ran out of time after " + std::to_string(path.size()) + " hops");
                break;
            }
            const unsigned ttl = here.hop().ttl() - 1U;
            IpAddress peer = *IpAddress::parse(here.next_hop().address());
            wire::TraceHopRequest request = hop_request(flow, query.profile, here.egress_address(), ttl);
            std::string zone;
            if (link_local(peer)) {
                // Reachable on its link alone; the next router confirms that it holds it.
                *request.mutable_link_local_next_hop() = here.next_hop();
                if (path.size() == 1) {
                    zone = here.hop().echo().egress_interface();  // this element's own link
                } else {
                    // Another element's link: the next router is asked at the address its
                    // probe's reply came from; without one the walk goes on by the probes.
                    const auto probed = progress.wait(p - 1);
                    if (!probed || probed->kind == ProbeReply::Kind::none || unset(probed->from) ||
                        link_local(probed->from)) {
                        by_probes = true;
                        outcome = Outcome::ttl_expired;
                        continue;
                    }
                    peer = probed->from;
                }
            }
            wire::TraceHopResponse answer;
            switch (ask_heard(peer, request, &answer, deadline, &early, p, true, zone)) {
                case Heard::answered:
                    here = std::move(answer);
                    continue;
                case Heard::not_running:
                    not_running.insert(peer);
                    break;
                case Heard::unheard:
                    unheard_hop(peer, ttl, query.profile, &path.emplace_back());
                    break;
            }
            by_probes = true;
            outcome = Outcome::ttl_expired;
            continue;
        }
        // By the probes, from the hop after the last that was given.
        const auto probed = p == 0 ? std::nullopt : progress.wait(p - 1);
        if (!probed) {
            break;
        }
        const ProbeReply &reply = *probed;
        const unsigned ttl = kInitialTtl - static_cast<unsigned>(p);
        if (reply.kind == ProbeReply::Kind::reached) {
            // The destination's own reply ends the path but is not a hop of it (as the model's
            // paths end at the router that delivers).
            outcome = Outcome::reached;
            if (reply.from != flow.destination) {
                probed_hop(reply, ttl, query.profile, &path.emplace_back());
            }
            break;
        }
        if (reply.kind == ProbeReply::Kind::time_exceeded && not_running.count(reply.from) == 0 &&
            p < limit && std::chrono::system_clock::now() < deadline) {
            wire::IpAddress at;
            set_address(&at, reply.from);
            wire::TraceHopResponse answer;
            switch (ask_heard(reply.from, hop_request(flow, query.profile, at, ttl), &answer, deadline,
                              &early, p, true)) {
                case Heard::answered:
                    here = std::move(answer);
                    by_probes = false;
                    continue;
                case Heard::not_running:
                    not_running.insert(reply.from);
                    break;
                case Heard::unheard:
                    unheard_hop(reply.from, ttl, query.profile, &path.emplace_back());
                    continue;
            }
        }
        if (reply.kind == ProbeReply::Kind::unreachable) {
            // Host unreachable from the hop before: that router holds the destination's link
            // but no host there answers for the address (traceroute's !H at its address).
            const bool host =
                reply.icmp_code ==
                (reply.from.family() == IpFamily::v6 ? kIcmp6AddressUnreachable : kIcmpHostUnreachable);
            if (!host || path.empty() ||
                path.back().echo().reachability_address().address() != reply.from.to_string()) {
                probed_hop(reply, ttl, query.profile, &path.emplace_back());
            }
            outcome = host ? Outcome::unreachable : Outcome::no_route;
            break;
        }
        probed_hop(reply, ttl, query.profile, &path.emplace_back());
    }
    early.finish();
    if (probes.valid()) {
        probes.get();
    }
    const ProbeRun &run = progress.run();
    if (!status.ok()) {
        return status;
    }
    if (run.rate_limited) {  // the grant holds one probe per TTL: a fault, not a busy element
        return grpc::Status(grpc::StatusCode::INTERNAL, "the trace's probes ran out before its end");
    }
    give(true);

    HopCounts counts;
    for (size_t i = skipped; i < path.size(); ++i) {
        if (!listed(i)) {
            continue;
        }
        auto *h = response->add_hops();
        *h = std::move(path[i]);
        if (h->node_type() == wire::NODE_TYPE_TRACEROUTE) {
            ++counts.traceroute_only;
        } else if (h->status() == wire_enum<wire::NodeStatus>(KAVU_PT_NODE_RC_OK)) {
            ++counts.ok;
        } else if (h->status() == wire_enum<wire::NodeStatus>(no_data_status(query.profile))) {
            ++counts.no_data;
        } else {
            ++counts.errored;
        }
    }
    emulator::set_route_outcome(outcome, response);
    finish_answer(query.profile, counts, response);
    if (!port_open && !run.replies.empty() && run.replies.back().kind == ProbeReply::Kind::reached) {
        port_open = run.replies.back().open;
    }
    if (outcome == Outcome::reached && port_open) {
        response->set_destination_port_state(*port_open ? wire::PORT_STATE_OPEN : wire::PORT_STATE_CLOSED);
    }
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
        capng_apply(CAPNG_SELECT_BOUNDS);  // needs CAP_SETPCAP, which an unprivileged start lacks
    }
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (capng_have_capabilities(CAPNG_SELECT_CAPS) != CAPNG_NONE) {
        *error = "capabilities remain after dropping them";
        return false;
    }
    return true;
}

}  // namespace kavu::live
