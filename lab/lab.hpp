// kavu-lab: a topology file of the emulator becomes a network of Linux namespaces.
//
// One namespace per node (a router: forwarding on, the file's interfaces and addresses, the
// emulator's routes), one per end subnet (a host that owns every address of that subnet but
// the router's, so that any flow the emulator can trace starts and ends in it), veth pairs for
// the links and for the hosts' attachments. Every name the lab makes starts with its prefix,
// "kavulab-NAME-", so that down() finds all of it also after a crash. A lab's own files (the
// state, the live elements' sockets and logs) live in /run/kavu-lab/NAME/.
//
// Everything is checked and planned before anything is made (plan()); up() then builds the
// plan with a few batched iproute2 runs, and removes what it made when a step fails.
#ifndef KAVU_LAB_HPP
#define KAVU_LAB_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavu_emulator.hpp"

namespace kavu::lab {

namespace em = kavu::emulator;

// A failure with the message shown to the user.
class LabError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One namespace of a lab.
struct Namespace {
    std::string name;   // the namespace's name (prefix + label)
    std::string label;  // a router: the node's name; a host: "host-A.B.C.D/N"
    bool host = false;
    int node = -1;                      // a router: its node; a host: the router on its subnet
    em::Prefix subnet;                  // a host: its subnet
    uint32_t host_address = 0;          // a host: the address of its own interface
    uint32_t hash_seed = 0;             // a router: its multipath hash seed
    bool pathtrace = false;             // a router that runs path trace (gets a live element)
    std::vector<uint32_t> addresses;    // a router: its interface addresses
    std::string router;                 // a host: the name of the router on its subnet
    uint32_t gateway = 0;               // a host: that router's address on its subnet
    std::vector<std::string> sysctls;   // "net/ipv4/ip_forward=1" (paths under /proc/sys)
    std::vector<std::string> commands;  // iproute2 batch lines run inside the namespace
};

struct Plan {
    std::string lab;       // the lab's name
    std::string prefix;    // "kavulab-NAME-"
    std::string run_dir;   // /run/kavu-lab/NAME
    std::string topology;  // absolute path of the file
    std::vector<Namespace> namespaces;
    std::vector<std::string> links;          // iproute2 batch lines run outside: the veth pairs
    std::map<int, std::string> kernel_name;  // interface index -> its name in the kernel
};

// The lab's name: 1 to 24 of [A-Za-z0-9_], so that every name made from it is a plain word.
bool valid_lab_name(const std::string &name);
std::string lab_prefix(const std::string &lab);
std::string lab_run_dir(const std::string &lab);

// The name a node's interface has in its namespace: the file's name where the kernel takes
// it, "lo" for a router's own /32 address without a link, else "if" and its position.
// Throws LabError for a file the lab cannot build.
Plan make_plan(const em::Network &network, const std::string &topology_path, const std::string &lab);

// The per-router multipath hash seed the lab gives a node (the model's seed for it).
uint32_t router_hash_seed(const em::Network &network, int node);

// The port of the lab's live elements, on every address of their router. They serve over TLS
// (the lab's own CA, certificate name "kavu-element") and take the lab's token, which the
// lab's folder holds: ca.pem, token.
constexpr int kElementPort = 50051;

struct UpOptions {
    std::string element_program;  // kavu-element to start in each router that runs path trace
    int jobs = 4;                 // namespaces configured at once
    // The live elements' budget (their --probes-per-second and --max-traces); 0 leaves the
    // element's own default.
    double probes_per_second = 0;
    int max_traces = 0;
};

// What up() did about live elements, for status and the caller.
struct UpResult {
    bool live_elements = false;  // kavu-element has a live backend and was started
    std::string note;            // why none were started
};

// Builds the plan. Refuses a lab that is up already or more namespaces than the machine's
// limits allow before making anything; on a failure part way removes what it made.
UpResult up(const Plan &plan, const UpOptions &options);

// Stops every process in the lab's namespaces, removes the namespaces (their veths go with
// them) and the lab's folder. Returns the number of namespaces removed.
int down(const std::string &lab);

// Labs with a namespace or a folder left.
std::vector<std::string> labs_up();

// The namespaces of a lab that exist now.
std::vector<std::string> lab_namespaces(const std::string &lab);

// Runs argv in a namespace and waits; returns the exit status (128 + signal when killed).
int run_in(const std::string &netns, const std::vector<std::string> &argv);

// Runs argv (no shell), in netns unless that is empty, with input (a line or so) on its
// standard input, and returns its exit status and its standard output and error together.
struct Output {
    int status = -1;  // 128 + signal when killed; -1: could not start
    std::string out;
};
Output run_captured(const std::vector<std::string> &argv, const std::string &netns = "",
                    const std::string &input = "");

// The state up() wrote: the plan's namespaces and the elements started.
struct State {
    std::string lab;
    std::string topology;
    bool live_elements = false;
    std::string note;
    struct Entry {
        std::string label, netns;
        bool host = false;
        std::string subnet;   // a host's subnet
        std::string router;   // a host: the router on its subnet
        std::string element;  // a router with a live element: its target (ADDRESS:PORT)
        std::string gateway;  // a host: the address of the router on its subnet
        int pid = 0;          // its process
    };
    std::vector<Entry> entries;
};
State read_state(const std::string &lab);

// The namespace of a node's name, a host's label, or an address inside a host's subnet.
const State::Entry *find_entry(const State &state, const std::string &what);

}  // namespace kavu::lab

#endif  // KAVU_LAB_HPP
