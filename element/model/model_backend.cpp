#include "model_backend.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace kavu::emulator {

namespace {
// How often a slow node's wait looks whether its caller is still there.
constexpr auto kCancelPoll = std::chrono::milliseconds(10);
}  // namespace

ModelBackend::ModelBackend(Source source) : source_(std::move(source))
{
    seed_ = source_.fixed_clock ? static_cast<uint64_t>(*source_.fixed_clock)
                                : (uint64_t{std::random_device()()} << 32) ^ std::random_device()();
}

uint64_t ModelBackend::probe_seed(uint64_t key)
{
    uint64_t before = 0;
    {
        std::lock_guard lock(answers_mutex_);
        if (answers_.size() >= 4096 && answers_.count(key) == 0) {
            answers_.clear();  // bounded: many flows cost reproducibility of old ones, not memory
        }
        before = answers_[key]++;
    }
    return mix64(seed_ ^ key ^ (before * 0x9e3779b97f4a7c15ULL));
}

std::unique_ptr<ModelBackend> ModelBackend::create(Source source, std::string *error)
{
    std::unique_ptr<ModelBackend> backend(new ModelBackend(std::move(source)));
    if (!backend->reload(error)) {
        return nullptr;
    }
    return backend;
}

std::shared_ptr<const Network> ModelBackend::load() const
{
    if (!source_.topology_path.empty()) {
        return load_topology_file(source_.topology_path);
    }
    if (!source_.topology_text.empty()) {
        return load_topology_text(source_.topology_text, "topology text");
    }
    return load_builtin_topology();
}

int64_t ModelBackend::now() const
{
    if (source_.fixed_clock) {
        return *source_.fixed_clock;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool ModelBackend::reload(std::string *error)
{
    try {
        history_.push(load(), now());
        return true;
    } catch (const TopologyError &e) {
        if (error != nullptr) {
            *error = e.what();
        }
        return false;
    }
}

grpc::Status ModelBackend::trace(const TraceQuery &query, wire::TraceResponse *response)
{
    return trace_streaming(query, response, [](const wire::Hop &) {});
}

grpc::Status ModelBackend::trace_streaming(const TraceQuery &query, wire::TraceResponse *response,
                                           const HopSink &on_hop)
{
    return query.family == common::IpFamily::v6 ? answer(query, query.flow6, response, on_hop)
                                                : answer(query, query.flow, response, on_hop);
}

template <class FlowT>
grpc::Status ModelBackend::answer(const TraceQuery &query, const FlowT &flow, wire::TraceResponse *response,
                                  const HopSink &on_hop)
{
    // The model answers at once, well inside any budget, but for the nodes that are set to
    // answer slowly (answer_delay_ms): each of their hops comes that much later, and the
    // trace ends when the budget would run out before one of them.
    int64_t last_change = 0;
    std::shared_ptr<const Network> network;  // the one traced, even when a reload comes meanwhile
    const auto path = history_.trace_with_change(flow, &last_change, &network);
    write_answer(*network, path, query, now(), last_change, response,
                 network->varying_links ? probe_seed(flow_hash(flow)) : 0);
    for (int i = 0; i < response->hops_size(); ++i) {
        const auto at = static_cast<size_t>(response->hops(i).index() - 1);  // its place on the path
        const double delay_ms = network->nodes[path.hops[at].node].answer_delay_ms;
        if (delay_ms > 0) {
            const auto until = std::chrono::system_clock::now() +
                               std::chrono::microseconds(static_cast<int64_t>(delay_ms * 1000));
            // Waited in short steps, so that a caller that goes away ends the wait.
            for (auto now = std::chrono::system_clock::now(); now < std::min(until, query.deadline);
                 now = std::chrono::system_clock::now()) {
                if (query.cancelled && query.cancelled()) {
                    return grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away");
                }
                std::this_thread::sleep_until(std::min({until, query.deadline, now + kCancelPoll}));
            }
            if (until > query.deadline) {
                return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                    "the trace ran out of time after " + std::to_string(i) + " hops");
            }
        }
        on_hop(response->hops(i));
    }
    return grpc::Status::OK;
}

}  // namespace kavu::emulator
