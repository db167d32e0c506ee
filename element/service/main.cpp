// kavu-element: serves the path-trace call for a modelled network.
//
//   kavu-element --listen 127.0.0.1:50051 --topology campus.yaml [--clock fixed:SECONDS]
//                [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]] [--credentials FILE]
//   kavu-element --linux [--listen ...] [live options]  traces the network this host routes
//   kavu-element --hash-password NAME < password     prints "user NAME HASH"
//   kavu-element --version
//
// Prints "listening on ADDRESS" once it serves, logs one line per call on standard error,
// reloads the topology on SIGHUP and stops cleanly on SIGINT or SIGTERM. Usage errors exit
// 2, a failure to start 1. gRPC's own log lines are shown only with -vv.
#include <grpc/support/log.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "credentials.hpp"
#include "kavu_common/password.hpp"
#include "kavu_common/transport_threads.hpp"
#include "kavu_emulator.hpp"
#include "listen.hpp"
#include "live_main.hpp"

namespace {

void log_line(const std::string &line)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::fprintf(stderr, "kavu-element: %s %s\n", stamp, line.c_str());
    std::fflush(stderr);
}

void grpc_log_line(gpr_log_func_args *args)
{
    log_line(std::string("grpc: ") + (args->message != nullptr ? args->message : ""));
}

void no_grpc_log(gpr_log_func_args *) {}

int hash_password(const std::string &name)
{
    // From a terminal the password is read without echo.
    std::string problem;
    std::optional<std::string> password =
        kavu::common::read_password(STDIN_FILENO, STDERR_FILENO, "password for " + name + ": ", &problem);
    if (!password) {
        std::fprintf(stderr, "kavu-element: cannot read the password: %s\n", problem.c_str());
        return 2;
    }
    if (password->empty()) {
        std::fprintf(stderr, "kavu-element: give the password on standard input, one line\n");
        return 2;
    }
    const std::string hash = kavu::emulator::hash_secret(*password);
    explicit_bzero(password->data(), password->size());
    if (hash.empty()) {
        std::fprintf(stderr, "kavu-element: hashing failed\n");
        return 1;
    }
    std::printf("user %s %s\n", name.c_str(), hash.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"kavu-element: a network-element emulator of the path-trace service"};
    kavu::emulator::EmulatorOptions options;
    options.listen = "127.0.0.1:50051";
    std::string clock = "system";
    std::string error;
    std::string hash_name;
    int verbosity = 0;
    app.add_option("--listen", options.listen,
                   "ADDRESS:PORT, PORT (on loopback) or unix:PATH; port 0 picks a free one")
        ->capture_default_str();
    app.add_option("--topology", options.topology_path,
                   "topology file (YAML); default: the built-in network");
    app.add_option("--clock", clock, "system, or fixed:SECONDS for reproducible answers")
        ->capture_default_str();
    app.add_option("--tls-cert", options.tls_cert, "server certificate (PEM)");
    app.add_option("--tls-key", options.tls_key, "its private key (PEM)");
    app.add_option("--tls-client-ca", options.tls_client_ca, "CA of client certificates: mutual TLS");
    app.add_option("--credentials", options.credentials_path,
                   "file of 'user NAME HASH' and 'token LABEL HASH' lines; calls without them are refused");
    app.add_option("--hash-password", hash_name,
                   "read a password (or token) on standard input, print its credentials line for NAME");
    app.add_flag("-v,--verbose", verbosity, "-vv: show gRPC's own log lines too");
    app.set_version_flag("--version", "kavu-element " KAVU_VERSION);
    kavu::live::LiveCommand live;
    kavu::live::add_live_options(app, &live);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;  // every usage error exits 2
    }
    gpr_set_log_function(verbosity >= 2 ? grpc_log_line : no_grpc_log);
    if (!hash_name.empty()) {
        return hash_password(hash_name);
    }
    if (!kavu::emulator::parse_clock(clock, &options.fixed_clock)) {
        std::fprintf(stderr, "kavu-element: --clock takes system or fixed:SECONDS, not '%s'\n",
                     clock.c_str());
        return 2;
    }
    if (options.listen.empty()) {
        std::fprintf(stderr, "kavu-element: --listen needs an address\n");
        return 2;
    }
    if (kavu::emulator::ListenAddress listen;
        !kavu::emulator::parse_listen(options.listen, &listen, &error)) {
        std::fprintf(stderr, "kavu-element: %s\n", error.c_str());
        return 2;
    }
    if ((options.tls_cert.empty()) != (options.tls_key.empty())) {
        std::fprintf(stderr, "kavu-element: --tls-cert and --tls-key go together\n");
        return 2;
    }
    options.log = log_line;
    options.caller_keeps_house = true;
    // The peers' CA and token that this element calls its peers with are also what it takes
    // from them.
    options.peer_ca = live.options.peer_ca;
    options.peer_token_file = live.options.peer_token_file;

    // Signals are taken by this thread alone, with sigwait; every thread started later
    // inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    kavu::common::start_transport();
    // Before anything listens: a client may connect (and its work be under way in gRPC's
    // executors) as soon as the server listens, and switching the executors' threads off
    // under work in flight crashes gRPC.
    kavu::common::end_executor_threads();
    auto emulator = live.enabled ? kavu::live::start_live(options, live, &error)
                                 : kavu::emulator::Emulator::start(options, &error);
    if (!emulator) {
        std::fprintf(stderr, "kavu-element: %s\n", error.c_str());
        kavu::common::stop_transport();
        return 1;
    }
    std::printf("listening on %s\n", emulator->target().c_str());
    std::fflush(stdout);
    // The main thread keeps the element's house between the signals it waits for.
    constexpr auto kPeriod =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kavu::emulator::kHousekeepingPeriod);
    const timespec period{0, static_cast<long>(kPeriod.count())};
    for (;;) {
        const int signal = sigtimedwait(&signals, nullptr, &period);
        if (signal < 0) {
            if (errno == EAGAIN) {
                emulator->housekeeping();
            }
            continue;
        }
        if (signal == SIGHUP) {
            emulator->reload(nullptr);
            continue;
        }
        log_line(signal == SIGINT ? "stopping (SIGINT)" : "stopping (SIGTERM)");
        break;
    }
    emulator->shutdown();
    emulator.reset();
    kavu::common::stop_transport();
    return 0;
}
