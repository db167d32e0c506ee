// The live backend (kavu-element --linux): answers the path-trace call for the Linux network
// the element runs on.
//
// The element that receives a trace looks the flow up in its own kernel (the route for the
// flow as it arrives from its source, five fields and incoming interface), then asks the
// element of each next hop for that hop's own view over TraceHop, on the peer port (the
// element's own listening port unless set) at the next hop's address, with the element's
// own TLS and credentials and a short deadline. Probes that carry the flow's five fields give
// each hop's round trip (a hop whose probe got no reply has none, as a lost probe) and the hops
// where no element answers (plain traceroute hops). Probes
// carry the flow's exact five fields when its source is this element or a host on one of its
// own subnets (the element is its first router, and the replies to that host pass through
// it); a flow from further away is probed from the element's own address with the flow's
// protocol and ports, and past an equal-cost split such probes may hash onto another branch
// than the flow's.
//
// The walk does not stop at a hop without an element: the element at each address the probes
// found further on is asked in turn (as arriving on the link that holds that address), and one
// that answers gives its own view and next hop from there on. A peer that refuses the call as
// busy or misses its deadline is asked again (each time with a longer deadline, for up to four
// peer deadlines, within the trace's own); only a peer where nothing listens (the connection is
// refused, or the peers file lists none) is a hop without an element. A hop whose element could
// not be heard is a path-trace hop with status FAIL and no interfaces, never a plain traceroute
// hop.
//
// The hops are those traceroute from the flow's source shows. Where the kernel delivers the
// flow without a router the answer has no hop (two hosts of one subnet); a flow from the
// element's own address starts at the next router; a router that owns the destination answers
// at the destination address, and one that delivers onto a link asks the destination itself,
// so that a router at the far end of that link is a hop of the path; a router's ICMP errors
// leave from the address of its route back to the source (the ingress interface's with
// icmp_errors_use_inbound_ifaddr), and a router without a route back to the source is silent
// (no address), though its element gives its view.
//
// A link-local next hop (fe80::/10) is reachable on its link alone: this element's own is
// asked there (the egress interface as its zone); another element's at the address its probe's
// reply came from, which holds it when the probes take the flow's path (the element asked
// confirms that it holds the link-local address, and takes its ingress interface from it).
//
// The next hop's element decides the hop after it, so the walk asks the elements one after
// another; as the probes give the hops' addresses (and the destination's), the elements
// further on are asked at once ahead of the walk (callback calls, all in flight together),
// and the walk takes each early answer asked at the address and with the TTL it would have
// used. Each hop goes to a streamed call as soon as it is final: its view is in and its probe
// has its reply (or the probes are done). Channels to the peers stay open between traces (one
// per peer address, at most kMaxPeerChannels, the least recently used closed first; an idle
// connection closes after a while; one to an address where nothing listens is closed at once).
//
// Bounds: the probe budget (probe_budget.hpp) admits a trace with one probe reserved for each
// TTL it probes, at most max_traces at once, callers in turn; a call waits for its turn up to
// its deadline, and only a full queue gets RESOURCE_EXHAUSTED. At most kHopCallsPerTrace
// times max_traces TraceHop calls at once (a TraceHop is a few kernel lookups; sharing one
// bound with the traces would refuse the peers' calls of a busy path); one more gets
// RESOURCE_EXHAUSTED. With an allow-list, a destination outside it gets PERMISSION_DENIED.
#ifndef KAVU_LIVE_BACKEND_HPP
#define KAVU_LIVE_BACKEND_HPP

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend.hpp"
#include "kernel.hpp"
#include "probe_budget.hpp"
#include "prober.hpp"
#include "work_pool.hpp"

namespace kavu::live {

namespace wire = kavu::pathtrace::v1;

struct LiveOptions {
    int peer_port = 50051;  // where the next hops' elements listen
    int max_traces = 4;     // traces served at once (TraceHop calls: kHopCallsPerTrace times as many)
    int max_ttl = 30;       // hops at most
    ProbeLimits probes;
    BudgetLimits budget;  // its per-trace reservation and running bound follow max_ttl and max_traces
    std::chrono::milliseconds peer_deadline{1500};       // per TraceHop call
    std::vector<common::IpPrefix> allowed_destinations;  // of either family; empty: every destination
    // Peer calls: TLS when peer_ca is set (the element's own certificate and key as the
    // client's, for mutual TLS), a bearer token from peer_token_file (sent only over TLS
    // or to a loopback peer), and the name the peers' certificates carry when it is not
    // their address.
    std::string peer_ca, client_cert, client_key, peer_token_file, peer_tls_name;
    // A peers file instead of the peer port: "ADDRESS TARGET" lines (TARGET HOST:PORT or
    // unix:PATH, "#" starts a comment); a next hop not listed runs no element.
    std::string peers_file;
    std::chrono::milliseconds cpu_period{5000};  // /proc/stat sampling period
};

class LiveBackend final : public emulator::Backend {
  public:
    // The privileged part: opens the raw sockets and the conntrack table. Null with the
    // reason in *error (which names CAP_NET_RAW when it is missing).
    static std::unique_ptr<LiveBackend> open(const LiveOptions &options, std::string *error);
    // Starts the backend's threads (the probe receiver, the processor sampler); after the
    // element has dropped its privileges.
    void start();

    grpc::Status trace(const emulator::TraceQuery &query, wire::TraceResponse *response) override;
    grpc::Status trace_streaming(const emulator::TraceQuery &query, wire::TraceResponse *response,
                                 const emulator::HopSink &on_hop) override;
    grpc::Status trace_hop(const wire::TraceHopRequest &request, wire::TraceHopResponse *response) override;
    // traceroute's first and max TTL, wait and TOS; not probes per hop (a hop has one round
    // trip) nor the source interface (the probes leave as the flow's own route does).
    unsigned probe_options() const override
    {
        return emulator::kProbeFirstTtl | emulator::kProbeMaxTtl | emulator::kProbeWait | emulator::kProbeTos;
    }
    // Samples the processor's load for the CPU profile when its period has passed.
    void housekeeping() override;
    // IPv4, and IPv6 where the kernel has it (the prober could open its IPv6 sockets).
    unsigned families() const override
    {
        return emulator::kTraceIpv4 | (prober_->probes(IpFamily::v6) ? emulator::kTraceIpv6 : 0U);
    }

    static constexpr size_t kMaxPeerChannels = 64;
    static constexpr int kHopCallsPerTrace = 8;

  private:
    class EarlyAsks;
    enum class Heard {
        answered,     // the element gave its view
        not_running,  // nothing listens there: a hop without an element
        unheard,      // an element is there but gave no view in time
    };
    struct PeerChannel {
        std::shared_ptr<grpc::Channel> channel;
        std::chrono::steady_clock::time_point used;
    };
    LiveBackend(const LiveOptions &options, std::unique_ptr<Prober> prober);
    // This element's own hop of the flow, as it arrives from previous_hop (or from its source,
    // or sent here, when that is unset); with a link-local next hop of the previous hop's
    // route, as it arrives on the interface that holds it.
    grpc::Status local_hop(const FiveTuple &flow, int profile, const IpAddress &previous_hop, unsigned ttl,
                           wire::TraceHopResponse *out,
                           const std::optional<IpAddress> &link_local_next_hop = {});
    // A call to peer: its channel (null when the peers file lists no element there), with
    // the deadline and the bearer token set on context.
    // A link-local peer is called on the interface named zone.
    std::shared_ptr<grpc::Channel> prepare_call(const IpAddress &peer,
                                                std::chrono::system_clock::time_point call_deadline,
                                                grpc::ClientContext *context, const std::string &zone = {});
    // A TraceHop call's outcome: status, or DATA_LOSS for an incomplete answer; *not_running
    // is set when nothing listens there (and the channel to it, to, is closed).
    grpc::Status checked_answer(const IpAddress &peer, const std::shared_ptr<grpc::Channel> &to,
                                const grpc::Status &status, wire::TraceHopResponse *response,
                                bool *not_running, const std::string &zone = {});
    // One TraceHop call with its own deadline; *not_running is set when nothing listens there.
    // A link-local peer is asked on the interface named zone.
    grpc::Status ask_peer(const IpAddress &peer, const wire::TraceHopRequest &request,
                          wire::TraceHopResponse *response,
                          std::chrono::system_clock::time_point call_deadline, grpc::ClientContext *context,
                          bool *not_running, const std::string &zone = {});
    // Asks until the element answers, is found not to run, or the hop's share of the trace's
    // time is spent; takes the early call's outcome first when there is one. Not patient: only
    // a refusal as busy is asked again, any other failure counts as no element (for a
    // destination that may be a plain host).
    Heard ask_heard(const IpAddress &peer, const wire::TraceHopRequest &request,
                    wire::TraceHopResponse *answer, std::chrono::system_clock::time_point deadline,
                    EarlyAsks *early, size_t index, bool patient, const std::string &zone = {});
    grpc::Status allowed(const IpAddress &destination) const;
    std::shared_ptr<grpc::Channel> channel(const IpAddress &peer, const std::string &zone);

    LiveOptions options_;
    ProbeBudget budget_;
    std::unique_ptr<Prober> prober_;
    std::unique_ptr<CpuSampler> cpu_;
    ConntrackTable conntrack_;
    std::string hostname_;
    std::string peer_token_;
    std::shared_ptr<grpc::ChannelCredentials> peer_credentials_;
    std::atomic<int> hop_calls_{0};
    std::mutex channels_mutex_;
    std::map<std::pair<IpAddress, std::string>, PeerChannel> channels_;  // by address and zone
    std::map<IpAddress, std::string> peers_;                             // from the peers file
    // Threads that stay between traces for the probes and the early calls' dispatcher of
    // each (last: they stop before the rest goes).
    emulator::WorkPool helpers_;
};

// Reads a peers file: address (of either family) -> element target. False with "FILE:LINE: problem" in
// *error.
bool read_peers(const std::string &path, std::map<IpAddress, std::string> *peers, std::string *error);

// Drops root and every capability: to user's ids when running as root, and in any case
// clears the permitted, effective, inheritable, ambient and (where allowed) bounding sets.
// Call before any thread starts. False with the reason in *error.
bool drop_privileges(const std::string &user, std::string *error);

}  // namespace kavu::live

#endif  // KAVU_LIVE_BACKEND_HPP
