// For the emulator's fuzz targets: what the emulator answers must be an answer the client
// accepts. The reply goes through the core's decoder and checks and through execution (an
// in-process element answering with it), the graph is walked and released.
#ifndef KAVU_FUZZ_EMULATOR_CHECKS_HPP
#define KAVU_FUZZ_EMULATOR_CHECKS_HPP

#include <string>

#include "fuzz_support.hpp"
#include "pathtrace.pb.h"

namespace kavu::fuzz {

inline void expect_client_accepts(const kavu::pathtrace::v1::TraceResponse &reply, int profile)
{
    const std::string bytes = reply.SerializeAsString();
    t_reply = {bytes.data(), bytes.size()};
    kavu_topology_graph_t *graph = nullptr;
    const kavu_status_t status =
        kavu_pathtrace_execute_request(inproc_element(), request_for(profile), &graph);
    if (status != KAVU_OK) {
        std::fprintf(stderr, "the client refused the emulator's answer: %s\n", kavu_util_pl_ipc_last_error());
        fail("execution of the emulator's answer", status, KAVU_OK);
    }
    walk_graph(graph);
    expect_eq("graph released", kavu_topology_graph_destroy(&graph), KAVU_OK);
    kavu_util_pl_ipc_release_thread_records();
    t_reply = {};
}

}  // namespace kavu::fuzz

#endif  // KAVU_FUZZ_EMULATOR_CHECKS_HPP
