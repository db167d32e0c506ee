// kavu-pathtrace: traces one flow through a network element and prints the hops.
//
//   kavu-pathtrace [options] SOURCE[:PORT] DESTINATION[:PORT]
//
// Without --element it starts the emulator inside itself, on the built-in network (or
// --topology FILE), on a private unix socket. Exit status: 0 the route is complete, 1 a route
// came back but not complete, 2 usage error, 3 connection or call failure (or output not written),
// 130 the trace was stopped by Ctrl-C (the hops that came are printed, the route interrupted).
//
// The pieces: options.cpp (command line), session.cpp (element and call), trace.cpp and
// fields.cpp (the typed model of an answer), render_*.cpp (one renderer per --format).
// A mode is one function from the options and the session to an exit status.
#include <dirent.h>
#include <grpc/grpc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "exit.hpp"
#include "kavu_core.h"
#include "kavu_element.h"
#include "modes.hpp"
#include "options.hpp"
#include "render.hpp"
#include "session.hpp"

namespace kavu::tool {
namespace {

volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
}

// Ctrl-C stops the trace while it is held, instead of ending the process: the hops that came
// are printed, the route marked interrupted.
class InterruptStopsTrace {
  public:
    InterruptStopsTrace()
    {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous_);
        // A parent may have left SIGINT blocked (the mask outlives exec): this thread takes it.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &interrupt, &previous_mask_);
    }
    ~InterruptStopsTrace()
    {
        pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
        sigaction(SIGINT, &previous_, nullptr);
    }
    InterruptStopsTrace(const InterruptStopsTrace &) = delete;
    InterruptStopsTrace &operator=(const InterruptStopsTrace &) = delete;

  private:
    struct sigaction previous_ {};
    sigset_t previous_mask_{};
};

// On a terminal, the table, text and CSV outputs show each hop on a line of its own as it
// comes (number, host, address, round trip); once the trace is done, the whole output takes
// the place of those lines. Written to a file or a pipe, the output is the whole output alone.
class ProvisionalLines {
  public:
    explicit ProvisionalLines(const Options &options)
        : on_(isatty(STDOUT_FILENO) != 0 &&
              (options.format->render == render_table || options.format->render == render_text ||
               options.format->render == render_csv))
    {
        winsize size{};
        if (on_ && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) {
            rows_ = size.ws_row;
        }
    }
    void show(const Hop &h)
    {
        if (!on_) {
            return;
        }
        const Value &rtt = h.fields["rtt"];
        std::string line = cell_text(h.fields["node_index"]) + "  " + (h.host.empty() ? "-" : h.host) + "  " +
                           (h.echo ? cell_text((*h.echo)["reachability_addr"]) : "-") + "  " +
                           cell_text(rtt) + (absent(rtt) ? "" : " ms");
        for (char &c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = '?';  // a text of the element never drives the terminal
            }
        }
        // The progress line on standard error may hold the cursor's line: it is cleared first.
        std::fprintf(stdout, "\r\033[K%s\n", line.c_str());
        std::fflush(stdout);
        ++shown_;
    }
    // Removes the lines shown, while they are still on the screen.
    void clear()
    {
        if (shown_ > 0 && shown_ < rows_) {
            std::fprintf(stdout, "\r\033[%dA\033[J", shown_);
        }
        shown_ = 0;
    }

  private:
    bool on_;
    int rows_ = 24;
    int shown_ = 0;
};

// One trace of the flow, its hops as they come: JSON lines print each hop at once; the
// table, text and CSV show them on a terminal as they come (ProvisionalLines); every format
// prints the whole trace when it is done.
int trace_once(const Options &options, Session &session)
{
    const bool lines = options.format->render == render_jsonl;
    ProvisionalLines provisional(options);
    Trace partial;
    partial.flow = options.flow;
    auto on_hop = [&](const Hop &given) {
        Hop hop = given;
        if (!lines) {
            provisional.show(hop);
            return;
        }
        hop.note = hop_note(hop);
        render_jsonl_hop(partial, hop, stdout);
        std::fflush(stdout);
    };
    Answer answer;
    {
        const InterruptStopsTrace interrupt;
        answer = session.trace_streaming(options.flow, on_hop, &g_interrupted);
    }
    provisional.clear();
    Trace trace = answer.read(options.flow);
    const bool interrupted = g_interrupted != 0 && !trace.complete();
    if (interrupted) {
        trace.failure = "interrupted";
    }
    if (options.resolve) {
        resolve_names(trace);
    }
    if (options.example) {
        trace.network = "the built-in example network (a campus), emulated inside kavu-pathtrace";
    } else if (!options.topology.empty()) {
        trace.network = options.topology + ", emulated inside kavu-pathtrace";
    }
    if (lines) {
        render_jsonl_summary(trace, stdout);
    } else {
        options.format->render(trace, stdout);
    }
    return interrupted ? kExitInterrupted : trace.complete() ? kExitComplete : kExitNotOk;
}

// Writes out what standard output still buffers. A write that failed (a full disk, say) loses
// the trace's output, so the run ends as a failure instead of reporting success.
void finish_output()
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (!flushed || std::ferror(stdout) != 0) {
        die(kExitFailure, std::string("cannot write the output") +
                              (!flushed && error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
}

// Ends the process with code once every output is written, without tearing down what the
// system reclaims anyway: the session's connection closes with the process, as a close would
// close it, and the transport's threads and memory go with it. This spares the transport's
// shutdown, which joins its threads and takes longer than the trace itself.
[[noreturn]] void exit_at_once(int code)
{
    std::fflush(stderr);
    std::_Exit(code);
}

// Under the sanitizers the normal exit stays: ThreadSanitizer sets the exit status there when a
// race was seen, and the leak check needs the transport's threads stopped first (checked while
// they still run, it can take a block a thread is handing over for a leak).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kExitAtOnce = false;
#else
constexpr bool kExitAtOnce = true;
#endif

// Waits until the calling thread is the process's only one. The transport's shutdown joins
// most of its threads, but its event engine's workers are detached: the shutdown returns once
// they have left their work, while they may still be ending. A worker's thread-exit handlers
// include OpenSSL's, which frees the thread's error state; had the exit handlers' OpenSSL
// cleanup run first (it deletes the key those handlers hang on), the state would be lost (the
// leak check at exit reports it) or freed under the worker. A thread that never ends stops the
// wait after a few seconds, leaving the exit as it was.
void wait_until_only_thread()
{
    for (int waited_ms = 0; waited_ms < 5000; ++waited_ms) {
        DIR *tasks = opendir("/proc/self/task");
        if (tasks == nullptr) {
            return;
        }
        int threads = 0;
        while (const dirent *entry = readdir(tasks)) {
            threads += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(tasks);
        if (threads <= 1) {
            return;
        }
        usleep(1000);
    }
}

// Holds the transport's library for the whole run, so that the last session's close does not
// end it on one of the transport's threads, where its teardown goes on in the background
// while the process exits (the leak check at exit then takes the blocks it is freeing for
// leaks). Its end waits for that teardown on the main thread instead, and for the transport's
// threads to be gone. Made once the options are read: the library reads GRPC_VERBOSITY when
// it starts.
struct TransportLifetime {
    TransportLifetime() { grpc_init(); }
    ~TransportLifetime()
    {
        grpc_shutdown_blocking();
        wait_until_only_thread();
    }
    TransportLifetime(const TransportLifetime &) = delete;
    TransportLifetime &operator=(const TransportLifetime &) = delete;
};

int run(int argc, char **argv)
{
    Options options;
    if (const auto done = parse_options(argc, argv, options)) {
        return *done;
    }
    if (options.verbose > 0) {
        kavu_log_set_level(options.verbose > 1 ? KAVU_LOG_LEVEL_TRACE : KAVU_LOG_LEVEL_DEBUG);
    }
    if (options.verbose > 1) {
        // gRPC's own log, read when the transport starts; a value the user set is kept.
        setenv("GRPC_VERBOSITY", "DEBUG", 0);
        kavu_element_set_transport_log(1);  // the core drops gRPC's lines unless asked
    }
    const TransportLifetime transport;
    Session session(options);
    const int code = options.all_paths ? all_paths(options, session)
                     : options.watch   ? watch(options, session)
                                       : trace_once(options, session);
    finish_output();
    if (kExitAtOnce && session.ends_with_the_process()) {
        exit_at_once(code);
    }
    return code;
}

}  // namespace
}  // namespace kavu::tool

int main(int argc, char **argv)
{
    try {
        return kavu::tool::run(argc, argv);
    } catch (const kavu::tool::Exit &e) {
        std::fprintf(stderr, "kavu-pathtrace: %s\n", e.message.c_str());
        return e.code;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kavu-pathtrace: internal failure: %s\n", e.what());
        return kavu::tool::kExitFailure;
    }
}
