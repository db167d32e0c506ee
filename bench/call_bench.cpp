// A trace of 32 hops with the CPU profile against an empty call (Ping) on the same target,
// over a unix socket and over loopback TCP, against two elements that answer with a prebuilt
// reply: the scripted test element (a synchronous server in this process that copies its
// reply into each answer) and a lean element in a process of its own that sends the reply's
// bytes serialized once. Besides the two
// calls of the goal, the same ExecuteRequest is made with a plain gRPC stub, so that the
// library's and core's own share of a trace shows apart from gRPC and protobuf.
//
// The core's C interface offers no Ping, so Ping and the plain call go through a channel of
// this program to the same target, made with the arguments the core gives its sessions.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "scripted_element.hpp"

namespace {

using namespace kavu::bench;

constexpr int kHops = 32;

// One element under measurement, with everything a client needs to call it.
struct Subject {
    std::string transport; // "unix" or "tcp"
    std::string server;    // "scripted" or "lean"
    std::string target;
    network_element_t *element = nullptr;
    pathtrace_request_t *request = nullptr;
    std::unique_ptr<wire::PathTrace::Stub> stub;
    wire::ExecuteRequestCall call; // what the library sends for request

    std::string name(const char *what) const { return std::string(what) + "/" + transport + "/" + server; }
};

std::chrono::system_clock::time_point deadline() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

void bench_trace(benchmark::State &state, Subject *subject)
{
    for (auto _ : state) {
        if (!trace_once(subject->element, subject->request, state)) {
            break;
        }
    }
}

void bench_ping(benchmark::State &state, Subject *subject)
{
    const wire::EmptyCall empty;
    for (auto _ : state) {
        grpc::ClientContext context;
        context.set_deadline(deadline());
        wire::EmptyCall answer;
        if (!subject->stub->Ping(&context, empty, &answer).ok()) {
            state.SkipWithError("Ping failed");
            break;
        }
    }
}

void bench_grpc_call(benchmark::State &state, Subject *subject)
{
    for (auto _ : state) {
        grpc::ClientContext context;
        context.set_deadline(deadline());
        wire::ExecuteRequestReply reply;
        if (!subject->stub->ExecuteRequest(&context, subject->call, &reply).ok()) {
            state.SkipWithError("ExecuteRequest failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Program program("trace of 32 hops (CPU profile) against an empty call", &argc, argv);

    const wire::ExecuteRequestReply reply = reply_of(kHops, PT_PROF_TYPE_SYSTEM_CPU);
    std::vector<std::unique_ptr<kavu::test::ScriptedElement>> scripted;
    // The lean elements' processes are forked before this program first uses gRPC.
    std::vector<std::unique_ptr<ChildFixedReplyElement>> lean;
    for (const bool unix_socket : {true, false}) {
        lean.push_back(std::make_unique<ChildFixedReplyElement>(reply, unix_socket));
    }
    std::vector<std::unique_ptr<Subject>> subjects;
    wire::ExecuteRequestCall sent; // the library's request, as the scripted element received it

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
        for (const auto &[server, target] : {std::pair<std::string, std::string>{"scripted", scripted.back()->target()},
                                             {"lean", lean_element->target()}}) {
            auto subject = std::make_unique<Subject>();
            subject->transport = transport;
            subject->server = server;
            subject->target = target;
            subject->element = connect_element(target);
            subject->request = make_request(PT_PROF_TYPE_SYSTEM_CPU);
            subject->stub = wire::PathTrace::NewStub(bench_channel(target));
            subjects.push_back(std::move(subject));
        }
    }
    // One trace to learn the exact message the library sends; the plain calls send it too.
    {
        kavu_topology_graph_t *graph = nullptr;
        if (kavu_pathtrace_execute_request(subjects.front()->element, subjects.front()->request, &graph) != KAVU_OK) {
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
        Subject *s = subject.get();
        for (const auto &[what, fn] : {std::pair<const char *, void (*)(benchmark::State &, Subject *)>{"trace", bench_trace},
                                       {"ping", bench_ping},
                                       {"grpc_call", bench_grpc_call}}) {
            median_of(benchmark::RegisterBenchmark(s->name(what).c_str(), fn, s)->UseRealTime(), 5, 0.3);
        }
    }

    const int status = program.run([&](const Results &results, Summary &summary) {
        summary.line("trace: kavu_pathtrace_execute_request + kavu_topology_graph_destroy, 32 hops, CPU profile;");
        summary.line("ping: the empty unary call; grpc_call: the same ExecuteRequest through a plain gRPC stub");
        summary.line("(reply parsed into a protobuf message, nothing more). Medians of 5 runs, wall time.");
        for (const auto &subject : subjects) {
            const double trace = results.real_ns(subject->name("trace")) / 1e3;
            const double ping = results.real_ns(subject->name("ping")) / 1e3;
            const double call = results.real_ns(subject->name("grpc_call")) / 1e3;
            const bool all = trace > 0 && ping > 0 && call > 0;
            summary.section(subject->transport + ", " + subject->server + " element");
            summary.line("trace " + number(trace, 1) + " us, ping " + number(ping, 1) + " us, plain gRPC call " +
                         number(call, 1) + " us");
            summary.against_goal("trace / ping", all ? trace / ping : -1, "", 2, 1.15, true);
            summary.line("trace / plain gRPC call: " + number(all ? trace / call : -1, 2) +
                         "; library and core beyond gRPC and protobuf: " + number(all ? trace - call : -1, 1) +
                         " us per trace");
        }
    });
    for (auto &subject : subjects) {
        kavu_network_element_destroy(&subject->element);
        kavu_pathtrace_destroy_request(&subject->request);
    }
    return status;
}
