/*
 * Folds the rounds of a repeated trace into running statistics per hop position, plus a short
 * event log. Each round enters through add() or add_unanswered(), which count it first so that
 * events carry its number. add() compares every hop with the one stored at its index, keeps or
 * restarts that entry, then passes the sample to measure(). Nothing is recomputed from stored
 * samples: mean, deviation, rates and trend come from the previous state alone, so rounds must
 * arrive in order.
 */
#include "watch_stats.hpp"

#include <cmath>

namespace kavu::tool {

std::string HopSample::identity() const
{
    return !host.empty() ? host : address.empty() ? "?" : address;
}

std::optional<double> HopStats::mean() const
{
    // Without a round trip, mean_ms is still its initial 0, which must not pass for a measurement.
    return rtts == 0 ? std::nullopt : std::optional<double>(mean_ms);
}

std::optional<double> HopStats::deviation() const
{
    // The population deviation of the round trips seen (0 for a single one).
    return rtts == 0 ? std::nullopt : std::optional<double>(std::sqrt(m2 / rtts));
}

namespace {

std::string describe(const std::string &host, const std::string &address)
{
    std::string text = !host.empty() ? host : address.empty() ? "?" : address;
    if (!host.empty() && !address.empty()) {
        text += " (" + address + ")";
    }
    return text;
}

HopStats fresh(const HopSample &hop)
{
    HopStats stats;
    stats.host = hop.host;
    stats.address = hop.address;
    return stats;
}

// Octets counted between two samples of a 32-bit counter, as bits per second.
std::optional<double> rate(std::optional<uint32_t> before, std::optional<uint32_t> now, int64_t seconds)
{
    // A collection time that stands still or goes back gives no rate.
    if (!before || !now || seconds <= 0) {
        return std::nullopt;
    }
    // From 4294967000 to 704 the unsigned difference is 1000 octets, so over 10 seconds the rate
    // is 800 bits per second.
    const uint32_t octets = *now - *before;  // modulo 2^32: one wrap between samples
    return static_cast<double>(octets) * 8.0 / static_cast<double>(seconds);
}

// Whether a round's hop is the one seen before: the same name and address; a hop without reply
// shows what it still names (an element's hop its name, a silent plain hop nothing), which is a
// lost round of the same hop, not a change.
bool same_hop(const HopStats &stats, const HopSample &hop)
{
    if (hop.replied) {
        // A hop that never answered before is named by its first reply.
        const bool unnamed =
            stats.replies == 0 && stats.address.empty() && (stats.host.empty() || stats.host == hop.host);
        return unnamed || (stats.host == hop.host && stats.address == hop.address);
    }
    // An empty field matches anything here, but a silent hop that names a different host or
    // address still counts as a change.
    return (hop.host.empty() || hop.host == stats.host) &&
           (hop.address.empty() || hop.address == stats.address);
}

void measure(HopStats &stats, const HopSample &hop)
{
    stats.sent += 1;
    // Only the plot series stops growing at the limit; the counts and running figures go on.
    if (stats.series.size() < HopStats::kSeriesKept) {
        stats.series.push_back(hop.replied ? hop.rtt_ms : std::nullopt);
    }
    if (hop.replied && hop.rtt_ms) {
        const double rtt = *hop.rtt_ms;
        stats.replies += 1;
        stats.rtts += 1;
        stats.last_ms = rtt;
        stats.best_ms = stats.best_ms ? std::min(*stats.best_ms, rtt) : rtt;
        stats.worst_ms = stats.worst_ms ? std::max(*stats.worst_ms, rtt) : rtt;
        // The mean must be updated between the two uses of the difference. Round trips of 10 and
        // 14 give deltas 10 and 4, means 10 and 12, and m2 of 0 and then 4 * 2 = 8, hence a
        // deviation of sqrt(8 / 2) = 2.
        const double delta = rtt - stats.mean_ms;
        stats.mean_ms += delta / stats.rtts;
        stats.m2 += delta * (rtt - stats.mean_ms);
    } else if (hop.replied) {
        // A reply without a round trip lowers the loss but leaves the mean and its divisor alone.
        stats.replies += 1;
    }

    if (hop.cpu_one_min) {
        if (stats.cpu_one_min) {
            stats.cpu_trend = *hop.cpu_one_min > *stats.cpu_one_min   ? 1
                              : *hop.cpu_one_min < *stats.cpu_one_min ? -1
                                                                      : 0;
        }
        stats.cpu_one_min = hop.cpu_one_min;
        stats.cpu_five_min = hop.cpu_five_min;
    }
    if (hop.memory_percent) {
        stats.memory_percent = hop.memory_percent;
    }
    if (hop.collected_at && (hop.octets_in || hop.octets_out)) {
        // Rounds may see the same collection time again; the rates and the baseline then stay as
        // they are.
        if (stats.sample_at && *hop.collected_at != *stats.sample_at) {
            const int64_t seconds = *hop.collected_at - *stats.sample_at;
            stats.bps_in = rate(stats.sample_in, hop.octets_in, seconds);
            stats.bps_out = rate(stats.sample_out, hop.octets_out, seconds);
        }
        if (!stats.sample_at || *hop.collected_at != *stats.sample_at) {
            // Both counters are replaced together with their time, so a counter absent now leaves
            // its direction without a rate at the next sample too.
            stats.sample_at = hop.collected_at;
            stats.sample_in = hop.octets_in;
            stats.sample_out = hop.octets_out;
        }
    }
}

}  // namespace

void WatchStats::note_event(std::string text)
{
    events_.push_back({rounds_, std::move(text)});
    while (events_.size() > kEventsKept) {
        events_.pop_front();
    }
}

void WatchStats::add_unanswered(bool refused, std::string text)
{
    rounds_ += 1;
    (refused ? refused_ : failed_) += 1;
    // Flags describe the latest round only, and this one saw no hops.
    for (auto &stats : hops_) {
        stats.changed = false;
    }
    note_event(std::move(text));
}

void WatchStats::add(const Round &round, std::optional<int64_t> port_state)
{
    rounds_ += 1;
    if (round.complete) {
        complete_ += 1;
        // A complete round that gives no port state clears the earlier one.
        port_state_ = port_state;
    }
    for (auto &stats : hops_) {
        stats.changed = false;
    }

    // Must run before the stored time is overwritten below. A round without the time keeps the old
    // one for later comparison.
    if (rounds_ > 1 && round.last_route_change && last_route_change_ &&
        *round.last_route_change != *last_route_change_) {
        note_event("the element's last route change moved");
    }
    if (round.last_route_change) {
        last_route_change_ = round.last_route_change;
    }

    for (std::size_t i = 0; i < round.hops.size(); ++i) {
        const HopSample &hop = round.hops[i];
        // The index can't pass the size, since each new position is appended before the next is
        // looked at.
        if (i == hops_.size()) {
            hops_.push_back(fresh(hop));
            if (rounds_ > 1) {
                hops_.back().changed = true;
                note_event("hop " + std::to_string(i + 1) + " appeared: " + describe(hop.host, hop.address));
            }
        } else if (same_hop(hops_[i], hop)) {
            // A silent hop keeps the stored name and address; a first reply fills them in.
            if (hop.replied) {
                hops_[i].host = hop.host;
                hops_[i].address = hop.address;
            }
        } else {
            const std::string before = describe(hops_[i].host, hops_[i].address);
            // Starting afresh drops the old hop's counts, series and octet baseline, so no rate is
            // taken across two different hops. The old label is taken beforehand for the event.
            hops_[i] = fresh(hop);
            hops_[i].changed = true;
            note_event("hop " + std::to_string(i + 1) + " changed: " + before + " -> " +
                       describe(hop.host, hop.address));
        }
        measure(hops_[i], hop);
    }
    // Positions past the new end lose their statistics; if the path grows again, they start from
    // zero.
    if (hops_.size() > round.hops.size()) {
        note_event("path shortened from " + std::to_string(hops_.size()) + " to " +
                   std::to_string(round.hops.size()) + " hops");
        hops_.resize(round.hops.size());
    }
}

}  // namespace kavu::tool
