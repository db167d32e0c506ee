// The plan of a lab: what a topology file of the emulator becomes, checked and laid out
// before anything is made.
//
// One namespace per node (a router: forwarding on, the file's interfaces and addresses, the
// emulator's routes), one per end subnet (a host that owns every address of that subnet but
// the router's, so that any flow the emulator can trace starts and ends in it), veth pairs for
// the links and for the hosts' attachments. Every name the lab makes starts with its prefix,
// "kavulab-NAME-", so that down() finds all of it also after a crash. A lab's own files (the
// state, the live elements' sockets and logs) live in /run/kavu-lab/NAME/.
//
// Every lab is dual-stack. A file that gives IPv6 addresses (address6) is built with those, its
// IPv6 routes and host lists as the model has them, an IPv6-only interface with no IPv4 address.
// In a file of IPv4 alone each address A.B.C.D/N has an IPv6 twin in the lab's own prefix,
// fd6b:6176:75::A.B.C.D/(96 + N) (lab_ipv6), so that subnets, routes and equal-cost choices are
// the same in both families. Routers forward IPv6 and hash its five
// fields (fib_multipath_hash_policy 1); addresses skip duplicate detection and nobody sends or
// takes router advertisements. A host that owns its whole subnet is reached through its own
// address (IPv6 neighbour discovery answers only for an interface's addresses), so its
// router's route to the subnet goes via the host.
#ifndef KAVU_LAB_PLAN_HPP
#define KAVU_LAB_PLAN_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavu_common/ip_address.hpp"
#include "kavu_emulator.hpp"

namespace kavu::lab {

namespace em = kavu::emulator;

// A failure with the message shown to the user.
class LabError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string &message)
{
    throw LabError(message);
}

// One namespace of a lab.
struct Namespace {
    std::string name;   // the namespace's name (prefix + label)
    std::string label;  // a router: the node's name; a host: "host-A.B.C.D/N" (or "host-IPV6/N")
    bool host = false;
    int node = -1;                      // a router: its node; a host: the router on its subnet
    bool on4 = true;                    // a host: it stands on an IPv4 subnet (false: IPv6 only)
    em::Prefix subnet;                  // a host: its IPv4 subnet
    uint32_t host_address = 0;          // a host: the address of its own interface
    uint32_t hash_seed = 0;             // a router: its multipath hash seed
    bool pathtrace = false;             // a router that runs path trace (gets a live element)
    std::vector<uint32_t> addresses;    // a router: its interface addresses
    std::string router;                 // a host: the name of the router on its subnet
    uint32_t gateway = 0;               // a host: that router's address on its subnet
    std::vector<std::string> sysctls;   // "net/ipv4/ip_forward=1" (paths under /proc/sys)
    std::vector<std::string> commands;  // iproute2 batch lines run inside the namespace
    // iproute2 batch lines run inside the namespace once every namespace has run its commands
    // (nexthop objects, which need their links' carriers, and the routes over them)
    std::vector<std::string> routes;

    // The IPv6 side of the addresses above: the file's own, or their twins.
    common::IpPrefix subnet6;         // ::/0 for a host without IPv6
    common::IpAddress host_address6;  // :: for a host without an address
    common::IpAddress gateway6;
    std::vector<common::IpAddress> addresses6;
};

// A link built as more than a perfect wire. A delay or jitter is a hub switch (vde_switch)
// on a tap at one end and a wirefilter from it to a tap at the other end, both in the ends'
// namespaces, each end's tap with a link-layer address of its own that the other end holds
// as a permanent neighbour (wires.hpp says why); a loss alone is an nftables rule at each end
// that drops that share of what comes in. Times are whole milliseconds, wirefilter's step.
struct Wire {
    int link = -1;                     // the link, in the network's links
    std::string a_netns, a_interface;  // its ends: the namespace and the kernel name
    std::string b_netns, b_interface;
    int delay_ms = 0, jitter_ms = 0;  // one way, in each direction
    double loss = 0;                  // the share lost in each direction, 0 to 1
    bool switched() const { return delay_ms > 0 || jitter_ms > 0; }
};

struct Plan {
    std::string lab;       // the lab's name
    std::string prefix;    // "kavulab-NAME-"
    std::string run_dir;   // /run/kavu-lab/NAME
    std::string topology;  // absolute path of the file
    std::vector<Namespace> namespaces;
    std::vector<std::string> links;          // iproute2 batch lines run outside: the veth pairs
    std::map<int, std::string> kernel_name;  // interface index -> its name in the kernel
    std::vector<Wire> wires;                 // the links with a delay, jitter or loss
    std::string note;                        // how the file's delays were built, when not as written
};

// What make_plan() builds of the file's links: their delays, jitter and loss, or perfect
// wires (a lab that is quick to build and to trace through).
struct PlanOptions {
    bool link_faults = true;
    // IPv6 routes between routers by the next router's link-local address on the link
    // (link_local_ipv6, which every end of a link gets beside its twin), as IPv6 networks
    // route, instead of by its twin.
    bool link_local_next_hops = false;
};

// The folder of every lab's own files, one folder per lab.
constexpr const char *kRunRoot = "/run/kavu-lab";

// The lab's name: 1 to 24 of [A-Za-z0-9_], so that every name made from it is a plain word.
bool valid_lab_name(const std::string &name);
std::string lab_prefix(const std::string &lab);
std::string lab_run_dir(const std::string &lab);

// The name a node's interface has in its namespace: the file's name where the kernel takes
// it, "lo" for a router's own /32 address without a link, else "if" and its position.
// Throws LabError for a file the lab cannot build.
Plan make_plan(const em::Network &network, const std::string &topology_path, const std::string &lab,
               const PlanOptions &options = {});

// The IPv6 twin of an IPv4 address (host byte order) or prefix: fd6b:6176:75::/96 and the
// IPv4 address as its last 32 bits.
common::IpAddress lab_ipv6(uint32_t address);
common::IpPrefix lab_ipv6(const em::Prefix &prefix);
// The link-local address of a link's end in a lab with link-local next hops: fe80:: and the
// IPv4 address as its last 32 bits.
common::IpAddress link_local_ipv6(uint32_t address);

// The per-router multipath hash seed the lab gives a node (the model's seed for it).
uint32_t router_hash_seed(const em::Network &network, int node);

}  // namespace kavu::lab

#endif  // KAVU_LAB_PLAN_HPP
