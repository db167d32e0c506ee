// Kernel readers of the live element: rtnetlink through libmnl, /proc and sysfs.
#include "kernel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavu::live {

namespace {

// RTA_FLOWLABEL of newer kernel headers: a route request's IPv6 flow label (big-endian, 20
// bits). A kernel that does not know it ignores it.
constexpr uint16_t kRtaFlowLabel = 31;

// IpFamily is translated here because the rtnetlink headers carry AF_INET (2) or AF_INET6 (10) in
// a one-byte family field, which is why the result is a uint8_t.
uint8_t socket_family(IpFamily family)
{
    return family == IpFamily::v6 ? AF_INET6 : AF_INET;
}

// An address attribute of the message's family (4 or 16 bytes); false when it is absent or
// of another size.
bool address_attr(const nlattr *attr, uint8_t family, IpAddress *out)
{
    // libmnl's payload getters read through the pointer, so an attribute the kernel did not send
    // has to be caught first. On each false return *out keeps what the caller put there, which
    // route_cb relies on for its "none" addresses.
    if (attr == nullptr) {
        return false;
    }
    const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(attr));
    const size_t length = mnl_attr_get_payload_len(attr);
    if (family == AF_INET && length == 4) {
        *out = IpAddress::v4(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        return true;
    }
    if (family == AF_INET6 && length == 16) {
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), p, 16);
        *out = IpAddress::v6(bytes);
        return true;
    }
    return false;
}

void put_address(nlmsghdr *nlh, uint16_t type, const IpAddress &a)
{
    mnl_attr_put(nlh, type, a.size(), a.bytes().data());
}

// An unreadable file yields an empty string, not an error. The parsers fed from here map that to
// their own "unknown": parse_speed_kbps to 0, parse_proc_stat and parse_meminfo to nullopt.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One netlink request and its answers (one message, or a dump up to NLMSG_DONE); cb sees each
// answer. False with the reason in *error; errno_out gets the kernel's error number.
bool talk(nlmsghdr *request, mnl_cb_t cb, void *data, std::string *error, int *errno_out = nullptr)
{
    // Each request gets a socket of its own, so no answer left over from another request can be
    // waiting on it and calls share no netlink state.
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr) {
        *error = std::string("cannot open a netlink socket: ") + std::strerror(errno);
        return false;
    }
    // Declared right after the open succeeded, so the socket is closed on each return below,
    // including those out of the receive loop.
    struct Closer {
        mnl_socket *nl;
        ~Closer() { mnl_socket_close(nl); }
    } closer{nl};
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        *error = std::string("cannot bind a netlink socket: ") + std::strerror(errno);
        return false;
    }
    // The kernel picks the port id at bind (MNL_SOCKET_AUTOPID), so it can only be asked for
    // afterwards. mnl_cb_run needs it, together with the sequence number, to match the answers to
    // this request.
    const unsigned portid = mnl_socket_get_portid(nl);
    // Must equal the sequence number given to mnl_cb_run below, which rejects messages that carry
    // another one. A constant is enough, as the socket carries a single request.
    request->nlmsg_seq = 1;
    if (mnl_socket_sendto(nl, request, request->nlmsg_len) < 0) {
        *error = std::string("netlink send failed: ") + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // A dump can span several datagrams, so receiving goes on until mnl_cb_run reports the end.
    // One datagram may hold many messages, and cb runs for each of them.
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
        if (n < 0) {
            *error = std::string("netlink receive failed: ") + std::strerror(errno);
            return false;
        }
        const int ret = mnl_cb_run(buffer.data(), static_cast<size_t>(n), 1, portid, cb, data);
        // An error message from the kernel ends here too: mnl_cb_run puts its number in errno.
        // Only this branch fills *errno_out, so a caller that set it to 0 can tell a refusal from
        // a failure to open, bind, send or receive.
        if (ret == MNL_CB_ERROR) {
            if (errno_out != nullptr) {
                *errno_out = errno;
            }
            *error = std::strerror(errno);
            return false;
        }
        // NLMSG_DONE makes mnl_cb_run return MNL_CB_STOP, which ends a dump. A plain request sets
        // neither the dump nor the ACK flag, so no end marker follows its answer, and waiting for
        // another message would block.
        if (ret == MNL_CB_STOP || (request->nlmsg_flags & NLM_F_DUMP) == 0) {
            return true;
        }
    }
}

// Attributes of a message by type, the rest ignored; attributes whose payload is shorter than
// their type needs are left out.
template <size_t N>
struct Attributes {
    // Indexed by attribute type, hence N + 1 slots for types 0 to N. The pointers lead into talk's
    // receive buffer, so they hold only while the callback runs; whatever must outlive it has to
    // be copied out.
    const nlattr *at[N + 1] = {};

    // Has the signature of a libmnl attribute callback, so the object travels through the void
    // pointer. When a type occurs twice, the later attribute wins.
    static int collect(const nlattr *attr, void *data)
    {
        auto *self = static_cast<Attributes *>(data);
        const int type = mnl_attr_get_type(attr);
        // A newer kernel may send attribute types beyond the N of the headers this was built with;
        // without the bound they would be written past the end of the array.
        if (type >= 0 && static_cast<size_t>(type) <= N) {
            self->at[type] = attr;
        }
        return MNL_CB_OK;
    }
    // Leaves *out alone when it returns false, so a caller can load a default first, as address_cb
    // does with the flags.
    bool u32(int type, uint32_t *out) const
    {
        if (at[type] == nullptr || mnl_attr_validate(at[type], MNL_TYPE_U32) < 0) {
            return false;
        }
        *out = mnl_attr_get_u32(at[type]);
        return true;
    }
};

// What route_cb fills through talk's data pointer. seen tells a route the kernel described from an
// answer still at its initial values.
struct RouteReply {
    RouteAnswer answer;
    bool seen = false;
};

int route_cb(const nlmsghdr *nlh, void *data)
{
    auto *reply = static_cast<RouteReply *>(data);
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
    Attributes<RTA_MAX> attrs;
    mnl_attr_parse(nlh, sizeof(*rtm), Attributes<RTA_MAX>::collect, &attrs);
    RouteAnswer &a = reply->answer;
    reply->seen = true;
    uint32_t v = 0;
    if (attrs.u32(RTA_OIF, &v)) {
        a.oif = static_cast<int>(v);
    }
    // The result is ignored on purpose: without a gateway attribute (a destination on the link
    // itself) the field keeps the unset address that lookup prepared.
    address_attr(attrs.at[RTA_GATEWAY], rtm->rtm_family, &a.gateway);
    address_attr(attrs.at[RTA_PREFSRC], rtm->rtm_family, &a.prefsrc);
    switch (rtm->rtm_type) {
        case RTN_UNICAST:
            a.kind = RouteKind::forward;
            break;
        case RTN_LOCAL:
            a.kind = RouteKind::local;
            break;
        // Route types other than unicast and local, such as blackhole or broadcast, do not carry
        // the flow on. The number is kept in the reason: a blackhole route (RTN_BLACKHOLE, 6)
        // gives "route type 6".
        default:
            a.kind = RouteKind::no_route;
            a.reason = "route type " + std::to_string(rtm->rtm_type);
            break;
    }
    return MNL_CB_OK;
}

// Serves both the dump of read_links and the single request of read_link: one Link is appended per
// message. Attributes that are absent leave the Link's fields at their defaults.
int link_cb(const nlmsghdr *nlh, void *data)
{
    auto *links = static_cast<std::vector<Link> *>(data);
    const auto *ifi = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(nlh));
    Attributes<IFLA_MAX> attrs;
    mnl_attr_parse(nlh, sizeof(*ifi), Attributes<IFLA_MAX>::collect, &attrs);
    Link link;
    link.index = ifi->ifi_index;
    link.type = ifi->ifi_type;
    link.flags = ifi->ifi_flags;
    if (attrs.at[IFLA_IFNAME] != nullptr && mnl_attr_validate(attrs.at[IFLA_IFNAME], MNL_TYPE_STRING) >= 0) {
        link.name = mnl_attr_get_str(attrs.at[IFLA_IFNAME]);
    }
    // The kernel's structure may have grown since the headers, so a longer payload is accepted and
    // its tail ignored; a shorter one leaves the counters at their defaults.
    if (attrs.at[IFLA_STATS64] != nullptr &&
        mnl_attr_get_payload_len(attrs.at[IFLA_STATS64]) >= sizeof(rtnl_link_stats64)) {
        rtnl_link_stats64 s;
        // Copied out rather than read in place, because netlink aligns attributes to 4 bytes while
        // the structure holds 64-bit fields.
        std::memcpy(&s, mnl_attr_get_payload(attrs.at[IFLA_STATS64]), sizeof s);
        link.counters = {s.rx_bytes,  s.tx_bytes,  s.rx_packets, s.tx_packets,
                         s.rx_errors, s.tx_errors, s.rx_dropped, s.tx_dropped};
    }
    // The name becomes one component of a sysfs path, so a name that is empty, holds a slash or is
    // a dot entry must not be used: it would lead to another file. Such a link keeps its default
    // speed.
    if (!link.name.empty() && link.name.find('/') == std::string::npos && link.name != "." &&
        link.name != "..") {
        link.speed_kbps = parse_speed_kbps(read_text("/sys/class/net/" + link.name + "/speed"));
    }
    links->push_back(std::move(link));
    return MNL_CB_OK;
}

int address_cb(const nlmsghdr *nlh, void *data)
{
    auto *addresses = static_cast<std::vector<InterfaceAddress> *>(data);
    const auto *ifa = static_cast<const ifaddrmsg *>(mnl_nlmsg_get_payload(nlh));
    // A dump asked for with AF_UNSPEC may cover other address families; they are passed over, and
    // returning MNL_CB_OK lets the dump go on.
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) {
        return MNL_CB_OK;
    }
    Attributes<IFA_MAX> attrs;
    mnl_attr_parse(nlh, sizeof(*ifa), Attributes<IFA_MAX>::collect, &attrs);
    // The header has room for only 8 flag bits. IFA_FLAGS carries the full 32 and replaces them
    // when present; otherwise the header's value stands.
    uint32_t flags = ifa->ifa_flags;
    attrs.u32(IFA_FLAGS, &flags);
    if ((flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != 0) {
        return MNL_CB_OK;  // not usable (yet): the kernel neither sends from it nor takes it
    }
    IpAddress a;
    // IFA_LOCAL goes first because on a point-to-point interface IFA_ADDRESS is the peer's
    // address. IPv6 addresses without a peer come with IFA_ADDRESS alone, so it is the fallback.
    if (address_attr(attrs.at[IFA_LOCAL], ifa->ifa_family, &a) ||
        address_attr(attrs.at[IFA_ADDRESS], ifa->ifa_family, &a)) {
        addresses->push_back({static_cast<int>(ifa->ifa_index), a, ifa->ifa_prefixlen});
    }
    return MNL_CB_OK;
}

// Lays out the netlink header and the zeroed family header behind it, and points *header at the
// latter. The caller's buffer must be aligned for nlmsghdr and have room for the attributes added
// later, since the mnl_attr_put calls used here do not check the space.
template <class Header>
nlmsghdr *start(char *buffer, uint16_t type, uint16_t flags, Header **header)
{
    nlmsghdr *nlh = mnl_nlmsg_put_header(buffer);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    *header = static_cast<Header *>(mnl_nlmsg_put_extra_header(nlh, sizeof(Header)));
    return nlh;
}

}  // namespace

namespace {

// A route request: iif > 0 as the flow arrives there, oif > 0 sent out by that interface,
// ports only where the protocol has them.
std::optional<RouteAnswer> lookup(const FiveTuple &flow, int iif, int oif, bool ports, std::string *error)
{
    // The largest request fits easily: headers 16 + 12, two IPv6 addresses 20 each, and 8 for each
    // of the two interfaces, the protocol, the two ports and the flow label make 116 bytes. Count
    // again when adding attributes.
    alignas(nlmsghdr) char buffer[512];
    rtmsg *rtm = nullptr;
    nlmsghdr *nlh = start(buffer, RTM_GETROUTE, 0, &rtm);
    rtm->rtm_family = socket_family(flow.family());
    rtm->rtm_dst_len = static_cast<uint8_t>(flow.destination.bits());
    put_address(nlh, RTA_DST, flow.destination);
    // An unset source is left out, so the kernel looks the route up without one instead of for the
    // all-zero address.
    if (!unset(flow.source)) {
        rtm->rtm_src_len = static_cast<uint8_t>(flow.source.bits());
        put_address(nlh, RTA_SRC, flow.source);
    }
    if (iif > 0) {
        mnl_attr_put_u32(nlh, RTA_IIF, static_cast<uint32_t>(iif));
    }
    if (oif > 0) {
        mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(oif));
    }
    mnl_attr_put_u8(nlh, RTA_IP_PROTO, flow.protocol);
    if (ports) {
        // The kernel expects ports in network byte order, while FiveTuple holds them in host
        // order: port 80 (0x0050) has to go out as the bytes 00 50.
        mnl_attr_put_u16(nlh, RTA_SPORT, htons(flow.source_port));
        mnl_attr_put_u16(nlh, RTA_DPORT, htons(flow.destination_port));
    }
    if (flow.family() == IpFamily::v6 && flow.flow_label != 0) {
        mnl_attr_put_u32(nlh, kRtaFlowLabel, htonl(flow.flow_label & 0xfffff));
    }
    RouteReply reply;
    // Set before the request, since route_cb overwrites the two addresses only when the kernel
    // sends them. Otherwise a missing gateway of an IPv6 flow would read as an address of the
    // default family.
    if (flow.family() == IpFamily::v6) {  // "none" of the flow's own family
        reply.answer.gateway = reply.answer.prefsrc = IpAddress::v6({});
    }
    int kernel_errno = 0;
    std::string reason;
    if (!talk(nlh, route_cb, &reply, &reason, &kernel_errno)) {
        // No kernel number means that the socket itself failed, so nothing is known about the
        // route and the caller gets an error.
        if (kernel_errno == 0) {
            *error = "route lookup: " + reason;
            return std::nullopt;
        }
        // The kernel refused to route the flow: that is an answer, not a failure.
        RouteAnswer none = reply.answer;
        // The copy keeps the unset addresses of the flow's family; only the verdict and the
        // kernel's error text are put in.
        none.kind = RouteKind::no_route;
        none.reason = reason;
        return none;
    }
    if (!reply.seen) {
        *error = "route lookup: the kernel sent no route";
        return std::nullopt;
    }
    // An IPv6 route is found for a packet that arrives whether or not the host forwards
    // (only the forwarding itself checks): a host that does not forward IPv6 has no route on.
    if (flow.family() == IpFamily::v6 && iif > 0 && reply.answer.kind == RouteKind::forward) {
        std::ifstream in("/proc/sys/net/ipv6/conf/all/forwarding");
        int forwarding = 1;
        // The 0 counts only when it was really read. If the file cannot be opened or parsed, the
        // route found above stands.
        if (in >> forwarding && forwarding == 0) {
            reply.answer.kind = RouteKind::no_route;
            reply.answer.reason = "IPv6 forwarding is off";
        }
    }
    return reply.answer;
}

struct NeighbourReply {
    Neighbour neighbour;
    bool seen = false;
};

int neighbour_cb(const nlmsghdr *nlh, void *data)
{
    auto *reply = static_cast<NeighbourReply *>(data);
    const auto *ndm = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(nlh));
    Attributes<NDA_MAX> attrs;
    mnl_attr_parse(nlh, sizeof(*ndm), Attributes<NDA_MAX>::collect, &attrs);
    reply->seen = true;
    // The hardware address is copied at its own length, not a fixed six bytes, because link types
    // differ. It must be copied, as the attribute lies in the receive buffer.
    if (attrs.at[NDA_LLADDR] != nullptr) {
        const auto *p = static_cast<const uint8_t *>(mnl_attr_get_payload(attrs.at[NDA_LLADDR]));
        reply->neighbour.lladdr.assign(p, p + mnl_attr_get_payload_len(attrs.at[NDA_LLADDR]));
    }
    constexpr unsigned usable = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;
    // State and address are both required: an entry still being resolved can already be in the
    // table, without a hardware address to send to.
    reply->neighbour.resolved = (ndm->ndm_state & usable) != 0 && !reply->neighbour.lladdr.empty();
    return MNL_CB_OK;
}

}  // namespace

// An oif of 0 leaves the choice of the outgoing interface to the routing tables, and iif is passed
// on as the interface the flow arrives by.
std::optional<RouteAnswer> route_lookup(const FiveTuple &flow, int iif, std::string *error)
{
    return lookup(flow, iif, 0, true, error);
}

std::optional<RouteAnswer> raw_route_lookup(const IpAddress &source, const IpAddress &destination, int oif,
                                            std::string *error)
{
    return lookup({source, destination, 0, 0, IPPROTO_RAW}, 0, oif, false, error);
}

// Reads the kernel's neighbour table for one address on one interface and sends no probe. Three
// results are possible: an entry, a default Neighbour when there is none, and nullopt on failure.
std::optional<Neighbour> neighbour_lookup(int index, const IpAddress &address, std::string *error)
{
    alignas(nlmsghdr) char buffer[256];
    ndmsg *ndm = nullptr;
    nlmsghdr *nlh = start(buffer, RTM_GETNEIGH, 0, &ndm);
    ndm->ndm_family = socket_family(address.family());
    ndm->ndm_ifindex = index;
    put_address(nlh, NDA_DST, address);
    NeighbourReply reply;
    int kernel_errno = 0;
    if (!talk(nlh, neighbour_cb, &reply, error, &kernel_errno)) {
        // A missing entry is a valid answer. talk has already written the error text by then, so
        // callers must judge by the returned optional and not by *error.
        if (kernel_errno == ENOENT) {
            return Neighbour{};  // not in the table (yet)
        }
        *error = "neighbour lookup: " + *error;
        return std::nullopt;
    }
    return reply.neighbour;
}

// A dump of every object of one kind (links, addresses) of one family.
template <class Header, class T>
std::optional<std::vector<T>> dump(uint16_t type, uint8_t family, mnl_cb_t cb, const char *what,
                                   std::string *error)
{
    // No attributes are added to a dump request, so the buffer needs to hold only the netlink
    // header and the family header.
    alignas(nlmsghdr) char buffer[256];
    Header *header = nullptr;
    nlmsghdr *nlh = start(buffer, type, NLM_F_DUMP, &header);
    std::memcpy(header, &family, 1);  // the family is the first byte of every rtnetlink header
    std::vector<T> found;
    if (!talk(nlh, cb, &found, error)) {
        *error = what + (": " + *error);
        return std::nullopt;
    }
    return found;
}

// AF_UNSPEC asks for the interfaces as such, not for one protocol family's view of them. link_cb
// also opens a sysfs file for each named link, so the cost grows with their number.
std::optional<std::vector<Link>> read_links(std::string *error)
{
    return dump<ifinfomsg, Link>(RTM_GETLINK, AF_UNSPEC, link_cb, "interface list", error);
}

std::optional<Link> read_link(int index, std::string *error)
{
    alignas(nlmsghdr) char buffer[256];
    ifinfomsg *ifi = nullptr;
    nlmsghdr *nlh = start(buffer, RTM_GETLINK, 0, &ifi);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // link_cb appends to a vector, so the single answer is collected in one as well and its first
    // entry returned.
    std::vector<Link> links;
    int kernel_errno = 0;
    if (!talk(nlh, link_cb, &links, error, &kernel_errno) || links.empty()) {
        *error = kernel_errno == ENODEV || links.empty()
                     ? "interface " + std::to_string(index) + " is gone"
                     : "interface " + std::to_string(index) + ": " + *error;
        return std::nullopt;
    }
    return links.front();
}

std::optional<std::vector<InterfaceAddress>> read_addresses(std::string *error)
{
    return dump<ifaddrmsg, InterfaceAddress>(RTM_GETADDR, AF_UNSPEC, address_cb, "address list", error);
}

int interface_toward(const std::vector<InterfaceAddress> &addresses, const IpAddress &address)
{
    // Starts at -1 so that even a prefix of length 0 can be chosen.
    int best = 0, best_length = -1;
    for (const auto &a : addresses) {
        if (a.address.family() == address.family() && a.prefix_length > best_length &&
            common::IpPrefix(a.address, a.prefix_length).contains(address)) {
            best = a.index;
            best_length = a.prefix_length;
        }
    }
    return best;
}

// The first address that is not link-local wins at once. A link-local one is only remembered, so
// it is returned when the interface has nothing better, and the unset address of the family when
// it has none at all.
IpAddress address_of(const std::vector<InterfaceAddress> &addresses, int index, IpFamily family)
{
    IpAddress found = family == IpFamily::v6 ? IpAddress::v6({}) : IpAddress{};
    for (const auto &a : addresses) {
        if (a.index == index && a.address.family() == family) {
            if (!link_local(a.address)) {
                return a.address;
            }
            found = a.address;
        }
    }
    return found;
}

// The interface plays no part: an address counts as the host's own whichever interface holds it.
bool is_local(const std::vector<InterfaceAddress> &addresses, const IpAddress &address)
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const auto &a) { return a.address == address; });
}

uint32_t parse_speed_kbps(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long long mbits = std::strtoll(text.c_str(), &end, 10);
    // Rejects text without a number, values that are not positive (sysfs may show -1 for an
    // unknown speed), trailing characters other than a newline, and products that would overflow:
    // 4294967 is the largest value whose thousandfold fits 32 bits. "1000\n" passes and gives
    // 1000000.
    if (end == text.c_str() || errno != 0 || mbits <= 0 || mbits > UINT32_MAX / 1000 ||
        (*end != '\0' && *end != '\n')) {
        return 0;
    }
    return static_cast<uint32_t>(mbits * 1000);
}

std::optional<CpuTimes> parse_proc_stat(const std::string &text)
{
    std::istringstream in(text);
    std::string label;
    // The first line of /proc/stat sums up all processors. The exact comparison keeps a
    // per-processor line such as "cpu0" from being taken for it.
    if (!(in >> label) || label != "cpu") {
        return std::nullopt;
    }
    uint64_t v[8] = {};
    for (int i = 0; i < 4; ++i) {  // user nice system idle are always there
        if (!(in >> v[i])) {
            return std::nullopt;
        }
    }
    for (int i = 4; i < 8; ++i) {  // iowait irq softirq steal, on every kernel since 2.6.11
        // Once one extraction fails the stream stays failed, so the remaining fields become 0 too.
        if (!(in >> v[i])) {
            v[i] = 0;
        }
    }
    CpuTimes t;
    // Idle (v[3]) and iowait (v[4]) count as time but not as work. For "cpu 10 0 5 80 3 1 1 0"
    // busy is 10 + 0 + 5 + 1 + 1 + 0 = 17 and total 17 + 80 + 3 = 100.
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    return t;
}

std::optional<double> parse_meminfo(const std::string &text)
{
    std::istringstream in(text);
    std::string key;
    uint64_t value = 0;
    std::optional<uint64_t> total, available;
    std::string unit;
    while (in >> key >> value) {
        // Takes the rest of the line, usually " kB", so that the next round starts at a key; lines
        // without a unit work the same way.
        std::getline(in, unit);
        if (key == "MemTotal:") {
            total = value;
        } else if (key == "MemAvailable:") {
            available = value;
        }
    }
    // Ruling out a zero total avoids a division by zero, and an available figure above the total
    // would wrap around in the unsigned subtraction.
    if (!total || !available || *total == 0 || *available > *total) {
        return std::nullopt;
    }
    // Both figures have the same unit, so it cancels out: a total of 8000000 with 2000000
    // available gives 75.
    return 100.0 * static_cast<double>(*total - *available) / static_cast<double>(*total);
}

std::optional<double> memory_percent(std::string *error)
{
    auto v = parse_meminfo(read_text("/proc/meminfo"));
    if (!v) {
        *error = "/proc/meminfo has no MemTotal and MemAvailable";
    }
    return v;
}

// Takes a first sample at once, so that load() has a starting point to measure from. Should that
// fail, samples_ stays empty and sample_if_due tries again on its next call.
CpuSampler::CpuSampler(std::chrono::milliseconds period) : period_(period)
{
    sample();
}

void CpuSampler::sample_if_due()
{
    {
        // Held only for the check, in a scope of its own, because sample() takes the same mutex.
        std::lock_guard lock(mutex_);
        if (!samples_.empty() && std::chrono::steady_clock::now() - samples_.back().first < period_) {
            return;
        }
    }
    sample();
}

bool CpuSampler::sample()
{
    const auto t = parse_proc_stat(read_text("/proc/stat"));
    if (!t) {
        return false;
    }
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    samples_.emplace_back(now, *t);
    // Six minutes cover load()'s longest window of 300 seconds with a margin. The two newest
    // samples stay whatever their age, so a long pause between calls does not empty the history.
    while (samples_.size() > 2 && now - samples_.front().first > std::chrono::minutes(6)) {
        samples_.pop_front();
    }
    return true;
}

double CpuSampler::load_between(const CpuTimes &older, const CpuTimes &newer)
{
    // The counters are unsigned, so a step backwards must be caught before subtracting, and equal
    // totals would divide by zero. From busy 100 of 1000 to busy 130 of 1100 the load is 100 * 30
    // / 100 = 30 percent.
    if (newer.total <= older.total || newer.busy < older.busy) {
        return 0;
    }
    const double busy = static_cast<double>(newer.busy - older.busy);
    return std::clamp(100.0 * busy / static_cast<double>(newer.total - older.total), 0.0, 100.0);
}

// Reads the current counters and compares them with stored samples, for windows of one and five
// minutes. sample_if_due and the file read come before the lock: the former takes the mutex
// itself, and the latter need not hold up other threads.
std::optional<CpuSampler::Load> CpuSampler::load()
{
    sample_if_due();
    auto now_times = parse_proc_stat(read_text("/proc/stat"));
    if (!now_times) {
        return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (samples_.empty()) {
        return std::nullopt;
    }
    // The oldest sample inside the window, or the oldest there is when history is shorter.
    auto over = [&](std::chrono::seconds window) {
        // Samples are stored oldest first, so the first match spans as much of the window as the
        // history allows. One whose total has not moved on, such as a sample taken a moment ago,
        // is passed over because it gives no interval to measure.
        for (const auto &[at, times] : samples_) {
            if (now - at <= window && times.total < now_times->total) {
                return load_between(times, *now_times);
            }
        }
        // Reached when no sample fits the window: the newest one is used if time has passed since
        // it, and otherwise the load is reported as 0.
        const auto &newest = samples_.back().second;
        return newest.total < now_times->total ? load_between(newest, *now_times) : 0.0;
    };
    return Load{over(std::chrono::seconds(60)), over(std::chrono::seconds(300))};
}

std::optional<ConntrackCounters> find_conntrack(const std::string &table, const FiveTuple &flow)
{
    // Another protocol gets an empty name. Words split at white space are never empty, so no line
    // matches and the result is nullopt.
    const std::string proto = flow.protocol == 6 ? "tcp" : flow.protocol == 17 ? "udp" : "";
    const std::string family = flow.family() == IpFamily::v6 ? "ipv6" : "ipv4";
    const std::string ports[2] = {"sport=" + std::to_string(flow.source_port),
                                  "dport=" + std::to_string(flow.destination_port)};
    // The table writes IPv6 addresses in full ("2001:0db8:0000:..."): they are compared as
    // addresses, not as text.
    const auto address_is = [](const std::string &word, const char *key, const IpAddress &want) {
        // The key is compared at the start of the word and the rest parsed as an address; text
        // that does not parse is simply no match.
        const size_t n = std::strlen(key);
        if (word.compare(0, n, key) != 0) {
            return false;
        }
        const auto a = IpAddress::parse(std::string_view(word).substr(n));
        return a && *a == want;
    };
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        // "ipv4 2 tcp 6 TIMEOUT [STATE] src= dst= sport= dport= [packets= bytes=] ..."
        if (w.size() < 8 || w[0] != family || w[2] != proto) {
            continue;
        }
        size_t at = 0;
        // The position of src= is searched for, since TCP lines have a state word before it and
        // UDP lines do not: it is word 6 in the first case and word 5 in the second.
        while (at < w.size() && w[at].rfind("src=", 0) != 0) {
            ++at;
        }
        // The length test has to come first, as it guards the four indexed words after it. Only
        // the first tuple of a line is compared, the direction that opened the connection, so a
        // flow given in the reply direction does not match.
        if (at + 4 > w.size() || !address_is(w[at], "src=", flow.source) ||
            !address_is(w[at + 1], "dst=", flow.destination) || w[at + 2] != ports[0] ||
            w[at + 3] != ports[1]) {
            continue;
        }
        ConntrackCounters c;
        // Stops at the second src=, where the reply tuple begins, so the counters are those of the
        // original direction and are not overwritten by the reply's.
        for (size_t k = at + 4; k < w.size() && w[k].rfind("src=", 0) != 0; ++k) {
            if (w[k].rfind("packets=", 0) == 0) {
                c.packets = std::strtoull(w[k].c_str() + 8, nullptr, 10);
                // The table has these words only while connection accounting is on. accounted lets
                // the caller tell a true count of 0 from no count at all.
                c.accounted = true;
            } else if (w[k].rfind("bytes=", 0) == 0) {
                c.bytes = std::strtoull(w[k].c_str() + 6, nullptr, 10);
            }
        }
        return c;
    }
    return std::nullopt;
}

// Opened once and kept for the object's life. If the open fails (no such file, or no permission),
// fd_ is -1 and lookup returns nullopt each time.
ConntrackTable::ConntrackTable() : fd_(open("/proc/net/nf_conntrack", O_RDONLY | O_CLOEXEC)) {}

ConntrackTable::~ConntrackTable()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<ConntrackCounters> ConntrackTable::lookup(const FiveTuple &flow)
{
    if (fd_ < 0) {
        return std::nullopt;
    }
    std::string table;
    {
        // The descriptor has a single file offset, so rewinding and reading must not be
        // interleaved with another thread's. The search runs on the local copy after the lock is
        // released.
        std::lock_guard lock(mutex_);
        if (lseek(fd_, 0, SEEK_SET) != 0) {
            return std::nullopt;
        }
        char chunk[16384];
        ssize_t n = 0;
        // Bounded: a table larger than 64 MiB is read only in part.
        while (table.size() < (64U << 20) && (n = read(fd_, chunk, sizeof chunk)) > 0) {
            table.append(chunk, static_cast<size_t>(n));
        }
    }
    return find_conntrack(table, flow);
}

}  // namespace kavu::live
