// The live backend (kavu-element --linux): answers the path-trace call for the Linux network
// the element runs on.
//
// The element that receives a trace looks the flow up in its own kernel (the route for the
// flow as it arrives from its source, five fields and incoming interface), then asks the
// element of each next hop for that hop's own view over TraceHop, on the peer port (the
// element's own listening port unless set) at the next hop's address, with the element's
// own TLS and credentials and a short deadline. Where no element answers, the rest of the
// path comes from probes that carry the flow's five fields (plain traceroute hops); probes
// also give each hop's round trip. Probes carry the flow's exact five fields when its source
// is this element or a host on one of its own subnets (the element is its first router, and
// the replies to that host pass through it); a flow from further away is probed from the
// element's own address with the flow's protocol and ports, and past an equal-cost split
// such probes may hash onto another branch than the flow's.
//
// The next hop's element decides the hop after it, so the walk asks the elements one after
// another; once the probes have given the hops' addresses, the elements further on are asked
// at once ahead of the walk (up to eight calls in flight), and the walk takes each early
// answer whose address and TTL are the ones it would have asked with. Channels to the peers
// stay open between traces (one per peer address, at most kMaxPeerChannels, the least
// recently used closed first; an idle connection closes after a while).
//
// Bounds: at most max_traces traces (and TraceHop calls) at once, probes per second shared
// by all of them; a call over either gets RESOURCE_EXHAUSTED. With an allow-list, a
// destination outside it gets PERMISSION_DENIED.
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
#include "prober.hpp"

namespace kavu::live {

namespace wire = kavu::pathtrace::v1;

struct LiveOptions {
    int peer_port = 50051;  // where the next hops' elements listen
    int max_traces = 4;     // traces and TraceHop calls served at once
    int max_ttl = 30;       // hops at most
    ProbeLimits probes;
    std::chrono::milliseconds peer_deadline{1500};       // per TraceHop call
    std::vector<emulator::Prefix> allowed_destinations;  // empty: every destination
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

    static constexpr size_t kMaxPeerChannels = 64;

  private:
    class EarlyAsks;
    struct PeerChannel {
        std::shared_ptr<grpc::Channel> channel;
        std::chrono::steady_clock::time_point used;
    };
    LiveBackend(const LiveOptions &options, std::unique_ptr<Prober> prober);
    grpc::Status local_hop(const FiveTuple &flow, int profile, uint32_t previous_hop, unsigned ttl,
                           wire::TraceHopResponse *out);
    grpc::Status ask_peer(uint32_t peer, const wire::TraceHopRequest &request,
                          wire::TraceHopResponse *response, std::chrono::system_clock::time_point deadline,
                          grpc::ClientContext *context);
    grpc::Status allowed(uint32_t destination) const;
    std::shared_ptr<grpc::Channel> channel(uint32_t peer);

    LiveOptions options_;
    std::unique_ptr<Prober> prober_;
    std::unique_ptr<CpuSampler> cpu_;
    ConntrackTable conntrack_;
    std::string hostname_;
    std::string peer_token_;
    std::shared_ptr<grpc::ChannelCredentials> peer_credentials_;
    std::atomic<int> running_{0};
    std::mutex channels_mutex_;
    std::map<uint32_t, PeerChannel> channels_;
    std::map<uint32_t, std::string> peers_;  // from the peers file
};

// Reads a peers file: address -> element target. False with "FILE:LINE: problem" in *error.
bool read_peers(const std::string &path, std::map<uint32_t, std::string> *peers, std::string *error);

// Drops root and every capability: to user's ids when running as root, and in any case
// clears the permitted, effective, inheritable, ambient and (where allowed) bounding sets.
// Call before any thread starts. False with the reason in *error.
bool drop_privileges(const std::string &user, std::string *error);

}  // namespace kavu::live

#endif  // KAVU_LIVE_BACKEND_HPP
