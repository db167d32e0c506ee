// Cost per hop of execution itself: the remote call replaced by a prebuilt answer record.
// This program defines the remote-call stub PathTrace_executeRequestIDL; the library's call
// binds to it rather than to the core's (the executable comes first in symbol lookup), and
// it hands back an answer made once from the reply message by the core's own conversion.
// What remains per trace is the library's work: validation, the request records, the
// address conversions, the failure check, the route record and per hop a topology node, a
// node record and its profile conversions, the list link; then the graph's release.
#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "bench_support.hpp"
#include "kavu_ipc.h"
#include "transport_private.hpp"

namespace {

using namespace kavu::bench;

// Goal for execution alone, per hop.
constexpr double kGoalNsPerHop = 80;

// The answer the stub hands out; set before each benchmark runs (one thread at a time).
PathTraceGraphIDL g_answer = nullptr;
std::atomic<uint64_t> g_stub_calls{0};

struct Case {
    PathTraceGraphIDL answer = nullptr;
    pathtrace_request_t *request = nullptr;
};

void bench_execute(benchmark::State &state, Case *c, network_element_t *element)
{
    g_answer = c->answer;
    for (auto _ : state) {
        if (!trace_once(element, c->request, state)) {
            break;
        }
    }
}

}  // namespace

extern "C" int32_t PathTrace_executeRequestIDL(kavu_api_channel_t *, uint32_t, PathTraceRequestIDL,
                                               PathTraceGraphIDL *answer, ExceptionIDL *)
{
    g_stub_calls.fetch_add(1, std::memory_order_relaxed);
    *answer = g_answer;
    return 0;
}

int main(int argc, char **argv)
{
    Program program("execution cost per hop, prebuilt answer record", &argc, argv);

    // Any connected session does: the stub never looks at it.
    InprocElement session(reply_of(0, 0));
    std::map<std::pair<int, int>, Case> cases;
    for (const ProfileKind &profile : kProfiles) {
        for (const int hops : kHopCounts) {
            Case &c = cases[{profile.type, hops}];
            kavu::core::ConvertError error;
            if (kavu::core::graph_from_wire(reply_of(hops, profile.type), &c.answer, &error) != KAVU_OK) {
                die("cannot make the answer record: " + error.text);
            }
            c.request = make_request(profile.type);
            register_per_hop("execute_prebuilt", profile, hops, [&c, &session](benchmark::State &state) {
                bench_execute(state, &c, session.element());
            });
        }
    }

    const int status = program.run([&](const Results &results, Summary &summary) {
        if (g_stub_calls.load() == 0) {
            summary.line("the library's calls did not reach this program's stub: figures not valid");
            return;
        }
        summary.line("per trace: execution from a prebuilt answer record, graph released; no wire decoding");
        summarize_per_hop(results, summary, "execute_prebuilt", kGoalNsPerHop);
    });
    for (auto &[key, c] : cases) {
        PathTraceGraphIDL_free(c.answer);
        kavu_pathtrace_destroy_request(&c.request);
    }
    return status;
}
