// The --linux face of kavu-element: its options, and the start of the element with the live
// backend in the order that keeps privileges short (raw sockets first, then root and every
// capability dropped, then the threads).
#ifndef KAVU_LIVE_MAIN_HPP
#define KAVU_LIVE_MAIN_HPP

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kavu_emulator.hpp"
#include "live_backend.hpp"

namespace kavu::live {

struct LiveCommand {
    bool enabled = false;
    LiveOptions options;
    std::string user = "nobody";  // whom a root start becomes
    std::vector<std::string> allow;
    bool peer_port_given = false;
};

void add_live_options(CLI::App &app, LiveCommand *command);

// Starts the element with the live backend. Without TLS and credentials it serves loopback
// only. Null with the reason in *error.
std::unique_ptr<emulator::Emulator> start_live(const emulator::EmulatorOptions &options, LiveCommand &command,
                                               std::string *error);

}  // namespace kavu::live

#endif  // KAVU_LIVE_MAIN_HPP
