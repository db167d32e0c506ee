// kavu-pathtrace's wall time, from the spawn of the process to its exit, for one trace of the
// built-in network's flow against an element on this machine: the emulator in this program,
// over a unix socket and over loopback TCP, each without and with TLS. Beside them, the
// program alone (--version: loading, start-up and exit) and a trace with the emulator inside
// the tool (--example). Every run is a fresh process, so each trace is cold: its own start-up,
// connection, TLS handshake and exit. The figures are the median of all runs and, as their
// spread, the fastest and the slowest run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kavu_emulator.hpp"
#include "test_certs.hpp"

extern char **environ;

namespace {

using namespace kavu::bench;
namespace emu = kavu::emulator;

constexpr int kRunsPerRepetition = 10;
constexpr int kRepetitions = 5;
const std::vector<std::string> kFlow = {"10.10.1.10:40000", "10.20.10.20:443"};

// One way of running the tool, and the wall time of each of its runs (milliseconds).
struct Subject {
    std::string name;   // benchmark name: "tool/<what>"
    std::string label;  // as the summary shows it
    std::vector<std::string> args;
    std::vector<double> runs_ms;
};

// Runs the tool once with args, its output to /dev/null; returns its exit status (-1 when it
// could not be started or did not exit normally).
int run_tool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {KAVU_PATHTRACE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &a : argv) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

void bench_tool(benchmark::State &state, Subject *subject)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int status = run_tool(subject->args);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (status != 0) {
            state.SkipWithError(("kavu-pathtrace exited with " + std::to_string(status)).c_str());
            return;
        }
        state.SetIterationTime(took.count());
        subject->runs_ms.push_back(took.count() * 1e3);
    }
}

double median_of(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::unique_ptr<emu::Emulator> start_element(emu::EmulatorOptions options)
{
    std::string error;
    auto element = emu::Emulator::start(options, &error);
    if (!element) {
        die("cannot start the emulator: " + error);
    }
    return element;
}

}  // namespace

int main(int argc, char **argv)
{
    Program program("kavu-pathtrace wall time", &argc, argv);
    char dir_template[] = "/tmp/kavu-tool-bench-XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        die("cannot make a temporary folder");
    }
    const kavu::test::TestCerts certs({"127.0.0.1", "localhost"});
    if (!certs.ok()) {
        die("cannot make the TLS certificates");
    }
    emu::EmulatorOptions plain;
    emu::EmulatorOptions secured;
    secured.tls_cert = certs.server_cert_file();
    secured.tls_key = certs.server_key_file();
    std::vector<std::unique_ptr<emu::Emulator>> elements;
    const auto element_at = [&](emu::EmulatorOptions options, const std::string &listen) {
        options.listen = listen;
        elements.push_back(start_element(options));
        return elements.back()->target();
    };
    const std::string unix_target = element_at(plain, "unix:" + std::string(dir) + "/plain.sock");
    const std::string tcp_target = element_at(plain, "127.0.0.1:0");
    const std::string unix_tls_target = element_at(secured, "unix:" + std::string(dir) + "/tls.sock");
    const std::string tcp_tls_target = element_at(secured, "127.0.0.1:0");

    const std::vector<std::string> tls = {"--tls-ca", certs.ca_file()};
    std::vector<Subject> subjects = {
        {"tool/unix", "one trace, unix socket", {"--element", unix_target}, {}},
        {"tool/tcp", "one trace, loopback TCP", {"--element", tcp_target}, {}},
        {"tool/unix_tls", "one trace, unix socket with TLS", {"--element", unix_tls_target}, {}},
        {"tool/tcp_tls", "one trace, loopback TCP with TLS", {"--element", tcp_tls_target}, {}},
        {"tool/example", "one trace, emulator inside the tool (--example)", {"--example"}, {}},
        {"tool/version", "the program alone (--version: start-up and exit)", {"--version"}, {}},
    };
    for (Subject &s : subjects) {
        if (s.name.find("tls") != std::string::npos) {
            s.args.insert(s.args.end(), tls.begin(), tls.end());
        }
        if (s.name != "tool/version") {
            s.args.insert(s.args.end(), kFlow.begin(), kFlow.end());
        }
        benchmark::RegisterBenchmark(s.name.c_str(), bench_tool, &s)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(kRunsPerRepetition)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    }

    const int status = program.run([&](const Results &, Summary &summary) {
        summary.line(
            "wall time of one process from spawn to exit against the emulator in the benchmark; median of " +
            std::to_string(kRunsPerRepetition * kRepetitions) + " runs, [the fastest to the slowest]");
        for (const Subject &s : subjects) {
            const double median = median_of(s.runs_ms);
            const auto [fastest, slowest] = std::minmax_element(s.runs_ms.begin(), s.runs_ms.end());
            const std::string spread =
                s.runs_ms.empty() ? ""
                                  : " [runs " + number(*fastest, 1) + " to " + number(*slowest, 1) + " ms]";
            if (s.name == "tool/unix" || s.name == "tool/tcp") {
                summary.against_goal(s.label + spread, median, "ms", 1, 3, true);
            } else if (s.name == "tool/version") {
                summary.against_goal(s.label + spread, median, "ms", 2, 1.5, true);
            } else {
                summary.figure(s.label + spread, median, "ms", 1);
            }
        }
    });
    elements.clear();
    for (const char *socket : {"/plain.sock", "/tls.sock"}) {
        unlink((std::string(dir) + socket).c_str());
    }
    rmdir(dir);
    return status;
}
