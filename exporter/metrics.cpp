// The Prometheus text format of a trace, of an enumeration of paths and of a failed probe.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exporter.hpp"
#include "pathtrace_names.h"

namespace kavu::exporter {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Families in the order they were first named, each with its samples together, as the text
// format wants them.
class Metrics {
  public:
    // Finds the family by name, or starts it, and appends one finished sample line. Type and help
    // are kept from the call that starts the family and ignored afterwards, so one name must keep
    // one type throughout.
    void add(const std::string &name, const char *type, const char *help, const Labels &labels, double value)
    {
        Family *family = nullptr;
        for (Family &f : families_) {
            if (f.name == name) {
                family = &f;
                break;
            }
        }
        if (family == nullptr) {
            families_.push_back({name, type, help, {}});
            // The pointer into families_ stays valid to the end of the call, because nothing is
            // added to the vector after this point.
            family = &families_.back();
        }
        std::string line = name;
        if (!labels.empty()) {
            line += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                // Only the value is escaped; label names must already be valid, and the callers
                // pass literals. For example, hop 1 and name r1 give {hop="1",name="r1"}.
                line += (i == 0 ? "" : ",") + labels[i].first + "=\"" + escape_label(labels[i].second) + '"';
            }
            line += '}';
        }
        line += ' ';
        char number[64];
        // to_chars writes the shortest text that reads back as the same double, whatever the
        // locale: 0.25 gives 0.25, never 0,25. It adds no terminating zero, hence the append by
        // range; on an error nothing is appended.
        const auto [end, ec] = std::to_chars(number, number + sizeof number, value);
        line.append(number, ec == std::errc() ? end : number);
        family->samples.push_back(std::move(line));
    }
    void gauge(const std::string &name, const char *help, const Labels &labels, double value)
    {
        add(name, "gauge", help, labels, value);
    }
    void counter(const std::string &name, const char *help, const Labels &labels, double value)
    {
        add(name, "counter", help, labels, value);
    }

    // Writes HELP and TYPE once per family, then its samples. Help texts go out unescaped, so they
    // must hold no newline or backslash.
    std::string text() const
    {
        std::string out;
        for (const Family &f : families_) {
            out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
            for (const std::string &sample : f.samples) {
                out += sample + "\n";
            }
        }
        return out;
    }

  private:
    struct Family {
        // Each entry of samples below is a complete line without its newline, which text() adds.
        std::string name, type, help;
        std::vector<std::string> samples;
    };
    std::vector<Family> families_;
};

// The address the hop answered from, of either family; "" for none.
std::string address_of(const Hop &hop)
{
    return hop.address ? hop.address->to_string() : "";
}

// A hop replied when it has a round trip; from an element that sends whole milliseconds alone,
// when it gave an address (a silent hop has none, or 0.0.0.0 or ::).
bool replied(const Hop &hop)
{
    // A hop without an address is given sixteen zero bytes, so the search below finds nothing.
    // Binding to a const reference keeps that temporary alive for the search.
    const auto &bytes = hop.address ? hop.address->bytes : std::array<uint8_t, 16>{};
    // A round trip is enough by itself, even beside an all-zero address.
    return hop.round_trip || std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

// The round trip to the microsecond, or in whole milliseconds from an element that sends no
// more.
double rtt_seconds(const Hop &hop)
{
    // The finer value wins when both are there. Either is converted to fractional seconds, so an
    // rtt of 12 ms gives 0.012.
    return hop.round_trip ? std::chrono::duration<double>(*hop.round_trip).count()
                          : std::chrono::duration<double>(hop.rtt).count();
}

// Turns a percentage into a fraction: 37 gives 0.37. The divisor must be floating, as an integer
// division would give 0 for everything below 100. Values over 100 are not clamped.
double ratio(uint8_t percent)
{
    return percent / 100.0;
}

// Each render function calls this first, so success and duration are in the answer of a failed
// probe too and can be queried without knowing the outcome.
void probe_lines(Metrics &m, bool success, double duration_seconds)
{
    m.gauge("kavu_probe_success", "Whether the probe got an answer from the element (1) or failed (0).", {},
            success ? 1 : 0);
    m.gauge("kavu_probe_duration_seconds", "How long the probe took, connection included.", {},
            duration_seconds);
}

// at is empty for a single trace and holds the path label in an enumeration. A change of status
// changes the status label and so starts another series, while kavu_route_reached keeps the same
// labels and simply moves between 1 and 0.
void route_lines(Metrics &m, const Labels &at, RouteStatus status)
{
    m.gauge(
        "kavu_route_status", "The route's status by its number; its name in the status label.",
        [&] {
            Labels l = at;
            l.emplace_back("status", kavu_pathtrace_route_status_name(status));
            return l;
        }(),
        static_cast<double>(status));
    m.gauge("kavu_route_reached", "Whether the flow reached its destination (route status OK).", at,
            status == PT_ROUTE_RC_OK ? 1 : 0);
}

// The measurements of one hop, under its labels.
void hop_lines(Metrics &m, const Hop &hop, const Labels &at)
{
    m.gauge("kavu_hop_reply", "Whether the hop replied (1) or stayed silent (0).", at, replied(hop) ? 1 : 0);
    // A silent hop gets no round-trip sample at all; a 0 would read as a very fast reply.
    if (replied(hop)) {
        m.gauge("kavu_hop_rtt_seconds", "Round trip to the hop.", at, rtt_seconds(hop));
    }
    Labels with_status = at;
    with_status.emplace_back("status", kavu_pathtrace_node_status_name(hop.node_status));
    m.gauge("kavu_hop_status", "The hop's result code by its number; its name in the status label.",
            with_status, static_cast<double>(hop.node_status));
    // This block and the ones below write samples only when the hop carries that profile, so data
    // that was not sent leaves no series instead of zeros.
    if (hop.cpu) {
        m.gauge("kavu_hop_cpu_one_minute_ratio", "The hop's processor load over the last minute, 0 to 1.", at,
                ratio(hop.cpu->one_min_cpu_util));
        m.gauge("kavu_hop_cpu_five_minute_ratio",
                "The hop's processor load over the last five minutes, 0 to 1.", at,
                ratio(hop.cpu->five_min_cpu_util));
    }
    if (hop.memory) {
        m.gauge("kavu_hop_memory_used_ratio", "The hop's memory in use, 0 to 1.", at,
                ratio(hop.memory->proc_mem_util));
    }
    if (hop.interface) {
        const InterfaceProfile &i = *hop.interface;
        // Separate copies, because the ingress and egress samples name different interfaces. The
        // names come from the hop's echo data; without it the label is empty and the counters are
        // still written.
        Labels in = at, out = at;
        in.emplace_back("interface", hop.echo ? hop.echo->ingress_intf_name : "");
        out.emplace_back("interface", hop.echo ? hop.echo->egress_intf_name : "");
        // When a 32-bit count wraps, Prometheus' rate() sees the drop as a counter reset and goes
        // on from there.
        m.counter("kavu_hop_interface_receive_bytes_total",
                  "Octets received on the hop's ingress interface (32 bits, wraps).", in,
                  i.octet_input_ingress);
        m.counter("kavu_hop_interface_transmit_bytes_total",
                  "Octets sent on the hop's egress interface (32 bits, wraps).", out, i.octet_output_egress);
        m.counter("kavu_hop_interface_receive_errors_total",
                  "Errored packets received on the ingress interface.", in, i.pkts_errored_ingress);
        m.counter("kavu_hop_interface_transmit_errors_total", "Errored packets on the egress interface.", out,
                  i.pkts_errored_egress);
        m.counter("kavu_hop_interface_receive_discards_total", "Packets discarded on the ingress interface.",
                  in, i.pkts_discarded_ingress);
        m.counter("kavu_hop_interface_transmit_discards_total", "Packets discarded on the egress interface.",
                  out, i.pkts_discarded_egress);
        // Added only after the counters, which do not carry it. It keeps the two speed samples
        // apart even when both interface names are equal or empty.
        in.emplace_back("direction", "ingress");
        out.emplace_back("direction", "egress");
        // The factor 125 is 1000 / 8, kilobits to bytes: a speed of 1000000 gives 125000000 bytes
        // per second. The floating factor keeps the product out of integer arithmetic.
        m.gauge("kavu_hop_interface_speed_bytes_per_second",
                "Speed of the hop's ingress and egress interfaces.", in, i.ingress_intf_speed * 125.0);
        // The help can be empty here because the line above has already started the family, and
        // add keeps the first text.
        m.gauge("kavu_hop_interface_speed_bytes_per_second", "", out, i.egress_intf_speed * 125.0);
    }
    if (hop.perfmon) {
        const PerfmonProfile &p = *hop.perfmon;
        // Samples are doubles, so these counts are exact up to 2^53 and rounded beyond it.
        m.counter("kavu_hop_flow_dropped_packets_total", "Packets of the flow dropped at the hop.", at,
                  static_cast<double>(p.ip_packet_drop_count));
        m.counter("kavu_hop_flow_bytes_total", "Bytes of the flow seen at the hop.", at,
                  static_cast<double>(p.ip_byte_count));
        m.counter("kavu_hop_flow_packets_total", "Packets of the flow seen at the hop.", at,
                  static_cast<double>(p.ip_packet_count));
        m.gauge("kavu_hop_flow_bytes_per_second", "Byte rate of the flow at the hop.", at, p.ip_byte_rate);
        m.gauge("kavu_hop_flow_dscp", "DSCP the flow carries at the hop.", at, p.ip_dscp);
        m.gauge("kavu_hop_flow_ttl", "TTL the flow carries at the hop.", at, p.ip_ttl);
    }
}

// The position, counted from 1 by the caller, keeps the series of two hops apart even when both
// are silent and have neither address nor name.
Labels hop_labels(size_t position, const Hop &hop)
{
    return {{"hop", std::to_string(position)}, {"address", address_of(hop)}, {"name", hop.hostname}};
}

}  // namespace

// One pass over the input, so the backslashes it adds are not escaped again: a\b becomes a\\b. A
// raw newline, as an error text may hold, would otherwise cut the sample line in two. Other bytes,
// UTF-8 sequences included, are copied unchanged.
std::string escape_label(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Order counts as well as content: the same routers in another order hash differently. Changing
// the constants, the separator or the mask would change every identity, and stored series would
// show that as a change of path.
uint64_t path_identity(const std::vector<std::pair<std::string, std::string>> &routers)
{
    // FNV-1a over each router's name and address, with a separator that neither holds.
    uint64_t h = 14695981039346656037ULL;
    const auto mix = [&h](const std::string &text) {
        for (const char c : text) {
            // The cast matters: where char is signed, a byte above 0x7f would be sign-extended and
            // give another number than on other platforms. The product is meant to wrap modulo
            // 2^64.
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        // The separator marks where a text ends, so the pair "ab", "c" does not hash like "a",
        // "bc".
        h = (h ^ 0xffU) * 1099511628211ULL;
    };
    for (const auto &[name, address] : routers) {
        mix(name);
        mix(address);
    }
    // The number is published as a double, which holds integers up to 2^53 exactly; 52 bits
    // therefore survive without rounding.
    return h & ((uint64_t{1} << 52) - 1);
}

namespace {

// Shared by both render_trace overloads. It reads the hops through a span without copying them, so
// the trace must outlive the call.
std::string render_hops(const Route &route, std::span<const Hop> hops, double duration_seconds)
{
    Metrics m;
    probe_lines(m, true, duration_seconds);
    route_lines(m, {}, route.route_status);
    m.gauge("kavu_route_hops", "Hops on the path.", {}, static_cast<double>(hops.size()));
    std::vector<std::pair<std::string, std::string>> routers;
    for (const Hop &hop : hops) {
        // Silent hops go in too, with whatever name and address they have, so a hop that starts or
        // stops giving these also changes the identity.
        routers.emplace_back(hop.hostname, address_of(hop));
    }
    // The identity is the sample's value and not a label, so a rerouted flow stays in one series
    // and a query can look for changes in it.
    m.gauge("kavu_path_id", "Identity of the path: changes when any router on it changes.", {},
            static_cast<double>(path_identity(routers)));
    for (size_t i = 0; i < hops.size(); ++i) {
        hop_lines(m, hops[i], hop_labels(i + 1, hops[i]));
    }
    return m.text();
}

}  // namespace

std::string render_trace(const Trace &trace, double duration_seconds)
{
    return render_hops(trace.route(), trace.hops(), duration_seconds);
}

std::string render_trace(const FlowTrace &trace, double duration_seconds)
{
    return render_hops(trace.route(), trace.hops(), duration_seconds);
}

std::string render_paths(const Paths &paths, double duration_seconds)
{
    Metrics m;
    probe_lines(m, true, duration_seconds);
    size_t failed = 0;
    for (const PathFlow &flow : paths.flows) {
        // A flow without a path is one whose trace failed; it still counts in kavu_paths_flows.
        failed += flow.path ? 0 : 1;
    }
    m.gauge("kavu_paths", "Distinct paths found.", {}, static_cast<double>(paths.paths.size()));
    m.gauge("kavu_paths_flows", "Flows traced to find them.", {}, static_cast<double>(paths.flows.size()));
    m.gauge("kavu_paths_flows_failed", "Flows whose trace failed.", {}, static_cast<double>(failed));
    std::vector<std::pair<std::string, std::string>> all;
    for (size_t p = 0; p < paths.paths.size(); ++p) {
        const Path &path = paths.paths[p];
        // The label is only the index in this enumeration's list, so the same number may mean
        // another path in the next scrape; kavu_path_id tells which path it is.
        const Labels at = {{"path", std::to_string(p)}};
        std::vector<std::pair<std::string, std::string>> routers;
        for (size_t k = 0; k < path.routers.size(); ++k) {
            // A path holds indexes into paths.routers, so a router crossed by several paths is
            // stored once. The indexes are used unchecked and must be in range.
            const Router &router = paths.routers[path.routers[k]];
            const std::string address = router.ip_address ? router.ip_address->to_string() : "";
            routers.emplace_back(router.hostname, address);
            // The value is a constant 1; what the sample tells is in its labels.
            m.gauge("kavu_path_router", "A router of a path, at its position (hop) on it.",
                    {{"path", std::to_string(p)},
                     {"hop", std::to_string(k + 1)},
                     {"address", address},
                     {"name", router.hostname}},
                    1);
        }
        const uint64_t id = path_identity(routers);
        // path_identity is reused for the set, with each path's number as the name and an empty
        // address. The entries sort as text, so 10 comes before 9, which is enough: the order need
        // only be the same each time.
        all.emplace_back(std::to_string(id), "");
        m.gauge("kavu_path_id", "Identity of a path: changes when any router on it changes.", at,
                static_cast<double>(id));
        m.gauge("kavu_path_hops", "Hops on a path.", at, static_cast<double>(path.routers.size()));
        m.gauge("kavu_path_flows", "Flows that took a path.", at, path.flows);
        route_lines(m, at, path.route_status);
    }
    // The set of paths, whatever order the flows found them in.
    std::sort(all.begin(), all.end());
    m.gauge("kavu_paths_id", "Identity of the set of paths: changes when any path changes.", {},
            static_cast<double>(path_identity(all)));
    // These samples come once per router, not once per position, so they carry no path or hop
    // label.
    for (const Router &router : paths.routers) {
        const Labels at = {{"address", router.ip_address ? router.ip_address->to_string() : ""},
                           {"name", router.hostname}};
        if (replied(router.hop)) {
            m.gauge("kavu_router_rtt_seconds",
                    "Round trip to a router, as the first flow that crossed it saw it.", at,
                    rtt_seconds(router.hop));
        }
        m.gauge("kavu_router_flows", "Flows that crossed a router.", at, router.flows);
    }
    return m.text();
}

// Only the two probe samples and the reason are written. The route and hop families are missing,
// so their series end instead of keeping old values, and the reason is escaped by add like any
// other label value.
std::string render_failure(const std::string &reason, double duration_seconds)
{
    Metrics m;
    probe_lines(m, false, duration_seconds);
    m.gauge("kavu_probe_failed", "Why the probe failed, in the reason label.", {{"reason", reason}}, 1);
    return m.text();
}

}  // namespace kavu::exporter
