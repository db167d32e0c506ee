// One probe: a session to the element, one trace (or every path), the metrics; at most a
// bounded number at once.
#include <optional>
#include <string>

#include "exporter.hpp"

namespace kavu::exporter {

namespace {

// Holds one of the prober's places while alive; none when all are taken.
class Place {
  public:
    Place(std::atomic<unsigned> &in_flight, unsigned bound) : in_flight_(in_flight)
    {
        unsigned now = in_flight_.load();
        while (now < bound) {
            if (in_flight_.compare_exchange_weak(now, now + 1)) {
                held_ = true;
                return;
            }
        }
    }
    ~Place()
    {
        if (held_) {
            in_flight_.fetch_sub(1);
        }
    }
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    bool held() const { return held_; }

  private:
    std::atomic<unsigned> &in_flight_;
    bool held_ = false;
};

}  // namespace

Prober::Answer Prober::run(const Probe &probe, std::chrono::seconds timeout)
{
    const Place place(in_flight_, max_in_flight_);
    if (!place.held()) {
        refused_.fetch_add(1);
        return {503, "the exporter runs " + std::to_string(max_in_flight_) +
                         " probes at once already (--max-probes); try again later\n"};
    }
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    try {
        ConnectOptions connect = probe.settings.connect;
        // The channel's wait and the call's margin come out of the scrape's time too.
        connect.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5));
        connect.call_margin = std::chrono::seconds(1);
        const Element element = Element::connect(probe.element, connect);
        std::string body;
        // An IPv4 flow goes through the IPv4 requests, as it always did; an IPv6 one through
        // the flows of either family.
        const std::optional<Flow> v4 =
            probe.flow.source.v4() && probe.flow.destination.v4()
                ? std::optional<Flow>(
                      Flow{*probe.flow.source.v4(), *probe.flow.destination.v4(), probe.flow.protocol})
                : std::nullopt;
        const auto &settings = probe.settings;
        if (settings.all_paths) {
            body = render_paths(
                v4 ? element.enumerate_paths(*v4, settings.profile, timeout, settings.paths)
                   : element.enumerate_paths(probe.flow, settings.profile, timeout, settings.paths),
                elapsed());
        } else if (v4) {
            body = render_trace(element.trace(*v4, settings.profile, timeout), elapsed());
        } else {
            body = render_trace(element.trace(probe.flow, settings.profile, timeout), elapsed());
        }
        succeeded_.fetch_add(1);
        return {200, std::move(body)};
    } catch (const Error &e) {
        failed_.fetch_add(1);
        return {200, render_failure(e.what(), elapsed())};
    }
}

std::string Prober::metrics() const
{
    std::string out;
    out += "# HELP kavu_exporter_probes_total Probes run, by their outcome.\n";
    out += "# TYPE kavu_exporter_probes_total counter\n";
    out += "kavu_exporter_probes_total{result=\"success\"} " + std::to_string(succeeded_.load()) + "\n";
    out += "kavu_exporter_probes_total{result=\"failure\"} " + std::to_string(failed_.load()) + "\n";
    out += "kavu_exporter_probes_total{result=\"refused\"} " + std::to_string(refused_.load()) + "\n";
    out += "# HELP kavu_exporter_probes_in_flight Probes running now.\n";
    out += "# TYPE kavu_exporter_probes_in_flight gauge\n";
    out += "kavu_exporter_probes_in_flight " + std::to_string(in_flight_.load()) + "\n";
    out += "# HELP kavu_exporter_probes_max Most probes run at once (--max-probes).\n";
    out += "# TYPE kavu_exporter_probes_max gauge\n";
    out += "kavu_exporter_probes_max " + std::to_string(max_in_flight_) + "\n";
    return out;
}

}  // namespace kavu::exporter
