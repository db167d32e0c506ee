// The links of a lab with a delay, jitter or loss (Plan::wires), built after the namespaces:
// this kernel has no netem, so a delayed link is Debian's vde_switch (a hub on a tap at one
// end) and wirefilter (from that hub to a tap at the other end, delaying and losing packets
// in both directions); a link with loss alone is an nftables rule at each end.
#ifndef KAVU_LAB_WIRES_HPP
#define KAVU_LAB_WIRES_HPP

#include <string>
#include <vector>

#include "plan.hpp"

namespace kavu::lab {

// The programs the plan's wires need that the machine lacks, each with its Debian package
// ("vde_switch (vde-switch)"); empty when it has them all.
std::vector<std::string> missing_wire_programs(const Plan &plan);

// Builds the wires of a plan whose namespaces are configured (their taps made and up), and
// waits until every tap carries its wire. Throws LabError; what it started stays for
// remove_network().
void build_wires(const Plan &plan);

}  // namespace kavu::lab

#endif  // KAVU_LAB_WIRES_HPP
