// The loader's message for a topology text it refuses, "(accepted)" for one it loads.
#ifndef KAVU_TESTS_ELEMENT_REFUSAL_HPP
#define KAVU_TESTS_ELEMENT_REFUSAL_HPP

#include <string>

#include "kavu_emulator.hpp"

namespace kavu::emulator::test {

inline std::string refusal(const std::string &text, const std::string &name = "net.yaml")
{
    try {
        load_topology_text(text, name);
    } catch (const TopologyError &e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace kavu::emulator::test

#endif  // KAVU_TESTS_ELEMENT_REFUSAL_HPP
