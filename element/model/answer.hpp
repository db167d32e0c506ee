// Inside the emulator: checking a request, measuring the hops of a path and writing the answer.
#ifndef KAVU_ELEMENT_ANSWER_HPP
#define KAVU_ELEMENT_ANSWER_HPP

#include <grpcpp/grpcpp.h>

#include <deque>
#include <memory>
#include <mutex>

#include "backend.hpp"
#include "kavu_emulator.hpp"
#include "pathtrace.pb.h"

namespace kavu::emulator {

// Checks every field that the answer depends on; INVALID_ARGUMENT names the first bad one.
grpc::Status check_request(const wire::TraceRequest &request, TraceQuery *query);
// Checks traceroute's options of a request (part of check_request): ranges, and which are asked.
grpc::Status check_probe_options(const wire::TraceRequest &request, TraceQuery *query);
// INVALID_ARGUMENT naming the flow's family when it is not among families (the backend's
// TraceFamily bits); OK when it is.
grpc::Status refuse_unfamiliar(const TraceQuery &query, unsigned families);
// UNIMPLEMENTED naming the first option the query asks for that is not among honoured (the
// backend's ProbeOption bits); OK when there is none.
grpc::Status refuse_unhonoured(const TraceQuery &query, unsigned honoured);

// The summary and hops of path, measured at time now. A network whose links have jitter or
// loss draws its probes' fates from probe_seed (see probe_fates).
// The flow is query's of path's family.
void write_answer(const Network &network, const Path &path, const TraceQuery &query, int64_t now,
                  int64_t last_route_change, wire::TraceResponse *response, uint64_t probe_seed = 0);
void write_answer(const Network &network, const Path6 &path, const TraceQuery &query, int64_t now,
                  int64_t last_route_change, wire::TraceResponse *response, uint64_t probe_seed = 0);

// The networks loaded so far (newest last, a few kept), for the last-route-change timestamp:
// the time of the newest load that changed the flow's path, or of the oldest kept load.
class NetworkHistory {
  public:
    void push(std::shared_ptr<const Network> network, int64_t loaded_at);
    std::shared_ptr<const Network> current() const;
    // Traces query's flow in the current network; *last_change as above. *network (when not
    // null) is the network traced, which a concurrent push does not change.
    Path trace_with_change(const Flow &flow, int64_t *last_change,
                           std::shared_ptr<const Network> *network = nullptr) const;
    Path6 trace_with_change(const Flow6 &flow, int64_t *last_change,
                            std::shared_ptr<const Network> *network = nullptr) const;

  private:
    template <class FlowT>
    auto trace_of(const FlowT &flow, int64_t *last_change, std::shared_ptr<const Network> *network) const;
    struct Entry {
        std::shared_ptr<const Network> network;
        int64_t loaded_at;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
};

// Printable ASCII only, at most limit characters: text from a client goes into log lines and
// error messages.
std::string printable(const std::string &text, size_t limit = 64);

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_ANSWER_HPP
