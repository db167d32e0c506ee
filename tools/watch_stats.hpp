// The statistics of a watched path: one round per trace of the same flow, kept per hop
// position, as a live view and its report print them.
//
// A hop that replied (it has a round trip, whatever its status or data) is a reply; only a
// hop that gave no reply is lost. A round whose call the element refused, or whose call
// failed, measured no hop: it is counted apart (refused, failed), never as loss. Round trips are kept as
// last, mean, best, worst and standard deviation (Welford's running form). Interface rates come from
// successive samples of the element's 32-bit octet counters (the difference taken modulo 2^32,
// so one wrap between samples is handled) over the difference of their collection times; a CPU
// value is shown with its trend against the previous sample. A round whose hop list differs
// from the previous round's, or whose last-route-change time moved, is a route change: the
// changed hops are flagged and an event is kept in a short log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace kavu::tool {

// One hop of one round, as the trace reported it.
struct HopSample {
    std::string host;      // the hop's name, "" when it has none
    std::string address;   // its reachability address, "" when it has none
    bool replied = false;  // the hop replied: it has a round trip
    std::optional<double> rtt_ms;
    std::optional<int64_t> collected_at;  // the profile's collection time, seconds
    std::optional<uint32_t> octets_in, octets_out;
    std::optional<unsigned> cpu_one_min, cpu_five_min;
    std::optional<unsigned> memory_percent;

    // The hop's identity: its name, else its address, else "?".
    std::string identity() const;
};

struct Round {
    std::vector<HopSample> hops;
    std::optional<int64_t> last_route_change;
    bool complete = false;  // the route was reported complete
};

struct HopStats {
    std::string host, address;
    unsigned sent = 0, replies = 0, rtts = 0;  // rtts: replies that carried a round trip
    std::optional<double> last_ms, best_ms, worst_ms;
    double mean_ms = 0, m2 = 0;  // running mean and sum of squared deviations
    std::optional<double> bps_in, bps_out;
    std::optional<unsigned> cpu_one_min, cpu_five_min, memory_percent;
    int cpu_trend = 0;     // -1 falling, 0 steady or unknown, +1 rising
    bool changed = false;  // the hop at this position changed in the latest round
    // The round trip of each round since the hop took this position, for a plot; nullopt for a
    // round it gave no reply. At most kSeriesKept rounds, the first ones.
    static constexpr std::size_t kSeriesKept = 10000;
    std::vector<std::optional<double>> series;

    unsigned lost() const { return sent - replies; }
    double loss_percent() const { return sent == 0 ? 0.0 : 100.0 * lost() / sent; }
    std::optional<double> mean() const;
    std::optional<double> deviation() const;

    // The previous interface sample, for the rates.
    std::optional<int64_t> sample_at;
    std::optional<uint32_t> sample_in, sample_out;
};

struct Event {
    unsigned round;  // 1 for the first round
    std::string text;
};

class WatchStats {
  public:
    static constexpr std::size_t kEventsKept = 8;

    // port_state: the destination port's state that the round's trace gave (a
    // pathtrace_port_state_e), kept when the round is complete.
    void add(const Round &round, std::optional<int64_t> port_state = std::nullopt);

    // A round whose call did not give a trace: refused (the element was busy) or failed
    // otherwise. It counts as a round and is kept among the events; no hop is measured.
    void add_unanswered(bool refused, std::string text);

    unsigned rounds() const { return rounds_; }
    unsigned complete_rounds() const { return complete_; }
    unsigned refused_rounds() const { return refused_; }
    unsigned failed_rounds() const { return failed_; }
    const std::vector<HopStats> &hops() const { return hops_; }
    const std::deque<Event> &events() const { return events_; }
    // The destination port's state that the latest complete round gave; nullopt before one.
    std::optional<int64_t> port_state() const { return port_state_; }
    // Keeps an event of the latest round (a failed call, say) in the log.
    void note_event(std::string text);

  private:
    unsigned rounds_ = 0, complete_ = 0, refused_ = 0, failed_ = 0;
    std::vector<HopStats> hops_;
    std::deque<Event> events_;
    std::optional<int64_t> last_route_change_;
    std::optional<int64_t> port_state_;
};

}  // namespace kavu::tool
