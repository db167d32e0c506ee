// The processor count that gRPC's runtime sizes its thread pools by, for the project's programs.
//
// gRPC starts pools as large as the machine's processor count when it starts: its event
// engine's workers (one per processor, all started at once), the server's callback threads
// (half as many) and its executors' bounds. A one-shot client makes one call, and an element
// is a router's agent whose own pools bound its work; neither gains from twenty threads on a
// large machine, and each costs a stack, a start and a join. gRPC offers no setting for these
// sizes, so the programs define its two processor functions themselves: linked into the
// program, these definitions come before the library's (a static link takes them instead of
// its archive's; a dynamic one binds the library's calls to the program's, which exports them).
// The current processor is reported below the count, since gRPC indexes per-processor records
// by it.
#include "kavu_common/transport_threads.hpp"

#include <grpc/grpc.h>
#include <grpc/support/cpu.h>
#include <sched.h>

namespace {

constexpr unsigned kTransportProcessors = 1;

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned gpr_cpu_num_cores(void)
{
    return kTransportProcessors;
}

extern "C" __attribute__((visibility("default"))) unsigned gpr_cpu_current_cpu(void)
{
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<unsigned>(cpu) % kTransportProcessors;
}

// gRPC's two executors (its default one and its name resolver's) each keep a thread from the
// start. They take work that must not block a poller: names resolved by the system's resolver,
// and writes handed over by a busy transport. An element resolves no names (it listens on an
// address literal, its peers are address literals) and serves a router's load, so the program
// runs that work on the thread that hands it over, as gRPC does for every closure once its
// executors have no threads. gRPC has no public setting for this: the call below is its
// executors' own switch, which its archives and shared library both define.
namespace grpc_core {
class Executor {
  public:
    static void SetThreadingAll(bool enable);
};
}  // namespace grpc_core

namespace kavu::common {

void start_transport()
{
    grpc_init();
}

void end_executor_threads()
{
    grpc_core::Executor::SetThreadingAll(false);
}

void stop_transport()
{
    grpc_shutdown();
}

}  // namespace kavu::common
