// The emulator's topology loader on arbitrary text, read as YAML and as the JSON form. A file
// is either refused with a TopologyError ("NAME:LINE: problem") or loaded; nothing else may
// escape the loader. A
// network that loads is traced for a few flows between its interfaces (picked from the input),
// each answered for one profile type and handed to the client, which must accept the answer.
#include <cstdint>
#include <string>

#include "answer.hpp"
#include "emulator_checks.hpp"
#include "kavu_emulator.hpp"

namespace {

namespace emu = kavu::emulator;

constexpr int64_t kNow = 1700000000;
constexpr int kFlows = 4;

// A host address inside the interface's subnet (the interface's own for a /31 or /32).
uint32_t host_on(const emu::Interface &interface, uint32_t pick)
{
    if (interface.subnet.length >= 31) {
        return interface.address;
    }
    const uint64_t hosts =
        (uint64_t{1} << (32 - interface.subnet.length)) - 2;  // without network and broadcast
    return interface.subnet.address + 1 + static_cast<uint32_t>(pick % hosts);
}

void check(const uint8_t *data, size_t size, const char *name)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::shared_ptr<const emu::Network> network;
    try {
        network = emu::load_topology_text(text, name);
    } catch (const emu::TopologyError &refused) {
        const std::string what = refused.what();
        kavu::fuzz::expect_eq("refusal names the file", what.rfind(std::string(name) + ":", 0) == 0, 1);
        return;
    }
    const auto &interfaces = network->interfaces;
    if (interfaces.empty()) {
        return;
    }
    // FNV-1a of the input picks the flows.
    uint64_t seed = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) {
        seed = (seed ^ data[i]) * 0x100000001b3ULL;
    }
    for (int k = 0; k < kFlows; ++k) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto pick = static_cast<uint32_t>(seed >> 32);
        emu::TraceQuery query;
        query.profile = k % 5;
        query.flow.source = host_on(interfaces[pick % interfaces.size()], pick >> 8);
        query.flow.destination = host_on(interfaces[(pick >> 16) % interfaces.size()], pick >> 4);
        query.flow.source_port = static_cast<uint16_t>(pick);
        query.flow.destination_port = static_cast<uint16_t>(pick >> 3);
        query.flow.protocol = (pick & 1) != 0 ? 6 : 17;
        const emu::Path path = emu::trace(*network, query.flow);
        // No hop when no router forwards: two hosts of one subnet, or a router that sends from
        // its own address to its own subnet or has no route; neither a loop nor a TTL that
        // runs out can happen there.
        kavu::fuzz::expect_eq("a path without hops neither loops nor runs out of TTL",
                              path.hops.empty() && (path.outcome == emu::Outcome::loop ||
                                                    path.outcome == emu::Outcome::ttl_expired),
                              0);
        kavu::pathtrace::v1::TraceResponse reply;
        emu::write_answer(*network, path, query, kNow, kNow - 3600, &reply);
        kavu::fuzz::expect_client_accepts(reply, query.profile);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(data, size, "fuzz.yaml");
    check(data, size, "fuzz.json");
    return 0;
}
