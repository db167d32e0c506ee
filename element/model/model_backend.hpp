// The model backend: answers trace queries from a modelled network (a topology file, a
// topology text or the built-in network), keeping the loads it has seen for the
// last-route-change timestamp.
#ifndef KAVU_ELEMENT_MODEL_BACKEND_HPP
#define KAVU_ELEMENT_MODEL_BACKEND_HPP

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "answer.hpp"
#include "backend.hpp"

namespace kavu::emulator {

class ModelBackend final : public Backend {
  public:
    struct Source {
        std::string topology_path;  // empty: topology_text, or the built-in network when that is empty too
        std::string topology_text;
        std::optional<int64_t> fixed_clock;  // every answer at this time (seconds since the epoch)
    };
    // Loads the network; null with "FILE:LINE: problem" in *error when it is refused.
    static std::unique_ptr<ModelBackend> create(Source source, std::string *error);

    grpc::Status trace(const TraceQuery &query, wire::TraceResponse *response) override;
    grpc::Status trace_streaming(const TraceQuery &query, wire::TraceResponse *response,
                                 const HopSink &on_hop) override;
    bool reload(std::string *error) override;
    // The model honours the TTLs of traceroute's options: a path walked from first_ttl to
    // max_ttl. It sends no probes, so it has none to time, repeat, mark or send from an
    // interface.
    unsigned probe_options() const override { return kProbeFirstTtl | kProbeMaxTtl; }
    // The model traces flows of both families, each over its side of the network.
    unsigned families() const override { return kTraceIpv4 | kTraceIpv6; }

  private:
    explicit ModelBackend(Source source);
    std::shared_ptr<const Network> load() const;
    int64_t now() const;
    // The seed of the probes' fates of a flow's next answer: from the backend's seed, the flow
    // and how many answers of that flow came before, so that under a fixed clock (whose
    // seconds are the seed) the n-th answer of a flow is the same in every run.
    uint64_t probe_seed(uint64_t flow_hash);
    // The answer of one flow of either family.
    template <class FlowT>
    grpc::Status answer(const TraceQuery &query, const FlowT &flow, wire::TraceResponse *response,
                        const HopSink &on_hop);

    Source source_;
    NetworkHistory history_;
    uint64_t seed_ = 0;
    std::mutex answers_mutex_;
    std::unordered_map<uint64_t, uint64_t> answers_;  // flow hash -> answers given (bounded)
};

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_MODEL_BACKEND_HPP
