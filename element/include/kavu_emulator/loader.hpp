// The topology loader: a topology file (YAML, or its JSON form) becomes a Network, or is
// refused with a TopologyError whose text is "FILE:LINE: problem". docs/topology.md describes
// the format.
#ifndef KAVU_EMULATOR_LOADER_HPP
#define KAVU_EMULATOR_LOADER_HPP

#include <memory>
#include <stdexcept>
#include <string>

#include "kavu_emulator/network.hpp"

namespace kavu::emulator {

class TopologyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Loads a topology file; throws TopologyError("FILE:LINE: problem").
std::shared_ptr<const Network> load_topology_file(const std::string &path);
// The same from text; name stands for the file in messages.
std::shared_ptr<const Network> load_topology_text(const std::string &text, const std::string &name);
// The built-in example network (examples/campus.yaml, compiled in).
const std::string &builtin_topology_text();
std::shared_ptr<const Network> load_builtin_topology();

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_LOADER_HPP
