// A network element scripted by the test: a gRPC server of the PathTraceService inside the
// test process, bound to loopback (127.0.0.1, a port the system picks) or to a unix socket in
// a private temporary folder. Each test sets what the element does with the next calls:
// answer with a given reply, fail with a given gRPC status, hang until stopped, or run a
// handler of its own; every call is recorded (request and client metadata).
//
// The element can be stopped and started again on the same address, so that a client's
// channel sees it go down and come back.
#ifndef KAVU_TESTS_SCRIPTED_ELEMENT_HPP
#define KAVU_TESTS_SCRIPTED_ELEMENT_HPP

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pathtrace.grpc.pb.h"
#include "pathtrace.pb.h"

namespace kavu::test {

namespace wire = kavu::pathtrace::v1;

// One call the element received.
struct ReceivedCall {
    wire::TraceRequest request;
    // Client metadata, keys in lower case as gRPC delivers them.
    std::multimap<std::string, std::string> metadata;
    // Time left until the call's deadline when it arrived (max() when it had none).
    std::chrono::milliseconds deadline_left{std::chrono::milliseconds::max()};
    // The client's end of the connection that carried the call, as gRPC names it
    // ("ipv4:127.0.0.1:PORT"): calls over one connection share it.
    std::string peer;
};

// Custom behaviour: fills reply and returns the status to send.
using CallHandler = std::function<grpc::Status(const wire::TraceRequest &, wire::TraceResponse *)>;

class ScriptedElement {
  public:
    struct Options {
        bool unix_socket = false;  // listen on a unix socket instead of 127.0.0.1
        // Server credentials; null means clear text.
        std::shared_ptr<grpc::ServerCredentials> credentials;
    };

    ScriptedElement();
    explicit ScriptedElement(Options options);
    ~ScriptedElement();
    ScriptedElement(const ScriptedElement &) = delete;
    ScriptedElement &operator=(const ScriptedElement &) = delete;

    // Starts serving; after a stop() it serves again on the same address. Returns false when
    // the server could not be started (the reason is printed to standard error).
    bool start();
    // Stops serving: wakes hanging calls (they fail with UNAVAILABLE) and shuts the server
    // down. Safe to call when stopped.
    void stop();
    bool running() const;

    // The target a client connects to: "127.0.0.1:PORT" or "unix:PATH". Known after the
    // first start().
    std::string target() const;
    int port() const;

    // Behaviour of the following calls (each replaces the previous one). The default is
    // answer(make_reply(0, 0)).
    void answer(const wire::TraceResponse &reply);
    void fail(grpc::Status status);
    void hang();  // accepts the call and never answers until the call is cancelled or stop()
    void handle(CallHandler handler);
    // Wait before acting on each call (0: none). Cut short by the call's cancellation or stop().
    void set_delay(std::chrono::milliseconds delay);

    // The last call received, if any, and the number of calls received so far.
    std::optional<ReceivedCall> last_call() const;
    int call_count() const;
    // The number of connections that have carried calls since the element was made (distinct
    // peers of the calls received): the element's own count, which no other program's
    // connections can disturb.
    int connection_count() const;
    // Waits up to timeout until at least n calls have arrived.
    bool wait_for_calls(int n, std::chrono::milliseconds timeout) const;

  private:
    class Service;
    enum class Mode { answer, fail, hang, handler };

    grpc::Status serve(grpc::ServerContext *context, const wire::TraceRequest *request,
                       wire::TraceResponse *reply);
    // Waits until the deadline, the call's cancellation or stop(); true if stopped or cancelled.
    bool interrupted_wait(grpc::ServerContext *context,
                          std::optional<std::chrono::steady_clock::time_point> until);

    Options options_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<grpc::Server> server_;
    std::string address_;   // listening address used by start()
    std::string temp_dir_;  // for the unix socket
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Mode mode_ = Mode::answer;
    wire::TraceResponse reply_;
    grpc::Status status_;
    CallHandler handler_;
    std::chrono::milliseconds delay_{0};
    std::optional<ReceivedCall> last_;
    int calls_ = 0;
    std::set<std::string> peers_;
};

// The wire value of a path-trace enumeration's C library value (C value + 1 from 0 up, the
// value itself below 0), as pathtrace.proto numbers them.
template <class E>
E wire_enum(int c_value)
{
    return static_cast<E>(c_value >= 0 ? c_value + 1 : c_value);
}

// Typical replies. make_reply(n, profile_type) answers with n hops, each carrying every
// field, its echo and the measurement of profile_type (0 echo only, 1 CPU, 2 interface,
// 3 memory, 4 performance monitor); hop i (from 1) is named "hop<i>", has index i, ttl
// 64 - i, rtt 10 * i ms (10 * i + 0.058 ms in rtt_us) and reachability address 10.0.<i>.1, node type 1 and
// status 0 (C values).
wire::TraceResponse make_reply(int hops, int profile_type);
// One hop as make_reply builds it.
wire::Hop make_hop(int index, int profile_type);

}  // namespace kavu::test

#endif  // KAVU_TESTS_SCRIPTED_ELEMENT_HPP
