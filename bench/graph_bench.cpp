// Cost per hop of execution itself: the remote call replaced by a prebuilt answer record.
// This program defines the remote-call stub PathTrace_executeRequestIDL; the library's call
// binds to it rather than to the core's (the executable comes first in symbol lookup), and
// it hands back an answer decoded once from the reply's bytes by the core's own decoder, kept
// on an arena of its own. Its kavu_util_pl_ipc_answer_addresses_read vouches for that answer
// as the core's does for the answer of the thread's last call, so execution takes the
// addresses the decoder read as it does after a real call.
// What remains per trace is the library's work: validation, the request records, the
// address conversions, the failure check, the route record and per hop a topology node, a
// node record and its profile conversions, the list link; then the graph's release.
#include <atomic>
#include <map>
#include <string>
#include <utility>

#include "answer_decoder.hpp"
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
    kavu::core::AnswerArena arena;  // holds the answer's records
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

extern "C" int kavu_util_pl_ipc_answer_addresses_read(PathTraceGraphIDL answer)
{
    return answer != nullptr && answer == g_answer ? 1 : 0;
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
            const std::string bytes = reply_of(hops, profile.type).SerializeAsString();
            if (kavu::core::decode_answer(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                          profile.type, &c.arena, &c.answer,
                                          &error) != kavu::core::Decoded::ok) {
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
        kavu_pathtrace_destroy_request(&c.request);
    }
    return status;
}
