#include "scripted_element.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kavu::test {

class ScriptedElement::Service final : public wire::PathTrace::Service {
public:
    explicit Service(ScriptedElement *owner) : owner_(owner) {}

    grpc::Status ExecuteRequest(grpc::ServerContext *context, const wire::ExecuteRequestCall *request,
                                wire::ExecuteRequestReply *reply) override
    {
        return owner_->serve(context, request, reply);
    }

    grpc::Status Ping(grpc::ServerContext *, const wire::EmptyCall *, wire::EmptyCall *) override
    {
        return grpc::Status::OK;
    }

private:
    ScriptedElement *owner_;
};

ScriptedElement::ScriptedElement() : ScriptedElement(Options{}) {}

ScriptedElement::ScriptedElement(Options options)
    : options_(std::move(options)), service_(std::make_unique<Service>(this)),
      reply_(make_reply(0, 0))
{
    if (options_.unix_socket) {
        char dir[] = "/tmp/kavu-element-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            temp_dir_ = dir;
            address_ = "unix:" + temp_dir_ + "/element.sock";
        }
    } else {
        address_ = "127.0.0.1:0";
    }
}

ScriptedElement::~ScriptedElement()
{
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
        stopping_ = false;
    }
    auto credentials = options_.credentials ? options_.credentials : grpc::InsecureServerCredentials();
    grpc::ServerBuilder builder;
    int bound = 0;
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
        address_ = "127.0.0.1:" + std::to_string(port_); // a restart binds the same port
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
        stopping_ = true;
    }
    changed_.notify_all();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
}

bool ScriptedElement::running() const { return server_ != nullptr; }

std::string ScriptedElement::target() const { return address_; }

int ScriptedElement::port() const { return port_; }

void ScriptedElement::answer(const wire::ExecuteRequestReply &reply)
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

bool ScriptedElement::wait_for_calls(int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_ >= n; });
}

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
        changed_.wait_until(lock, until ? std::min(step, *until) : step);
    }
}

grpc::Status ScriptedElement::serve(grpc::ServerContext *context, const wire::ExecuteRequestCall *request,
                                    wire::ExecuteRequestReply *reply)
{
    ReceivedCall call;
    call.request = *request;
    for (const auto &[key, value] : context->client_metadata()) {
        call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    auto deadline = context->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
        call.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::system_clock::now());
    }

    Mode mode;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        last_ = std::move(call);
        ++calls_;
        mode = mode_;
        delay = delay_;
    }
    changed_.notify_all();

    if (delay.count() > 0 && interrupted_wait(context, std::chrono::steady_clock::now() + delay)) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted element interrupted");
    }
    switch (mode) {
    case Mode::hang:
        interrupted_wait(context, std::nullopt);
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted element stopped");
    case Mode::fail: {
        std::lock_guard lock(mutex_);
        return status_;
    }
    case Mode::handler: {
        CallHandler handler;
        {
            std::lock_guard lock(mutex_);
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

void set_address(wire::NetworkAddressIDL *address, const std::string &text)
{
    address->set_family(2);
    address->set_addr(text);
}

} // namespace

wire::PathTraceNodeIDL make_hop(int index, int profile_type)
{
    const std::string n = std::to_string(index);
    wire::PathTraceNodeIDL hop;
    hop.set_hostname("hop" + n);
    hop.set_node_type(1);
    hop.set_node_index(index);
    hop.set_ip_ttl(64 - index);
    hop.set_rtt(10 * index);
    hop.set_node_status(0);

    auto *profiles = hop.mutable_profiles();
    profiles->set_profile_type(profile_type);
    auto *echo = profiles->mutable_echoprofile();
    set_address(echo->mutable_reachability_addr(), "10.0." + n + ".1");
    echo->set_ingress_intf_name("Gi0/" + n);
    echo->set_egress_intf_name("Gi1/" + n);

    const int64_t stamp = 1700000000 + index;
    switch (profile_type) {
    case 1: {
        auto *cpu = profiles->mutable_cpuprofile();
        cpu->set_collection_timestamp(stamp);
        cpu->set_one_min_cpu_util(10 + index);
        cpu->set_five_min_cpu_util(20 + index);
        break;
    }
    case 2: {
        auto *intf = profiles->mutable_intfprofile();
        intf->set_collection_timestamp(stamp);
        intf->set_octet_input_ingress(1000 * index);
        intf->set_octet_output_egress(2000 * index);
        intf->set_pkts_errored_ingress(index);
        intf->set_pkts_errored_egress(2 * index);
        intf->set_pkts_discarded_ingress(3 * index);
        intf->set_pkts_discarded_egress(4 * index);
        intf->set_ingress_intf_speed(1000000);
        intf->set_egress_intf_speed(10000000);
        break;
    }
    case 3: {
        auto *mem = profiles->mutable_memprofile();
        mem->set_collection_timestamp(stamp);
        mem->set_proc_mem_util(30 + index);
        break;
    }
    case 4: {
        auto *perf = profiles->mutable_perfmonprofile();
        set_address(perf->mutable_src_ip(), "192.168.1.10");
        set_address(perf->mutable_dst_ip(), "192.168.2.20");
        perf->set_src_port(20480); // port 80 as the bytes 0 and 80, read little-endian
        perf->set_dst_port(-17663); // port 443 likewise
        perf->set_collection_timestamp(stamp);
        perf->set_loss_of_measurement_confidence(0);
        perf->set_media_stop_event_occured(0);
        perf->set_ip_packet_drop_count(index);
        perf->set_ip_byte_count(100000 * index);
        perf->set_ip_packet_count(100 * index);
        perf->set_ip_byte_rate(5000 * index);
        perf->set_route_fwd_status("Forwarded");
        perf->set_ip_dscp(46);
        perf->set_ip_ttl(64 - index);
        perf->set_flow_count(1);
        perf->set_flow_dirn(1);
        perf->set_protocol(6);
        break;
    }
    default:
        break;
    }
    return hop;
}

wire::ExecuteRequestReply make_reply(int hops, int profile_type)
{
    wire::ExecuteRequestReply reply;
    auto *graph = reply.mutable_graph();
    graph->set_route_index(1);
    graph->set_profile(profile_type);
    graph->set_route_status(0);
    graph->set_traceroute_status(0);
    graph->set_nodes_successful(hops);
    graph->set_nodes_errored(0);
    graph->set_nodes_no_data(0);
    graph->set_non_pt_nodes(0);
    graph->set_collection_timestamp(1700000000);
    graph->set_last_route_change_timestamp(1690000000);
    auto *list = graph->mutable_node_list();
    for (int i = 1; i <= hops; ++i) {
        *list->add_entries()->mutable_hop() = make_hop(i, profile_type);
    }
    return reply;
}

} // namespace kavu::test
