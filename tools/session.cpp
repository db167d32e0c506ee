/*
 * Opens the connection to an element, or to an emulator started in this process when no element is
 * named, and runs traces over it. The constructor settles the target, the TLS options and the
 * credentials, then repeats the connect while nothing listens yet; a failure there ends the run.
 * Both public trace calls meet in run_trace, which picks the IPv4 or the flow API by the flow's
 * family and returns an Answer that owns the library's result. One helper thread class drives both
 * the progress line and the state watch, and the watch has to stop before the element handle is
 * destroyed.
 */
#include "session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "exit.hpp"
#include "kavu_common/password.hpp"
#include "kavu_core.h"
#include "kavu_emulator.hpp"
#include "kavu_ipc.h"
#include "pathtrace.h"
#include "pathtrace_flow.h"
#include "pathtrace_stream.h"
#include "text.hpp"

namespace kavu::tool {
namespace {

using SpecGuard = std::unique_ptr<pathtrace_path_specifier_t,
                                  Releaser<pathtrace_path_specifier_t, kavu_pathtrace_destroy_path_spec>>;
using RequestGuard =
    std::unique_ptr<pathtrace_request_t, Releaser<pathtrace_request_t, kavu_pathtrace_destroy_request>>;
using FlowGuard = std::unique_ptr<pathtrace_flow_t, Releaser<pathtrace_flow_t, kavu_pathtrace_destroy_flow>>;
using FlowRequestGuard =
    std::unique_ptr<pathtrace_flow_request_t,
                    Releaser<pathtrace_flow_request_t, kavu_pathtrace_destroy_flow_request>>;

// Asks for the password of user on the controlling terminal, with its echo off.
std::string prompt_password(const std::string &user)
{
    // The terminal is opened by name rather than taken from standard input, so the prompt still
    // works when the standard streams are redirected. O_NOCTTY keeps the open from changing the
    // controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        die(kExitUsage, "no terminal to ask the password of " + user + " on; set KAVU_PASSWORD");
    }
    std::string problem;
    std::optional<std::string> password =
        kavu::common::read_password(fd, fd, "password for " + user + ": ", &problem);
    // Closed before the result is tested, so that the failing path, which ends in die, does not
    // skip it.
    close(fd);
    if (!password) {
        die(kExitUsage, "cannot read the password of " + user + ": " + problem);
    }
    // The move is spelled out because *password is not the plain name of a local variable:
    // returning it directly would copy the string.
    return std::move(*password);
}

}  // namespace

// Calls tick from a thread of its own, first after `first` and then every `period`, until it
// is destroyed; then calls last on that thread.
class Ticker {
  public:
    // The callbacks move into the thread's own closure, so whatever they capture has to stay valid
    // until the destructor has joined the thread.
    Ticker(std::chrono::milliseconds first, std::chrono::milliseconds period, std::function<void()> tick,
           std::function<void()> last = {})
        : thread_([this, first, period, tick = std::move(tick), last = std::move(last)] {
              // The lock is given up only while wait_for sleeps, so tick and last run with mutex_
              // held. The destructor therefore waits for a tick in progress, and a callback must
              // not destroy its own Ticker.
              std::unique_lock lock(mutex_);
              // wait_for returns the predicate's value: false means the time passed with done_
              // unset, so a tick is due, and true ends the loop. With first at 250 ms and period
              // at 100 ms, ticks come at about 250, 350 and 450 ms, plus the time the ticks take.
              // A Ticker destroyed before first has passed never calls tick, but still calls last.
              for (auto wait = first; !changed_.wait_for(lock, wait, [this] { return done_; });
                   wait = period) {
                  tick();
              }
              // Calling an empty std::function would throw, so the defaulted argument is tested
              // first.
              if (last) {
                  last();
              }
          })
    {
    }
    ~Ticker()
    {
        {
            // done_ changes under the mutex so that the change cannot fall between the thread's
            // test of it and its sleep. The notification would then be lost, and the join would
            // last until the current wait ran out.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        // Once this returns, neither callback can run again, and the owner may release what they
        // use. Destroying a thread that is still joinable would terminate the program.
        thread_.join();
    }
    // The running thread holds this object's address, so it can be neither copied nor moved.
    Ticker(const Ticker &) = delete;
    Ticker &operator=(const Ticker &) = delete;

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; it goes from false to true once, in the destructor.
    bool done_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

namespace {

// "tracing ... 1.2 s" on standard error while the call is in flight, when that is a terminal.
std::unique_ptr<Ticker> progress(const std::string &what)
{
    // A null pointer is a usable answer here, since the caller only holds the Ticker for the
    // length of the call and never calls into it.
    if (isatty(STDERR_FILENO) == 0) {
        return nullptr;
    }
    const auto start = std::chrono::steady_clock::now();
    // The two callbacks are separate closures with their own copies of what they capture, so the
    // flag sits behind a shared pointer to be common to both. Both run on the Ticker's thread, so
    // it needs no lock.
    auto shown = std::make_shared<bool>(false);
    return std::make_unique<Ticker>(
        std::chrono::milliseconds(250), std::chrono::milliseconds(100),
        [=] {
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // The carriage return puts the cursor back at the start, so each print overwrites the
            // one before it and the line stays one line.
            std::fprintf(stderr, "\r%s %.1f s", what.c_str(), s);
            *shown = true;
        },
        [=] {
            // A trace that ends within the first 250 ms has drawn nothing, and then no escape
            // sequence is sent. Otherwise the line is erased so that the next output starts on an
            // empty one.
            if (*shown) {
                std::fprintf(stderr, "\r\033[K");
            }
        });
}

// The switch has no default, so a compiler's switch warning can point at an enumerator added
// later; a value outside the enumeration reaches the return after it.
const char *state_name(kavu_session_state_e state)
{
    switch (state) {
        case KAVU_STATE_DISCONNECTED:
            return "disconnected";
        case KAVU_STATE_CONNECTING:
            return "connecting";
        case KAVU_STATE_CONNECTED:
            return "connected";
        case KAVU_STATE_RECONNECTING:
            return "reconnecting";
    }
    return "unknown";
}

// Gives the advice that ends a message, for a failed connect as well as for a failed trace, so the
// wording of each case has to suit both.
std::string hint_for(kavu_status_t status)
{
    switch (status) {
        case KAVU_ERR_AUTHEN_FAIL:
            return "check --user and the password (KAVU_PASSWORD or the prompt), or KAVU_TOKEN";
        case KAVU_ERR_AAA_NO_AUTHOR_DATA:
            return "ask the element's administrator for the right to trace";
        case KAVU_ERR_BAD_REQUEST:
        case KAVU_ERR_EXCEEDS_RANGE:
            return "check the addresses, ports, --protocol and --profile";
        case KAVU_ERR_EAGAIN:
            return "try again, or raise --timeout";
        case KAVU_ERR_NOT_SUPPORTED:
            return "the element does not offer path trace; check --element";
        default:
            return "check --element, the TLS options and that the element is running";
    }
}

// Whether a failed connect is an element not listening yet: a refused connection, or a unix
// socket that does not exist yet. An element started just before the tool (the shell's `&`)
// takes some milliseconds to listen.
bool not_listening_yet(kavu_status_t status)
{
    if (status != KAVU_ERR_CONNECT_FAIL) {
        return false;
    }
    // The status alone does not tell this case from other connect failures, so the text of the
    // error string decides. A null string counts as empty and gives false, which ends the retries
    // in connect_within.
    const char *why = kavu_pl_get_dynamic_errstr();
    const std::string text = why != nullptr ? why : "";
    return text.find("connection refused") != std::string::npos ||
           text.find("No such file or directory") != std::string::npos;
}

// Connects, trying again while the element does not listen yet, with a backoff from 10 ms
// that doubles up to 250 ms, until seconds have passed since the first attempt; each attempt
// waits only for the time that is left. The last attempt's status and error string stand.
kavu_status_t connect_within(const std::string &target, kavu_element_options_t options, double seconds,
                             network_element_t **element)
{
    using clock = std::chrono::steady_clock;
    // The steady clock keeps the deadline right when the system time is changed. Going through a
    // duration of double keeps a fraction of a second: 1.5 becomes 1500 ms.
    const auto until =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        // The first attempt uses the timeout the caller set. options is this function's own copy,
        // so shortening the timeout for later attempts does not reach the caller.
        const kavu_status_t status = kavu_network_element_connect(target.c_str(), &options, element);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        // It also gives up when the time left is no longer than the next pause, because sleeping
        // would leave nothing for another attempt. With 1 second and attempts that fail at once,
        // the pauses are 10, 20, 40, 80, 160, 250 and 250 ms, 810 ms together; the 190 ms left are
        // less than the next 250, so the eighth attempt's status is returned.
        if (!not_listening_yet(status) || left <= pause) {
            return status;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(250));
        // The wait of the next attempt: what is left, never 0 (which would not wait at all).
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        options.connect_timeout_ms = static_cast<uint32_t>(std::max<long>(remaining.count(), 1));
    }
}

// Starts the emulator on the named topology. A clock text that does not parse and a failed start
// both end the run, so the pointer returned is not null.
std::unique_ptr<kavu::emulator::Emulator> start_inside(const Options &o)
{
    kavu::emulator::EmulatorOptions options;
    options.topology_path = o.topology;
    // An empty clock option is not parsed and leaves the default of EmulatorOptions in place.
    if (!o.clock.empty() && !kavu::emulator::parse_clock(o.clock, &options.fixed_clock)) {
        die(kExitUsage, "--clock takes system or fixed:SECONDS, not '" + o.clock + "'");
    }
    std::string error;
    auto inside = kavu::emulator::Emulator::start(options, &error);
    if (!inside) {
        die(kExitUsage, "cannot start the emulator: " + error + "; check --topology");
    }
    return inside;
}

// Where a streamed trace's hops go: each is read as it comes and handed to on_hop.
struct HopSink {
    // These are references, so a sink must not outlive the call it is made for; trace_ipv4 and
    // trace_flow keep it on the stack while the stream call runs.
    const std::function<void(const Hop &)> &on_hop;
    const ProfileFamily &family;

    // The overloads of read give both record types one name, so that the give template below
    // serves either stream call and the type of its argument picks the reader.
    static Hop read(const kavu_topology_node_t &node, const ProfileFamily &family)
    {
        return read_hop(node.hostname, node.pt_node_info, family);
    }
    static Hop read(const pathtrace_flow_hop_t &hop, const ProfileFamily &family)
    {
        return read_hop(hop, family);
    }
    // The library's callback of either call.
    template <class Given>
    static int give(void *sink, const Given *given)
    {
        // sink is the HopSink whose address went into the stream call as the opaque argument; a
        // different type passed there would not be noticed by the compiler.
        const auto &to = *static_cast<const HopSink *>(sink);
        // The Hop is a temporary that points into the given record, so on_hop has to copy what it
        // wants to keep.
        to.on_hop(read(*given, to.family));
        return 0;
    }
};

// Traces an IPv4 flow with the path specifier and request of pathtrace.h; gives the call's
// status.
kavu_status_t trace_ipv4(network_element_t *element, const Flow &flow,
                         const std::function<void(const Hop &)> *on_hop, const volatile sig_atomic_t *stop,
                         Answer &answer)
{
    sockaddr_storage source{}, destination{};
    flow.source.address.to_sockaddr(flow.source.port, source);
    flow.destination.address.to_sockaddr(flow.destination.port, destination);
    pathtrace_path_specifier_t *new_spec = nullptr;
    pathtrace_request_t *new_request = nullptr;
    kavu_status_t status = kavu_pathtrace_new_path_spec(
        reinterpret_cast<const sockaddr *>(&source), reinterpret_cast<const sockaddr *>(&destination),
        static_cast<pathtrace_protocol_type_e>(flow.protocol), &new_spec);
    // Ownership is taken before the status is tested, so the early return below releases the
    // record too. A guard that holds null does nothing.
    const SpecGuard spec(new_spec);
    if (status == KAVU_OK) {
        status = kavu_pathtrace_new_request(flow.profile->type, spec.get(), flow.timeout, &new_request);
    }
    // Declared after spec, so it is destroyed first: the request goes before the path specifier it
    // was made from.
    const RequestGuard request(new_request);
    if (status != KAVU_OK) {
        return status;
    }
    kavu_topology_graph_t *new_graph = nullptr;
    // A null on_hop asks for the whole graph in one call, and stop plays no part then; otherwise
    // the hops go to the sink as they come and the graph still follows at the end.
    if (on_hop == nullptr) {
        status = kavu_pathtrace_execute_request(element, request.get(), &new_graph);
    } else {
        HopSink sink{*on_hop, *flow.profile};
        status = kavu_pathtrace_stream_request(element, request.get(), HopSink::give<kavu_topology_node_t>,
                                               &sink, stop, &new_graph);
    }
    // Taken over whatever the status, so a graph handed back together with an error is released
    // with the Answer.
    answer.graph.reset(new_graph);
    return status;
}

// Traces a flow of either family with the flow API of pathtrace_flow.h (the tool's IPv6
// flows); gives the call's status.
kavu_status_t trace_flow(network_element_t *element, const Flow &flow,
                         const std::function<void(const Hop &)> *on_hop, const volatile sig_atomic_t *stop,
                         Answer &answer)
{
    sockaddr_storage source{}, destination{};
    // The flow API takes the length of each address, since sockaddr_in and sockaddr_in6 differ in
    // size; to_sockaddr returns the size that belongs to the family it wrote.
    const auto source_size =
        static_cast<socklen_t>(flow.source.address.to_sockaddr(flow.source.port, source));
    const auto destination_size =
        static_cast<socklen_t>(flow.destination.address.to_sockaddr(flow.destination.port, destination));
    pathtrace_flow_t *new_flow = nullptr;
    pathtrace_flow_request_t *new_request = nullptr;
    kavu_status_t status =
        kavu_pathtrace_new_flow(reinterpret_cast<const sockaddr *>(&source), source_size,
                                reinterpret_cast<const sockaddr *>(&destination), destination_size,
                                static_cast<pathtrace_protocol_type_e>(flow.protocol), &new_flow);
    const FlowGuard flow_record(new_flow);
    if (status == KAVU_OK) {
        status = kavu_pathtrace_new_flow_request(flow.profile->type, flow_record.get(), flow.timeout,
                                                 &new_request);
    }
    // As in trace_ipv4, the order of the guards releases the request before the flow it was made
    // from.
    const FlowRequestGuard request(new_request);
    if (status != KAVU_OK) {
        return status;
    }
    pathtrace_flow_result_t *new_result = nullptr;
    if (on_hop == nullptr) {
        status = kavu_pathtrace_execute_flow_request(element, request.get(), &new_result);
    } else {
        HopSink sink{*on_hop, *flow.profile};
        status = kavu_pathtrace_stream_flow_request(
            element, request.get(), HopSink::give<pathtrace_flow_hop_t>, &sink, stop, &new_result);
    }
    // Only result is filled here and graph stays null; Answer::read tells the two kinds of trace
    // apart by that.
    answer.result.reset(new_result);
    return status;
}

}  // namespace

Session::Session(const Options &o)
{
    target_ = o.element;
    // An empty element name selects the emulator, and its own target then takes the place of the
    // name, so the code below connects to either in the same way.
    if (target_.empty()) {
        inside_ = start_inside(o);
        target_ = inside_->target();
    }
    kavu_element_options_t options;
    kavu_element_options_init(&options);
    // Any single TLS option turns TLS on, so naming a CA file is enough without the plain TLS
    // switch.
    options.tls = o.tls || !o.tls_ca.empty() || !o.tls_cert.empty() || !o.tls_key.empty() ||
                  !o.tls_server_name.empty() || o.tls_insecure;
    // An empty option becomes null, meaning not given. The pointers borrow from o, and further
    // down from the local password and token, so those strings must stay unchanged until the
    // connect is over.
    options.tls_ca_file = o.tls_ca.empty() ? nullptr : o.tls_ca.c_str();
    options.tls_cert_file = o.tls_cert.empty() ? nullptr : o.tls_cert.c_str();
    options.tls_key_file = o.tls_key.empty() ? nullptr : o.tls_key.c_str();
    options.tls_server_name = o.tls_server_name.empty() ? nullptr : o.tls_server_name.c_str();
    options.tls_insecure_skip_verify = o.tls_insecure ? 1 : 0;
    options.connect_timeout_ms = static_cast<uint32_t>(o.connect_timeout * 1000);
    std::string password;
    std::string token;
    // A named user takes precedence, and KAVU_TOKEN is looked at only without one. KAVU_PASSWORD
    // counts even when it is set to an empty text, and only its absence leads to the prompt; an
    // empty KAVU_TOKEN counts as not set.
    if (!o.user.empty()) {
        const char *env = std::getenv("KAVU_PASSWORD");
        password = env != nullptr ? env : prompt_password(o.user);
        options.user = o.user.c_str();
        options.password = password.c_str();
    } else if (const char *env = std::getenv("KAVU_TOKEN"); env != nullptr && *env != '\0') {
        token = env;
        options.token = token.c_str();
    }
    if (o.verbose > 0) {
        std::fprintf(stderr, "kavu-pathtrace: connecting to %s\n", target_.c_str());
    }
    const kavu_status_t status = connect_within(target_, options, o.connect_timeout, &element_);
    // The local copies are wiped before the status is looked at, because the failing path does not
    // come back. explicit_bzero is used since a compiler may drop a plain memset of memory that is
    // not read again. options still points at these buffers, so it cannot serve for another
    // connect.
    if (!password.empty()) {
        explicit_bzero(password.data(), password.size());
    }
    if (!token.empty()) {
        explicit_bzero(token.data(), token.size());
    }
    if (status != KAVU_OK) {
        const char *why = kavu_pl_get_dynamic_errstr();
        // The text is put together before the element is destroyed, so that no later library call
        // can change the error string it quotes.
        const std::string message = "cannot connect to " + target_ + ": " +
                                    (why != nullptr ? why : kavu_strerror(status)) + "; " + hint_for(status);
        // The destructor does not run for an object whose constructor did not finish, so a handle
        // left by the failed connect has to be released here.
        if (element_ != nullptr) {
            kavu_network_element_destroy(&element_);
        }
        die(status == KAVU_ERR_BAD_ARGUMENT ? kExitUsage : kExitFailure, message);
    }
    if (o.probe_options()) {
        kavu_probe_options_t probes;
        kavu_probe_options_init(&probes);
        probes.first_ttl = o.first_ttl;
        probes.max_ttl = o.max_ttl;
        // Rounded, not cut off: 1.005 times 1000 is 1004.9999999999999 in a double, which a plain
        // cast would make 1004 instead of 1005.
        probes.wait_ms = static_cast<uint32_t>(std::lround(o.wait_seconds * 1000));
        probes.probes_per_hop = o.probes_per_hop;
        probes.tos = o.tos;
        probes.source_interface = o.source_interface.empty() ? nullptr : o.source_interface.c_str();
        if (const kavu_status_t set = kavu_network_element_set_probe_options(element_, &probes);
            set != KAVU_OK) {
            // Released by hand before die for the same reason as after a failed connect.
            kavu_network_element_destroy(&element_);
            die(kExitFailure, std::string("cannot set the probe options: ") + kavu_strerror(set));
        }
    }
    if (o.verbose > 0) {
        // The state printed here is also the watch's starting point, so a change between this line
        // and the first tick is still reported.
        const kavu_session_state_e state = kavu_network_element_get_state(element_);
        std::fprintf(stderr, "kavu-pathtrace: session %s\n", state_name(state));
        // Every change of the state from then on, looked at every 20 ms until the session closes.
        watch_ = std::make_unique<Ticker>(std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                                          [element = element_, seen = state]() mutable {
                                              // seen lives in the closure from one tick to the
                                              // next, which is why the lambda is mutable. A state
                                              // that comes and goes between two ticks is not
                                              // noticed.
                                              const kavu_session_state_e now =
                                                  kavu_network_element_get_state(element);
                                              if (now != seen) {
                                                  std::fprintf(stderr, "kavu-pathtrace: session %s -> %s\n",
                                                               state_name(seen), state_name(now));
                                                  seen = now;
                                              }
                                          });
    }
}

Session::~Session()
{
    // The watch goes first, because its thread uses the element handle destroyed next. The
    // emulator is a member, released only after this body, so it is still there while the
    // connection closes.
    watch_.reset();
    if (element_ != nullptr) {
        kavu_network_element_destroy(&element_);
    }
}

Answer Session::trace(const Flow &flow)
{
    return run_trace(flow, nullptr, nullptr);
}

Answer Session::trace_streaming(const Flow &flow, const std::function<void(const Hop &)> &on_hop,
                                const volatile sig_atomic_t *stop)
{
    return run_trace(flow, &on_hop, stop);
}

// A null on_hop means the plain trace. On failure it throws Exit with the status beside the
// message, so a catcher can tell the failures apart; the Answer is then released by the unwinding.
Answer Session::run_trace(const Flow &flow, const std::function<void(const Hop &)> *on_hop,
                          const volatile sig_atomic_t *stop)
{
    Answer answer;
    kavu_status_t status = KAVU_OK;
    {
        // The inner block ends the progress thread and clears its line before an error is worded
        // or the caller prints the result.
        const auto shown =
            progress("tracing " + endpoint_text(flow.source) + " -> " + endpoint_text(flow.destination));
        status = flow.ipv6() ? trace_flow(element_, flow, on_hop, stop, answer)
                             : trace_ipv4(element_, flow, on_hop, stop, answer);
    }
    if (status != KAVU_OK) {
        const std::string call_error = kavu_util_pl_ipc_last_error();
        // An element that cannot honour one of traceroute's options names it.
        const std::string hint = call_error.find("cannot honour") != std::string::npos
                                     ? "leave that option out for this element"
                                     : hint_for(status);
        throw Exit{kExitFailure,
                   "the trace failed: " + std::string(kavu_strerror(status)) +
                       (call_error.empty() ? "" : " (" + call_error + ")") + "; " + hint,
                   status};
    }
    return answer;
}

}  // namespace kavu::tool
