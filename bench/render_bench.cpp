// Nanoseconds per call of each renderer, the release of the text included, on records of a
// one-hop trace of each profile (call answered in process).
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "pathtrace_cpu_profile.h"
#include "pathtrace_echo_profile.h"
#include "pathtrace_intf_profile.h"
#include "pathtrace_memory_profile.h"
#include "pathtrace_node.h"
#include "pathtrace_perfmon_profile.h"
#include "pathtrace_route.h"

namespace {

using namespace kavu::bench;

// render(&text) renders one record into a fresh text.
template <typename Render>
void bench_render(benchmark::State &state, Render render)
{
    for (auto _ : state) {
        // Reset for every call, so a renderer that returns KAVU_OK without setting its output is
        // caught as null instead of passing with the text of the call before.
        char *text = nullptr;
        if (render(&text) != KAVU_OK || text == nullptr) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("the renderer failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        // Released inside the timed loop, so the figure includes it and memory stays flat however
        // many iterations run.
        free(text);
    }
}

// R is deduced from both the record and the renderer, so pairing a record with another type's
// renderer does not compile. Only the pointer is captured: the record must stay alive until
// program.run has returned.
template <typename R>
void add(const char *name, R *record, kavu_status_t (*render)(R *, char **))
{
    // std::function gives every renderer the same bench_render instantiation; its indirect call is
    // part of each figure.
    benchmark::RegisterBenchmark(name, bench_render<std::function<kavu_status_t(char **)>>,
                                 [record, render](char **text) { return render(record, text); })
        ->MinTime(0.2);
}

// The first hop's node record of a one-hop trace of profile; the graph stays alive.
pathtrace_node_t *first_node(kavu_topology_graph_t *graph)
{
    void *element = nullptr;
    // The null test must come first, as the call goes through the list's own function pointer.
    if (graph->node_list == nullptr ||
        graph->node_list->get_by_index(graph->node_list, 0, &element) != KAVU_OK) {
        die("a trace without hops");
    }
    return static_cast<kavu_topology_node_t *>(element)->pt_node_info;
}

}  // namespace

// Works in a fixed order: trace once per profile, fetch the records, register the renderers on
// them, run, and only then destroy the graphs.
int main(int argc, char **argv)
{
    Program program("renderers", &argc, argv);

    // One graph per profile type, from one-hop traces.
    std::vector<kavu_topology_graph_t *> graphs;
    // Filled in the order of kProfiles but indexed below by PT_PROF_TYPE_ value, so kProfiles has
    // to list the types in value order, from 0 and without gaps.
    std::vector<pathtrace_node_t *> nodes;
    for (const ProfileKind &profile : kProfiles) {
        // The element lasts for one pass of the loop, while the graph traced through it is used
        // until the end of main.
        InprocElement element(reply_of(1, profile.type));
        pathtrace_request_t *request = make_request(profile.type);
        kavu_topology_graph_t *graph = nullptr;
        if (kavu_pathtrace_execute_request(element.element(), request, &graph) != KAVU_OK) {
            die("a trace failed");
        }
        kavu_pathtrace_destroy_request(&request);
        graphs.push_back(graph);
        nodes.push_back(first_node(graph));
    }
    pathtrace_route_t *route = nullptr;
    pathtrace_echo_profile_t *echo = nullptr;
    pathtrace_cpu_profile_t *cpu = nullptr;
    pathtrace_intf_profile_t *intf = nullptr;
    pathtrace_memory_profile_t *memory = nullptr;
    pathtrace_perfmon_profile_t *perfmon = nullptr;
    // The chain stops at the first fetch that fails. The route comes from the graph of the first
    // profile in kProfiles.
    if (kavu_pathtrace_route_get(graphs[0], &route) != KAVU_OK ||
        kavu_pathtrace_node_get_echo_profile(nodes[PT_PROF_TYPE_ECHO], &echo) != KAVU_OK ||
        kavu_pathtrace_node_get_cpu_profile(nodes[PT_PROF_TYPE_SYSTEM_CPU], &cpu) != KAVU_OK ||
        kavu_pathtrace_node_get_intf_profile(nodes[PT_PROF_TYPE_SYSTEM_INTF], &intf) != KAVU_OK ||
        kavu_pathtrace_node_get_memory_profile(nodes[PT_PROF_TYPE_SYSTEM_MEMORY], &memory) != KAVU_OK ||
        kavu_pathtrace_node_get_perfmon_profile(nodes[PT_PROF_TYPE_PERFMON], &perfmon) != KAVU_OK) {
        die("cannot fetch the records");
    }
    // The same strings register the benchmarks and look up their results, so a renamed entry stays
    // matched.
    const char *const names[] = {"render/route", "render/node",   "render/echo",   "render/cpu",
                                 "render/intf",  "render/memory", "render/perfmon"};
    add(names[0], route, kavu_pathtrace_route_to_string);
    add(names[1], nodes[PT_PROF_TYPE_SYSTEM_CPU], kavu_pathtrace_node_to_string);
    // The echo renderer also takes an address buffer and its size, which does not fit the
    // signature add() expects, so it is registered by hand with the same minimum time.
    benchmark::RegisterBenchmark(names[2], bench_render<std::function<kavu_status_t(char **)>>,
                                 [echo](char **text) {
                                     char address[16];
                                     return kavu_pathtrace_echo_profile_to_string(echo, text, address,
                                                                                  sizeof address);
                                 })
        ->MinTime(0.2);
    add(names[3], cpu, kavu_pathtrace_cpu_profile_to_string);
    add(names[4], intf, kavu_pathtrace_intf_profile_to_string);
    add(names[5], memory, kavu_pathtrace_memory_profile_to_string);
    add(names[6], perfmon, kavu_pathtrace_perfmon_profile_to_string);

    const int status = program.run([&](const Results &results, Summary &summary) {
        const char *tz = std::getenv("TZ");
        summary.line(std::string("per call: render into a fresh text and free it; TZ=") +
                     (tz != nullptr ? tz : "(unset)"));
        for (const char *name : names) {
            summary.figure(name, results.real_ns(name), "ns", 0);
        }
    });
    // Taken by reference because destroy wants the address of the pointer. This has to follow
    // program.run, whose benchmarks read records reached through these graphs.
    for (kavu_topology_graph_t *&graph : graphs) {
        kavu_topology_graph_destroy(&graph);
    }
    return status;
}
