// Throughput: traces per second with 1, 2, 4 and 8 threads sharing one session, 32 hops with
// the CPU profile each. Three sessions: in process (the libraries alone), and over a unix
// socket and loopback TCP to the lean element, whose answer is serialized once so that the
// server side adds no lock and little work of its own. Every thread traces a flow of its own.
// For comparison, the same threads make the same call through one plain gRPC channel of
// their own to the same elements: what gRPC alone gives on one connection, and on a
// connection per thread. The session spreads its callers over lanes (a connection per calling
// thread up to its bound), so its rows over unix and TCP hold it against both. Google
// Benchmark starts new threads for every run while the session lives on: the threads of a
// run take over the lanes that earlier runs' threads left idle, so that eight threads find
// eight lanes as they would on a session of their own. The figures need the cores to be free
// besides: the element's process works for every call as well. Medians of 3 runs, the runs of
// all rows interleaved in a random order.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "wire_calls.hpp"

namespace {

using namespace kavu::bench;

constexpr int kThreadCounts[] = {1, 2, 4, 8};
// Goal: a session's rate with n threads against n times its rate with one.
constexpr double kGoalEfficiency = 0.85;
// Above this load average (1 minute) at the start the other work on the machine decides the
// efficiencies as much as the session does: they are printed without a verdict.
constexpr double kMostLoad = 2.0;

void bench_threads(benchmark::State &state, network_element_t *element)
{
    pathtrace_request_t *request =
        make_request(PT_PROF_TYPE_SYSTEM_CPU, static_cast<uint16_t>(1000 + state.thread_index()));
    for (auto _ : state) {
        if (!trace_once(element, request, state)) {
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    kavu_pathtrace_destroy_request(&request);
}

// Plain gRPC calls over one channel shared by the threads, with the request the library
// would send for a thread's flow.
void bench_grpc_threads(benchmark::State &state, wire::PathTraceService::Stub *shared,
                        const std::string *target)
{
    // With a target, each thread has a channel (a connection) of its own.
    std::unique_ptr<wire::PathTraceService::Stub> own;
    if (target != nullptr) {
        own = wire::PathTraceService::NewStub(bench_channel(*target));
    }
    wire::PathTraceService::Stub *stub = own ? own.get() : shared;
    const kavu::test::WireFlow flow{wire::IP_PROTOCOL_UDP, "192.168.1.10",
                                    static_cast<uint32_t>(1000 + state.thread_index()), "192.168.2.20", 443};
    const wire::TraceRequest call = kavu::test::trace_call(wire::PROFILE_TYPE_CPU, flow, 5, 1);
    for (auto _ : state) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        wire::TraceResponse reply;
        if (!stub->Trace(&context, call, &reply).ok()) {
            state.SkipWithError("Trace failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

std::string name_of(const std::string &session, int threads)
{
    return "threads_" + session + "/threads:" + std::to_string(threads);
}

}  // namespace

int main(int argc, char **argv)
{
    // The repetitions of all rows run in a random order, so that a load on the machine that
    // comes and goes weighs on every row alike and the rows' ratios hold; a later
    // --benchmark_enable_random_interleaving on the command line still decides.
    std::vector<char *> arguments(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    arguments.push_back(nullptr);
    int count = argc + 1;
    Program program("traces per second by threads sharing one session", &count, arguments.data());

    const wire::TraceResponse reply = reply_of(32, PT_PROF_TYPE_SYSTEM_CPU);
    InprocElement inproc(reply);
    ChildFixedReplyElement unix_element(reply, true);
    ChildFixedReplyElement tcp_element(reply, false);
    network_element_t *unix_session = connect_element(unix_element.target());
    network_element_t *tcp_session = connect_element(tcp_element.target());
    const std::pair<const char *, network_element_t *> sessions[] = {
        {"inproc", inproc.element()}, {"unix", unix_session}, {"tcp", tcp_session}};
    auto unix_stub = wire::PathTraceService::NewStub(bench_channel(unix_element.target()));
    auto tcp_stub = wire::PathTraceService::NewStub(bench_channel(tcp_element.target()));
    const struct {
        const char *name;
        wire::PathTraceService::Stub *stub;
        const std::string *target;
        const char *heading;
    } channels[] = {
        {"grpc_unix", unix_stub.get(), nullptr, "plain gRPC calls on one channel, unix (for comparison)"},
        {"grpc_tcp", tcp_stub.get(), nullptr, "plain gRPC calls on one channel, tcp (for comparison)"},
        {"grpc_unix_channel_each", nullptr, &unix_element.target(),
         "plain gRPC calls, a channel per thread, unix (for comparison)"},
        {"grpc_tcp_channel_each", nullptr, &tcp_element.target(),
         "plain gRPC calls, a channel per thread, tcp (for comparison)"},
    };
    std::vector<benchmark::internal::Benchmark *> benches;
    for (const auto &[name, element] : sessions) {
        benches.push_back(
            benchmark::RegisterBenchmark((std::string("threads_") + name).c_str(), bench_threads, element));
    }
    for (const auto &channel : channels) {
        benches.push_back(benchmark::RegisterBenchmark((std::string("threads_") + channel.name).c_str(),
                                                       bench_grpc_threads, channel.stub, channel.target));
    }
    for (benchmark::internal::Benchmark *bench : benches) {
        for (const int threads : kThreadCounts) {
            bench->Threads(threads);
        }
        median_of(bench->UseRealTime()->MinWarmUpTime(0.1), 3, 0.3);
    }

    const double load = load_average();
    const int status = program.run([&](const Results &results, Summary &summary) {
        const unsigned cores = std::thread::hardware_concurrency();
        summary.line("32 hops, CPU profile; efficiency = rate(n) / (n * rate(1)); " + std::to_string(cores) +
                     " cores");
        summary.line("the sessions' efficiencies hold a goal; the plain gRPC rows are for comparison");
        if (load < 0 || load > kMostLoad) {
            summary.line("load average at the start " + number(load, 2) + ", above " + number(kMostLoad, 0) +
                         ": efficiencies without a verdict (they need an otherwise idle machine)");
            summary.withhold_verdicts("load " + number(load, 2) + " > " + number(kMostLoad, 0));
        }
        auto efficiency = [&](const std::string &name, int threads) {
            const double one = results.counter(name_of(name, 1), "items_per_second");
            const double rate = results.counter(name_of(name, threads), "items_per_second");
            return rate > 0 && one > 0 ? rate / (threads * one) : -1;
        };
        std::vector<std::tuple<std::string, std::string, bool>> rows;
        for (const auto &[name, element] : sessions) {
            rows.emplace_back(name, std::string(name) + " session", true);
        }
        for (const auto &channel : channels) {
            rows.emplace_back(channel.name, channel.heading, false);
        }
        for (const auto &[name, heading, session] : rows) {
            summary.section(heading);
            for (const int threads : kThreadCounts) {
                summary.figure(std::to_string(threads) + " thread(s)",
                               results.counter(name_of(name, threads), "items_per_second"), "traces/s", 0);
                if (threads == 1 || static_cast<unsigned>(threads) > cores) {
                    continue;
                }
                if (session) {
                    summary.against_goal("  efficiency", efficiency(name, threads), "", 2, kGoalEfficiency,
                                         false);
                } else {
                    summary.figure("  efficiency", efficiency(name, threads), "", 2);
                }
            }
        }
        summary.section("8 threads on one tcp session, of linear");
        summary.against_goal("  efficiency", efficiency("tcp", 8), "", 2, kGoalEfficiency, false);
        // The session's lanes never make it slower than gRPC on one plain channel.
        summary.section("8 threads: one session against one plain gRPC channel");
        for (const char *transport : {"unix", "tcp"}) {
            const double session = results.counter(name_of(transport, 8), "items_per_second");
            const double plain =
                results.counter(name_of(std::string("grpc_") + transport, 8), "items_per_second");
            summary.against_goal(std::string("  ") + transport + " session / plain channel",
                                 session > 0 && plain > 0 ? session / plain : -1, "", 2, 1.0, false);
        }
    });
    kavu_network_element_destroy(&unix_session);
    kavu_network_element_destroy(&tcp_session);
    return status;
}
