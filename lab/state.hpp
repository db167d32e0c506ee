// The state of a lab that is up, in its folder (state.json): the plan's namespaces and the
// elements started, read by status, exec, target and the tests.
#ifndef KAVU_LAB_STATE_HPP
#define KAVU_LAB_STATE_HPP

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "plan.hpp"

namespace kavu::lab {

struct State {
    std::string lab;
    std::string topology;
    bool live_elements = false;
    std::string note;
    struct Entry {
        std::string label, netns;
        bool host = false;
        std::string subnet;                  // a host's subnet
        std::string router;                  // a host: the router on its subnet
        std::string element;                 // a router with a live element: its target (ADDRESS:PORT)
        std::string gateway;                 // a host: the address of the router on its subnet
        int pid = 0;                         // its process
        std::vector<std::string> addresses;  // a router: its interface addresses
        // The same of IPv6: a host's IPv6 subnet and its router's address there, a router's
        // IPv6 addresses.
        std::string subnet6, gateway6;
        std::vector<std::string> addresses6;
    };
    std::vector<Entry> entries;
};

// Writes the state of a plan just built: whether live elements run (else why not) and the
// pid of each, by namespace index.
void write_state(const Plan &plan, bool live_elements, const std::string &note,
                 const std::map<size_t, pid_t> &elements);

// LabError for a lab that is not up or whose state cannot be read.
State read_state(const std::string &lab);

// The namespace of a node's name, a host's label, a router's address, or an address inside a
// host's subnet (of either family).
const State::Entry *find_entry(const State &state, const std::string &what);

}  // namespace kavu::lab

#endif  // KAVU_LAB_STATE_HPP
