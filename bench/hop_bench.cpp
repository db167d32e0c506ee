// Cost per hop of a trace with the remote call answered in process: a session opened with
// kavu_network_element_connect_inproc whose handler hands back a prebuilt serialized reply.
// Each trace still serializes its request and decodes the reply exactly as from the wire,
// builds the graph and releases it; only the network is gone. 1, 8, 32 and 255 hops, for
// every profile type; for the CPU profile also the hop counts of the growth table (1 to 255).
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_support.hpp"

namespace {

using namespace kavu::bench;

// Goal for the whole client in process, per hop.
constexpr double kGoalNsPerHop = 150;
// The profile of the growth table.
constexpr int kScaleProfile = PT_PROF_TYPE_SYSTEM_CPU;

struct Case {
    std::unique_ptr<InprocElement> element;
    pathtrace_request_t *request = nullptr;
};

void bench_trace(benchmark::State &state, Case *c)
{
    for (auto _ : state) {
        if (!trace_once(c->element->element(), c->request, state)) {
            break;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("execution cost per hop, call answered in process", &argc, argv);

    std::map<std::pair<int, int>, Case> cases;
    for (const ProfileKind &profile : kProfiles) {
        for (const int hops : hop_counts_of(profile, kScaleProfile)) {
            Case &c = cases[{profile.type, hops}];
            c.element = std::make_unique<InprocElement>(reply_of(hops, profile.type));
            c.request = make_request(profile.type);
            register_per_hop("inproc_trace", profile, hops,
                             [&c](benchmark::State &state) { bench_trace(state, &c); });
        }
    }

    const int status = program.run([&](const Results &results, Summary &summary) {
        summary.line("per trace: request serialized, reply decoded and checked, graph built and released");
        summarize_per_hop(results, summary, "inproc_trace", kGoalNsPerHop);
        for (const ProfileKind &profile : kProfiles) {
            if (profile.type == kScaleProfile) {
                summarize_scale(results, summary, "inproc_trace", profile);
            }
        }
    });
    for (auto &[key, c] : cases) {
        kavu_pathtrace_destroy_request(&c.request);
    }
    return status;
}
