// Raw-socket probes and the receiver thread that matches replies to them.
#include "prober.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace kavu::live {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUdpPayload = 32;
constexpr size_t kIp6Header = 40;

uint16_t checksum(const void *data, size_t length, uint32_t sum = 0)
{
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(p[length - 1] << 8);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// The transport checksum over the pseudo-header of either family and the segment (network
// order out).
uint16_t transport_checksum(const IpAddress &source, const IpAddress &destination, uint8_t protocol,
                            const uint8_t *segment, size_t length)
{
    uint8_t pseudo[40] = {};
    const size_t n = source.size();
    std::memcpy(pseudo, source.bytes().data(), n);
    std::memcpy(pseudo + n, destination.bytes().data(), n);
    size_t end = 2 * n;
    if (source.is_v6()) {  // 32-bit length, three zero bytes, next header
        end += 2;
    } else {  // a zero byte, protocol, 16-bit length
        pseudo[end++] = 0;
        pseudo[end++] = protocol;
    }
    pseudo[end++] = static_cast<uint8_t>(length >> 8);
    pseudo[end++] = static_cast<uint8_t>(length);
    if (source.is_v6()) {
        end += 3;
        pseudo[end++] = protocol;
    }
    uint32_t sum = static_cast<uint16_t>(~checksum(pseudo, end));
    const uint16_t c = checksum(segment, length, sum);
    return htons(c == 0 && protocol == IPPROTO_UDP ? 0xffff : c);
}

uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

IpAddress v4_at(const uint8_t *p)
{
    return IpAddress::v4(be32(p));
}
IpAddress v6_at(const uint8_t *p)
{
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), p, 16);
    return IpAddress::v6(bytes);
}

bool same_flow(const FiveTuple &a, const FiveTuple &b)
{
    return a.source == b.source && a.destination == b.destination && a.source_port == b.source_port &&
           a.destination_port == b.destination_port && a.protocol == b.protocol;
}

int raw_socket(int protocol, std::string *error, int family = AF_INET)
{
    const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        *error =
            errno == EPERM || errno == EACCES
                ? "opening a raw socket needs CAP_NET_RAW: start the element as root (it drops root and "
                  "every other capability once the sockets are open), or grant the capability alone "
                  "(AmbientCapabilities=CAP_NET_RAW in its systemd unit, or setcap cap_net_raw=ep on the "
                  "program)"
                : std::string("cannot open a raw socket: ") + std::strerror(errno);
    }
    return fd;
}

// A packet socket that sees the replies this host forwards to its neighbours: IPv4 packets
// that are ICMP, or TCP with SYN or RST set, and IPv6 packets that are ICMPv6, or TCP with
// SYN or RST (right after the fixed header); -1 when it cannot be opened (the element then
// probes from its own addresses only).
int reply_socket()
{
    // Only taps of every protocol see packets as they leave; the filter keeps IPv4 and IPv6.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        return -1;
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 6),        // not IPv4: see IPv6
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                      // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 10, 0),   // ICMP: take it
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 10),    // neither: drop
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                     // X = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),                     // TCP flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x06, 6, 7),           // SYN or RST
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 6),      // neither family: drop
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),                      // next header
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 3, 0),  // ICMPv6: take it
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 3),     // neither: drop
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kIp6Header + 13),        // TCP flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x06, 0, 1),           // SYN or RST
        BPF_STMT(BPF_RET | BPF_K, 512),                             // take it
        BPF_STMT(BPF_RET | BPF_K, 0),                               // drop
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    int size = 256 * 1024;
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        close(fd);
        return -1;
    }
    // Drain what arrived before the filter was in place.
    char junk[2048];
    while (recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    return fd;
}

}  // namespace

std::unique_ptr<Prober> Prober::open(const ProbeLimits &limits, std::string *error)
{
    Sockets k;
    k.send = raw_socket(IPPROTO_RAW, error);
    if (k.send < 0) {
        return nullptr;
    }
    k.icmp = raw_socket(IPPROTO_ICMP, error);
    k.tcp = k.icmp < 0 ? -1 : raw_socket(IPPROTO_TCP, error);
    k.stop = k.tcp < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
    if (k.stop < 0) {
        if (k.tcp >= 0) {
            *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        }
        for (int fd : {k.send, k.icmp, k.tcp}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return nullptr;
    }
    // IPv6 when the kernel has it: an IPPROTO_RAW socket of AF_INET6 writes its own IPv6
    // header; the ICMPv6 socket takes only errors, the TCP one says each segment's
    // destination.
    std::string ignored;
    k.send6 = raw_socket(IPPROTO_RAW, &ignored, AF_INET6);
    k.icmp6 = k.send6 < 0 ? -1 : raw_socket(IPPROTO_ICMPV6, &ignored, AF_INET6);
    k.tcp6 = k.icmp6 < 0 ? -1 : raw_socket(IPPROTO_TCP, &ignored, AF_INET6);
    if (k.tcp6 >= 0) {
        icmp6_filter only_errors;
        ICMP6_FILTER_SETBLOCKALL(&only_errors);
        ICMP6_FILTER_SETPASS(ICMP6_DST_UNREACH, &only_errors);
        ICMP6_FILTER_SETPASS(ICMP6_TIME_EXCEEDED, &only_errors);
        const int on = 1;
        if (setsockopt(k.icmp6, IPPROTO_ICMPV6, ICMP6_FILTER, &only_errors, sizeof only_errors) != 0 ||
            setsockopt(k.tcp6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
            close(k.tcp6);
            k.tcp6 = -1;
        }
    }
    if (k.tcp6 < 0) {
        for (int *fd : {&k.send6, &k.icmp6}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
    // The TCP socket sees every TCP segment that reaches this host; only replies are wanted,
    // and the buffers are kept small so that a flood costs little.
    int size = 256 * 1024;
    for (int fd : {k.icmp, k.tcp, k.icmp6, k.tcp6}) {
        if (fd >= 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    // Sends only (protocol 0 receives nothing); -1 leaves the probes to the raw socket.
    k.link = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    k.packet = reply_socket();
    return std::unique_ptr<Prober>(new Prober(k, limits));
}

Prober::Prober(const Sockets &k, const ProbeLimits &limits)
    : send_fd_(k.send),
      icmp_fd_(k.icmp),
      tcp_fd_(k.tcp),
      send6_fd_(k.send6),
      icmp6_fd_(k.icmp6),
      tcp6_fd_(k.tcp6),
      packet_fd_(k.packet),
      link_fd_(k.link),
      stop_fd_(k.stop),
      limits_(limits)
{
    std::random_device seed;
    next_id_ = static_cast<uint16_t>(seed());
    salt_ = seed();
    limits_.window = std::clamp(limits_.window, 1, 64);
}

void Prober::start()
{
    if (!receiver_.joinable()) {
        receiver_ = std::thread([this] { receive_loop(); });
    }
}

Prober::~Prober()
{
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
        // the receiver also stops at its next poll timeout
    }
    if (receiver_.joinable()) {
        receiver_.join();
    }
    for (int fd :
         {send_fd_, icmp_fd_, tcp_fd_, send6_fd_, icmp6_fd_, tcp6_fd_, packet_fd_, link_fd_, stop_fd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

uint64_t Prober::unmatched() const
{
    std::lock_guard lock(mutex_);
    return unmatched_;
}

uint16_t Prober::free_id()
{
    // At most 64 * (concurrent traces) probes are in flight, far fewer than 65535 ids.
    do {
        ++next_id_;
    } while (next_id_ == 0 || pending_.count(next_id_) != 0);
    return next_id_;
}

namespace {

// A message for sendmsg to one address of either family, pinned to interface oif when it is
// not 0.
struct PinnedMessage {
    sockaddr_storage to{};
    iovec io{};
    msghdr message{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};

    PinnedMessage(const void *data, size_t length, const IpAddress &destination, int oif)
    {
        message.msg_namelen = static_cast<socklen_t>(destination.to_sockaddr(0, to));
        io.iov_base = const_cast<void *>(data);
        io.iov_len = length;
        message.msg_name = &to;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (oif != 0) {
            message.msg_control = control;
            cmsghdr *c = nullptr;
            if (destination.is_v6()) {
                message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
                c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = IPPROTO_IPV6;
                c->cmsg_type = IPV6_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
                in6_pktinfo info{};
                info.ipi6_ifindex = static_cast<unsigned>(oif);
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
            } else {
                message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
                c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
                in_pktinfo info{};
                info.ipi_ifindex = oif;
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
            }
        }
    }
};

}  // namespace

Prober::Via Prober::resolve(const Egress &egress, Clock::time_point deadline)
{
    Via via;
    via.oif = egress.oif;
    if (egress.oif == 0 || egress.pinned || link_fd_ < 0) {
        return via;
    }
    std::string error;
    const auto link = read_link(egress.oif, &error);
    if (!link || link->type != ARPHRD_ETHER || (link->flags & IFF_NOARP) != 0) {
        return via;  // no link-layer neighbours: the interface has one next hop
    }
    auto neighbour = neighbour_lookup(egress.oif, egress.next_hop, &error);
    if (neighbour && !neighbour->resolved) {
        // A ping to the next hop out of that interface has the kernel resolve it (ARP, or
        // neighbour discovery; the kernel sums an ICMPv6 message itself).
        const bool v6 = egress.next_hop.is_v6();
        uint8_t echo[8] = {v6 ? uint8_t{ICMP6_ECHO_REQUEST} : uint8_t{ICMP_ECHO}, 0, 0, 0, 0, 0, 0, 1};
        const uint16_t id = static_cast<uint16_t>(salt_ >> 16);
        echo[4] = static_cast<uint8_t>(id >> 8);
        echo[5] = static_cast<uint8_t>(id);
        if (!v6) {
            const uint16_t sum = htons(checksum(echo, sizeof echo));
            std::memcpy(echo + 2, &sum, 2);
        }
        PinnedMessage m(echo, sizeof echo, egress.next_hop, egress.oif);
        if (sendmsg(v6 ? icmp6_fd_ : icmp_fd_, &m.message, 0) == static_cast<ssize_t>(sizeof echo)) {
            const auto until = std::min(deadline, Clock::now() + std::chrono::seconds(1));
            while (neighbour && !neighbour->resolved && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                neighbour = neighbour_lookup(egress.oif, egress.next_hop, &error);
            }
        }
    }
    if (neighbour && neighbour->resolved && neighbour->lladdr.size() <= 8) {
        via.link = true;
        via.lladdr = neighbour->lladdr;
    }
    return via;  // unresolved: the raw socket pinned to the interface, as near as it gets
}

bool Prober::send_probe(const FiveTuple &flow, int ttl, uint16_t id, uint32_t seq, const Way &way)
{
    const Via &via = way.via;
    const bool v6 = flow.family() == IpFamily::v6;
    uint8_t packet[kIp6Header + sizeof(udphdr) + kUdpPayload] = {};
    const size_t header = v6 ? kIp6Header : sizeof(iphdr);
    uint8_t *l4 = packet + header;
    size_t l4_length = 0;
    if (flow.protocol == IPPROTO_TCP) {
        auto *tcp = reinterpret_cast<tcphdr *>(l4);
        tcp->source = htons(flow.source_port);
        tcp->dest = htons(flow.destination_port);
        tcp->seq = htonl(seq);
        tcp->doff = 5;
        tcp->syn = 1;
        tcp->window = htons(64240);
        l4_length = sizeof(tcphdr);
        tcp->check = transport_checksum(flow.source, flow.destination, IPPROTO_TCP, l4, l4_length);
    } else {
        auto *udp = reinterpret_cast<udphdr *>(l4);
        l4_length = sizeof(udphdr) + kUdpPayload;
        udp->source = htons(flow.source_port);
        udp->dest = htons(flow.destination_port);
        udp->len = htons(static_cast<uint16_t>(l4_length));
        if (v6) {  // the probe's number, where an ICMPv6 error's quote carries it back
            const uint32_t number = htonl(seq);
            std::memcpy(l4 + sizeof(udphdr), &number, sizeof number);
        }
        udp->check = transport_checksum(flow.source, flow.destination, IPPROTO_UDP, l4, l4_length);
    }
    if (v6) {
        auto *ip6 = reinterpret_cast<ip6_hdr *>(packet);
        ip6->ip6_flow = htonl(6U << 28 | uint32_t{way.tos} << 20 | (flow.flow_label & 0xfffff));
        ip6->ip6_plen = htons(static_cast<uint16_t>(l4_length));
        ip6->ip6_nxt = flow.protocol;
        ip6->ip6_hlim = static_cast<uint8_t>(ttl);
        std::memcpy(&ip6->ip6_src, flow.source.bytes().data(), 16);
        std::memcpy(&ip6->ip6_dst, flow.destination.bytes().data(), 16);
    } else {
        auto *ip = reinterpret_cast<iphdr *>(packet);
        ip->version = 4;
        ip->ihl = 5;
        ip->tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + l4_length));
        ip->id = htons(id);
        ip->ttl = static_cast<uint8_t>(ttl);
        ip->tos = way.tos;
        ip->protocol = flow.protocol;
        ip->saddr = htonl(flow.source.v4_host());
        ip->daddr = htonl(flow.destination.v4_host());
        ip->check = htons(checksum(packet, sizeof(iphdr)));
    }
    const size_t length = header + l4_length;
    if (via.link) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
        to.sll_ifindex = via.oif;
        to.sll_halen = static_cast<unsigned char>(via.lladdr.size());
        std::copy(via.lladdr.begin(), via.lladdr.end(), to.sll_addr);
        return sendto(link_fd_, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(length);
    }
    PinnedMessage m(packet, length, flow.destination, via.oif);
    return sendmsg(v6 ? send6_fd_ : send_fd_, &m.message, 0) == static_cast<ssize_t>(length);
}

std::optional<ProbeReply> ProbeProgress::known_locked(size_t index) const
{
    if (done_) {
        return index < run_.replies.size() ? std::optional<ProbeReply>(run_.replies[index]) : std::nullopt;
    }
    return index < in_.size() ? in_[index] : std::nullopt;
}

std::optional<ProbeReply> ProbeProgress::wait(size_t index)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_ || (index < in_.size() && in_[index]); });
    return known_locked(index);
}

bool ProbeProgress::known(size_t index, std::optional<ProbeReply> *reply) const
{
    std::lock_guard lock(mutex_);
    *reply = known_locked(index);
    return done_ || reply->has_value();
}

std::optional<size_t> ProbeProgress::next_answered(std::vector<bool> *taken)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        const size_t count = done_ ? run_.replies.size() : in_.size();
        taken->resize(std::max(taken->size(), count), false);
        for (size_t i = 0; i < count; ++i) {
            if (!(*taken)[i] && known_locked(i) && known_locked(i)->kind != ProbeReply::Kind::none) {
                (*taken)[i] = true;
                return i;
            }
        }
        if (done_) {
            return std::nullopt;
        }
        changed_.wait(lock);
    }
}

const ProbeRun &ProbeProgress::run()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return run_;
}

void ProbeProgress::answered(size_t index, const ProbeReply &reply)
{
    {
        std::lock_guard lock(mutex_);
        if (in_.size() <= index) {
            in_.resize(index + 1);
        }
        in_[index] = reply;
    }
    changed_.notify_all();
}

void ProbeProgress::finish(ProbeRun run)
{
    {
        std::lock_guard lock(mutex_);
        run_ = std::move(run);
        done_ = true;
    }
    changed_.notify_all();
}

ProbeRun Prober::trace(const FiveTuple &flow, int first_ttl, int last_ttl, Clock::time_point deadline,
                       const Egress &egress, ProbeBudget::Grant *budget, ProbeProgress *progress,
                       const ProbeSettings &settings)
{
    ProbeRun run = probe(flow, first_ttl, last_ttl, deadline, egress, budget, progress, settings);
    if (progress != nullptr) {
        progress->finish(run);
    }
    return run;
}

ProbeRun Prober::probe(const FiveTuple &flow, int first_ttl, int last_ttl, Clock::time_point deadline,
                       const Egress &egress, ProbeBudget::Grant *budget, ProbeProgress *progress,
                       const ProbeSettings &settings)
{
    first_ttl = std::clamp(first_ttl, 1, 255);
    last_ttl = std::clamp(last_ttl, first_ttl, 255);
    const Way way{resolve(egress, deadline), settings.wait.count() > 0 ? settings.wait : limits_.wait,
                  settings.tos};
    ProbeRun run = run_probes(flow, first_ttl, last_ttl, limits_.window, deadline, way, budget, progress, 0);
    if (budget != nullptr && !run.rate_limited && !run.replies.empty() &&
        run.replies.back().kind == ProbeReply::Kind::unreachable) {
        // The probes sent again below, beyond what the grant still holds: worth waiting for
        // as long as one probe waits for its reply, no longer.
        const auto silent =
            std::count_if(run.replies.begin(), run.replies.end() - 1,
                          [](const ProbeReply &r) { return r.kind == ProbeReply::Kind::none; });
        budget->extend(static_cast<int>(silent) - budget->left(),
                       std::min(deadline, Clock::now() + way.wait));
    }
    // A router without a route answers at its own rate (Linux: a few no-route replies, then
    // one a quarter second), so of several probes in flight only a later one may carry its
    // answer. Probes left silent before an unreachable reply are sent again one at a time:
    // the router's answer moves to the first of them it answers, or the gap stays.
    for (size_t k = 0; !run.rate_limited && !run.replies.empty() &&
                       run.replies.back().kind == ProbeReply::Kind::unreachable && k + 1 < run.replies.size();
         ++k) {
        if (run.replies[k].kind != ProbeReply::Kind::none) {
            continue;
        }
        const int ttl = first_ttl + static_cast<int>(k);
        ProbeRun again = run_probes(flow, ttl, ttl, 1, deadline, way, budget, progress, k);
        if (again.replies.empty() || again.replies[0].kind == ProbeReply::Kind::none) {
            break;
        }
        run.replies[k] = again.replies[0];
        if (run.replies[k].kind != ProbeReply::Kind::time_exceeded) {
            run.replies.resize(k + 1);
        }
    }
    return run;
}

ProbeRun Prober::run_probes(const FiveTuple &flow, int first_ttl, int last_ttl, int window,
                            Clock::time_point deadline, const Way &way, ProbeBudget::Grant *budget,
                            ProbeProgress *progress, size_t base)
{
    ProbeRun run;
    const size_t count = static_cast<size_t>(last_ttl - first_ttl + 1);
    run.replies.resize(count);
    std::condition_variable wake;
    std::vector<uint16_t> ids(count, 0);  // 0: not sent yet
    std::vector<bool> done(count, false);
    size_t next = 0, in_flight = 0;
    size_t stop_at = count;  // index of the first probe that ended the path
    std::unique_lock lock(mutex_);
    for (;;) {
        while (in_flight < static_cast<size_t>(window) && next < std::min(count, stop_at) &&
               Clock::now() < deadline) {
            if (budget != nullptr && !budget->take()) {
                run.rate_limited = true;
                stop_at = std::min(stop_at, next);
                break;
            }
            const uint16_t id = free_id();
            const uint32_t seq = static_cast<uint32_t>(id) << 16 | (salt_ & 0xffff);
            Pending &p = pending_[id];
            p.flow = flow;
            p.seq = seq;
            p.sent = Clock::now();
            p.wake = &wake;
            if (!send_probe(flow, first_ttl + static_cast<int>(next), id, seq, way)) {
                pending_.erase(id);  // an unsent probe stays unanswered
                done[next] = true;
            } else {
                ids[next] = id;
                ++in_flight;
            }
            ++next;
        }
        // Collect what has finished: answered, or waited for long enough.
        const auto now = Clock::now();
        auto earliest = deadline;
        for (size_t i = 0; i < next; ++i) {
            if (done[i] || ids[i] == 0) {
                continue;
            }
            auto found = pending_.find(ids[i]);
            const bool answered = found->second.answered;
            const auto expires = found->second.sent + way.wait;
            if (answered || now >= expires || now >= deadline) {
                if (answered) {
                    run.replies[i] = found->second.reply;
                    if (progress != nullptr) {
                        progress->answered(base + i, run.replies[i]);
                    }
                    const auto kind = run.replies[i].kind;
                    if (kind == ProbeReply::Kind::reached || kind == ProbeReply::Kind::unreachable) {
                        stop_at = std::min(stop_at, i + 1);
                    }
                }
                pending_.erase(found);
                done[i] = true;
                --in_flight;
            } else {
                earliest = std::min(earliest, expires);
            }
        }
        const bool more = next < std::min(count, stop_at) && now < deadline && !run.rate_limited;
        if (in_flight == 0 && !more) {
            break;
        }
        if (in_flight > 0) {
            wake.wait_until(lock, earliest);
        }
    }
    // Probes beyond the one that ended the path may still be pending: forget them.
    for (size_t i = 0; i < count; ++i) {
        if (!done[i] && ids[i] != 0) {
            pending_.erase(ids[i]);
        }
    }
    run.replies.resize(std::min(count, stop_at));
    return run;
}

void Prober::receive_loop()
{
    // The raw sockets of IPv4 (ICMP, TCP) and IPv6 (ICMPv6, TCP), the stop event, the tap.
    pollfd fds[6] = {{icmp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0},  {icmp6_fd_, POLLIN, 0},
                     {tcp6_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {packet_fd_, POLLIN, 0}};
    uint8_t packet[2048];
    for (;;) {
        if (poll(fds, 6, 1000) < 0) {  // a negative descriptor is not polled
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[4].revents != 0) {
            return;
        }
        // Replies this host forwards to a neighbour (those to itself come by the raw sockets).
        while (packet_fd_ >= 0 && (fds[5].revents & POLLIN) != 0) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(packet_fd_, packet, sizeof packet, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0) {
                break;
            }
            if (from.sll_pkttype == PACKET_OUTGOING) {
                on_packet(packet, static_cast<size_t>(n), Clock::now());
            }
        }
        for (int k = 0; k < 4; ++k) {
            if (fds[k].fd < 0 || (fds[k].revents & POLLIN) == 0) {
                continue;
            }
            // Drain what is there without blocking.
            for (;;) {
                sockaddr_in6 from{};
                iovec io{packet, sizeof packet};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))];
                msghdr message{};
                message.msg_name = &from;
                message.msg_namelen = sizeof from;
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t n = recvmsg(fds[k].fd, &message, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                const auto at = Clock::now();
                const auto length = static_cast<size_t>(n);
                if (k < 2) {  // IPv4 raw sockets give the IP header
                    k == 0 ? on_icmp(packet, length, at) : on_tcp(packet, length, at);
                    continue;
                }
                // IPv6 raw sockets give the source beside the message, and the destination
                // in its packet information.
                if (from.sin6_family != AF_INET6) {
                    continue;
                }
                const IpAddress source = v6_at(from.sin6_addr.s6_addr);
                if (k == 2) {
                    on_icmp6(source, packet, length, at);
                    continue;
                }
                for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                        in6_pktinfo info{};
                        std::memcpy(&info, CMSG_DATA(c), sizeof info);
                        on_tcp6(source, v6_at(info.ipi6_addr.s6_addr), packet, length, at);
                    }
                }
            }
        }
    }
}

void Prober::on_packet(const uint8_t *packet, size_t length, Clock::time_point at)
{
    if (length >= 20 && (packet[0] >> 4) == 4) {
        packet[9] == IPPROTO_ICMP ? on_icmp(packet, length, at) : on_tcp(packet, length, at);
    } else if (length >= kIp6Header && (packet[0] >> 4) == 6) {
        const IpAddress source = v6_at(packet + 8), destination = v6_at(packet + 24);
        const size_t payload = std::min<size_t>(be16(packet + 4), length - kIp6Header);
        if (packet[6] == IPPROTO_ICMPV6) {
            on_icmp6(source, packet + kIp6Header, payload, at);
        } else if (packet[6] == IPPROTO_TCP) {
            on_tcp6(source, destination, packet + kIp6Header, payload, at);
        }
    }
}

void Prober::answer(uint16_t id, const FiveTuple &quoted, const uint32_t *seq, ProbeReply reply,
                    Clock::time_point at, bool count_unmatched)
{
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end() || found->second.answered || !same_flow(found->second.flow, quoted) ||
        (seq != nullptr && *seq != found->second.seq)) {
        unmatched_ += count_unmatched ? 1 : 0;
        return;
    }
    Pending &p = found->second;
    p.answered = true;
    reply.rtt_ms = std::chrono::duration<double, std::milli>(at - p.sent).count();
    p.reply = reply;
    p.wake->notify_all();
}

void Prober::on_icmp(const uint8_t *packet, size_t length, Clock::time_point at)
{
    // Outer IP header, ICMP header (8 bytes), quoted IP header, first 8 bytes of the probe.
    if (length < 20 || (packet[0] >> 4) != 4) {
        return;
    }
    const size_t outer = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (outer < 20 || length < outer + 8 + 20) {
        return;
    }
    const uint8_t *icmp = packet + outer;
    const uint8_t type = icmp[0], code = icmp[1];
    if (type != ICMP_TIME_EXCEEDED && type != ICMP_DEST_UNREACH) {
        return;
    }
    const uint8_t *inner = icmp + 8;
    const size_t inner_length = static_cast<size_t>(inner[0] & 0x0f) * 4;
    if ((inner[0] >> 4) != 4 || inner_length < 20 || length < outer + 8 + inner_length + 8) {
        return;
    }
    FiveTuple quoted;
    quoted.protocol = inner[9];
    quoted.source = v4_at(inner + 12);
    quoted.destination = v4_at(inner + 16);
    quoted.source_port = be16(inner + inner_length);
    quoted.destination_port = be16(inner + inner_length + 2);
    const uint32_t seq = be32(inner + inner_length + 4);
    ProbeReply reply;
    reply.from = v4_at(packet + 12);
    reply.icmp_code = code;
    reply.kind = type == ICMP_TIME_EXCEEDED ? ProbeReply::Kind::time_exceeded
                 : code == ICMP_PORT_UNREACH && reply.from == quoted.destination
                     ? ProbeReply::Kind::reached
                     : ProbeReply::Kind::unreachable;
    answer(be16(inner + 4), quoted, quoted.protocol == IPPROTO_TCP ? &seq : nullptr, reply, at, true);
}

void Prober::on_icmp6(const IpAddress &from, const uint8_t *message, size_t length, Clock::time_point at)
{
    // ICMPv6 header (8 bytes), the quoted IPv6 header, the probe's TCP header or its UDP
    // header and number.
    if (length < 8 + kIp6Header + 8) {
        return;
    }
    const uint8_t type = message[0], code = message[1];
    if (type != ICMP6_TIME_EXCEEDED && type != ICMP6_DST_UNREACH) {
        return;
    }
    const uint8_t *inner = message + 8;
    const uint8_t *l4 = inner + kIp6Header;
    if ((inner[0] >> 4) != 6 || (inner[6] != IPPROTO_TCP && inner[6] != IPPROTO_UDP) ||
        (inner[6] == IPPROTO_UDP && length < 8 + kIp6Header + 8 + 4)) {
        return;
    }
    FiveTuple quoted;
    quoted.protocol = inner[6];
    quoted.source = v6_at(inner + 8);
    quoted.destination = v6_at(inner + 24);
    quoted.source_port = be16(l4);
    quoted.destination_port = be16(l4 + 2);
    const uint32_t seq = be32(quoted.protocol == IPPROTO_TCP ? l4 + 4 : l4 + 8);
    ProbeReply reply;
    reply.from = from;
    reply.icmp_code = code;
    reply.kind = type == ICMP6_TIME_EXCEEDED ? ProbeReply::Kind::time_exceeded
                 : code == ICMP6_DST_UNREACH_NOPORT && from == quoted.destination
                     ? ProbeReply::Kind::reached
                     : ProbeReply::Kind::unreachable;
    answer(static_cast<uint16_t>(seq >> 16), quoted, &seq, reply, at, true);
}

namespace {

// A TCP segment that answers a SYN: SYN-ACK or RST; its acknowledgement names the SYN's
// sequence number + 1.
bool answers_syn(const uint8_t *tcp, uint32_t *seq)
{
    const uint8_t flags = tcp[13];
    if ((flags & 0x12) != 0x12 && (flags & 0x04) == 0) {
        return false;
    }
    *seq = be32(tcp + 8) - 1;
    return true;
}

}  // namespace

void Prober::on_tcp(const uint8_t *packet, size_t length, Clock::time_point at)
{
    if (length < 20 || (packet[0] >> 4) != 4) {
        return;
    }
    const size_t ip_length = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ip_length < 20 || length < ip_length + 20) {
        return;
    }
    const uint8_t *tcp = packet + ip_length;
    uint32_t seq = 0;
    if (!answers_syn(tcp, &seq)) {
        return;
    }
    // The reply runs the other way: its source is the probe's destination.
    FiveTuple flow;
    flow.protocol = IPPROTO_TCP;
    flow.source = v4_at(packet + 16);
    flow.destination = v4_at(packet + 12);
    flow.source_port = be16(tcp + 2);
    flow.destination_port = be16(tcp);
    ProbeReply reply;
    reply.kind = ProbeReply::Kind::reached;
    reply.from = flow.destination;
    reply.open = (tcp[13] & 0x12) == 0x12;
    // Other TCP traffic of this host, or a stale answer, is not ours to count.
    answer(static_cast<uint16_t>(seq >> 16), flow, &seq, reply, at, false);
}

void Prober::on_tcp6(const IpAddress &from, const IpAddress &to, const uint8_t *segment, size_t length,
                     Clock::time_point at)
{
    uint32_t seq = 0;
    if (length < 20 || !answers_syn(segment, &seq)) {
        return;
    }
    FiveTuple flow;
    flow.protocol = IPPROTO_TCP;
    flow.source = to;
    flow.destination = from;
    flow.source_port = be16(segment + 2);
    flow.destination_port = be16(segment);
    ProbeReply reply;
    reply.kind = ProbeReply::Kind::reached;
    reply.from = from;
    reply.open = (segment[13] & 0x12) == 0x12;
    answer(static_cast<uint16_t>(seq >> 16), flow, &seq, reply, at, false);
}

}  // namespace kavu::live
