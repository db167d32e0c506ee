// What a kavu-element process holds, as a router's agent would run it: its resident memory
// (VmRSS of /proc/PID/status) and its threads, idle once it listens, and the most of each while
// it serves a steady load of 100 traces a second (the built-in network's flow, one unary Trace
// call every 10 ms over a unix socket, for 3 seconds; sampled every 50 ms, the resident peak
// read from VmHWM). Both backends: the model (the built-in network) and, when this program
// runs as root, the live element (--linux), idle only: its traces probe the host's network
// under a probe budget of its own, so 100 a second is not its load. Each element is a fresh
// process; 3 repetitions, the figure is their median with the fewest and the most beside it.
// Goals: idle at most 8 MB resident and 8 threads; under the load at most 16 MB.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "wire_calls.hpp"

extern char **environ;

namespace {

using namespace kavu::bench;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 3;
constexpr int kTracesPerSecond = 100;
constexpr auto kLoadTime = std::chrono::seconds(3);
constexpr auto kSampleEvery = std::chrono::milliseconds(50);

// An element program started for one measurement, stopped (SIGTERM) when this is destroyed.
class ElementProcess {
  public:
    ElementProcess(const std::string &dir, bool live)
    {
        socket_ = dir + (live ? "/live.sock" : "/model.sock");
        std::vector<std::string> args = {KAVU_ELEMENT, "--listen", "unix:" + socket_};
        if (live) {
            args.push_back("--linux");
        }
        std::vector<char *> argv;
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            die("no pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            die("cannot start " + std::string(KAVU_ELEMENT));
        }
        // It prints "listening on ADDRESS" once it serves.
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        if (line.rfind("listening on ", 0) != 0) {
            die("the element did not start" + std::string(live ? " (--linux needs root)" : ""));
        }
        target_ = line.substr(13);
    }
    ~ElementProcess()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        unlink(socket_.c_str());
    }
    ElementProcess(const ElementProcess &) = delete;
    ElementProcess &operator=(const ElementProcess &) = delete;

    const std::string &target() const { return target_; }

    // A field of /proc/PID/status in its own unit (kB for sizes); -1 when absent.
    double status(const char *field) const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        const std::string key = std::string(field) + ":";
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0) {
                return std::stod(line.substr(key.size()));
            }
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    std::string socket_;
    std::string target_;
};

// One element's figures: resident MB and threads.
struct Footprint {
    double mb = -1;
    double threads = -1;
    double anon_mb = -1;  // of the resident memory, the process's own (RssAnon): no file's pages
};

struct Subject {
    std::vector<Footprint> idle, loaded;
};

// Settles, then reads the idle footprint; with load, serves the traces and reads the most.
void measure(const std::string &dir, bool live, bool load, Subject &subject)
{
    const ElementProcess element(dir, live);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what starts with it, started
    subject.idle.push_back(
        {element.status("VmRSS") / 1024, element.status("Threads"), element.status("RssAnon") / 1024});
    if (!load) {
        return;
    }
    auto channel = grpc::CreateChannel(element.target(), grpc::InsecureChannelCredentials());
    auto stub = kavu::pathtrace::v1::PathTraceService::NewStub(channel);
    const auto request = kavu::test::trace_call(kavu::pathtrace::v1::PROFILE_TYPE_CPU);
    Footprint most = subject.idle.back();
    bool failed = false;
    std::thread traces([&] {
        const auto start = Clock::now();
        const auto every = std::chrono::microseconds(1000000 / kTracesPerSecond);
        for (auto next = start; next < start + kLoadTime; next += every) {
            std::this_thread::sleep_until(next);
            grpc::ClientContext context;
            context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
            kavu::pathtrace::v1::TraceResponse reply;
            failed = failed || !stub->Trace(&context, request, &reply).ok();
        }
    });
    const auto end = Clock::now() + kLoadTime;
    while (Clock::now() < end) {
        std::this_thread::sleep_for(kSampleEvery);
        most.threads = std::max(most.threads, element.status("Threads"));
        most.anon_mb = std::max(most.anon_mb, element.status("RssAnon") / 1024);
    }
    traces.join();
    if (failed) {
        die("a trace of the load failed");
    }
    most.mb = element.status("VmHWM") / 1024;
    subject.loaded.push_back(most);
}

// "label [fewest to most]: median" against the goal (none: a figure alone), as the other
// programs print spreads.
void against(Summary &summary, const std::string &label, const std::vector<Footprint> &runs,
             double Footprint::*field, const char *unit, int decimals, double goal = -1)
{
    std::vector<double> values;
    for (const Footprint &f : runs) {
        values.push_back(f.*field);
    }
    std::sort(values.begin(), values.end());
    const double median = values.empty() ? -1 : values[values.size() / 2];
    const std::string spread = values.empty() ? ""
                                              : " [runs " + number(values.front(), decimals) + " to " +
                                                    number(values.back(), decimals) + "]";
    if (goal < 0) {
        summary.figure(label + spread, median, unit, decimals);
    } else {
        summary.against_goal(label + spread, median, unit, decimals, goal, true);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("kavu-element footprint", &argc, argv);
    char dir_template[] = "/tmp/kavu-footprint-bench-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        die("cannot make a temporary folder");
    }
    const bool root = geteuid() == 0;
    Subject model, live;
    benchmark::RegisterBenchmark("footprint/model",
                                 [&](benchmark::State &state) {
                                     for (auto _ : state) {
                                         measure(dir, false, true, model);
                                     }
                                 })
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
    if (root) {
        benchmark::RegisterBenchmark("footprint/linux",
                                     [&](benchmark::State &state) {
                                         for (auto _ : state) {
                                             measure(dir, true, false, live);
                                         }
                                     })
            ->Iterations(1)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    const int status = program.run([&](const Results &, Summary &summary) {
        summary.line(
            "a fresh kavu-element per repetition, " + std::to_string(kRepetitions) +
            " repetitions: median [the fewest to the most]; load: " + std::to_string(kTracesPerSecond) +
            " traces/s for " + std::to_string(kLoadTime.count()) + " s over a unix socket");
        summary.section("model element (the built-in network)");
        against(summary, "idle, resident", model.idle, &Footprint::mb, "MB", 1, 8);
        against(summary, "idle, threads", model.idle, &Footprint::threads, "", 0, 8);
        against(summary, "idle, the process's own memory (RssAnon)", model.idle, &Footprint::anon_mb, "MB",
                1);
        against(summary, "under load, resident (peak)", model.loaded, &Footprint::mb, "MB", 1, 16);
        against(summary, "under load, the process's own memory (RssAnon, most)", model.loaded,
                &Footprint::anon_mb, "MB", 1);
        against(summary, "under load, threads (most)", model.loaded, &Footprint::threads, "", 0);
        summary.section(root ? "live element (--linux)" : "live element (--linux): not measured, needs root");
        if (root) {
            against(summary, "idle, resident", live.idle, &Footprint::mb, "MB", 1, 8);
            against(summary, "idle, threads", live.idle, &Footprint::threads, "", 0, 8);
            against(summary, "idle, the process's own memory (RssAnon)", live.idle, &Footprint::anon_mb, "MB",
                    1);
        }
    });
    rmdir(dir);
    return status;
}
