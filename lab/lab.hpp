// kavu-lab: a topology file of the emulator becomes a network of Linux namespaces.
//
// The lab by concern: the plan from the topology file (plan.hpp), running programs in
// namespaces (process.hpp), building the namespaces and links (network.hpp) and the links'
// delays and loss (wires.hpp), the live
// elements and their credentials (elements.hpp), the lab's state (state.hpp), and the
// guardian that takes a lab down when its holder dies (guardian.hpp). up() and down() here
// put them together.
//
// Everything is checked and planned before anything is made (make_plan()); up() then builds
// the plan with a few batched iproute2 runs, and removes what it made when a step fails.
#ifndef KAVU_LAB_HPP
#define KAVU_LAB_HPP

#include <string>

#include "elements.hpp"
#include "guardian.hpp"
#include "network.hpp"
#include "plan.hpp"
#include "process.hpp"
#include "state.hpp"
#include "wires.hpp"

namespace kavu::lab {

// The processors of the machine, 4 to 16.
int default_jobs();

struct UpOptions {
    std::string element_program;  // kavu-element to start in each router that runs path trace
    int jobs = default_jobs();    // iproute2 runs at once (namespaces, links, configuration)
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

}  // namespace kavu::lab

#endif  // KAVU_LAB_HPP
