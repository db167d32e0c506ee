// The links of a lab with a delay, jitter or loss (Plan::wires), built after the namespaces:
// this kernel has no netem, so a delayed link is Debian's vde_switch (a hub on a tap at one
// end) and wirefilter (from that hub to a tap at the other end, delaying and losing packets
// in both directions); a link with loss alone is an nftables rule at each end.
//
// A delayed link carries the lab's own traffic alone. wirefilter counts whole milliseconds: it
// holds a packet until the whole millisecond the delay after the one the packet came in, and
// the timer it sets then wakes it at the very offset the packet came in. A packet that wakes
// it meanwhile makes it set its timer afresh from that later whole millisecond, which sends
// the held packet up to a millisecond early or late (on 2 ms links traceroute saw 3.5 ms
// for 4). So the ends of a delayed link know each other's link-layer addresses for good (the
// plan's permanent neighbours: no resolution, nor its reconfirmation every half minute or
// so, crosses it) and the multicast listener reports their kernels send of their own accord
// are dropped at each end (the lab routes no multicast). Probes sent in a burst still wake it
// so: hold round trips with one probe at a time.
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
