/*
 * Supplies the benchmark programs with test elements, prepared requests and replies, and the way
 * figures are collected and judged. An element serializes one reply up front and answers every
 * trace with those same bytes, over gRPC from this process or from a child, or through a direct
 * callback. Program reads the command line first; its run() then executes the registered
 * benchmarks, a Recorder files their figures in Results by name, and the caller's function turns
 * them into a Summary. A figure that was not measured travels as -1 through all of this and ends
 * up as n/a.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>
#include <utility>

#include "kavu_core.h"
#include "kavu_ipc.h"
#include "scripted_element.hpp"

namespace kavu::bench {

// For set-up steps without which no figure would mean anything. std::exit() does not unwind the
// stack, so local objects of the callers are not destroyed.
void die(const std::string &what)
{
    std::fprintf(stderr, "benchmark set-up failed: %s\n", what.c_str());
    std::exit(1);
}

// The port is given in host byte order and converted here; the address must be in dotted form, or
// the program ends.
sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &in.sin_addr) != 1) {
        die(std::string("bad address ") + address);
    }
    return in;
}

// The caller owns the request and must destroy it. The path specifier is needed only to build the
// request and is released here.
pathtrace_request_t *make_request(int profile, uint16_t src_port)
{
    const sockaddr_in src = ipv4("192.168.1.10", src_port);
    const sockaddr_in dst = ipv4("192.168.2.20", 443);
    pathtrace_path_specifier_t *spec = nullptr;
    pathtrace_request_t *request = nullptr;
    if (kavu_pathtrace_new_path_spec(reinterpret_cast<const sockaddr *>(&src),
                                     reinterpret_cast<const sockaddr *>(&dst), PT_PROT_TYPE_UDP,
                                     &spec) != KAVU_OK ||
        kavu_pathtrace_new_request(static_cast<pathtrace_profile_type_e>(profile), spec, 5, &request) !=
            KAVU_OK) {
        die("cannot make a request");
    }
    kavu_pathtrace_destroy_path_spec(&spec);
    return request;
}

network_element_t *connect_element(const std::string &target)
{
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    options.connect_timeout_ms = 5000;
    network_element_t *element = nullptr;
    if (kavu_network_element_connect(target.c_str(), &options, &element) != KAVU_OK) {
        // The error text may be null, and adding a null pointer to a std::string is undefined,
        // hence the check below.
        const char *why = kavu_pl_get_dynamic_errstr();
        die("cannot connect to " + target + ": " + (why != nullptr ? why : "?"));
    }
    return element;
}

std::shared_ptr<grpc::Channel> bench_channel(const std::string &target)
{
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(4 * 1024 * 1024);
    // gRPC normally lets channels with the same target and arguments share a connection. A local
    // pool gives each channel its own, so channels measured side by side do not compete for one.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    // A gRPC channel connects lazily. Waiting here keeps the connection set-up out of the first
    // measured call.
    if (!channel || !channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
        die("no channel to " + target);
    }
    return channel;
}

wire::TraceResponse reply_of(int hops, int profile)
{
    wire::TraceResponse reply = kavu::test::make_reply(0, profile);
    reply.set_nodes_successful(static_cast<uint32_t>(hops));
    for (int i = 1; i <= hops; ++i) {
        wire::Hop *hop = reply.add_hops();
        *hop = kavu::test::make_hop(1 + (i - 1) % 64, profile);
        // The name and index are set after the assignment above, which replaces the whole hop.
        // They stay distinct at any length, while the number passed to make_hop() repeats from 1
        // to 64: hop 64 gets 64 and hop 65 gets 1 again.
        hop->set_hostname("hop" + std::to_string(i));
        hop->set_index(static_cast<uint32_t>(i));
    }
    return reply;
}

// On failure the benchmark is marked as skipped and false is returned, but SkipWithError() does
// not leave the caller's loop; the caller has to do that itself.
bool trace_once(network_element_t *element, pathtrace_request_t *request, benchmark::State &state)
{
    kavu_topology_graph_t *graph = nullptr;
    const kavu_status_t rc = kavu_pathtrace_execute_request(element, request, &graph);
    if (rc != KAVU_OK) {
        state.SkipWithError(kavu_strerror(rc));
        return false;
    }
    kavu_topology_graph_destroy(&graph);
    return true;
}

// ---------------------------------------------------------------------------------------

class FixedReplyElement::Service final
    : public wire::PathTraceService::WithRawCallbackMethod_Trace<
          wire::PathTraceService::WithRawCallbackMethod_Ping<wire::PathTraceService::Service>> {
  public:
    // Both answers are turned into byte buffers once, here, so that a call costs the server as
    // little as possible and the measured time is mainly the client's.
    explicit Service(const std::string &bytes)
    {
        grpc::Slice reply(bytes);
        reply_ = grpc::ByteBuffer(&reply, 1);
        grpc::Slice none{std::string()};
        empty_ = grpc::ByteBuffer(&none, 1);
    }

    // The raw form of the callback API hands over the request as undecoded bytes. They are
    // ignored, so whatever is asked gets the same reply.
    grpc::ServerUnaryReactor *Trace(grpc::CallbackServerContext *context, const grpc::ByteBuffer *,
                                    grpc::ByteBuffer *response) override
    {
        return finish(context, response, reply_);
    }
    grpc::ServerUnaryReactor *Ping(grpc::CallbackServerContext *context, const grpc::ByteBuffer *,
                                   grpc::ByteBuffer *response) override
    {
        return finish(context, response, empty_);
    }

  private:
    // The copy shares the prebuilt slices; nothing is serialized per call.
    static grpc::ServerUnaryReactor *finish(grpc::CallbackServerContext *context, grpc::ByteBuffer *response,
                                            const grpc::ByteBuffer &bytes)
    {
        *response = bytes;
        // The default reactor belongs to the call's context, so nothing has to be freed here. The
        // response must be filled in before Finish(), which allows gRPC to send it.
        grpc::ServerUnaryReactor *reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }

    // Neither buffer changes after construction, so calls served at the same time on several gRPC
    // threads can read them without a lock.
    grpc::ByteBuffer reply_;
    grpc::ByteBuffer empty_;
};

FixedReplyElement::FixedReplyElement(const wire::TraceResponse &reply, bool unix_socket)
    : service_(std::make_unique<Service>(reply.SerializeAsString()))
{
    std::string address = "127.0.0.1:0";
    if (unix_socket) {
        // This must be a writable array, as mkdtemp() puts the name it chose in place of the X
        // characters. A fresh folder for each element keeps their socket paths from colliding.
        char dir[] = "/tmp/kavu-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            die("no temporary folder for the unix socket");
        }
        temp_dir_ = dir;
        address = "unix:" + temp_dir_ + "/element.sock";
    }
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, which gRPC stores in port by the time
    // BuildAndStart() returns. A unix socket has no port, so the check below leaves it out in that
    // case.
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), unix_socket ? nullptr : &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || (!unix_socket && port == 0)) {
        die("cannot listen on " + address);
    }
    target_ = unix_socket ? address : "127.0.0.1:" + std::to_string(port);
}

FixedReplyElement::~FixedReplyElement()
{
    // Calls still running after two seconds are cancelled. The server has to be down before the
    // members go, because its handlers use service_.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    if (!temp_dir_.empty()) {
        // The socket goes first, since rmdir() removes only an empty folder. If the socket file is
        // already gone, the failed unlink() does no harm.
        unlink((temp_dir_ + "/element.sock").c_str());
        rmdir(temp_dir_.c_str());
    }
}

// Running the element in a child keeps the server's threads and CPU time out of the measuring
// process. The child sends its address back through a pipe. Construct this before the process
// starts other threads: fork() copies only the calling one, and a lock held by another would stay
// locked in the child.
ChildFixedReplyElement::ChildFixedReplyElement(const wire::TraceResponse &reply, bool unix_socket)
{
    int to_parent[2];
    if (pipe(to_parent) != 0) {
        die("no pipe for the element process");
    }
    // The child serves until SIGTERM (from the destructor, or when this process ends), which
    // it takes with sigwait so that it still removes its socket folder.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    // Read before the fork, so that the child can tell whether this process is still its parent.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        die("cannot fork the element process");
    }
    if (child == 0) {
        close(to_parent[0]);
        // New threads inherit the signal mask. Without this, SIGTERM could reach a server thread
        // and end the process by default action, before sigwait() sees it and the socket folder is
        // removed.
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server starts its threads
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before prctl() took effect, in which case no signal would ever
        // come. The child then has another parent, and leaves at once.
        if (getppid() != parent) {
            _exit(0);
        }
        {
            // The inner block makes the element's destructor run before _exit(), which would skip
            // it.
            FixedReplyElement element(reply, unix_socket);
            const std::string &target = element.target();
            if (write(to_parent[1], target.data(), target.size()) != static_cast<ssize_t>(target.size())) {
                _exit(1);
            }
            // Closing the pipe is what tells the parent that the address is complete.
            close(to_parent[1]);
            int signal = 0;
            sigwait(&stop, &signal);
        }
        // Unlike exit(), _exit() neither flushes output buffers copied from the parent, which
        // would print their text twice, nor runs the parent's exit handlers.
        _exit(0);
    }
    // The parent must close its own copy of the write end, or the read loop below would never
    // reach the end of the pipe.
    close(to_parent[1]);
    child_ = child;
    char buffer[512];
    ssize_t n;
    while ((n = read(to_parent[0], buffer, sizeof buffer)) > 0) {
        target_.append(buffer, static_cast<size_t>(n));
    }
    close(to_parent[0]);
    // A child that ends before writing, for instance through die(), closes the pipe with nothing
    // in it, and this is how the parent notices.
    if (target_.empty()) {
        die("the element process did not start");
    }
}

ChildFixedReplyElement::~ChildFixedReplyElement()
{
    kill(child_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and also guarantees that it has finished its own clean-up, the
    // socket folder included, before this returns.
    waitpid(child_, &status, 0);
}

InprocElement::InprocElement(const wire::TraceResponse &reply) : bytes_(reply.SerializeAsString())
{
    // The session keeps this object's address as the callback's context, so the object must stay
    // where it is while the session is open.
    if (kavu_network_element_connect_inproc(&InprocElement::answer, this, &element_) != KAVU_OK) {
        die("cannot open an in-process session");
    }
}

InprocElement::~InprocElement()
{
    kavu_network_element_destroy(&element_);
}

// Called for each request of the session. It hands out a pointer into bytes_ without copying,
// which stays valid because the string is not changed after construction.
int32_t InprocElement::answer(void *context, const void *, size_t, const void **reply, size_t *reply_len,
                              const char **)
{
    const auto *self = static_cast<const InprocElement *>(context);
    *reply = self->bytes_.data();
    *reply_len = self->bytes_.size();
    return 0;
}

// ---------------------------------------------------------------------------------------

const Figure *Results::find(const std::string &name) const
{
    const auto found = figures_.find(name);
    return found == figures_.end() ? nullptr : &found->second;
}

double Results::real_ns(const std::string &name) const
{
    const Figure *figure = find(name);
    return figure != nullptr ? figure->real_ns : -1;
}

// The fastest and slowest times arrive as separate reports. The first one creates the pair as (-1,
// -1) and fills its half; the second finds the pair and fills the other: a minimum of 90 gives
// (90, -1), then a maximum of 130 gives (90, 130).
void Results::bound(const std::string &name, bool slowest, double real_ns)
{
    auto &[fastest, slowest_ns] = bounds_.try_emplace(name, -1.0, -1.0).first->second;
    (slowest ? slowest_ns : fastest) = real_ns;
}

// A benchmark run without repetitions has no bounds, so its single time stands in; real_max_ns()
// does the same.
double Results::real_min_ns(const std::string &name) const
{
    const auto found = bounds_.find(name);
    if (found != bounds_.end() && found->second.first >= 0) {
        return found->second.first;
    }
    return real_ns(name);
}

double Results::real_max_ns(const std::string &name) const
{
    const auto found = bounds_.find(name);
    if (found != bounds_.end() && found->second.second >= 0) {
        return found->second.second;
    }
    return real_ns(name);
}

// Finds the least steady benchmark: with a median of 100 ns and runs from 95 to 120 ns, the spread
// is (120 - 95) / 100 = 0.25. The name stays empty when no benchmark has a spread above zero.
std::pair<double, std::string> Results::widest_spread() const
{
    std::pair<double, std::string> widest{0.0, ""};
    for (const auto &[name, bounds] : bounds_) {
        const double median = real_ns(name);
        if (median > 0 && bounds.first >= 0 && bounds.second >= 0) {
            const double spread = (bounds.second - bounds.first) / median;
            if (spread > widest.first) {
                widest = {spread, name};
            }
        }
    }
    return widest;
}

// Both an unknown benchmark and an unknown counter give -1, so a counter whose real value can be
// negative does not fit this scheme.
double Results::counter(const std::string &name, const std::string &counter) const
{
    const Figure *figure = find(name);
    if (figure == nullptr) {
        return -1;
    }
    const auto found = figure->counters.find(counter);
    return found == figure->counters.end() ? -1 : found->second;
}

// Testing for any negative value, not just -1, lets callers scale first: a missing time divided by
// 1e3 is -0.001 and still prints as n/a.
std::string number(double value, int decimals)
{
    if (value < 0) {
        return "n/a";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

Summary::Summary(std::string title) : text_("== " + std::move(title) + " ==\n") {}

void Summary::section(const std::string &heading)
{
    text_ += "-- " + heading + "\n";
}

void Summary::line(const std::string &text)
{
    text_ += "  " + text + "\n";
}

void Summary::figure(const std::string &label, double value, const char *unit, int decimals)
{
    line(label + ": " + number(value, decimals) +
         (value < 0 || *unit == '\0' ? "" : std::string(" ") + unit));
}

void Summary::against_goal(const std::string &label, double value, const char *unit, int decimals,
                           double limit, bool at_most)
{
    // The order of the tests matters: a missing value is reported as such before anything else,
    // and a reason to withhold verdicts comes before the comparison. The limit itself counts as
    // met. The unrounded value is compared, so 3.004 against at most 3 prints as 3.00 and is
    // MISSED.
    const std::string verdict = value < 0                                     ? "not measured"
                                : !withheld_.empty()                          ? "no verdict, " + withheld_
                                : (at_most ? value <= limit : value >= limit) ? "MET"
                                                                              : "MISSED";
    line(label + ": " + number(value, decimals) + (value < 0 ? "" : std::string(" ") + unit) + "  (goal " +
         (at_most ? "<= " : ">= ") + number(limit, decimals) +
         (*unit != '\0' ? std::string(" ") + unit : "") + ": " + verdict + ")");
}

double load_average()
{
    double load[1];
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The names "min" and "max" must stay as they are, because the Recorder picks out these aggregates
// by name. Single repetitions are not reported, so it sees only aggregates of them.
benchmark::internal::Benchmark *median_of(benchmark::internal::Benchmark *bench, int repetitions,
                                          double min_time)
{
    return bench->Unit(benchmark::kMicrosecond)
        ->MinTime(min_time)
        ->Repetitions(repetitions)
        ->ComputeStatistics(
            "min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics(
            "max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); })
        ->ReportAggregatesOnly(true);
}

void register_per_hop(const char *family, const ProfileKind &profile, int hops,
                      std::function<void(benchmark::State &)> run)
{
    median_of(benchmark::RegisterBenchmark((std::string(family) + "/" + profile.name).c_str(), std::move(run))
                  ->Arg(hops),
              3, 0.2);
}

// Must give the same text as Recorder::key_of() does for a benchmark registered with one Arg, or
// its figures will not be found.
std::string hops_name(const char *family, const ProfileKind &profile, int hops)
{
    return std::string(family) + "/" + profile.name + "/" + std::to_string(hops);
}

void summarize_per_hop(const Results &results, Summary &summary, const char *family, double goal_ns)
{
    summary.line("ns per hop = (time of 255 hops - time of 1 hop) / 254; medians of 3 runs");
    for (const ProfileKind &profile : kProfiles) {
        std::string raw;
        for (const int hops : kHopCounts) {
            raw += (raw.empty() ? "" : ", ") + std::to_string(hops) + " hops " +
                   number(results.real_ns(hops_name(family, profile, hops)) / 1e3, 2) + " us";
        }
        const double one = results.real_ns(hops_name(family, profile, 1));
        const double most = results.real_ns(hops_name(family, profile, 255));
        summary.section(std::string(profile.name) + " profile");
        summary.line("per trace: " + raw);
        // The 1-hop time stands for the fixed cost of a call: 20,000 ns at 1 hop and 147,000 ns at
        // 255 hops give 127,000 / 254 = 500 ns per hop.
        summary.against_goal("per hop", one > 0 && most > 0 ? (most - one) / 254 : -1, "ns", 0, goal_ns,
                             true);
    }
}

std::vector<int> hop_counts_of(const ProfileKind &profile, int scale_profile)
{
    std::vector<int> counts(std::begin(kHopCounts), std::end(kHopCounts));
    if (profile.type == scale_profile) {
        counts.insert(counts.end(), std::begin(kScaleHopCounts), std::end(kScaleHopCounts));
        std::sort(counts.begin(), counts.end());
        // A count present in both lists would register the same benchmark twice. std::unique()
        // drops only equal neighbours, which is why the sort comes first.
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    }
    return counts;
}

void summarize_scale(const Results &results, Summary &summary, const char *family, const ProfileKind &profile)
{
    summary.section(std::string("growth: trace time against hop count, ") + profile.name + " profile");
    summary.line("  hops   per trace   per hop beyond the first");
    const double one = results.real_ns(hops_name(family, profile, 1));
    for (const int hops : kScaleHopCounts) {
        const double ns = results.real_ns(hops_name(family, profile, hops));
        // The first row has no hop beyond the first, and hops - 1 would make it a division by
        // zero.
        const std::string added =
            hops == 1 ? "-" : number(ns > 0 && one > 0 ? (ns - one) / (hops - 1) : -1, 0) + " ns";
        char row[96];
        std::snprintf(row, sizeof row, "  %4d  %7s us  %10s", hops, number(ns / 1e3, 2).c_str(),
                      added.c_str());
        summary.line(row);
    }
}

namespace {

// Prints the usual table and keeps each benchmark's figures: the median of its repetitions
// when it has several, else its one run.
class Recorder final : public benchmark::ConsoleReporter {
  public:
    explicit Recorder(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // A failed run leaves no figure, so the summary reports it as not measured instead of
            // using a meaningless time.
            if (run.error_occurred) {
                continue;
            }
            const std::string key = key_of(run);
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Times come in the benchmark's own unit, and the multiplier is the number of those
            // units in a second. For microseconds it is 1e6, so to_ns is 1,000 and 12.5 us become
            // 12,500 ns.
            const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Aggregate &&
                (run.aggregate_name == "min" || run.aggregate_name == "max")) {
                results_.bound(key, run.aggregate_name == "max", run.GetAdjustedRealTime() * to_ns);
                // The extremes go to the bounds only; going on would store them as the benchmark's
                // main figure.
                continue;
            }
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            // Once a median is stored for this name, a later single run must not take its place.
            if (!median && from_median_.count(key) != 0) {
                continue;
            }
            if (median) {
                from_median_.insert({key, true});
            }
            Figure figure;
            figure.real_ns = run.GetAdjustedRealTime() * to_ns;
            figure.cpu_ns = run.GetAdjustedCPUTime() * to_ns;
            figure.iterations = static_cast<double>(run.iterations);
            for (const auto &[name, counter] : run.counters) {
                // The library has already applied the counter's flags, such as averaging over
                // iterations, so the value is taken as it is.
                figure.counters[name] = counter.value;
            }
            results_.add(key, figure);
        }
    }

    const Results &results() const { return results_; }

  private:
    // The benchmark's name and arguments, with "/threads:N" for a threaded one; without the
    // time-measurement, minimum-time and repetition parts of the printed name.
    static std::string key_of(const Run &run)
    {
        // The printed name may carry parts such as "/min_time:0.100", which would make look-ups
        // depend on the settings. A function name "trace/x" with the argument 255 gives
        // "trace/x/255".
        std::string key = run.run_name.function_name;
        if (!run.run_name.args.empty()) {
            key += "/" + run.run_name.args;
        }
        if (!run.run_name.threads.empty()) {
            key += "/" + run.run_name.threads;
        }
        return key;
    }

    Results results_;
    // Serves as a set of the names whose figure is a median; the stored value is not read.
    std::map<std::string, bool> from_median_;
};

}  // namespace

// Initialize() removes the options it knows from argv, so anything left over is a mistake on the
// command line and ends the program with status 2.
Program::Program(const char *title, int *argc, char **argv) : title_(title)
{
    const std::string path = argv[0];
    const size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
        std::exit(2);
    }
}

int Program::run(const std::function<void(const Results &, Summary &)> &summarize)
{
    // Colour codes are used only on a terminal, so that output sent to a file or a pipe stays
    // plain text.
    const int color = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color : 0;
    Recorder recorder(static_cast<benchmark::ConsoleReporter::OutputOptions>(
        benchmark::ConsoleReporter::OO_Tabular | color));
    // Read before the benchmarks start, since they raise the load themselves; a high value here
    // means that other work was disturbing the figures.
    const double load_before = load_average();
    benchmark::RunSpecifiedBenchmarks(&recorder);
    Summary summary(title_);
    summary.line("load average (1 minute) at the start " + number(load_before, 2) + ", at the end " +
                 number(load_average(), 2) + "; " + std::to_string(std::thread::hardware_concurrency()) +
                 " cores");
    summarize(recorder.results(), summary);
    if (const auto [spread, name] = recorder.results().widest_spread(); !name.empty()) {
        summary.line("spread of the repetitions (slowest - fastest, of the median): at most " +
                     number(100 * spread, 0) + " %, at " + name);
    }
    std::cout << '\n' << summary.text() << std::flush;
    // The copy on disk is optional and named after the program. The folder has to exist already,
    // as ofstream does not create it.
    if (const char *dir = std::getenv("KAVU_BENCH_SUMMARY_DIR"); dir != nullptr && *dir != '\0') {
        std::ofstream(std::string(dir) + "/" + name_ + ".txt") << summary.text();
    }
    benchmark::Shutdown();
    // The status does not reflect the verdicts: a missed goal appears only in the summary's text.
    return 0;
}

}  // namespace kavu::bench
