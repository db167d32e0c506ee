// A trace of 32 hops with the CPU profile against an empty call (Ping) on the same target,
// over a unix socket and over loopback TCP, against two elements that answer with a prebuilt
// reply: the scripted test element (a synchronous server in this process that copies its
// reply into each answer) and a lean element in a process of its own that sends the reply's
// bytes serialized once. Besides the two
// calls of the goal, the same Trace call is made with a plain gRPC stub, so that the
// library's and core's own share of a trace shows apart from gRPC and protobuf, and once more
// keeping the answer as the bytes gRPC delivers (no parse at all): what carrying the answer
// through gRPC costs beyond a Ping, apart from what the client does with it.
//
// The core's C interface offers no Ping, so Ping and the plain call go through a channel of
// this program to the same target, made with the arguments the core gives its sessions.
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "scripted_element.hpp"

namespace {

using namespace kavu::bench;

constexpr int kHops = 32;
// Goal: a trace costs at most this many empty calls on the same channel.
constexpr double kGoalTraceOverPing = 1.08;

// One element under measurement, with everything a client needs to call it.
struct Subject {
    std::string transport;  // "unix" or "tcp"
    std::string server;     // "scripted" or "lean"
    std::string target;
    network_element_t *element = nullptr;
    pathtrace_request_t *request = nullptr;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<wire::PathTraceService::Stub> stub;
    wire::TraceRequest call;  // what the library sends for request

    std::string name(const char *what) const { return std::string(what) + "/" + transport + "/" + server; }
};

std::chrono::system_clock::time_point deadline()
{
    return std::chrono::system_clock::now() + std::chrono::seconds(10);
}

bool ping_once(Subject *subject, benchmark::State &state)
{
    grpc::ClientContext context;
    context.set_deadline(deadline());
    wire::PingResponse answer;
    if (!subject->stub->Ping(&context, wire::PingRequest(), &answer).ok()) {
        state.SkipWithError("Ping failed");
        return false;
    }
    return true;
}

bool grpc_call_once(Subject *subject, benchmark::State &state)
{
    grpc::ClientContext context;
    context.set_deadline(deadline());
    wire::TraceResponse reply;
    if (!subject->stub->Trace(&context, subject->call, &reply).ok()) {
        state.SkipWithError("Trace failed");
        return false;
    }
    benchmark::DoNotOptimize(reply);
    return true;
}

// The Trace call with the answer kept as gRPC's byte buffer, as the core makes it.
bool bytes_call_once(Subject *subject, benchmark::State &state)
{
    static const grpc::internal::RpcMethod method("/kavu.pathtrace.v1.PathTraceService/Trace",
                                                  grpc::internal::RpcMethod::NORMAL_RPC);
    grpc::ClientContext context;
    context.set_deadline(deadline());
    grpc::ByteBuffer bytes;
    if (!grpc::internal::BlockingUnaryCall<wire::TraceRequest, grpc::ByteBuffer>(
             subject->channel.get(), method, &context, subject->call, &bytes)
             .ok()) {
        state.SkipWithError("Trace as bytes failed");
        return false;
    }
    benchmark::DoNotOptimize(bytes);
    return true;
}

// Processor time of the calling thread so far, in microseconds.
double thread_cpu_us()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// One iteration makes the four calls, in an order that turns with each iteration, and times
// each on its own: the four see the same state of the machine, so their ratios hold even
// while the machine's load moves. Beside the wall time, the calling thread's processor time
// of each call: what of a call's time is the client's own work rather than waiting.
void bench_calls(benchmark::State &state, Subject *subject)
{
    using Clock = std::chrono::steady_clock;
    constexpr unsigned kCalls = 4;
    double spent_us[kCalls] = {0, 0, 0, 0};  // trace, ping, plain call, call kept as bytes
    double cpu_us[kCalls] = {0, 0, 0, 0};
    unsigned turn = 0;
    for (auto _ : state) {
        for (unsigned k = 0; k < kCalls; ++k) {
            const unsigned which = (turn + k) % kCalls;
            const double cpu_start = thread_cpu_us();
            const Clock::time_point start = Clock::now();
            const bool ok = which == 0   ? trace_once(subject->element, subject->request, state)
                            : which == 1 ? ping_once(subject, state)
                            : which == 2 ? grpc_call_once(subject, state)
                                         : bytes_call_once(subject, state);
            if (!ok) {
                return;
            }
            spent_us[which] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            cpu_us[which] += thread_cpu_us() - cpu_start;
        }
        ++turn;
    }
    const char *const names[kCalls] = {"trace_us", "ping_us", "call_us", "bytes_us"};
    const char *const cpu_names[kCalls] = {"trace_cpu_us", "ping_cpu_us", "call_cpu_us", "bytes_cpu_us"};
    for (unsigned which = 0; which < kCalls; ++which) {
        state.counters[names[which]] =
            benchmark::Counter(spent_us[which], benchmark::Counter::kAvgIterations);
        state.counters[cpu_names[which]] =
            benchmark::Counter(cpu_us[which], benchmark::Counter::kAvgIterations);
    }
}

// A whole session as a short-lived tool has it: connect (waiting for the channel), one trace,
// destroy; each part timed on its own. Closing joins the session's watcher, which the
// channels' shutdown wakes: it must not add a polling step to a tool's exit.
void bench_session(benchmark::State &state, Subject *subject)
{
    using Clock = std::chrono::steady_clock;
    double spent_us[3] = {0, 0, 0};  // connect, trace, close
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        network_element_t *element = connect_element(subject->target);
        Clock::time_point now = Clock::now();
        spent_us[0] += std::chrono::duration<double, std::micro>(now - start).count();
        start = now;
        const bool ok = trace_once(element, subject->request, state);
        now = Clock::now();
        spent_us[1] += std::chrono::duration<double, std::micro>(now - start).count();
        start = now;
        kavu_network_element_destroy(&element);
        spent_us[2] += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (!ok) {
            return;
        }
    }
    const char *const names[] = {"connect_us", "trace_us", "close_us"};
    for (unsigned which = 0; which < 3; ++which) {
        state.counters[names[which]] =
            benchmark::Counter(spent_us[which], benchmark::Counter::kAvgIterations);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("trace of 32 hops (CPU profile) against an empty call", &argc, argv);

    const wire::TraceResponse reply = reply_of(kHops, PT_PROF_TYPE_SYSTEM_CPU);
    std::vector<std::unique_ptr<kavu::test::ScriptedElement>> scripted;
    // The lean elements' processes are forked before this program first uses gRPC.
    std::vector<std::unique_ptr<ChildFixedReplyElement>> lean;
    for (const bool unix_socket : {true, false}) {
        lean.push_back(std::make_unique<ChildFixedReplyElement>(reply, unix_socket));
    }
    std::vector<std::unique_ptr<Subject>> subjects;
    wire::TraceRequest sent;  // the library's request, as the scripted element received it

    for (const bool unix_socket : {true, false}) {
        const auto &lean_element = lean[unix_socket ? 0 : 1];
        kavu::test::ScriptedElement::Options options;
        options.unix_socket = unix_socket;
        scripted.push_back(std::make_unique<kavu::test::ScriptedElement>(options));
        if (!scripted.back()->start()) {
            die("the scripted element did not start");
        }
        scripted.back()->answer(reply);
        const std::string transport = unix_socket ? "unix" : "tcp";
        for (const auto &[server, target] :
             {std::pair<std::string, std::string>{"scripted", scripted.back()->target()},
              {"lean", lean_element->target()}}) {
            auto subject = std::make_unique<Subject>();
            subject->transport = transport;
            subject->server = server;
            subject->target = target;
            subject->element = connect_element(target);
            subject->request = make_request(PT_PROF_TYPE_SYSTEM_CPU);
            subject->channel = bench_channel(target);
            subject->stub = wire::PathTraceService::NewStub(subject->channel);
            subjects.push_back(std::move(subject));
        }
    }
    // One trace to learn the exact message the library sends; the plain calls send it too.
    {
        kavu_topology_graph_t *graph = nullptr;
        if (kavu_pathtrace_execute_request(subjects.front()->element, subjects.front()->request, &graph) !=
            KAVU_OK) {
            die("the first trace failed");
        }
        kavu_topology_graph_destroy(&graph);
        const auto last = scripted.front()->last_call();
        if (!last) {
            die("the scripted element saw no call");
        }
        sent = last->request;
    }
    for (auto &subject : subjects) {
        subject->call = sent;
        median_of(benchmark::RegisterBenchmark(subject->name("calls").c_str(), bench_calls, subject.get())
                      ->UseRealTime(),
                  5, 0.5);
    }
    Subject *session_subject = nullptr;  // TCP, lean element
    for (auto &subject : subjects) {
        if (subject->transport == "tcp" && subject->server == "lean") {
            session_subject = subject.get();
        }
    }
    median_of(benchmark::RegisterBenchmark("session/tcp/lean", bench_session, session_subject)->UseRealTime(),
              5, 0.5);

    const int status = program.run([&](const Results &results, Summary &summary) {
        summary.line(
            "trace: kavu_pathtrace_execute_request + kavu_topology_graph_destroy, 32 hops, CPU profile;");
        summary.line("ping: the empty unary call; plain gRPC call: the same Trace call through a gRPC stub");
        summary.line(
            "(reply parsed into a protobuf message, nothing more); the call as bytes: the same call");
        summary.line("keeping gRPC's byte buffer, unparsed. The four calls take turns in one loop, each");
        summary.line("timed on its own (wall time); medians of 5 runs.");
        for (const auto &subject : subjects) {
            const std::string name = subject->name("calls");
            const double trace = results.counter(name, "trace_us");
            const double ping = results.counter(name, "ping_us");
            const double call = results.counter(name, "call_us");
            const double bytes = results.counter(name, "bytes_us");
            const bool all = trace > 0 && ping > 0 && call > 0 && bytes > 0;
            summary.section(subject->transport + ", " + subject->server + " element");
            summary.line("trace " + number(trace, 1) + " us, ping " + number(ping, 1) +
                         " us, plain gRPC call " + number(call, 1) + " us, call as bytes " +
                         number(bytes, 1) + " us");
            summary.against_goal("trace / ping", all ? trace / ping : -1, "", 2, kGoalTraceOverPing, true);
            summary.line("call as bytes / ping (the answer's bytes through gRPC): " +
                         number(all ? bytes / ping : -1, 2));
            summary.line("calling thread's processor time: trace " +
                         number(results.counter(name, "trace_cpu_us"), 1) + " us, ping " +
                         number(results.counter(name, "ping_cpu_us"), 1) + " us, call as bytes " +
                         number(results.counter(name, "bytes_cpu_us"), 1) + " us");
            char beyond[32] = "n/a";
            if (all) {
                std::snprintf(beyond, sizeof beyond, "%+.1f us", trace - call);
            }
            summary.line("trace / plain gRPC call: " + number(all ? trace / call : -1, 2) +
                         "; library and core beyond gRPC and protobuf: " + beyond + " per trace");
        }
        summary.section("a whole session over tcp to the lean element: connect, one trace, destroy");
        summary.figure("connect (until the channel is up)", results.counter("session/tcp/lean", "connect_us"),
                       "us", 0);
        summary.figure("trace", results.counter("session/tcp/lean", "trace_us"), "us", 0);
        summary.against_goal("close", results.counter("session/tcp/lean", "close_us"), "us", 0, 1000, true);
    });
    for (auto &subject : subjects) {
        kavu_network_element_destroy(&subject->element);
        kavu_pathtrace_destroy_request(&subject->request);
    }
    return status;
}
