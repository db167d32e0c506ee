// Element faults over real loopback connections: an element that dies in the middle of a
// call, one that never answers, one that speaks something other than gRPC, one that fails
// with every gRPC status code, one whose answer is above the session's receive limit, and one
// restarted under a live session. Every trace must end with a clear status before its
// deadline, hand nothing over, leave the caller's error string alone where execution sets
// none, and leak nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults_support.hpp"
#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_ipc.h"
#include "pathtrace.h"
#include "scripted_element.hpp"

extern char **environ;

namespace {

using namespace kavu::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kMarker = "set by the test before the call";

// One trace: its status, how long it took, and whether the caller's graph variable and
// error string were left alone.
struct Trace {
    kavu_status_t status = KAVU_OK;
    Clock::duration took{};
    bool graph_untouched = false;
    bool error_string_untouched = false;
};

// Traces request through element; a graph that is handed over is checked to have hops
// hops and released.
Trace trace(network_element_t *element, pathtrace_request_t *request, size_t hops = 0)
{
    kavu_pl_set_dynamic_errstr(KAVU_FAIL, kMarker);
    kavu_topology_graph_t *graph = graph_sentinel();
    const auto start = Clock::now();
    Trace result;
    result.status = kavu_pathtrace_execute_request(element, request, &graph);
    result.took = Clock::now() - start;
    result.graph_untouched = graph == graph_sentinel();
    const char *error = kavu_pl_get_dynamic_errstr();
    result.error_string_untouched = error != nullptr && std::strcmp(error, kMarker) == 0;
    if (result.status == KAVU_OK && !result.graph_untouched) {
        EXPECT_EQ(nodes_of(graph).size(), hops);
        EXPECT_EQ(kavu_topology_graph_destroy(&graph), KAVU_OK);
    }
    return result;
}

// A failed trace as execution must leave it: the status, nothing handed over, the error
// string as the caller had it (the failure check of the call sets none), within limit.
void expect_failed(const Trace &got, kavu_status_t status, Clock::duration limit)
{
    EXPECT_EQ(got.status, status) << kavu_strerror(got.status);
    EXPECT_TRUE(got.graph_untouched);
    EXPECT_TRUE(got.error_string_untouched) << "error string now: \"" << error_text_or("(null)") << "\"";
    EXPECT_LT(got.took, limit);
}

// Reads one line from fd, waiting up to timeout; nullopt on end of file or timeout.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    const auto until = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char c;
        if (read(fd, &c, 1) != 1) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

// The dying element as a child process (see dying_element.cpp).
class DyingElement {
  public:
    explicit DyingElement(const char *mode)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        char *argv[] = {const_cast<char *>(KAVU_DYING_ELEMENT), const_cast<char *>(mode), nullptr};
        if (posix_spawn(&pid_, KAVU_DYING_ELEMENT, &actions, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        const std::optional<std::string> line = read_line(out_, 20s);
        if (line && line->rfind("port ", 0) == 0) {
            port_ = std::stoi(line->substr(5));
        }
    }
    ~DyingElement()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status();
        }
        if (out_ >= 0) {
            close(out_);
        }
    }
    DyingElement(const DyingElement &) = delete;
    DyingElement &operator=(const DyingElement &) = delete;

    int port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits until the element says a call has arrived.
    bool wait_for_call() { return read_line(out_, 20s) == std::optional<std::string>("call"); }
    void kill_now() { kill(pid_, SIGKILL); }
    // Reaps the process; its wait status.
    int wait_status()
    {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
        }
        return status;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

// An element dies while a call waits for its answer, by its own _exit() or killed by the
// test: the call ends at once with the channel's failure, not at its deadline, and the
// session then reconnects in the background.
TEST(ElementFaults, KilledInTheMiddleOfACall)
{
    constexpr uint16_t kTimeout = 30;  // seconds: far beyond what the test may take
    const struct {
        const char *mode;
        bool killed_by_test;
    } rows[] = {{"exit", false}, {"hang", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        DyingElement child(row.mode);
        ASSERT_GT(child.port(), 0) << "the dying element did not start";
        SessionGuard session(child.target(), session_options(5000, 1000));
        ASSERT_EQ(session.status(), KAVU_OK) << error_text_or("(null)");
        pathtrace_request_t *request = make_request(PT_PROF_TYPE_SYSTEM_CPU, kTimeout);

        std::atomic<bool> saw_call{false};
        std::thread killer([&] {
            saw_call = child.wait_for_call();
            if (row.killed_by_test) {
                child.kill_now();
            }
        });
        const Trace got = trace(session.get(), request);
        killer.join();
        EXPECT_TRUE(saw_call.load());
        expect_failed(got, KAVU_ERR_CONNECT_FAIL, std::chrono::seconds(kTimeout));

        const int status = child.wait_status();
        if (row.killed_by_test) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << status;
        }
        EXPECT_TRUE(wait_for_state(session.get(), KAVU_STATE_RECONNECTING, 10s));
        // Nothing listens any more: the next trace fails the same way, at once.
        expect_failed(trace(session.get(), request), KAVU_ERR_CONNECT_FAIL, std::chrono::seconds(kTimeout));
        kavu_pathtrace_destroy_request(&request);
    }
    EXPECT_TRUE(no_leaks_now());
}

// A TCP listener on 127.0.0.1 that is not a gRPC server: to every connection it either
// writes the given bytes and closes, or (silent) accepts and holds it without a byte.
class RawListener {
  public:
    RawListener(std::string reply, bool silent) : reply_(std::move(reply)), silent_(silent)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = ipv4("127.0.0.1", 0);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawListener()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int held : held_) {
            close(held);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    RawListener(const RawListener &) = delete;
    RawListener &operator=(const RawListener &) = delete;

    int port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

  private:
    void serve()
    {
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                continue;
            }
            ++connections_;
            if (silent_) {
                held_.push_back(peer);
                continue;
            }
            (void)!write(peer, reply_.data(), reply_.size());
            shutdown(peer, SHUT_WR);
            close(peer);
        }
    }

    std::string reply_;
    bool silent_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<int> held_;  // touched only by the serving thread until it is joined
    std::thread thread_;
};

// An element that accepts the call and never answers: the trace ends with KAVU_ERR_EAGAIN at
// its deadline, the request's timeout plus the call margin, neither before it nor long after.
// A peer that accepts the connection and never sends a byte holds the channel in its
// handshake: the trace waits for the channel and ends with KAVU_ERR_EAGAIN at its deadline too.
TEST(ElementFaults, SilentElementEndsWithinTheDeadline)
{
    constexpr uint16_t kTimeout = 1;  // seconds
    constexpr uint32_t kMarginMs = 300;
    const auto deadline = std::chrono::seconds(kTimeout) + std::chrono::milliseconds(kMarginMs);

    ScriptedElement hanging;
    ASSERT_TRUE(hanging.start());
    hanging.hang();
    RawListener mute("", true);
    ASSERT_GT(mute.port(), 0);

    const struct {
        const char *name;
        std::string target;
        uint32_t connect_timeout_ms;  // the mute peer never lets the channel come up
        kavu_status_t status;
        bool runs_to_the_deadline;
    } rows[] = {
        {"call accepted, never answered", hanging.target(), 5000, KAVU_ERR_EAGAIN, true},
        {"connection accepted, not a byte sent", mute.target(), 0, KAVU_ERR_EAGAIN, true},
    };
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_ECHO, kTimeout);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SessionGuard session(row.target, session_options(row.connect_timeout_ms, kMarginMs));
        ASSERT_EQ(session.status(), KAVU_OK) << error_text_or("(null)");
        const Trace got = trace(session.get(), request);
        expect_failed(got, row.status, deadline + 2s);
        if (row.runs_to_the_deadline) {
            EXPECT_GE(got.took, deadline - 50ms) << "ended before its deadline";
        }
    }
    EXPECT_EQ(hanging.call_count(), 1);
    EXPECT_GE(mute.connections(), 1);
    kavu_pathtrace_destroy_request(&request);
    EXPECT_TRUE(no_leaks_now());
}

// A peer that answers the connection with something other than gRPC: a session that waits
// for the channel is refused with KAVU_ERR_CONNECT_FAIL at once, its error string naming the
// cause; one that does not wait gets the same status from its first trace, long before the
// trace's deadline, and the same cause as the call's failure text.
TEST(ElementFaults, NonGrpcSpeakerIsRefused)
{
    static constexpr char kNoise[] = "\x00\xff\x13\x37\x00\x00\x04\x01\xde\xad\xbe\xef garbage";
    const struct {
        const char *name;
        std::string bytes;
        const char *cause;
    } rows[] = {
        {"HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello",
         "the element is not a gRPC server: it ended the connection without speaking HTTP/2"},
        {"binary noise", std::string(kNoise, sizeof kNoise - 1),
         "the element is not a gRPC server: it does not speak HTTP/2"},
        {"closes at once", "",
         "the element closed the connection before speaking gRPC (it may speak TLS only)"},
    };
    constexpr uint16_t kTimeout = 20;  // seconds
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_ECHO, kTimeout);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        RawListener speaker(row.bytes, false);
        ASSERT_GT(speaker.port(), 0);

        network_element_t *element = reinterpret_cast<network_element_t *>(graph_sentinel());
        const kavu_element_options_t waiting = session_options(20000, 1000);  // refused long before
        EXPECT_EQ(kavu_network_element_connect(speaker.target().c_str(), &waiting, &element),
                  KAVU_ERR_CONNECT_FAIL);
        EXPECT_EQ(element, reinterpret_cast<network_element_t *>(graph_sentinel()));
        EXPECT_STREQ(kavu_pl_get_dynamic_errstr(), row.cause);

        SessionGuard session(speaker.target(), session_options(0, 1000));
        ASSERT_EQ(session.status(), KAVU_OK);
        expect_failed(trace(session.get(), request), KAVU_ERR_CONNECT_FAIL, std::chrono::seconds(kTimeout));
        EXPECT_STREQ(kavu_util_pl_ipc_last_error(), row.cause);  // the core's text of the call's failure
        EXPECT_GE(speaker.connections(), 1);
    }
    kavu_pathtrace_destroy_request(&request);
    EXPECT_TRUE(no_leaks_now());
}

// The element fails the call with each gRPC status code in turn: execution returns the
// status the code maps to, hands nothing over, sets no error string, and does not retry. A
// success without an answer ends as clearly.
TEST(ElementFaults, EveryGrpcStatusCode)
{
    using grpc::StatusCode;
    const struct {
        StatusCode code;
        kavu_status_t status;
    } rows[] = {
        {StatusCode::OK, KAVU_ERR_INCONSISTENCY},  // success, but the answer has no graph
        {StatusCode::CANCELLED, KAVU_ERR_IPC_FAILED},
        {StatusCode::UNKNOWN, KAVU_FAIL},
        {StatusCode::INVALID_ARGUMENT, KAVU_ERR_BAD_REQUEST},
        {StatusCode::DEADLINE_EXCEEDED, KAVU_ERR_EAGAIN},
        {StatusCode::NOT_FOUND, KAVU_ERR_NO_DATA},
        {StatusCode::ALREADY_EXISTS, KAVU_ERR_DUPLICATE},
        {StatusCode::PERMISSION_DENIED, KAVU_ERR_AAA_NO_AUTHOR_DATA},
        {StatusCode::RESOURCE_EXHAUSTED, KAVU_ERR_RESOURCE_BUSY},
        {StatusCode::FAILED_PRECONDITION, KAVU_ERR_SERVICE_DISABLED},
        {StatusCode::ABORTED, KAVU_ERR_EAGAIN},
        {StatusCode::OUT_OF_RANGE, KAVU_ERR_EXCEEDS_RANGE},
        {StatusCode::UNIMPLEMENTED, KAVU_ERR_NOT_SUPPORTED},
        {StatusCode::INTERNAL, KAVU_ERR_SYSTEM},
        {StatusCode::UNAVAILABLE, KAVU_ERR_CONNECT_FAIL},
        {StatusCode::DATA_LOSS, KAVU_ERR_INCONSISTENCY},
        {StatusCode::UNAUTHENTICATED, KAVU_ERR_AUTHEN_FAIL},
    };
    ScriptedElement element;
    ASSERT_TRUE(element.start());
    SessionGuard session(element.target(), session_options(5000, 5000));
    ASSERT_EQ(session.status(), KAVU_OK);
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_SYSTEM_MEMORY, 5);
    int calls = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "gRPC code " << static_cast<int>(row.code));
        element.fail(grpc::Status(row.code, "scripted failure"));
        expect_failed(trace(session.get(), request), row.status, 10s);
        EXPECT_EQ(element.call_count(), ++calls) << "the call was not made exactly once";
    }
    // The session is none the worse for it.
    element.answer(make_reply(2, PT_PROF_TYPE_SYSTEM_MEMORY));
    EXPECT_EQ(trace(session.get(), request, 2).status, KAVU_OK);
    kavu_pathtrace_destroy_request(&request);
    EXPECT_TRUE(no_leaks_now());
}

// An answer of exactly the session's max_receive_bytes is taken; one byte more is refused
// with KAVU_ERR_RESOURCE_BUSY, and the session goes on serving.
TEST(ElementFaults, AnswerAboveTheReceiveLimit)
{
    // Pad the first hop's host name until the answer is about 4 KiB and one more byte of
    // name makes it exactly one byte longer.
    wire::TraceResponse at_limit = make_reply(2, PT_PROF_TYPE_PERFMON);
    wire::TraceResponse above = at_limit;
    auto pad = [](wire::TraceResponse &reply, size_t length) {
        reply.mutable_hops(0)->set_hostname(std::string(length, 'h'));
        return reply.ByteSizeLong();
    };
    size_t length = 3900;
    while (pad(above, length + 1) != pad(at_limit, length) + 1 || at_limit.ByteSizeLong() < 4096) {
        ++length;
        ASSERT_LT(length, 8192u);
    }
    const auto limit = static_cast<uint32_t>(at_limit.ByteSizeLong());

    ScriptedElement element;
    ASSERT_TRUE(element.start());
    SessionGuard session(element.target(), session_options(5000, 5000, limit));
    ASSERT_EQ(session.status(), KAVU_OK);
    pathtrace_request_t *request = make_request(PT_PROF_TYPE_PERFMON, 5);

    element.answer(at_limit);
    EXPECT_EQ(trace(session.get(), request, 2).status, KAVU_OK) << "an answer of " << limit << " bytes";
    element.answer(above);
    expect_failed(trace(session.get(), request), KAVU_ERR_RESOURCE_BUSY, 10s);
    element.answer(make_reply(1, PT_PROF_TYPE_PERFMON));
    EXPECT_EQ(trace(session.get(), request, 1).status, KAVU_OK);
    EXPECT_EQ(element.call_count(), 3);
    kavu_pathtrace_destroy_request(&request);
    EXPECT_TRUE(no_leaks_now());
}

// The element goes away under a live session and comes back on the same address: the
// session goes CONNECTED -> RECONNECTING -> CONNECTED, a trace while it is away fails with
// KAVU_ERR_CONNECT_FAIL, and the next trace after its return succeeds.
TEST(ElementFaults, RestartUnderALiveSession)
{
    for (const bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix socket" : "TCP");
        ScriptedElement::Options options;
        options.unix_socket = unix_socket;
        ScriptedElement element(options);
        ASSERT_TRUE(element.start());
        element.answer(make_reply(3, PT_PROF_TYPE_SYSTEM_INTF));
        SessionGuard session(element.target(), session_options(5000, 1000));
        ASSERT_EQ(session.status(), KAVU_OK);
        network_element_t *ne = session.get();
        pathtrace_request_t *request = make_request(PT_PROF_TYPE_SYSTEM_INTF, 5);

        EXPECT_EQ(kavu_network_element_get_state(ne), KAVU_STATE_CONNECTED);
        EXPECT_EQ(trace(ne, request, 3).status, KAVU_OK);

        element.stop();
        EXPECT_TRUE(wait_for_state(ne, KAVU_STATE_RECONNECTING, 10s));
        expect_failed(trace(ne, request), KAVU_ERR_CONNECT_FAIL, 6s);

        ASSERT_TRUE(element.start());
        element.answer(make_reply(3, PT_PROF_TYPE_SYSTEM_INTF));
        EXPECT_TRUE(wait_for_state(ne, KAVU_STATE_CONNECTED, 15s));
        EXPECT_EQ(trace(ne, request, 3).status, KAVU_OK);
        EXPECT_EQ(element.call_count(), 2);
        kavu_pathtrace_destroy_request(&request);
    }
    EXPECT_TRUE(no_leaks_now());
}

}  // namespace
