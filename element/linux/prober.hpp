// Probes of the live element: packets that carry one flow's exact five fields (a TCP SYN or a
// UDP datagram from the source port to the destination port) with growing TTL, so that every
// equal-cost router hashes each probe onto the flow's own path.
//
// Raw sockets rather than the socket error queue: one raw IPPROTO_RAW socket sends TCP and UDP
// probes alike with a header the element writes itself, so the IP identification field can
// tell probes of one flow apart while the five fields stay the same (the quote of an ICMP
// reply carries it back); a raw ICMP socket receives time-exceeded and unreachable replies, a
// raw TCP socket the destination's SYN-ACK or RST. A TCP connect through the error queue
// could not send several TTLs of one flow at once (one socket per source port). Replies are
// matched to probes by the identification and the quoted five fields, never by order of
// arrival; a reply that matches no probe in flight is ignored. The sockets are opened once,
// while the element still holds CAP_NET_RAW; no capability is needed after.
//
// On the flow's own branch: the element's kernel would choose among equal-cost next hops by
// the flow's five fields, but it routes a raw packet by its addresses alone (no ports, and
// protocol IPPROTO_RAW). So a trace is given the egress and next hop that the kernel's route
// lookup chose for the flow's five fields (RTM_GETROUTE), and its probes leave that way:
// from the raw socket pinned to that interface (IP_PKTINFO) when the kernel's lookup for such
// a packet pinned so gives that very next hop (one next hop per interface; the probes stay
// in the kernel's path, conntrack and firewall included); otherwise from a packet socket,
// straight to the next hop's link-layer address on that interface (the kernel's neighbour
// entry, which a ping to the next hop fills when it is missing). Further routers hash the
// probes' own headers, which carry the flow's fields. A socket of the flow's protocol bound to
// its ports would be routed by them too, but could neither send a flow's source that is not
// this host's nor several TTLs of one TCP flow at once, nor choose the IP identification.
//
// Probes carry an address of this host, or the address of a host on one of this host's own
// subnets (the flow's source when this element is its first router): the replies to such a
// host pass through this one on their way, and a packet socket reads them as they leave
// (only ICMP errors and TCP segments with SYN or RST, by a socket filter).
#ifndef KAVU_LIVE_PROBER_HPP
#define KAVU_LIVE_PROBER_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel.hpp"
#include "probe_budget.hpp"

namespace kavu::live {

struct ProbeReply {
    enum class Kind {
        none,           // no reply in time (a silent or rate-limited router)
        time_exceeded,  // a router on the way: its address is from
        reached,        // the destination answered (SYN-ACK, RST, or port unreachable)
        unreachable,    // an ICMP destination unreachable other than port unreachable
    };
    Kind kind = Kind::none;
    uint32_t from = 0;
    double rtt_ms = 0;
    uint8_t icmp_code = 0;
};

struct ProbeLimits {
    int window = 8;                        // TTLs in flight at once per trace
    std::chrono::milliseconds wait{1000};  // how long one probe waits for its reply
};

// Where a trace's probes leave: oif 0 lets the kernel route them.
struct Egress {
    int oif = 0;
    uint32_t next_hop = 0;  // the gateway, or the destination on oif's subnet
    bool pinned = false;    // the kernel's route for the raw packet out of oif is this next hop
};

struct ProbeRun {
    std::vector<ProbeReply> replies;  // index: TTL - first_ttl, cut after the last that stopped it
    bool rate_limited = false;        // the trace's grant of probes ran out part way
};

class Prober {
  public:
    // Opens the raw sockets. Null with the reason in *error, which names CAP_NET_RAW when the
    // process lacks it.
    static std::unique_ptr<Prober> open(const ProbeLimits &limits, std::string *error);
    // Starts the thread that receives replies; apart so that the element can drop its
    // privileges between opening and starting (capabilities belong to each thread).
    void start();
    ~Prober();
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;

    // Probes flow with TTL first_ttl..last_ttl (1..255) until the destination or an unreachable
    // reply, or until deadline. flow.source must be an address of this host.
    // Probes leave by egress when it names an interface. Each probe is one of budget's
    // (which should hold one per TTL; probes sent again after silent hops are asked of the
    // budget on top); null: no budget (tests of the probes alone).
    ProbeRun trace(const FiveTuple &flow, int first_ttl, int last_ttl,
                   std::chrono::steady_clock::time_point deadline, const Egress &egress = {},
                   ProbeBudget::Grant *budget = nullptr);

    // Replies seen that matched no probe in flight (for the tests).
    uint64_t unmatched() const;

  private:
    struct Pending {
        FiveTuple flow;
        uint32_t seq = 0;
        std::chrono::steady_clock::time_point sent;
        ProbeReply reply;
        bool answered = false;
        std::condition_variable *wake = nullptr;
    };
    // How the probes of one trace are sent: by the kernel's routing (oif 0), by the raw
    // socket pinned to oif, or by the packet socket to a link-layer address on oif.
    struct Via {
        int oif = 0;
        bool link = false;
        std::vector<uint8_t> lladdr;
    };
    Prober(int send_fd, int icmp_fd, int tcp_fd, int packet_fd, int link_fd, int stop_fd,
           const ProbeLimits &limits);
    Via resolve(const Egress &egress, std::chrono::steady_clock::time_point deadline);
    ProbeRun run_probes(const FiveTuple &flow, int first_ttl, int last_ttl, int window,
                        std::chrono::steady_clock::time_point deadline, const Via &via,
                        ProbeBudget::Grant *budget);
    void receive_loop();
    void on_icmp(const uint8_t *packet, size_t length, std::chrono::steady_clock::time_point at);
    void on_tcp(const uint8_t *packet, size_t length, std::chrono::steady_clock::time_point at);
    bool send_probe(const FiveTuple &flow, int ttl, uint16_t id, uint32_t seq, const Via &via);
    uint16_t free_id();  // under mutex_

    int send_fd_, icmp_fd_, tcp_fd_, packet_fd_, link_fd_, stop_fd_;
    ProbeLimits limits_;
    mutable std::mutex mutex_;
    std::map<uint16_t, Pending> pending_;  // by IP identification
    uint16_t next_id_;
    uint32_t salt_;
    uint64_t unmatched_ = 0;
    std::thread receiver_;
};

}  // namespace kavu::live

#endif  // KAVU_LIVE_PROBER_HPP
