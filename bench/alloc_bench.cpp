// Heap blocks and bytes per hop, counted by this program's own malloc family
// (malloc_counter.cpp) on the tracing thread, with the call answered in process:
// - kept: blocks a trace makes that are still alive once the core has let go of its call
//   records, that is the blocks of the graph; the graph's release must free as many;
// - made: every block the trace makes, the wire decoding of the reply included;
// - kavu_alloc: the blocks made through the libraries' allocator (kavu_alloc_attempts()).
// Also the cost of a debug line below the log threshold, which must allocate nothing.
#include <string>

#include "bench_support.hpp"
#include "kavu_alloc_seam.h"
#include "kavu_core.h"
#include "kavu_ipc.h"
#include "malloc_counter.hpp"

namespace {

using namespace kavu::bench;

// Both the registration in main and the look-ups through hops_name() start from this prefix, so
// they stay in step when it changes. A look-up whose name matches no benchmark gives -1, which the
// summary prints as n/a.
constexpr const char *kFamily = "heap";

// Each iteration opens two counting windows, one round the trace and one round the release of its
// graph, so blocks freed by the release do not reduce what the trace is said to have kept. The
// element and the request are borrowed and must outlive the run.
void bench_heap(benchmark::State &state, InprocElement *element, pathtrace_request_t *request)
{
    heap::Count made_total, released_total;
    uint64_t kavu_allocs = 0;
    for (auto _ : state) {
        kavu_topology_graph_t *graph = nullptr;
        // The library's counter keeps running from one trace to the next, so each trace's share is
        // the difference between two readings.
        const uint64_t before = kavu_alloc_attempts();
        heap::start();
        const kavu_status_t rc = kavu_pathtrace_execute_request(element->element(), request, &graph);
        // This has to come before heap::stop(): call records still held at that point would be
        // counted as kept, and the figure would no longer match what the graph's release frees.
        kavu_util_pl_ipc_release_thread_records();
        const heap::Count made = heap::stop();
        kavu_allocs += kavu_alloc_attempts() - before;
        // A failed trace ends the loop before its blocks are added. The Recorder stores nothing
        // for a run marked with an error, so the summary shows its figures as not measured.
        if (rc != KAVU_OK) {
            state.SkipWithError(kavu_strerror(rc));
            break;
        }
        heap::start();
        kavu_topology_graph_destroy(&graph);
        const heap::Count released = heap::stop();
        made_total.allocations += made.allocations;
        made_total.kept += made.kept;
        made_total.kept_bytes += made.kept_bytes;
        released_total.releases += released.releases;
    }
    // The totals cover all iterations, and kAvgIterations makes the library divide them by the
    // iteration count: 3,000 blocks kept over 1,000 iterations are reported as 3.
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["made"] = benchmark::Counter(static_cast<double>(made_total.allocations), avg);
    state.counters["kept"] = benchmark::Counter(static_cast<double>(made_total.kept), avg);
    state.counters["kept_bytes"] = benchmark::Counter(static_cast<double>(made_total.kept_bytes), avg);
    state.counters["graph_frees"] = benchmark::Counter(static_cast<double>(released_total.releases), avg);
    state.counters["kavu_alloc"] = benchmark::Counter(static_cast<double>(kavu_allocs), avg);
}

// A debug line as execution writes one per hop.
void debug_line(int i)
{
    kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_DEBUG, "DEBUG", "kavu_pathtrace_execute_request",
                     "%s: node %d hostname %s node_type %d node index %d node status %d\n",
                     "kavu_pathtrace_execute_request", i, "hop1", 1, i, 0);
}

// Discarding the line here keeps output costs out of the figures; what remains is the library's
// own work up to the handler.
void drop_line(void *, const void *, kavu_log_level_e, const char *, const char *, const char *) {}

// threshold: the log threshold during the run; a handler that drops every line is installed.
void bench_log(benchmark::State &state, kavu_log_level_e threshold)
{
    // The level and the handler outlast this function, and the other benchmarks run in the same
    // process, so both are put back at the end.
    const kavu_log_level_e previous = kavu_log_get_level();
    kavu_log_set_handler(drop_line, nullptr);
    kavu_log_set_level(threshold);
    int i = 0;
    for (auto _ : state) {
        debug_line(++i);
    }
    // Allocations are counted in a loop of their own, after the timed one, so the counting does
    // not weigh on the time per line. Even one allocation in the 1,000 lines gives 0.001, which
    // prints as 0.00 but still misses the goal of 0.
    constexpr int kCounted = 1000;
    heap::start();
    for (int n = 0; n < kCounted; ++n) {
        debug_line(n);
    }
    const heap::Count count = heap::stop();
    kavu_log_set_level(previous);
    kavu_log_set_handler(nullptr, nullptr);
    state.counters["allocs_per_line"] = static_cast<double>(count.allocations) / kCounted;
}

// The same trace with its debug lines written (to a handler that drops them).
void bench_heap_debug_on(benchmark::State &state, InprocElement *element, pathtrace_request_t *request)
{
    const kavu_log_level_e previous = kavu_log_get_level();
    kavu_log_set_handler(drop_line, nullptr);
    kavu_log_set_level(KAVU_LOG_LEVEL_DEBUG);
    // The whole benchmark runs under the changed log level, so its counters have the same names
    // and meaning as in the filtered run. It also returns normally after a failed trace, so the
    // two lines below still restore the settings.
    bench_heap(state, element, request);
    kavu_log_set_level(previous);
    kavu_log_set_handler(nullptr, nullptr);
}

// Subtracting the 1-hop trace cancels the blocks that do not depend on the hop count: with 5
// blocks at 1 hop and 767 at 255 hops, (767 - 5) / 254 = 3 per hop. Both sizes must be in
// kHopCounts; if either was not measured, the result is -1.
double per_hop(const Results &results, const ProfileKind &profile, const char *counter)
{
    const double one = results.counter(hops_name(kFamily, profile, 1), counter);
    const double most = results.counter(hops_name(kFamily, profile, 255), counter);
    return one >= 0 && most >= 0 ? (most - one) / 254 : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("heap blocks and bytes per hop", &argc, argv);

    // The registered benchmarks hold raw pointers to these elements and use them only later,
    // inside program.run(). Owning each one through a unique_ptr keeps its address fixed while the
    // vector grows.
    std::vector<std::unique_ptr<InprocElement>> elements;
    std::vector<pathtrace_request_t *> requests;
    for (const ProfileKind &profile : kProfiles) {
        for (const int hops : kHopCounts) {
            elements.push_back(std::make_unique<InprocElement>(reply_of(hops, profile.type)));
            requests.push_back(make_request(profile.type));
            // bench_heap never reads the Arg: the hop count is already fixed in the element's
            // reply. The Arg only completes the benchmark's name to the form that hops_name()
            // builds.
            benchmark::RegisterBenchmark((std::string(kFamily) + "/" + profile.name).c_str(), bench_heap,
                                         elements.back().get(), requests.back())
                ->Arg(hops)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.1);
        }
    }
    // Here the 32 is part of the registered name itself, as there is no Arg, and the look-up in
    // the summary spells out the same text.
    InprocElement cpu32(reply_of(32, PT_PROF_TYPE_SYSTEM_CPU));
    pathtrace_request_t *cpu_request = make_request(PT_PROF_TYPE_SYSTEM_CPU);
    benchmark::RegisterBenchmark("heap_debug_on/cpu/32", bench_heap_debug_on, &cpu32, cpu_request)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.1);
    benchmark::RegisterBenchmark("log/debug_line_filtered", bench_log, KAVU_LOG_LEVEL_INFO)->MinTime(0.1);
    benchmark::RegisterBenchmark("log/debug_line_written", bench_log, KAVU_LOG_LEVEL_DEBUG)->MinTime(0.1);

    const int status = program.run([&](const Results &results, Summary &summary) {
        summary.line("kept = graph blocks left by a trace (the graph's release frees as many: graph_frees);");
        summary.line(
            "made = every block a trace makes, wire decoding included; per hop = (255 hops - 1 hop) / 254");
        for (const ProfileKind &profile : kProfiles) {
            summary.section(std::string(profile.name) + " profile");
            // The performance-monitor profile owns one more block: its status text.
            const double limit = profile.type == PT_PROF_TYPE_PERFMON ? 4 : 3;
            summary.against_goal("graph blocks per hop", per_hop(results, profile, "kept"), "", 2, limit,
                                 true);
            summary.figure("graph bytes per hop (asked for)", per_hop(results, profile, "kept_bytes"), "B",
                           0);
            summary.figure("graph blocks of a 1-hop trace",
                           results.counter(hops_name(kFamily, profile, 1), "kept"), "", 0);
            summary.figure("blocks made per hop, all of a trace", per_hop(results, profile, "made"), "", 2);
            summary.figure("of them through kavu_alloc", per_hop(results, profile, "kavu_alloc"), "", 2);
            const double kept = results.counter(hops_name(kFamily, profile, 255), "kept");
            const double frees = results.counter(hops_name(kFamily, profile, 255), "graph_frees");
            // The check on kept matters when nothing was measured: both values are then -1 and
            // would otherwise pass as equal.
            summary.line("255 hops: kept " + number(kept, 0) + ", freed by the graph's release " +
                         number(frees, 0) + (kept >= 0 && kept == frees ? " (equal)" : " (NOT equal)"));
        }
        summary.section("logging");
        summary.against_goal("allocations of a filtered debug line",
                             results.counter("log/debug_line_filtered", "allocs_per_line"), "", 2, 0, true);
        summary.figure("filtered debug line", results.real_ns("log/debug_line_filtered"), "ns", 1);
        summary.figure("written debug line (to a handler), allocations",
                       results.counter("log/debug_line_written", "allocs_per_line"), "", 2);
        summary.figure("written debug line (to a handler)", results.real_ns("log/debug_line_written"), "ns",
                       1);
        // kProfiles[1] has to be the CPU profile and 32 one of kHopCounts; otherwise the line
        // compares two different traces, or shows n/a, under the same label.
        const double off = results.counter(hops_name(kFamily, kProfiles[1], 32), "made");
        const double on = results.counter("heap_debug_on/cpu/32", "made");
        summary.line("blocks made by a 32-hop CPU trace: debug lines filtered " + number(off, 0) +
                     ", written " + number(on, 0));
    });
    // The requests can go only now, since the benchmarks used them during program.run().
    kavu_pathtrace_destroy_request(&cpu_request);
    for (pathtrace_request_t *&request : requests) {
        kavu_pathtrace_destroy_request(&request);
    }
    return status;
}
