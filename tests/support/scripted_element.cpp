/*
 * Runs a gRPC server inside the test process and lets the test decide how each Trace call ends. A
 * call enters through the nested Service, and serve() records it, waits out the delay and then
 * acts on the mode that was set when it was recorded. The setters, the records and the waits share
 * mutex_, so a test may change the script while calls are running, and changed_ wakes both tests
 * waiting for calls and calls waiting for a stop. start() and stop() use server_ and address_
 * without that lock, so they belong to one controlling thread. The builders at the end make
 * replies whose values follow from the hop number.
 */
#include "scripted_element.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kavu::test {

class ScriptedElement::Service final : public wire::PathTraceService::Service {
  public:
    // The pointer does not own: the element holds this service and stops the server in its
    // destructor, before its members go away.
    explicit Service(ScriptedElement *owner) : owner_(owner) {}

    grpc::Status Trace(grpc::ServerContext *context, const wire::TraceRequest *request,
                       wire::TraceResponse *reply) override
    {
        return owner_->serve(context, request, reply);
    }

    // Answers OK whatever the mode, and is neither recorded nor counted.
    grpc::Status Ping(grpc::ServerContext *, const wire::PingRequest *, wire::PingResponse *) override
    {
        return grpc::Status::OK;
    }

  private:
    ScriptedElement *owner_;
};

ScriptedElement::ScriptedElement() : ScriptedElement(Options{}) {}

ScriptedElement::ScriptedElement(Options options)
    : options_(std::move(options)), service_(std::make_unique<Service>(this)), reply_(make_reply(0, 0))
{
    if (options_.unix_socket) {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array. If it fails, address_ stays empty and start() reports that.
        char dir[] = "/tmp/kavu-element-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            temp_dir_ = dir;
            address_ = "unix:" + temp_dir_ + "/element.sock";
        }
    } else {
        // Port 0 lets the system pick a free port; start() then replaces it with the real one.
        address_ = "127.0.0.1:0";
    }
}

ScriptedElement::~ScriptedElement()
{
    // The server must be down before its socket is removed, and rmdir succeeds only on an empty
    // folder, hence the order.
    stop();
    if (!temp_dir_.empty()) {
        unlink((temp_dir_ + "/element.sock").c_str());
        rmdir(temp_dir_.c_str());
    }
}

bool ScriptedElement::start()
{
    if (server_) {
        return true;
    }
    if (address_.empty()) {
        std::fprintf(stderr, "ScriptedElement: no temporary folder for the unix socket\n");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // Left true after a stop(), this flag would end every delayed or hanging call of the
        // restarted server at once.
        stopping_ = false;
    }
    auto credentials = options_.credentials ? options_.credentials : grpc::InsecureServerCredentials();
    grpc::ServerBuilder builder;
    int bound = 0;
    // A unix socket has no port to report, so the bound port is requested, and checked below, for
    // TCP only.
    builder.AddListeningPort(address_, credentials, options_.unix_socket ? nullptr : &bound);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_ || (!options_.unix_socket && bound == 0)) {
        std::fprintf(stderr, "ScriptedElement: cannot listen on %s\n", address_.c_str());
        server_.reset();
        return false;
    }
    if (!options_.unix_socket) {
        port_ = bound;
        address_ = "127.0.0.1:" + std::to_string(port_);  // a restart binds the same port
    }
    return true;
}

void ScriptedElement::stop()
{
    if (!server_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiting call either sees the flag before it sleeps or is
        // asleep when the notification comes; otherwise the wake-up could be missed.
        stopping_ = true;
    }
    changed_.notify_all();
    // Calls still running after two seconds are cancelled. A custom handler does not watch
    // stopping_, so it has to return by itself before Wait() can finish.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
}

bool ScriptedElement::running() const
{
    return server_ != nullptr;
}

std::string ScriptedElement::target() const
{
    return address_;
}

int ScriptedElement::port() const
{
    return port_;
}

void ScriptedElement::answer(const wire::TraceResponse &reply)
{
    std::lock_guard lock(mutex_);
    mode_ = Mode::answer;
    reply_ = reply;
}

void ScriptedElement::fail(grpc::Status status)
{
    std::lock_guard lock(mutex_);
    mode_ = Mode::fail;
    status_ = std::move(status);
}

void ScriptedElement::hang()
{
    std::lock_guard lock(mutex_);
    mode_ = Mode::hang;
}

void ScriptedElement::handle(CallHandler handler)
{
    std::lock_guard lock(mutex_);
    mode_ = Mode::handler;
    handler_ = std::move(handler);
}

void ScriptedElement::set_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::optional<ReceivedCall> ScriptedElement::last_call() const
{
    std::lock_guard lock(mutex_);
    return last_;
}

int ScriptedElement::call_count() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

int ScriptedElement::connection_count() const
{
    std::lock_guard lock(mutex_);
    // A client that reconnects from another port counts again, while a connection that carried no
    // Trace call does not count.
    return static_cast<int>(peers_.size());
}

bool ScriptedElement::wait_for_calls(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // calls_ is never reset, so n is a total since construction: after three calls, pass 4 to wait
    // for the next one. It returns at once if the total is already reached.
    return changed_.wait_for(lock, timeout, [&] { return calls_ >= n; });
}

// Without a time in until, the wait ends only by stop or cancellation. Those are tested before the
// time limit, so true wins when both apply.
bool ScriptedElement::interrupted_wait(grpc::ServerContext *context,
                                       std::optional<std::chrono::steady_clock::time_point> until)
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_ || context->IsCancelled()) {
            return true;
        }
        auto now = std::chrono::steady_clock::now();
        if (until && now >= *until) {
            return false;
        }
        // Cancellation is not signalled through the condition variable: look again soon.
        auto step = now + std::chrono::milliseconds(20);
        // Sleeping releases the mutex, so setters and other calls can proceed. With a 50 ms limit
        // and no notification the loop looks again at about 20, 40 and 50 ms.
        changed_.wait_until(lock, until ? std::min(step, *until) : step);
    }
}

grpc::Status ScriptedElement::serve(grpc::ServerContext *context, const wire::TraceRequest *request,
                                    wire::TraceResponse *reply)
{
    ReceivedCall call;
    call.request = *request;
    call.peer = context->peer();
    for (const auto &[key, value] : context->client_metadata()) {
        // gRPC's string references need not end in a null character, so they are copied by length.
        // The multimap keeps repeated keys.
        call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    auto deadline = context->deadline();
    // A call without a deadline reports max(), and deadline_left then keeps its own max() default.
    if (deadline != std::chrono::system_clock::time_point::max()) {
        call.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::system_clock::now());
    }

    Mode mode;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        // Must come before the move below, which empties call.peer.
        peers_.insert(call.peer);
        last_ = std::move(call);
        ++calls_;
        // Taken under the same lock as the count, so a test that waits for this call and then
        // changes the mode or delay affects later calls only.
        mode = mode_;
        delay = delay_;
    }
    changed_.notify_all();

    if (delay.count() > 0 && interrupted_wait(context, std::chrono::steady_clock::now() + delay)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted element interrupted");
    }
    switch (mode) {
        case Mode::hang:
            // With no time limit this returns only when interrupted, so its result needs no check.
            interrupted_wait(context, std::nullopt);
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted element stopped");
        case Mode::fail: {
            std::lock_guard lock(mutex_);
            // Read now and not with the mode, so a fail() made during the delay changes what this
            // call returns.
            return status_;
        }
        case Mode::handler: {
            CallHandler handler;
            {
                std::lock_guard lock(mutex_);
                // Copied so that it runs without the lock; the handler may then call the element's
                // own methods, which would deadlock on a held mutex.
                handler = handler_;
            }
            return handler(*request, reply);
        }
        case Mode::answer:
            break;
    }
    std::lock_guard lock(mutex_);
    *reply = reply_;
    return grpc::Status::OK;
}

namespace {

void set_address(wire::IpAddress *address, const std::string &text)
{
    address->set_family(wire::ADDRESS_FAMILY_IPV4);
    address->set_address(text);
}

}  // namespace

// Takes the C library's profile number, which wire_enum shifts by one: 2 is sent as 3.
wire::Hop make_hop(int index, int profile_type)
{
    const std::string n = std::to_string(index);
    const auto i = static_cast<uint32_t>(index);
    wire::Hop hop;
    hop.set_hostname("hop" + n);
    hop.set_node_type(wire_enum<wire::NodeType>(1));
    hop.set_index(i);
    // Index must not exceed 64, because the subtraction is unsigned and would wrap.
    hop.set_ttl(64 - i);
    hop.set_rtt_ms(10 * i);
    // The extra 58 keeps this from being just the millisecond value times 1000: hop 3 has 30 ms
    // and 30058 us.
    hop.set_rtt_us(10000 * i + 58);
    hop.set_status(wire_enum<wire::NodeStatus>(0));
    hop.set_profile_type(wire_enum<wire::ProfileType>(profile_type));
    auto *echo = hop.mutable_echo();
    set_address(echo->mutable_reachability_address(), "10.0." + n + ".1");
    echo->set_ingress_interface("Gi0/" + n);
    echo->set_egress_interface("Gi1/" + n);

    const int64_t stamp = 1700000000 + index;
    // At most one measurement is added; 0 or an unlisted number leaves the hop with its echo only.
    switch (profile_type) {
        case 1: {
            auto *cpu = hop.mutable_cpu();
            cpu->set_collection_time(stamp);
            cpu->set_one_minute_percent(10 + i);
            cpu->set_five_minute_percent(20 + i);
            break;
        }
        case 2: {
            auto *intf = hop.mutable_interface();
            intf->set_collection_time(stamp);
            // Different multiples tell the fields apart: hop 2 gets 2000 and 4000 octets, 2 and 4
            // errored packets, 6 and 8 discarded ones.
            intf->set_ingress_octets(1000 * i);
            intf->set_egress_octets(2000 * i);
            intf->set_ingress_errored_packets(i);
            intf->set_egress_errored_packets(2 * i);
            intf->set_ingress_discarded_packets(3 * i);
            intf->set_egress_discarded_packets(4 * i);
            intf->set_ingress_speed_kbps(1000000);
            intf->set_egress_speed_kbps(10000000);
            break;
        }
        case 3: {
            auto *mem = hop.mutable_memory();
            mem->set_collection_time(stamp);
            mem->set_used_percent(30 + i);
            break;
        }
        case 4: {
            auto *perf = hop.mutable_perfmon();
            set_address(perf->mutable_source(), "192.168.1.10");
            set_address(perf->mutable_destination(), "192.168.2.20");
            perf->set_source_port(80);
            perf->set_destination_port(443);
            perf->set_collection_time(stamp);
            perf->set_loss_of_measurement_confidence(0);
            perf->set_media_stop_event(false);
            perf->set_dropped_packets(i);
            // Bytes and packets grow together, so each hop averages 1000 bytes per packet.
            perf->set_bytes(100000 * i);
            perf->set_packets(100 * i);
            perf->set_byte_rate(5000 * i);
            perf->set_forwarding_status("Forwarded");
            perf->set_dscp(46);
            perf->set_ttl(64 - i);
            perf->set_flow_count(1);
            perf->set_direction(wire_enum<wire::FlowDirection>(1));
            perf->set_protocol(wire::IP_PROTOCOL_TCP);
            break;
        }
        default:
            break;
    }
    return hop;
}

wire::TraceResponse make_reply(int hops, int profile_type)
{
    wire::TraceResponse reply;
    reply.set_route_index(1);
    reply.set_profile(wire_enum<wire::ProfileType>(profile_type));
    reply.set_route_status(wire_enum<wire::RouteStatus>(0));
    reply.set_traceroute_status(wire_enum<wire::TracerouteStatus>(0));
    reply.set_nodes_successful(static_cast<uint32_t>(hops));
    reply.set_nodes_errored(0);
    reply.set_nodes_no_data(0);
    reply.set_non_pathtrace_nodes(0);
    reply.set_collection_time(1700000000);
    reply.set_last_route_change_time(1690000000);
    // Counting starts at 1, so no hop has all-zero counters: make_reply(2, 1) gives one-minute CPU
    // loads of 11 and 12 percent.
    for (int i = 1; i <= hops; ++i) {
        *reply.add_hops() = make_hop(i, profile_type);
    }
    return reply;
}

}  // namespace kavu::test
