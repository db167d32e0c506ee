// Probes of the live element: packets that carry one flow's exact five fields (a TCP SYN or a
// UDP datagram from the source port to the destination port) with growing TTL, so that every
// equal-cost router hashes each probe onto the flow's own path. IPv6 probes carry the flow's
// flow label as well, the same in every probe (the element writes the IPv6 header itself, so
// neither the socket's flow label nor the kernel's automatic labels touch it), and their hop
// limit grows as the TTL does.
//
// Raw sockets rather than the socket error queue: one raw IPPROTO_RAW socket sends TCP and UDP
// probes alike with a header the element writes itself, so the IP identification field can
// tell probes of one flow apart while the five fields stay the same (the quote of an ICMP
// reply carries it back); a raw ICMP socket receives time-exceeded and unreachable replies, a
// raw TCP socket the destination's SYN-ACK or RST. A TCP connect through the error queue
// could not send several TTLs of one flow at once (one socket per source port). IPv6 has no
// identification field: a TCP probe's sequence number and the first four bytes of a UDP
// probe's payload carry the probe's number instead (ICMPv6 errors quote the whole probe).
// Replies are matched to probes by that number and the quoted five fields, never by order of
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
// (only ICMP errors and TCP segments with SYN or RST, by a socket filter). ICMPv6 time
// exceeded (type 3) and destination unreachable (type 1) are matched as ICMP's are: port
// unreachable (code 4) from the destination is the destination reached; the others (no route
// 0, administratively prohibited 1, address unreachable 3, ...) end the path.
#ifndef KAVU_LIVE_PROBER_HPP
#define KAVU_LIVE_PROBER_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    IpAddress from;
    double rtt_ms = 0;
    uint8_t icmp_code = 0;  // of ICMP or ICMPv6 (from's family says which)
    bool open = false;      // reached by a SYN-ACK: the destination's port listens
};

struct ProbeLimits {
    int window = 8;                        // TTLs in flight at once per trace
    std::chrono::milliseconds wait{1000};  // how long one probe waits for its reply
};

// Where a trace's probes leave: oif 0 lets the kernel route them.
struct Egress {
    int oif = 0;
    IpAddress next_hop;   // the gateway, or the destination on oif's subnet
    bool pinned = false;  // the kernel's route for the raw packet out of oif is this next hop
};

// What one trace asks of its probes; zero or empty for the prober's own.
struct ProbeSettings {
    std::chrono::milliseconds wait{0};  // how long each probe waits for its reply
    uint8_t tos = 0;                    // the IP TOS byte
};

struct ProbeRun {
    std::vector<ProbeReply> replies;  // index: TTL - first_ttl, cut after the last that stopped it
    bool rate_limited = false;        // the trace's grant of probes ran out part way
};

// The replies of one trace as they come in, for a walk that uses each as soon as it is known.
// An answered TTL is given at once; a silent one only once the run is done, since a TTL left
// silent before an unreachable reply is sent again. Index: TTL - first_ttl.
class ProbeProgress {
  public:
    // The reply at index once it is in or the run is done (waits for that); nullopt when the
    // run ended before index.
    std::optional<ProbeReply> wait(size_t index);
    // The same without waiting: false while the reply at index is not known yet.
    bool known(size_t index, std::optional<ProbeReply> *reply) const;
    // Waits until a reply comes in that *taken lacks (or the run is done), marks it taken and
    // gives its index; nullopt once the run is done and every reply was taken.
    std::optional<size_t> next_answered(std::vector<bool> *taken);
    // The whole run, once it is done.
    const ProbeRun &run();

    // The prober's side: one reply in, and the run's end.
    void answered(size_t index, const ProbeReply &reply);
    void finish(ProbeRun run);

  private:
    std::optional<ProbeReply> known_locked(size_t index) const;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<ProbeReply>> in_;
    bool done_ = false;
    ProbeRun run_;
};

class Prober {
  public:
    // Opens the raw sockets. Null with the reason in *error, which names CAP_NET_RAW when the
    // process lacks it. A host without IPv6 (disabled in its kernel) gets a prober of IPv4
    // alone.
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
    // budget on top); null: no budget (tests of the probes alone). Each reply is given to
    // progress as it comes, and the run at its end, when there is one.
    ProbeRun trace(const FiveTuple &flow, int first_ttl, int last_ttl,
                   std::chrono::steady_clock::time_point deadline, const Egress &egress = {},
                   ProbeBudget::Grant *budget = nullptr, ProbeProgress *progress = nullptr,
                   const ProbeSettings &settings = {});

    // Replies seen that matched no probe in flight (for the tests).
    uint64_t unmatched() const;
    // Whether this prober can probe flows of the family.
    bool probes(IpFamily family) const { return family == IpFamily::v4 || send6_fd_ >= 0; }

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
    struct Sockets {
        int send = -1, icmp = -1, tcp = -1;     // IPv4
        int send6 = -1, icmp6 = -1, tcp6 = -1;  // IPv6, -1 without it
        int packet = -1, link = -1, stop = -1;
    };
    Prober(const Sockets &sockets, const ProbeLimits &limits);
    Via resolve(const Egress &egress, std::chrono::steady_clock::time_point deadline);
    // How one trace's probes are sent and waited for.
    struct Way {
        Via via;
        std::chrono::milliseconds wait;
        uint8_t tos = 0;
    };
    ProbeRun probe(const FiveTuple &flow, int first_ttl, int last_ttl,
                   std::chrono::steady_clock::time_point deadline, const Egress &egress,
                   ProbeBudget::Grant *budget, ProbeProgress *progress, const ProbeSettings &settings);
    // progress takes the replies at index base + (TTL - first_ttl).
    ProbeRun run_probes(const FiveTuple &flow, int first_ttl, int last_ttl, int window,
                        std::chrono::steady_clock::time_point deadline, const Way &way,
                        ProbeBudget::Grant *budget, ProbeProgress *progress, size_t base);
    void receive_loop();
    void on_packet(const uint8_t *packet, size_t length, std::chrono::steady_clock::time_point at);
    void on_icmp(const uint8_t *packet, size_t length, std::chrono::steady_clock::time_point at);
    void on_tcp(const uint8_t *packet, size_t length, std::chrono::steady_clock::time_point at);
    // An ICMPv6 message from an address, and a TCP segment between two addresses (without
    // their IPv6 header, as IPv6 raw sockets give them).
    void on_icmp6(const IpAddress &from, const uint8_t *message, size_t length,
                  std::chrono::steady_clock::time_point at);
    void on_tcp6(const IpAddress &from, const IpAddress &to, const uint8_t *segment, size_t length,
                 std::chrono::steady_clock::time_point at);
    // Takes a reply for probe id when it quotes the probe's flow (and number, when seq is set).
    void answer(uint16_t id, const FiveTuple &quoted, const uint32_t *seq, ProbeReply reply,
                std::chrono::steady_clock::time_point at, bool count_unmatched);
    bool send_probe(const FiveTuple &flow, int ttl, uint16_t id, uint32_t seq, const Way &way);
    uint16_t free_id();  // under mutex_

    int send_fd_, icmp_fd_, tcp_fd_, send6_fd_, icmp6_fd_, tcp6_fd_, packet_fd_, link_fd_, stop_fd_;
    ProbeLimits limits_;
    mutable std::mutex mutex_;
    std::map<uint16_t, Pending> pending_;  // by IP identification (IPv6: the probe's number)
    uint16_t next_id_;
    uint32_t salt_;
    uint64_t unmatched_ = 0;
    std::thread receiver_;
};

}  // namespace kavu::live

#endif  // KAVU_LIVE_PROBER_HPP
