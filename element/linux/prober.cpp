// Raw-socket probes and the receiver thread that matches replies to them.
#include "prober.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace kavu::live {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUdpPayload = 32;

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

// The transport checksum over the pseudo-header and segment (host order in, network out).
uint16_t transport_checksum(uint32_t source, uint32_t destination, uint8_t protocol, const uint8_t *segment,
                            size_t length)
{
    uint8_t pseudo[12];
    const uint32_t s = htonl(source), d = htonl(destination);
    std::memcpy(pseudo, &s, 4);
    std::memcpy(pseudo + 4, &d, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    pseudo[10] = static_cast<uint8_t>(length >> 8);
    pseudo[11] = static_cast<uint8_t>(length);
    uint32_t sum = static_cast<uint16_t>(~checksum(pseudo, sizeof pseudo));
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

bool same_flow(const FiveTuple &a, const FiveTuple &b)
{
    return a.source == b.source && a.destination == b.destination && a.source_port == b.source_port &&
           a.destination_port == b.destination_port && a.protocol == b.protocol;
}

int raw_socket(int protocol, std::string *error)
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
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
// that are ICMP, or TCP with SYN or RST set; -1 when it cannot be opened (the element then
// probes from its own addresses only).
int reply_socket()
{
    // Only taps of every protocol see packets as they leave; the filter keeps IPv4.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        return -1;
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),      // not IPv4: drop
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),                    // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 5, 0),  // ICMP: take it
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 5),   // neither: drop
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                   // X = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),                   // TCP flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x06, 1, 2),         // SYN or RST
        BPF_STMT(BPF_RET | BPF_K, 0),                             // (never reached)
        BPF_STMT(BPF_RET | BPF_K, 512),                           // take it
        BPF_STMT(BPF_RET | BPF_K, 0),                             // drop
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
    const int send_fd = raw_socket(IPPROTO_RAW, error);
    if (send_fd < 0) {
        return nullptr;
    }
    const int icmp_fd = raw_socket(IPPROTO_ICMP, error);
    const int tcp_fd = icmp_fd < 0 ? -1 : raw_socket(IPPROTO_TCP, error);
    const int stop_fd = tcp_fd < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) {
        if (tcp_fd >= 0) {
            *error = std::string("cannot make an eventfd: ") + std::strerror(errno);
        }
        for (int fd : {send_fd, icmp_fd, tcp_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return nullptr;
    }
    // The TCP socket sees every TCP segment that reaches this host; only replies are wanted,
    // and the buffers are kept small so that a flood costs little.
    int size = 256 * 1024;
    setsockopt(icmp_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(tcp_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Sends only (protocol 0 receives nothing); -1 leaves the probes to the raw socket.
    const int link_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return std::unique_ptr<Prober>(
        new Prober(send_fd, icmp_fd, tcp_fd, reply_socket(), link_fd, stop_fd, limits));
}

Prober::Prober(int send_fd, int icmp_fd, int tcp_fd, int packet_fd, int link_fd, int stop_fd,
               const ProbeLimits &limits)
    : send_fd_(send_fd),
      icmp_fd_(icmp_fd),
      tcp_fd_(tcp_fd),
      packet_fd_(packet_fd),
      link_fd_(link_fd),
      stop_fd_(stop_fd),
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
    for (int fd : {send_fd_, icmp_fd_, tcp_fd_, packet_fd_, link_fd_, stop_fd_}) {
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

// A message for sendmsg to one IPv4 address, pinned to interface oif when it is not 0.
struct PinnedMessage {
    sockaddr_in to{};
    iovec io{};
    msghdr message{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};

    PinnedMessage(const void *data, size_t length, uint32_t destination, int oif)
    {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(destination);
        io.iov_base = const_cast<void *>(data);
        io.iov_len = length;
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (oif != 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = oif;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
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
        // A ping to the next hop out of that interface has the kernel resolve it.
        uint8_t echo[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 1};
        const uint16_t id = static_cast<uint16_t>(salt_ >> 16);
        echo[4] = static_cast<uint8_t>(id >> 8);
        echo[5] = static_cast<uint8_t>(id);
        const uint16_t sum = htons(checksum(echo, sizeof echo));
        std::memcpy(echo + 2, &sum, 2);
        PinnedMessage m(echo, sizeof echo, egress.next_hop, egress.oif);
        if (sendmsg(icmp_fd_, &m.message, 0) == static_cast<ssize_t>(sizeof echo)) {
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

bool Prober::send_probe(const FiveTuple &flow, int ttl, uint16_t id, uint32_t seq, const Via &via)
{
    uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + kUdpPayload] = {};
    auto *ip = reinterpret_cast<iphdr *>(packet);
    uint8_t *l4 = packet + sizeof(iphdr);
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
        udp->check = transport_checksum(flow.source, flow.destination, IPPROTO_UDP, l4, l4_length);
    }
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = htons(static_cast<uint16_t>(sizeof(iphdr) + l4_length));
    ip->id = htons(id);
    ip->ttl = static_cast<uint8_t>(ttl);
    ip->protocol = flow.protocol;
    ip->saddr = htonl(flow.source);
    ip->daddr = htonl(flow.destination);
    ip->check = htons(checksum(packet, sizeof(iphdr)));
    const size_t length = sizeof(iphdr) + l4_length;
    if (via.link) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = via.oif;
        to.sll_halen = static_cast<unsigned char>(via.lladdr.size());
        std::copy(via.lladdr.begin(), via.lladdr.end(), to.sll_addr);
        return sendto(link_fd_, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(length);
    }
    PinnedMessage m(packet, length, flow.destination, via.oif);
    return sendmsg(send_fd_, &m.message, 0) == static_cast<ssize_t>(length);
}

ProbeRun Prober::trace(const FiveTuple &flow, int first_ttl, int last_ttl, Clock::time_point deadline,
                       const Egress &egress, ProbeBudget::Grant *budget)
{
    first_ttl = std::clamp(first_ttl, 1, 255);
    last_ttl = std::clamp(last_ttl, first_ttl, 255);
    const Via via = resolve(egress, deadline);
    ProbeRun run = run_probes(flow, first_ttl, last_ttl, limits_.window, deadline, via, budget);
    if (budget != nullptr && !run.rate_limited && !run.replies.empty() &&
        run.replies.back().kind == ProbeReply::Kind::unreachable) {
        // The probes sent again below, beyond what the grant still holds: worth waiting for
        // as long as one probe waits for its reply, no longer.
        const auto silent =
            std::count_if(run.replies.begin(), run.replies.end() - 1,
                          [](const ProbeReply &r) { return r.kind == ProbeReply::Kind::none; });
        budget->extend(static_cast<int>(silent) - budget->left(),
                       std::min(deadline, Clock::now() + limits_.wait));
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
        ProbeRun again = run_probes(flow, ttl, ttl, 1, deadline, via, budget);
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
                            Clock::time_point deadline, const Via &via, ProbeBudget::Grant *budget)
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
            if (!send_probe(flow, first_ttl + static_cast<int>(next), id, seq, via)) {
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
            const auto expires = found->second.sent + limits_.wait;
            if (answered || now >= expires || now >= deadline) {
                if (answered) {
                    run.replies[i] = found->second.reply;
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
    pollfd fds[4] = {
        {icmp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {packet_fd_, POLLIN, 0}};
    uint8_t packet[2048];
    for (;;) {
        if (poll(fds, packet_fd_ >= 0 ? 4 : 3, 1000) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[2].revents != 0) {
            return;
        }
        // Replies this host forwards to a neighbour (those to itself come by the raw sockets).
        while (packet_fd_ >= 0 && (fds[3].revents & POLLIN) != 0) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t n = recvfrom(packet_fd_, packet, sizeof packet, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &length);
            if (n <= 0) {
                break;
            }
            if (from.sll_pkttype == PACKET_OUTGOING && n >= 20) {
                const auto at = Clock::now();
                if (packet[9] == IPPROTO_ICMP) {
                    on_icmp(packet, static_cast<size_t>(n), at);
                } else {
                    on_tcp(packet, static_cast<size_t>(n), at);
                }
            }
        }
        for (int k = 0; k < 2; ++k) {
            if ((fds[k].revents & POLLIN) == 0) {
                continue;
            }
            // Drain what is there without blocking.
            for (;;) {
                const ssize_t n = recv(fds[k].fd, packet, sizeof packet, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                const auto at = Clock::now();
                if (k == 0) {
                    on_icmp(packet, static_cast<size_t>(n), at);
                } else {
                    on_tcp(packet, static_cast<size_t>(n), at);
                }
            }
        }
    }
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
    quoted.source = be32(inner + 12);
    quoted.destination = be32(inner + 16);
    quoted.source_port = be16(inner + inner_length);
    quoted.destination_port = be16(inner + inner_length + 2);
    const uint16_t id = be16(inner + 4);
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end() || found->second.answered || !same_flow(found->second.flow, quoted) ||
        (quoted.protocol == IPPROTO_TCP && be32(inner + inner_length + 4) != found->second.seq)) {
        ++unmatched_;
        return;
    }
    Pending &p = found->second;
    p.answered = true;
    p.reply.from = be32(packet + 12);
    p.reply.rtt_ms = std::chrono::duration<double, std::milli>(at - p.sent).count();
    p.reply.icmp_code = code;
    p.reply.kind = type == ICMP_TIME_EXCEEDED ? ProbeReply::Kind::time_exceeded
                   : code == ICMP_PORT_UNREACH && p.reply.from == quoted.destination
                       ? ProbeReply::Kind::reached
                       : ProbeReply::Kind::unreachable;
    p.wake->notify_all();
}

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
    const uint8_t flags = tcp[13];
    const bool syn_ack = (flags & 0x12) == 0x12, rst = (flags & 0x04) != 0;
    if (!syn_ack && !rst) {
        return;  // not an answer to a SYN
    }
    // The reply runs the other way: its source is the probe's destination.
    FiveTuple flow;
    flow.protocol = IPPROTO_TCP;
    flow.source = be32(packet + 16);
    flow.destination = be32(packet + 12);
    flow.source_port = be16(tcp + 2);
    flow.destination_port = be16(tcp);
    const uint32_t seq = be32(tcp + 8) - 1;  // the acknowledgement names the SYN's sequence + 1
    const auto id = static_cast<uint16_t>(seq >> 16);
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id);
    if (found == pending_.end() || found->second.answered || found->second.seq != seq ||
        !same_flow(found->second.flow, flow)) {
        return;  // other TCP traffic of this host, or a stale answer: not ours to count
    }
    Pending &p = found->second;
    p.answered = true;
    p.reply.kind = ProbeReply::Kind::reached;
    p.reply.from = flow.destination;
    p.reply.rtt_ms = std::chrono::duration<double, std::milli>(at - p.sent).count();
    p.wake->notify_all();
}

}  // namespace kavu::live
