// kavu-element: a network-element emulator of the path-trace service.
//
// The embed header: it includes every layer, each usable on its own from C++ through its own
// header in kavu_emulator/:
// - address.hpp and prefix_trie.hpp: IPv4 addresses and prefixes, longest-prefix match;
// - files.hpp and clock.hpp: reading a whole file, the clock option of the programs;
// - network.hpp and measurement.hpp: the network model and the models of what nodes measure;
// - loader.hpp: a topology file becomes an immutable Network; a file with an error is refused
//   with a TopologyError whose text is "FILE:LINE: problem";
// - path_engine.hpp: trace() follows one flow hop by hop through a Network;
// - here, the emulator: a gRPC server of idl/pathtrace.proto that answers from a Network, in a
//   process of its own (kavu-element) or inside another program (Emulator::start with an
//   empty listen address gives a private unix socket).
//
// Addresses are IPv4 in host byte order (uint32_t, 10.0.0.1 is 0x0a000001); ports are
// host-order numbers. Nothing here throws except the loader (TopologyError).
#ifndef KAVU_EMULATOR_HPP
#define KAVU_EMULATOR_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavu_emulator/address.hpp"
#include "kavu_emulator/clock.hpp"
#include "kavu_emulator/files.hpp"
#include "kavu_emulator/loader.hpp"
#include "kavu_emulator/measurement.hpp"
#include "kavu_emulator/network.hpp"
#include "kavu_emulator/path_engine.hpp"
#include "kavu_emulator/prefix_trie.hpp"

namespace kavu::emulator {

// ---------------------------------------------------------------------------------------
// The emulator

struct EmulatorOptions {
    // "HOST:PORT", "PORT" (loopback), "unix:PATH"; empty: a private unix socket in a fresh
    // temporary folder (removed at shutdown).
    std::string listen;
    // Topology file; empty: topology_text, or the built-in network when that is empty too.
    std::string topology_path;
    std::string topology_text;
    std::optional<int64_t> fixed_clock;            // every answer at this time (seconds since the epoch)
    std::string tls_cert, tls_key, tls_client_ca;  // PEM files; client CA: mutual TLS
    std::string credentials_path;                  // file of "user NAME HASH" / "token LABEL HASH" lines
    // The peer credential, which alone opens the element-to-element service: client
    // certificates of the peers' CA (PEM; needs TLS), and/or the peers' token (a file of one
    // line, which must be no user's token).
    std::string peer_ca, peer_token_file;
    // One line per call, and the emulator's notices; null: silent.
    std::function<void(const std::string &)> log;
    // false: a thread of the emulator's own keeps house. true: the caller calls housekeeping()
    // every kHousekeepingPeriod from one thread until shutdown (a program's main thread, between
    // the signals it waits for), and the emulator starts no thread for it.
    bool caller_keeps_house = false;
};

// How often the emulator keeps house (see Emulator::housekeeping).
inline constexpr std::chrono::milliseconds kHousekeepingPeriod{200};

class Backend;  // what answers the checked queries (element/service/backend.hpp)

class Emulator {
  public:
    // Starts serving. On failure returns null and puts the reason in *error.
    static std::unique_ptr<Emulator> start(const EmulatorOptions &options, std::string *error);
    // The same with another backend than the modelled network; the topology options are unused.
    static std::unique_ptr<Emulator> start(const EmulatorOptions &options, std::unique_ptr<Backend> backend,
                                           std::string *error);
    ~Emulator();
    Emulator(const Emulator &) = delete;
    Emulator &operator=(const Emulator &) = delete;

    // The address clients connect to: "127.0.0.1:PORT" (the bound port) or "unix:PATH".
    const std::string &target() const;
    // Reads the topology file again; the old network stays when the new one is refused.
    bool reload(std::string *error);
    // Stops serving (calls in flight finish); idempotent.
    void shutdown();
    // One round of housekeeping, for a caller that keeps house (caller_keeps_house): watches
    // the connections for streams reset in bulk, forgets old counts, gives freed memory back.
    void housekeeping();
    // Waits until shutdown() (from another thread).
    void wait();

    class Impl;

  private:
    explicit Emulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavu::emulator

#endif  // KAVU_EMULATOR_HPP
