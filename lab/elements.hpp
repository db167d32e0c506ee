// The live elements of a lab and their credentials: a kavu-element --linux in each router that
// runs path trace, over TLS with a CA, certificate and token the lab makes for itself.
#ifndef KAVU_LAB_ELEMENTS_HPP
#define KAVU_LAB_ELEMENTS_HPP

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

#include "plan.hpp"

namespace kavu::lab {

// The port of the lab's live elements, on every address of their router. They serve over TLS
// (the lab's own CA, certificate name kElementName) and take the lab's token, which the
// lab's folder holds: ca.pem, token.
constexpr int kElementPort = 50051;
constexpr const char *kElementName = "kavu-element";

struct ElementOptions {
    std::string program;  // kavu-element to start in each router that runs path trace
    // The live elements' budget (their --probes-per-second and --max-traces); 0 leaves the
    // element's own default.
    double probes_per_second = 0;
    int max_traces = 0;
};

// Whether the element program offers a live backend: its --help lists --linux.
bool has_live_backend(const std::string &program);

// The lab's own CA, the elements' certificate (for the name kElementName) and a random token
// the elements accept and present to each other, in the lab's folder (root's only). Nothing
// is built in: every lab makes its own, and they go with it.
void make_lab_credentials(const Plan &plan, const std::string &element_program);

// Starts an element in each router of the plan that runs path trace, with the lab's
// credentials, and waits until each listens. Returns the namespace index -> pid of each;
// LabError for one that does not start (those started stay for remove_network()).
std::map<size_t, pid_t> start_elements(const Plan &plan, const ElementOptions &options);

// The log of the element of the plan's namespace `index`.
std::string element_log(const Plan &plan, size_t index);

}  // namespace kavu::lab

#endif  // KAVU_LAB_ELEMENTS_HPP
