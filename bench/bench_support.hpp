// Shared pieces of the benchmark programs: requests over a fixed flow, sessions, elements
// that answer with a prebuilt reply (over gRPC or in process), and a runner that prints each
// program's figures and their ratios against the goals after Google Benchmark's own table.
#ifndef KAVU_BENCH_SUPPORT_HPP
#define KAVU_BENCH_SUPPORT_HPP

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavu_element.h"
#include "kavu_topology.h"
#include "pathtrace.grpc.pb.h"
#include "pathtrace.h"
#include "pathtrace.pb.h"

namespace kavu::bench {

namespace wire = kavu::pathtrace::v1;

// The profile types, with the names the figures use.
struct ProfileKind {
    int type;
    const char *name;
};
inline constexpr ProfileKind kProfiles[] = {
    {PT_PROF_TYPE_ECHO, "echo"},        {PT_PROF_TYPE_SYSTEM_CPU, "cpu"},
    {PT_PROF_TYPE_SYSTEM_INTF, "intf"}, {PT_PROF_TYPE_SYSTEM_MEMORY, "memory"},
    {PT_PROF_TYPE_PERFMON, "perfmon"},
};

// The hop counts of the per-hop figures.
inline constexpr int kHopCounts[] = {1, 8, 32, 255};

// A reply of hops hops (up to 255) for profile, hops as the scripted test element makes them;
// the values that grow with a hop's position repeat every 64 hops so that every number fits
// its width on the wire at any hop count. Host names and node indexes stay distinct.
wire::TraceResponse reply_of(int hops, int profile);

// Ends the program with a message: a benchmark whose set-up fails measures nothing.
[[noreturn]] void die(const std::string &what);

sockaddr_in ipv4(const char *address, uint16_t port);

// A request for profile over 192.168.1.10:src_port -> 192.168.2.20:443, UDP, timeout 5 s.
pathtrace_request_t *make_request(int profile, uint16_t src_port = 80);

// A session to target, waiting up to 5 s for the channel.
network_element_t *connect_element(const std::string &target);
// A gRPC channel to target with the arguments that the core gives its sessions (a connection
// of its own, the same largest answer), for the calls the core's C interface does not offer.
std::shared_ptr<grpc::Channel> bench_channel(const std::string &target);

// One trace through element and the release of its graph: what an application pays for a
// trace. False when the trace failed (the benchmark then reports the error).
bool trace_once(network_element_t *element, pathtrace_request_t *request, benchmark::State &state);

// A gRPC element that answers every Trace with the same serialized reply, and every
// Ping with nothing. The reply is serialized once: the server's cost per call is the same
// for both calls but for the bytes it writes, so the time difference between a trace and a
// Ping is what the client does with the answer plus carrying its bytes.
class FixedReplyElement {
  public:
    // unix_socket: a socket in a private temporary folder; otherwise 127.0.0.1, a free port.
    FixedReplyElement(const wire::TraceResponse &reply, bool unix_socket);
    ~FixedReplyElement();
    FixedReplyElement(const FixedReplyElement &) = delete;
    FixedReplyElement &operator=(const FixedReplyElement &) = delete;
    const std::string &target() const { return target_; }

  private:
    class Service;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    std::string target_;
    std::string temp_dir_;
};

// The same element in a child process of its own, so that its threads and gRPC's machinery
// for it do not share the client's process. Must be made before the program's first use of
// gRPC (the child is forked). The child ends when this object is destroyed or this process ends.
class ChildFixedReplyElement {
  public:
    ChildFixedReplyElement(const wire::TraceResponse &reply, bool unix_socket);
    ~ChildFixedReplyElement();
    ChildFixedReplyElement(const ChildFixedReplyElement &) = delete;
    ChildFixedReplyElement &operator=(const ChildFixedReplyElement &) = delete;
    const std::string &target() const { return target_; }

  private:
    int child_ = -1;
    std::string target_;
};

// An in-process element (kavu_network_element_connect_inproc) that answers every call with
// the same serialized reply. Safe from several threads.
class InprocElement {
  public:
    explicit InprocElement(const wire::TraceResponse &reply);
    ~InprocElement();
    InprocElement(const InprocElement &) = delete;
    InprocElement &operator=(const InprocElement &) = delete;
    network_element_t *element() const { return element_; }

  private:
    static int32_t answer(void *context, const void *request, size_t request_len, const void **reply,
                          size_t *reply_len, const char **message);
    std::string bytes_;
    network_element_t *element_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Results and the summary of figures

// One benchmark's result: the median of its repetitions when it had several.
struct Figure {
    double real_ns = 0;  // wall time per iteration
    // The fastest and the slowest repetition's wall time per iteration (the run's own when it
    // had one); negative when unknown.
    double real_min_ns = -1;
    double real_max_ns = -1;
    double cpu_ns = 0;  // processor time per iteration (of the measuring threads)
    double iterations = 0;
    std::map<std::string, double> counters;  // user counters, items_per_second among them
};

class Results {
  public:
    void add(const std::string &name, const Figure &figure) { figures_[name] = figure; }
    // Records the fastest or the slowest repetition of a benchmark already added or still to come.
    void bound(const std::string &name, bool slowest, double real_ns);
    // Null when the benchmark did not run (filtered out or failed).
    const Figure *find(const std::string &name) const;
    // Wall nanoseconds per iteration, or a negative number when absent.
    double real_ns(const std::string &name) const;
    // The fastest and the slowest repetition's wall nanoseconds (the median's when unknown).
    double real_min_ns(const std::string &name) const;
    double real_max_ns(const std::string &name) const;
    // The largest (slowest - fastest) / median over the benchmarks that had repetitions, and
    // the benchmark it belongs to; 0 and "" when none had.
    std::pair<double, std::string> widest_spread() const;
    double counter(const std::string &name, const std::string &counter) const;

  private:
    std::map<std::string, Figure> figures_;
    std::map<std::string, std::pair<double, double>> bounds_;  // fastest, slowest
};

// The lines a program prints after the benchmark table, also kept in a file of the folder
// that KAVU_BENCH_SUMMARY_DIR names (so that `make bench` can print every summary at the end).
class Summary {
  public:
    explicit Summary(std::string title);
    void section(const std::string &heading);
    void line(const std::string &text);
    // "label: value unit" with the goal and whether it is met; absent values read "n/a".
    void figure(const std::string &label, double value, const char *unit, int decimals);
    void against_goal(const std::string &label, double value, const char *unit, int decimals, double limit,
                      bool at_most);
    // From here on, figures against a goal show "no verdict" and why instead of MET or MISSED
    // (a figure that only an idle machine can give, on a busy one).
    void withhold_verdicts(std::string why) { withheld_ = std::move(why); }
    std::string text() const { return text_; }

  private:
    std::string text_;
    std::string withheld_;
};

// The machine's load average over the last minute; negative when unknown.
double load_average();

// Formats value with decimals places; "n/a" for a negative value.
std::string number(double value, int decimals);

// Sets a benchmark to run repetitions times for at least min_time seconds each, in
// microseconds, and to report only the aggregates (the summary reads the median, and the
// fastest and slowest repetition for the spread).
benchmark::internal::Benchmark *median_of(benchmark::internal::Benchmark *bench, int repetitions,
                                          double min_time);

// Registers the benchmark "<family>/<profile>/<hops>" of the per-hop figures (median of 3).
void register_per_hop(const char *family, const ProfileKind &profile, int hops,
                      std::function<void(benchmark::State &)> run);

// Per-hop figures of a family of benchmarks named "<family>/<profile>/<hops>": for every
// profile the per-trace times and (time of 255 hops - time of 1 hop) / 254 against goal_ns.
std::string hops_name(const char *family, const ProfileKind &profile, int hops);
void summarize_per_hop(const Results &results, Summary &summary, const char *family, double goal_ns);

// The hop counts of the growth table: 1 to 255, doubling; each one a benchmark of the per-hop
// family ("<family>/<profile>/<hops>") for the profile of the table.
inline constexpr int kScaleHopCounts[] = {1, 2, 4, 8, 16, 32, 64, 128, 255};
// The hop counts to measure for profile: the per-hop figures', and for the growth table's
// profile the table's too.
std::vector<int> hop_counts_of(const ProfileKind &profile, int scale_profile);
// The growth table: trace time against hop count for profile, with the time each hop adds
// beyond the 1-hop trace.
void summarize_scale(const Results &results, Summary &summary, const char *family,
                     const ProfileKind &profile);

// A benchmark program: registers what its constructor's caller adds, runs the benchmarks the
// command line selects (Google Benchmark flags), then prints the summary.
class Program {
  public:
    Program(const char *title, int *argc, char **argv);
    // Runs and summarizes; returns the exit status.
    int run(const std::function<void(const Results &, Summary &)> &summarize);

  private:
    std::string title_;
    std::string name_;
};

}  // namespace kavu::bench

#endif  // KAVU_BENCH_SUPPORT_HPP
