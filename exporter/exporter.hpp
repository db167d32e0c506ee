// kavu-exporter: a Prometheus multi-target exporter. A scrape of /probe names a flow (and an
// element, or a module of the configuration that names one) and gets back one trace of that
// flow, or all its equal-cost paths, as metrics in the Prometheus text format. Prometheus
// schedules the probes, stores the series and alerts; the exporter keeps no state between
// scrapes but its own counters (/metrics).
#ifndef KAVU_EXPORTER_HPP
#define KAVU_EXPORTER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kavu/pathtrace.hpp"

namespace kavu::exporter {

// A named set of probe settings from the configuration file. Credentials and TLS material
// come only from here, never from a scrape's URL.
struct Module {
    std::string element{};  // the element's target; empty: the scrape names it
    Profile profile = Profile::echo;
    Protocol protocol = Protocol::tcp;
    std::chrono::seconds timeout{10};
    bool all_paths = false;
    PathsOptions paths{};
    ConnectOptions connect{};
};

struct Config {
    std::map<std::string, Module> modules{};
};

// Reads the configuration file (YAML); throws std::runtime_error naming the file, the line and
// what is wrong. A module's credentials_file holds "user NAME" and "password SECRET" lines, or
// "token SECRET".
Config load_config(const std::string &path);

// One probe as a scrape asks for it: a flow of either family (an IPv4 one is traced with the
// IPv4 requests, an IPv6 one with the flows of either family).
struct Probe {
    std::string element;
    IpFlow flow;
    Module settings;
};

// Reads a probe from a scrape's arguments (get(name) gives an argument, or nullopt) and the
// configuration; on a bad request returns nullopt with the reason in *error.
std::optional<Probe> probe_from_arguments(const Config &config,
                                          const std::function<std::optional<std::string>(const char *)> &get,
                                          std::string *error);

// The timeout of a probe: the module's, shortened to fit Prometheus' scrape timeout (the
// X-Prometheus-Scrape-Timeout-Seconds header) less half a second for the answer, never below
// one second.
std::chrono::seconds probe_timeout(std::chrono::seconds module_timeout,
                                   const std::optional<std::string> &header);

// Identity of a path: a number (below 2^52, exact in a float) of its routers' names and
// addresses in order; another router anywhere on the path gives another number.
uint64_t path_identity(const std::vector<std::pair<std::string, std::string>> &routers);

// The metrics of one trace (the text format, version 0.0.4), of an IPv4 flow or of either
// family.
std::string render_trace(const Trace &trace, double duration_seconds);
std::string render_trace(const FlowTrace &trace, double duration_seconds);
// The metrics of an enumeration of every path.
std::string render_paths(const Paths &paths, double duration_seconds);
// The metrics of a probe that failed: success 0, and the failure in a label.
std::string render_failure(const std::string &reason, double duration_seconds);

// Runs probes, at most max_in_flight at once, and keeps the exporter's own counters.
class Prober {
  public:
    explicit Prober(unsigned max_in_flight) : max_in_flight_(max_in_flight) {}

    struct Answer {
        int http_status = 200;
        std::string body;
    };
    // Runs the probe within timeout; a probe over the bound is refused with 503.
    Answer run(const Probe &probe, std::chrono::seconds timeout);
    // The exporter's own metrics.
    std::string metrics() const;

  private:
    const unsigned max_in_flight_;
    std::atomic<unsigned> in_flight_{0};
    std::atomic<uint64_t> succeeded_{0}, failed_{0}, refused_{0};
};

// Escapes a label value for the text format: backslash, double quote and newline.
std::string escape_label(const std::string &value);

}  // namespace kavu::exporter

#endif  // KAVU_EXPORTER_HPP
