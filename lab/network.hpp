// Building a lab's network from its plan: the namespaces, the veth pairs of its links, each
// namespace's sysctls, addresses and routes; and removing it again, processes first.
#ifndef KAVU_LAB_NETWORK_HPP
#define KAVU_LAB_NETWORK_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include "plan.hpp"

namespace kavu::lab {

// Refuses (LabError) a plan that needs more namespaces than the machine's limit leaves.
void check_namespace_room(const Plan &plan);

// Makes the plan's namespaces and veth pairs, then configures each namespace, `jobs` at a
// time. Batch files go in the lab's folder, which exists. Throws LabError; what it made
// stays for remove_network().
void build_network(const Plan &plan, int jobs);

// Stops every process in the lab's namespaces and removes the namespaces (their veths go
// with them). Returns the number of namespaces removed; LabError for one left.
int remove_network(const std::string &lab);

// The namespaces of a lab that exist now.
std::vector<std::string> lab_namespaces(const std::string &lab);

// Labs with a namespace or a folder left.
std::vector<std::string> labs_up();

// The processes whose network namespace is one of these, in one pass over /proc.
std::vector<pid_t> processes_in(const std::vector<std::string> &namespaces);

}  // namespace kavu::lab

#endif  // KAVU_LAB_NETWORK_HPP
