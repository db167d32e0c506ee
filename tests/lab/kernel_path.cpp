/*
 * Asks the kernel in each router namespace of a running lab how it would route a flow, and strings
 * the answers together into the hop list a trace should show. The constructor opens one rtnetlink
 * socket per router namespace and notes interface indexes and address owners. After that, path
 * picks where a flow starts, walk goes from router to router, and lookup puts one route question
 * to one kernel. No probe packet is sent; only the routing tables are consulted, so a route
 * changed between two calls shows in the second.
 */
#include "kernel_path.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavu::lab::test {

namespace em = kavu::emulator;

std::string text_of(const HopList &hops)
{
    std::string text = "[";
    for (size_t i = 0; i < hops.size(); ++i) {
        text += (i == 0 ? "" : " ") + hops[i];
    }
    return text + "]";
}

namespace {

// Runs fn inside a namespace on the calling thread, and comes back.
template <class Fn>
void inside(const std::string &netns, Fn fn)
{
    // The way home must be opened before the switch, because afterwards /proc/thread-self/ns/net
    // names the new namespace. Network namespaces belong to a thread, hence thread-self rather
    // than self.
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot enter namespace " + netns + ": " + std::strerror(errno));
    }
    close(there);
    fn();
    if (setns(home, CLONE_NEWNET) != 0) {
        throw std::runtime_error("cannot come back from namespace " + netns);
    }
    close(home);
}

}  // namespace

// The namespaces of the plan must already exist. A socket stays in the namespace it was opened in,
// so lookup can later question any router without switching the thread again.
KernelPaths::KernelPaths(const em::Network &network, const Plan &plan)
    : net_(network), routers_(network.nodes.size())
{
    for (const Namespace &ns : plan.namespaces) {
        if (ns.host) {
            continue;
        }
        Router &r = routers_[static_cast<size_t>(ns.node)];
        inside(ns.name, [&] {
            mnl_socket *s = mnl_socket_open(NETLINK_ROUTE);
            if (s == nullptr || mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) != 0) {
                throw std::runtime_error("cannot open rtnetlink in " + ns.name);
            }
            r.socket = s;
            const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            for (int f : network.nodes[static_cast<size_t>(ns.node)].interfaces) {
                ifreq req{};
                // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated, even
                // when it is cut.
                std::strncpy(req.ifr_name, plan.kernel_name.at(f).c_str(), IFNAMSIZ - 1);
                // Interface indexes are local to a namespace, so they are read here, inside it. An
                // interface the kernel does not find gets no entry, and walk's ifindex.at throws
                // if a flow enters by it.
                if (ioctl(probe, SIOCGIFINDEX, &req) == 0) {
                    r.ifindex[f] = req.ifr_ifindex;
                }
            }
            close(probe);
        });
    }
    for (size_t f = 0; f < network.interfaces.size(); ++f) {
        owner_[network.interfaces[f].address] = static_cast<int>(f);
    }
}

KernelPaths::~KernelPaths()
{
    for (Router &r : routers_) {
        if (r.socket != nullptr) {
            mnl_socket_close(static_cast<mnl_socket *>(r.socket));
        }
    }
}

// Asks one router for the route of one exact flow, by RTM_GETROUTE. A failure comes back as a
// positive errno in error; on success, a gateway of 0 means that the destination is on a directly
// connected subnet or is the router's own.
KernelPaths::Lookup KernelPaths::lookup(int node, const em::Flow &flow, int iif, bool ipv6)
{
    auto *s = static_cast<mnl_socket *>(routers_[static_cast<size_t>(node)].socket);
    alignas(nlmsghdr) char buffer[8192];
    nlmsghdr *nlh = mnl_nlmsg_put_header(buffer);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = ++seq_;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = ipv6 ? AF_INET6 : AF_INET;
    rtm->rtm_dst_len = ipv6 ? 128 : 32;
    rtm->rtm_src_len = ipv6 ? 128 : 32;
    if (ipv6) {
        mnl_attr_put(nlh, RTA_DST, 16, lab_ipv6(flow.destination).bytes().data());
        mnl_attr_put(nlh, RTA_SRC, 16, lab_ipv6(flow.source).bytes().data());
    } else {
        mnl_attr_put_u32(nlh, RTA_DST, htonl(flow.destination));
        mnl_attr_put_u32(nlh, RTA_SRC, htonl(flow.source));
    }
    // With an input interface the kernel answers as for a packet arriving there to be forwarded;
    // without one, as for a packet the router itself sends.
    if (iif > 0) {
        mnl_attr_put_u32(nlh, RTA_IIF, static_cast<uint32_t>(iif));  // else as the router sends it
    }
    // The kernel may pick among equal-cost next hops by protocol and ports, so leaving these out
    // could name another branch than the flow takes.
    mnl_attr_put_u8(nlh, RTA_IP_PROTO, flow.protocol);
    mnl_attr_put_u16(nlh, RTA_SPORT, htons(flow.source_port));
    mnl_attr_put_u16(nlh, RTA_DPORT, htons(flow.destination_port));
    Lookup result;
    if (mnl_socket_sendto(s, nlh, nlh->nlmsg_len) < 0) {
        result.error = errno;
        return result;
    }
    const ssize_t n = mnl_socket_recvfrom(s, buffer, sizeof buffer);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        result.error = n < 0 ? errno : EBADMSG;
        return result;
    }
    const auto *reply = reinterpret_cast<const nlmsghdr *>(buffer);
    if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto *err = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(reply));
        // Netlink carries errors as negative errno values: -113 becomes 113, EHOSTUNREACH. An
        // error of 0 is a bare acknowledgement without a route, so it counts as a bad message.
        result.error = err->error == 0 ? EBADMSG : -err->error;
        return result;
    }
    const auto *answer = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(reply));
    result.local = answer->rtm_type == RTN_LOCAL;
    // These routes can arrive as ordinary answers instead of errors; mapping them to ENETUNREACH
    // lets walk treat both forms alike.
    if (answer->rtm_type == RTN_UNREACHABLE || answer->rtm_type == RTN_PROHIBIT ||
        answer->rtm_type == RTN_BLACKHOLE) {
        result.error = ENETUNREACH;
        return result;
    }
    const auto *tail = static_cast<const char *>(mnl_nlmsg_get_payload_tail(reply));
    for (auto *attr = static_cast<const nlattr *>(mnl_nlmsg_get_payload_offset(reply, sizeof(rtmsg)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char *>(attr)));
         attr = mnl_attr_next(attr)) {
        switch (mnl_attr_get_type(attr)) {
            case RTA_GATEWAY: {
                // An IPv6 twin's gateway: the IPv4 address in its last 32 bits.
                uint32_t v = 0;
                std::memcpy(&v, static_cast<const char *>(mnl_attr_get_payload(attr)) + (ipv6 ? 12 : 0), 4);
                // Host order, as the keys of owner_: the bytes 10, 0, 0, 1 become 0x0a000001.
                result.gateway = ntohl(v);
                break;
            }
            case RTA_OIF:
                result.oif = static_cast<int>(mnl_attr_get_u32(attr));
                break;
            default:
                break;
        }
    }
    return result;
}

HopList KernelPaths::path(const em::Flow &flow, std::string *error, bool ipv6, End *end)
{
    const auto text = [ipv6](uint32_t a) { return ipv6 ? lab_ipv6(a).to_string() : em::format_ipv4(a); };
    HopList hops;
    error->clear();
    End unasked = End::other;
    End &ended = end != nullptr ? *end : unasked;
    // Set before any early return, so that a failure without a more exact end reads as other.
    ended = End::other;
    if (const auto own = owner_.find(flow.source); own != owner_.end()) {
        // A router's own address: the router sends the flow, and is no hop of it.
        return walk(-1, net_.interfaces[static_cast<size_t>(own->second)].node, flow, ipv6, error, ended);
    }
    const auto *on = net_.subnets.longest_match(flow.source);
    if (on == nullptr || on->empty()) {
        *error = "no subnet holds the source";
        return hops;
    }
    const em::Prefix &source_subnet = net_.interfaces[static_cast<size_t>(on->front())].subnet;
    if (source_subnet.contains(flow.destination)) {
        // The host sends to its own subnet itself: no router on the way.
        hops.push_back(text(flow.destination));
        ended = End::reached;
        return hops;
    }
    return walk(on->front(), -1, flow, ipv6, error, ended);  // from the router on the source's subnet
}

HopList KernelPaths::walk(int ingress, int sender, const em::Flow &flow, bool ipv6, std::string *error,
                          End &ended)
{
    const auto text = [ipv6](uint32_t a) { return ipv6 ? lab_ipv6(a).to_string() : em::format_ipv4(a); };
    HopList hops;
    std::vector<bool> met(net_.nodes.size());
    // Where a router's lookup sends the flow: -1 when to a host (or itself), else the interface
    // it enters the next router by; -2 when the gateway is no router's.
    const auto next_of = [&](int node, const Lookup &l) {
        // Without a gateway the destination is itself the next address, which may still be another
        // router's interface.
        const uint32_t next = l.gateway != 0 ? l.gateway : flow.destination;
        const auto owner = owner_.find(next);
        // An IPv6 route to a subnet whose host owns all of it goes via that host's address.
        const auto *toward = net_.subnets.longest_match(next);
        const bool host_of_subnet =
            ipv6 && owner == owner_.end() && toward != nullptr && toward->size() == 1 &&
            net_.interfaces[static_cast<size_t>(toward->front())].subnet.contains(flow.destination);
        if (l.local || owner == owner_.end() ||
            net_.interfaces[static_cast<size_t>(owner->second)].node == node) {
            if (l.gateway != 0 && !l.local && !host_of_subnet) {
                *error = "gateway " + text(l.gateway) + " is no router's";
                return -2;
            }
            return -1;
        }
        return owner->second;
    };
    if (sender >= 0) {
        // The router sends it itself: where to, by its own route.
        const Lookup l = lookup(sender, flow, 0, ipv6);
        if (l.error != 0) {
            *error = "no route at the sender";
            ended = End::no_route;
            return hops;
        }
        ingress = next_of(sender, l);
        if (ingress < 0) {
            if (ingress == -1) {
                hops.push_back(text(flow.destination));  // itself, or a host of its subnet
                ended = End::reached;
            }
            return hops;
        }
        // Marked though it is no hop, so a flow that returns to its sender is reported as a loop.
        met[static_cast<size_t>(sender)] = true;
    }
    // Below 64 nodes the met check ends the walk first; the cap matters only in larger networks.
    for (int step = 0; step < 64; ++step) {
        const em::Interface &in = net_.interfaces[static_cast<size_t>(ingress)];
        if (met[static_cast<size_t>(in.node)]) {
            // A route lookup depends on the router and the flow alone: round and round.
            hops.push_back(text(in.address));
            *error = "loop at " + net_.nodes[static_cast<size_t>(in.node)].name;
            ended = End::loop;
            return hops;
        }
        met[static_cast<size_t>(in.node)] = true;
        const Router &router = routers_[static_cast<size_t>(in.node)];
        const Lookup l = lookup(in.node, flow, router.ifindex.at(ingress), ipv6);
        if (l.error != 0) {
            // The router without a route is still listed, since the flow did get that far.
            hops.push_back(text(in.address));
            *error = "no route at " + net_.nodes[static_cast<size_t>(in.node)].name + ": " +
                     std::strerror(l.error);
            ended = l.error == ENETUNREACH || l.error == EHOSTUNREACH ? End::no_route : End::other;
            return hops;
        }
        if (l.local) {
            hops.push_back(text(flow.destination));  // the router answers as the destination
            ended = End::reached;
            return hops;
        }
        hops.push_back(text(in.address));
        const int next = next_of(in.node, l);
        if (next < 0) {
            if (next == -1) {
                hops.push_back(text(flow.destination));  // delivered to a host
                ended = End::reached;
            }
            return hops;
        }
        ingress = next;
    }
    *error = "more than 64 routers";
    return hops;
}

// Walks 32 UDP replies with differing ports, to try the branches of equal-cost splits. Bit 1 says
// some reply arrived, bit 2 that some did not, so 3 means the fate depends on the ports. A
// negative ingress makes node the sender.
int KernelPaths::reply_fates(int node, int ingress, uint32_t from, uint32_t to)
{
    int fates = 0;
    for (uint16_t k = 0; k < 32; ++k) {
        const em::Flow reply{from, to, static_cast<uint16_t>(33434 + 7 * k),
                             static_cast<uint16_t>(1024 + 131 * k), 17};
        std::string error;
        End end = End::other;
        walk(ingress, ingress >= 0 ? -1 : node, reply, false, &error, end);
        fates |= end == End::reached ? 1 : 2;
    }
    return fates;
}

}  // namespace kavu::lab::test
