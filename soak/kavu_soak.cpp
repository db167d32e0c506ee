// kavu-soak: the element and a client under long runs and floods, measured from outside.
//
//   kavu-soak soak   ELEMENT [--seconds N] [--traces N]   one session tracing while the element
//                                                         is reloaded, restarted and flooded
//   kavu-soak flood  ELEMENT [--streams N] [--path P]     a rapid-reset flood beside a client
//   kavu-soak logins ELEMENT [--seconds N]                32 clients with wrong passwords
//
// ELEMENT is the kavu-element program; it runs as a child on a loopback port. The client side
// is the path-trace library, one session per client. Every figure is printed as
// "name: value" lines; soak/README.md says what they mean and records a run.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_topology.h"
#include "pathtrace.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p / 100 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void figure(const std::string &name, double value, const char *unit = "")
{
    std::printf("%s: %.3f%s%s\n", name.c_str(), value, *unit ? " " : "", unit);
    std::fflush(stdout);
}

// What /proc says of a process.
struct Sample {
    long rss_kb = 0;
    int threads = 0;
    int fds = 0;
    double cpu_s = 0;  // user + system time
};

Sample sample(pid_t pid)
{
    Sample s;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            s.rss_kb = std::stol(line.substr(6));
        } else if (line.rfind("Threads:", 0) == 0) {
            s.threads = std::stoi(line.substr(8));
        }
    }
    if (DIR *fds = opendir((dir + "/fd").c_str())) {
        while (const dirent *e = readdir(fds)) {
            s.fds += e->d_name[0] != '.';
        }
        closedir(fds);
        --s.fds;  // the one opendir holds
    }
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) {
            fields >> skip;  // state .. cmajflt
        }
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return s;
}

// kavu-element as a child process; its standard error goes to a log file.
class Element {
  public:
    Element(std::string program, std::vector<std::string> args, std::string log)
        : program_(std::move(program)), args_(std::move(args)), log_(std::move(log))
    {
    }
    ~Element() { stop(); }

    // Starts on listen ("127.0.0.1:0" the first time, the same port after); false on failure.
    bool start(const std::string &listen = "127.0.0.1:0")
    {
        int out[2];
        if (pipe(out) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, STDERR_FILENO);
            close(out[0]);
            std::vector<std::string> all = {program_, "--listen", listen};
            all.insert(all.end(), args_.begin(), args_.end());
            std::vector<char *> argv;
            for (auto &a : all) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(program_.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        if (line.rfind("listening on ", 0) != 0) {
            std::fprintf(stderr, "kavu-soak: the element did not start (see %s)\n", log_.c_str());
            stop();
            return false;
        }
        target_ = line.substr(13);
        return true;
    }
    bool restart()
    {
        const std::string same = target_;
        stop();
        return start(same);
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    void reload() const { kill(pid_, SIGHUP); }
    pid_t pid() const { return pid_; }
    const std::string &target() const { return target_; }

  private:
    std::string program_;
    std::vector<std::string> args_;
    std::string log_;
    pid_t pid_ = -1;
    std::string target_;
};

// One session of the path-trace library with one request, traced again and again.
class Client {
  public:
    Client(const std::string &target, const char *user = nullptr, const char *password = nullptr)
    {
        kavu_element_options_t options;
        kavu_element_options_init(&options);
        options.user = user;
        options.password = password;
        options.connect_timeout_ms = 5000;
        options.call_margin_ms = 2000;
        status_ = kavu_network_element_connect(target.c_str(), &options, &element_);
        sockaddr_in source{}, destination{};
        source.sin_family = destination.sin_family = AF_INET;
        inet_pton(AF_INET, "10.10.1.10", &source.sin_addr);
        inet_pton(AF_INET, "10.20.10.20", &destination.sin_addr);
        source.sin_port = htons(40000);
        destination.sin_port = htons(443);
        if (status_ == KAVU_OK) {
            status_ = kavu_pathtrace_new_path_spec(reinterpret_cast<sockaddr *>(&source),
                                                   reinterpret_cast<sockaddr *>(&destination),
                                                   PT_PROT_TYPE_TCP, &spec_);
        }
        if (status_ == KAVU_OK) {
            // A short request timeout: a trace that cannot be answered fails in a few seconds.
            status_ = kavu_pathtrace_new_request(PT_PROF_TYPE_SYSTEM_CPU, spec_, 3, &request_);
        }
    }
    ~Client()
    {
        kavu_pathtrace_destroy_request(&request_);
        kavu_pathtrace_destroy_path_spec(&spec_);
        kavu_network_element_destroy(&element_);
    }
    bool ok() const { return status_ == KAVU_OK; }
    kavu_status_t trace()
    {
        kavu_topology_graph_t *graph = nullptr;
        const kavu_status_t status = kavu_pathtrace_execute_request(element_, request_, &graph);
        kavu_topology_graph_destroy(&graph);
        return status;
    }

  private:
    kavu_status_t status_ = KAVU_OK;
    network_element_t *element_ = nullptr;
    pathtrace_path_specifier_t *spec_ = nullptr;
    pathtrace_request_t *request_ = nullptr;
};

std::string flood_script()
{
    // Beside this program in the source tree, or as KAVU_RAPID_RESET says.
    if (const char *path = std::getenv("KAVU_RAPID_RESET")) {
        return path;
    }
    return KAVU_SOAK_DIR "/rapid_reset.py";
}

// One rapid-reset connection; the streams it sent and whether the element ended it.
std::pair<int, bool> rapid_reset(const std::string &target, int streams, const std::string &path = "")
{
    const std::string command = "/usr/bin/python3 " + flood_script() + " " + target + " --streams " +
                                std::to_string(streams) + (path.empty() ? "" : " --path " + path);
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {0, false};
    }
    char buffer[512] = {};
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    pclose(pipe);
    int sent = 0;
    if (const auto at = out.find("\"streams_sent\": "); at != std::string::npos) {
        sent = std::atoi(out.c_str() + at + 16);
    }
    return {sent, out.find("\"ended\": null") == std::string::npos && !out.empty()};
}

struct Args {
    std::string mode, element;
    double seconds = 0;
    long traces = 0;
    int streams = 20000;
    std::string path;    // flood: the method flooded (default: Trace)
    std::string target;  // guess: the element's address
};

// ---------------------------------------------------------------------------------------
// flood: a rapid-reset flood of `streams` streams (on as many connections as the element
// cuts) while one client traces on a connection of its own.
int flood(const Args &args)
{
    Element element(args.element, {}, "kavu-soak-flood-element.log");
    if (!element.start()) {
        return 1;
    }
    Client client(element.target());
    if (!client.ok()) {
        return 1;
    }
    for (int i = 0; i < 200; ++i) {
        client.trace();  // warm up both sides
    }
    std::this_thread::sleep_for(1s);
    const Sample idle = sample(element.pid());
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<double> latencies;
    int failures = 0;
    Sample most = idle;
    std::thread tracer([&] {
        while (running) {
            const auto start = Clock::now();
            const bool ok = client.trace() == KAVU_OK;
            std::lock_guard lock(mutex);
            latencies.push_back(ms_since(start));
            failures += !ok;
        }
    });
    std::thread sampler([&] {
        while (running) {
            const Sample s = sample(element.pid());
            {
                std::lock_guard lock(mutex);
                most.threads = std::max(most.threads, s.threads);
                most.rss_kb = std::max(most.rss_kb, s.rss_kb);
                most.fds = std::max(most.fds, s.fds);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = Clock::now();
    int sent = 0, connections = 0, cut = 0;
    while (sent < args.streams) {
        const auto [n, ended] = rapid_reset(element.target(), args.streams - sent, args.path);
        sent += n;
        ++connections;
        cut += ended;
        if (n == 0) {
            break;
        }
    }
    const double flood_s = ms_since(start) / 1000;
    std::vector<double> during;
    {
        std::lock_guard lock(mutex);
        during = latencies;
    }
    std::this_thread::sleep_for(5s);
    const Sample after = sample(element.pid());
    running = false;
    tracer.join();
    sampler.join();
    figure("flood.streams_sent", sent);
    figure("flood.connections", connections);
    figure("flood.connections_cut", cut);
    figure("flood.seconds", flood_s, "s");
    figure("element.threads_idle", idle.threads);
    figure("element.threads_most", most.threads);
    figure("element.rss_idle", static_cast<double>(idle.rss_kb) / 1024, "MB");
    figure("element.rss_most", static_cast<double>(most.rss_kb) / 1024, "MB");
    figure("element.rss_5s_after", static_cast<double>(after.rss_kb) / 1024, "MB");
    figure("element.fds_idle", idle.fds);
    figure("element.fds_5s_after", after.fds);
    figure("client.traces_during_flood", static_cast<double>(during.size()));
    figure("client.failures", failures);
    figure("client.p50_ms", percentile(during, 50), "ms");
    figure("client.p99_ms", percentile(during, 99), "ms");
    figure("client.max_ms", percentile(during, 100), "ms");
    return 0;
}

// ---------------------------------------------------------------------------------------
// logins: 32 clients with wrong passwords (half of them unknown users) at full speed while the
// right user traces.
std::string hash_of(const std::string &element, const std::string &user, const std::string &password)
{
    const std::string command = "printf '%s\\n' '" + password + "' | " + element + " --hash-password " + user;
    FILE *pipe = popen(command.c_str(), "r");
    char line[512] = {};
    const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return read ? std::string(line) : std::string();
}

int logins(const Args &args)
{
    const std::string credentials = "kavu-soak-credentials";
    {
        std::ofstream out(credentials);
        out << hash_of(args.element, "alice", "right-password");
    }
    Element element(args.element, {"--credentials", credentials}, "kavu-soak-logins-element.log");
    if (!element.start()) {
        return 1;
    }
    Client right(element.target(), "alice", "right-password");
    if (!right.ok() || right.trace() != KAVU_OK) {
        std::fprintf(stderr, "kavu-soak: the right user is refused\n");
        return 1;
    }
    std::vector<double> quiet;
    for (int i = 0; i < 500; ++i) {
        const auto start = Clock::now();
        right.trace();
        quiet.push_back(ms_since(start));
    }
    // The 32 guessers run in a process of their own (this program's guess mode), so that
    // their calls do not compete with the right user's inside one client process.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    const std::string command = std::string(self) + " guess " + args.element + " --seconds " +
                                std::to_string(args.seconds + 2) + " --target " + element.target();
    FILE *guessers = popen(command.c_str(), "r");
    if (guessers == nullptr) {
        return 1;
    }
    std::this_thread::sleep_for(1s);
    const Sample before = sample(element.pid());
    const auto start = Clock::now();
    std::vector<double> during;
    int refused = 0;
    while (ms_since(start) < args.seconds * 1000) {
        const auto call = Clock::now();
        refused += right.trace() != KAVU_OK;
        during.push_back(ms_since(call));
        std::this_thread::sleep_for(2ms);
    }
    const Sample after = sample(element.pid());
    const double window_s = ms_since(start) / 1000;
    char line[512];
    std::string guessed;
    while (std::fgets(line, sizeof line, guessers) != nullptr) {
        guessed += line;
    }
    pclose(guessers);
    std::remove(credentials.c_str());
    figure("authenticated.quiet_median_ms", percentile(quiet, 50), "ms");
    figure("right_user.median_ms", percentile(during, 50), "ms");
    figure("right_user.p99_ms", percentile(during, 99), "ms");
    figure("right_user.calls", static_cast<double>(during.size()));
    figure("right_user.refused", refused);
    std::fputs(guessed.c_str(), stdout);
    figure("element.cores_used", (after.cpu_s - before.cpu_s) / window_s);
    return 0;
}

// guess: the 32 guessers of logins, half with an unknown user, half with alice's wrong
// password, each on a session (and connection) of its own, for args.seconds.
int guess(const Args &args)
{
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<double> unknown_ms, wrong_ms;
    long attempts = 0, refused_busy = 0;
    std::vector<std::thread> flooders;
    for (int i = 0; i < 32; ++i) {
        flooders.emplace_back([&, i] {
            const bool unknown = i % 2 == 0;
            Client guesser(args.target, unknown ? "mallory" : "alice", "wrong-password");
            while (running) {
                const auto start = Clock::now();
                const kavu_status_t status = guesser.trace();
                const double ms = ms_since(start);
                std::lock_guard lock(mutex);
                ++attempts;
                // Refused before any check (too many attempts of the address waiting): not a
                // timing of the check itself.
                if (status == KAVU_ERR_RESOURCE_BUSY) {
                    ++refused_busy;
                } else {
                    (unknown ? unknown_ms : wrong_ms).push_back(ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(args.seconds));
    running = false;
    for (auto &t : flooders) {
        t.join();
    }
    figure("flood.attempts_per_s", static_cast<double>(attempts) / args.seconds);
    figure("flood.checked_per_s", static_cast<double>(unknown_ms.size() + wrong_ms.size()) / args.seconds);
    figure("flood.refused_before_checking_per_s", static_cast<double>(refused_busy) / args.seconds);
    figure("flood.unknown_user_median_ms", percentile(unknown_ms, 50), "ms");
    figure("flood.wrong_password_median_ms", percentile(wrong_ms, 50), "ms");
    const double a = percentile(unknown_ms, 50), b = percentile(wrong_ms, 50);
    figure("flood.median_difference_percent", 100 * std::abs(a - b) / std::max(1e-9, std::min(a, b)), "%");
    return 0;
}

// ---------------------------------------------------------------------------------------
// soak: one session traces without pause while, in turn, the element reloads its topology,
// is restarted on the same port, and takes a rapid-reset flood. Failed traces are explained
// when they fall between a restart and the first trace that succeeds after it.
int soak(const Args &args)
{
    Element element(args.element, {}, "kavu-soak-element.log");
    if (!element.start()) {
        return 1;
    }
    Client client(element.target());
    if (!client.ok()) {
        return 1;
    }
    const pid_t self = getpid();
    std::atomic<bool> running{true};
    std::atomic<long> traces{0}, failed{0}, unexplained{0};
    std::atomic<bool> restarting{false};
    std::atomic<int> faults{0};
    std::mutex mutex;
    std::vector<double> recoveries_ms;
    Clock::time_point fault_at{};
    bool awaiting_recovery = false;
    std::thread tracer([&] {
        while (running && (args.traces == 0 || traces < args.traces)) {
            const bool ok = client.trace() == KAVU_OK;
            ++traces;
            std::lock_guard lock(mutex);
            if (ok && awaiting_recovery && !restarting) {
                recoveries_ms.push_back(ms_since(fault_at));
                awaiting_recovery = false;
            }
            if (!ok) {
                ++failed;
                unexplained += !(awaiting_recovery || restarting);
            }
        }
        running = false;
    });
    const auto start = Clock::now();
    auto elapsed_s = [&] { return ms_since(start) / 1000; };
    std::optional<Sample> client_warm, element_warm;
    Sample client_now, element_now, element_most;
    int restarts = 0, reloads = 0, floods = 0, cut = 0;
    auto take_samples = [&] {
        client_now = sample(self);
        element_now = sample(element.pid());
        element_most.rss_kb = std::max(element_most.rss_kb, element_now.rss_kb);
        element_most.threads = std::max(element_most.threads, element_now.threads);
        element_most.fds = std::max(element_most.fds, element_now.fds);
        std::printf(
            "sample t=%.0fs traces=%ld failed=%ld client_rss_kb=%ld client_fds=%d client_threads=%d "
            "element_rss_kb=%ld element_fds=%d element_threads=%d\n",
            elapsed_s(), traces.load(), failed.load(), client_now.rss_kb, client_now.fds, client_now.threads,
            element_now.rss_kb, element_now.fds, element_now.threads);
        std::fflush(stdout);
    };
    const double warm_up_s = std::min(20.0, args.seconds / 6);
    for (int round = 0; running && (args.traces > 0 || elapsed_s() < args.seconds); ++round) {
        std::this_thread::sleep_for(3s);
        take_samples();
        if (!client_warm && elapsed_s() >= warm_up_s) {
            client_warm = client_now;
            element_warm = element_now;
        }
        switch (round % 3) {
            case 0:
                element.reload();
                ++reloads;
                break;
            case 1: {
                {
                    std::lock_guard lock(mutex);
                    restarting = true;
                    fault_at = Clock::now();
                    awaiting_recovery = true;
                }
                element.restart();
                restarting = false;
                ++restarts;
                break;
            }
            case 2:
                cut += rapid_reset(element.target(), 20000).second;
                ++floods;
                break;
        }
        ++faults;
    }
    running = false;
    tracer.join();
    take_samples();
    std::vector<double> recoveries;
    {
        std::lock_guard lock(mutex);
        recoveries = recoveries_ms;
    }
    figure("soak.seconds", elapsed_s(), "s");
    figure("soak.traces", static_cast<double>(traces.load()));
    figure("soak.traces_per_s", static_cast<double>(traces.load()) / elapsed_s());
    figure("soak.failed", static_cast<double>(failed.load()));
    figure("soak.failed_unexplained", static_cast<double>(unexplained.load()));
    figure("soak.reloads", reloads);
    figure("soak.restarts", restarts);
    figure("soak.recoveries", static_cast<double>(recoveries.size()));
    figure("soak.recovery_median_ms", percentile(recoveries, 50), "ms");
    figure("soak.recovery_max_ms", percentile(recoveries, 100), "ms");
    figure("soak.floods", floods);
    figure("soak.floods_cut", cut);
    if (client_warm) {
        figure("client.rss_growth_after_warm_up",
               static_cast<double>(client_now.rss_kb - client_warm->rss_kb) / 1024, "MB");
        figure("client.fd_growth_after_warm_up", client_now.fds - client_warm->fds);
        figure("client.thread_growth_after_warm_up", client_now.threads - client_warm->threads);
    }
    figure("element.rss_most", static_cast<double>(element_most.rss_kb) / 1024, "MB");
    figure("element.threads_most", element_most.threads);
    figure("element.fds_most", element_most.fds);
    return unexplained == 0 && recoveries.size() == static_cast<size_t>(restarts) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Args args;
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: kavu-soak soak|flood|logins ELEMENT [--seconds N] [--traces N] [--streams N] "
                     "[--path /SERVICE/METHOD]\n");
        return 2;
    }
    args.mode = argv[1];
    args.element = argv[2];
    args.seconds = args.mode == "logins" ? 10 : 180;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            args.seconds = std::atof(argv[i + 1]);
        } else if (option == "--traces") {
            args.traces = std::atol(argv[i + 1]);
        } else if (option == "--target") {
            args.target = argv[i + 1];
        } else if (option == "--streams") {
            args.streams = std::atoi(argv[i + 1]);
        } else if (option == "--path") {
            args.path = argv[i + 1];
        } else {
            std::fprintf(stderr, "kavu-soak: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (args.mode == "soak") {
        return soak(args);
    }
    if (args.mode == "flood") {
        return flood(args);
    }
    if (args.mode == "logins") {
        return logins(args);
    }
    if (args.mode == "guess") {
        return guess(args);
    }
    std::fprintf(stderr, "kavu-soak: no mode %s (soak, flood or logins)\n", args.mode.c_str());
    return 2;
}
