// The path a lab's kernels give a flow, asked router by router: an rtnetlink route lookup
// (RTM_GETROUTE with the incoming interface, both addresses, the protocol and both ports),
// which the kernel answers as it forwards, multipath hash included.
#ifndef KAVU_LAB_KERNEL_PATH_HPP
#define KAVU_LAB_KERNEL_PATH_HPP

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kavu_emulator.hpp"
#include "lab.hpp"

namespace kavu::lab::test {

// What traceroute sees of a flow: the address each hop answers from, the destination last
// when the flow reaches it; "*" for a hop that does not answer.
using HopList = std::vector<std::string>;
std::string text_of(const HopList &hops);

class KernelPaths {
  public:
    // One netlink socket inside each router's namespace of an up lab.
    KernelPaths(const emulator::Network &network, const Plan &plan);
    ~KernelPaths();
    KernelPaths(const KernelPaths &) = delete;
    KernelPaths &operator=(const KernelPaths &) = delete;

    // How a walk ended: at the destination, at a router without a route, at a router met
    // before (the kernels forward such a flow round the loop until its TTL runs out), or
    // otherwise (a gateway that is no router's, too many routers).
    enum class End { reached, no_route, loop, other };

    // The flow's path from the router on its source's subnet (or, from a router's own
    // address, from the router it sends to): each router's ingress address, then the
    // destination (when a router owns it or delivers it to its subnet); in a loop the router
    // met again is listed once more, at the address it is entered by then. An empty error
    // means the walk reached the destination; else it says where it stopped, and end (when
    // given) how. With ipv6, the path of the flow's IPv6 twin (lab_ipv6 of both addresses,
    // the same ports and protocol), in IPv6 addresses.
    HopList path(const emulator::Flow &flow, std::string *error, bool ipv6 = false, End *end = nullptr);

    // Whether replies from the address from to the address to get there, over the equal-cost
    // choices of the routers on the way (the kernels' hashes of 32 flows that differ in their
    // ports): bit 1 when some do, bit 2 when some do not. The router node sends them itself
    // (a router's answer) when ingress is -1; else they come into node by the interface
    // ingress (a host's answer, from its subnet). IPv4.
    int reply_fates(int node, int ingress, uint32_t from, uint32_t to);

  private:
    // The walk from a router (entered by the interface ingress, or sending from sender when
    // sender >= 0).
    HopList walk(int ingress, int sender, const emulator::Flow &flow, bool ipv6, std::string *error,
                 End &ended);
    struct Lookup {
        int error = 0;       // errno of a refused lookup
        bool local = false;  // the router owns the destination
        uint32_t gateway = 0;
        int oif = 0;
    };
    Lookup lookup(int node, const emulator::Flow &flow, int iif, bool ipv6);

    const emulator::Network &net_;
    struct Router {
        void *socket = nullptr;      // struct mnl_socket
        std::map<int, int> ifindex;  // interface of the model -> ifindex in the namespace
    };
    std::vector<Router> routers_;
    std::map<uint32_t, int> owner_;  // interface address -> interface
    uint32_t seq_ = 0;
};

}  // namespace kavu::lab::test

#endif
