#include "options.hpp"

#include <CLI/CLI.hpp>

#include "exit.hpp"
#include "kavu_common/ip_endpoint.hpp"
#include "kavu_element.h"

namespace kavu::tool {
namespace {

// Parses IPV4-ADDRESS[:PORT], [IPV6-ADDRESS][:PORT] or IPV6-ADDRESS; a missing port is
// default_port, and *defaulted says so.
Endpoint parse_endpoint(const std::string &text, const char *what, uint16_t default_port, bool *defaulted)
{
    const auto parsed = common::parse_endpoint(text);
    if (!parsed) {
        die(kExitUsage,
            std::string(what) + " '" + text +
                (common::looks_ipv6(text)
                     ? "' is not [IPV6-ADDRESS]:PORT or IPV6-ADDRESS; give it like "
                       "[2001:db8::1]:443 or 2001:db8::1 (see --help)"
                     : "' is not IPV4-ADDRESS[:PORT]; give it like 10.10.1.10:40000 (see --help)"));
    }
    *defaulted = !parsed->port;
    return Endpoint{parsed->address, parsed->port.value_or(default_port)};
}

std::vector<std::string> names_of_profiles()
{
    std::vector<std::string> names;
    for (const ProfileFamily &f : profile_families()) {
        names.emplace_back(f.name);
    }
    return names;
}

std::vector<std::string> names_of_formats()
{
    std::vector<std::string> names;
    for (const Renderer &r : renderers()) {
        names.emplace_back(r.name);
    }
    return names;
}

}  // namespace

std::optional<int> parse_options(int argc, char **argv, Options &o)
{
    CLI::App app{"kavu-pathtrace: traces one flow through a network element, hop by hop"};
    std::string source_text, destination_text, protocol = "tcp", profile = "echo", format = "table";
    unsigned timeout = PT_1MIN_TIMEOUT;
    app.add_option("SOURCE", source_text,
                   "source of the flow: IPV4-ADDRESS[:PORT], [IPV6-ADDRESS]:PORT or IPV6-ADDRESS (port " +
                       std::to_string(kDefaultSourcePort) + " when left out)")
        ->required();
    app.add_option("DESTINATION", destination_text,
                   "destination of the flow, of the source's family, in the same forms (when left out, "
                   "traceroute's port: " +
                       std::to_string(default_destination_port(PT_PROT_TYPE_TCP)) + " for tcp, " +
                       std::to_string(default_destination_port(PT_PROT_TYPE_UDP)) + " for udp)")
        ->required();
    kavu_element_options_t defaults;
    kavu_element_options_init(&defaults);
    app.set_version_flag("--version", "kavu-pathtrace " KAVU_VERSION);
    auto *element = app.add_option("--element", o.element, "element to ask: HOST:PORT or unix:PATH");
    auto *topology =
        app.add_option("--topology", o.topology,
                       "instead of an element: start the emulator inside this program on this network file");
    auto *example =
        app.add_flag("--example", o.example,
                     "instead of an element: start the emulator inside this program on the built-in "
                     "example network (a campus)");
    element->excludes(topology)->excludes(example);
    topology->excludes(example);
    app.add_option(
        "--clock", o.clock,
        "clock of the inside emulator: system (the default), or fixed:SECONDS for reproducible answers");
    app.add_option("--protocol", protocol, "IP protocol of the flow")
        ->check(CLI::IsMember({"tcp", "udp"}))
        ->capture_default_str();
    app.add_option("--profile", profile, "what every hop measures")
        ->check(CLI::IsMember(names_of_profiles()))
        ->capture_default_str();
    app.add_option(
           "--timeout", timeout,
           "seconds the element may take for the trace (1 to 65535); the call's deadline is this plus " +
               std::to_string(defaults.call_margin_ms / 1000) +
               " s for the transport, counted from the start of the call (connecting has its own "
               "--connect-timeout before it)")
        ->check(CLI::Range(1U, 65535U))
        ->capture_default_str();
    app.add_option("--connect-timeout", o.connect_timeout,
                   "seconds to wait for the channel; an element that does not listen yet is tried again "
                   "within them")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    app.add_option("-f,--first-ttl", o.first_ttl, "TTL of the first hop reported (1 to 255)")
        ->check(CLI::Range(1U, 255U));
    app.add_option("-m,--max-ttl", o.max_ttl,
                   "largest TTL probed (1 to 255): a longer path ends with its TTL run out")
        ->check(CLI::Range(1U, 255U));
    app.add_option("-w,--wait", o.wait_seconds,
                   "seconds the element waits for each probe's reply (0.001 to 60)")
        ->check(CLI::Range(0.001, 60.0));
    app.add_option("-q,--queries", o.probes_per_hop, "probes the element sends per TTL (1 to 10)")
        ->check(CLI::Range(1U, 10U));
    app.add_option("-t,--tos", o.tos, "IP TOS byte of the probes, 0 to 255 (DSCP times 4)")
        ->check(CLI::Range(0, 255));
    app.add_option("-i,--interface", o.source_interface, "interface the element sends its probes from");
    app.add_flag("--resolve", o.resolve,
                 "name plain traceroute hops by a reverse lookup of their address (DNS); off by default");
    bool numeric = false;
    app.add_flag("-n", numeric, "addresses only, no reverse lookup (the default; excludes --resolve)");
    app.add_option("--format", format, "output")
        ->check(CLI::IsMember(names_of_formats()))
        ->capture_default_str();
    app.add_flag("--tls", o.tls, "use TLS (implied by the other --tls options)");
    app.add_option("--tls-ca", o.tls_ca,
                   "PEM roots that the element's certificate must chain to (default: system roots)");
    app.add_option("--tls-cert", o.tls_cert, "client certificate (PEM), for mutual TLS");
    app.add_option("--tls-key", o.tls_key, "its private key (PEM)");
    app.add_option("--tls-server-name", o.tls_server_name, "name to verify in the element's certificate");
    app.add_flag("--tls-insecure-skip-verify", o.tls_insecure,
                 "do not verify the element's certificate (unsafe)");
    app.add_option("--user", o.user, "user name; the password comes from KAVU_PASSWORD or a prompt");
    app.add_flag("-v,--verbose", o.verbose,
                 "on standard error: the session's connection states and the library's debug log (-vv: its "
                 "trace log, and the log of the gRPC transport)");
    std::string vary = "src-port";
    app.add_flag("--all-paths", o.all_paths,
                 "every equal-cost path: flows that differ in one port, as many as the stopping rule needs");
    app.add_option("--vary", vary, "with --all-paths: the port that differs between flows")
        ->check(CLI::IsMember({"src-port", "dst-port"}))
        ->capture_default_str();
    app.add_option("--confidence", o.confidence,
                   "with --all-paths: chance of finding every branch of every router (0.5 to 0.999)")
        ->check(CLI::Range(0.5, 0.999))
        ->capture_default_str();
    app.add_option("--max-flows", o.max_flows, "with --all-paths: most flows traced")
        ->check(CLI::Range(1U, 4096U))
        ->capture_default_str();
    app.add_option("--concurrency", o.concurrency, "with --all-paths: most calls in flight at once")
        ->check(CLI::Range(1U, 64U))
        ->capture_default_str();
    auto *watch = app.add_option("--watch", o.watch_interval,
                                 "trace the flow again every SECONDS (default 1): on a terminal a live table "
                                 "(q or Ctrl-C ends it), else the statistics of --count rounds")
                      ->expected(0, 1)
                      ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--count", o.count,
                   "with --watch: rounds to run (default: until q; 10 without a terminal)")
        ->check(CLI::Range(1U, 1000000U));
    app.add_flag("--report", o.report, "with --watch: run --count rounds and print the statistics once");
    app.footer(
        "A bearer token may be given in KAVU_TOKEN instead of a user and password.\n"
        "Exit status: 0 route complete, 1 route not complete, 2 usage error, 3 connection or call failure\n"
        "(or output that could not be written), 130 stopped by Ctrl-C (the hops that came are printed).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);  // --help
        }
        die(kExitUsage, std::string(e.what()) + "; see --help");
    }
    if (numeric && o.resolve) {
        die(kExitUsage, "-n and --resolve exclude each other; see --help");
    }
    if (o.first_ttl != 0 && o.max_ttl != 0 && o.first_ttl > o.max_ttl) {
        die(kExitUsage, "--first-ttl " + std::to_string(o.first_ttl) + " is above --max-ttl " +
                            std::to_string(o.max_ttl) + "; see --help");
    }
    if (app.count("--interface") > 0 && (o.source_interface.empty() || o.source_interface.size() > 15 ||
                                         o.source_interface.find_first_of(" /\t\n") != std::string::npos)) {
        die(kExitUsage,
            "--interface takes an interface name (1 to 15 characters, no spaces or '/'); see --help");
    }
    o.watch = watch->count() > 0 || o.report || o.count > 0;
    // --watch without a value: CLI11 hands over an empty text (read as 0), or nothing.
    if (watch->count() > 0 && (watch->results().empty() || watch->results().front().empty())) {
        o.watch_interval = 1;
    }
    o.vary_dst_port = vary == "dst-port";
    o.flow.protocol = protocol == "udp" ? PT_PROT_TYPE_UDP : PT_PROT_TYPE_TCP;
    o.flow.source = parse_endpoint(source_text, "SOURCE", kDefaultSourcePort, &o.flow.source_port_defaulted);
    o.flow.destination =
        parse_endpoint(destination_text, "DESTINATION", default_destination_port(o.flow.protocol),
                       &o.flow.destination_port_defaulted);
    if (o.flow.source.address.family() != o.flow.destination.address.family()) {
        die(kExitUsage, "SOURCE '" + source_text + "' is " +
                            common::family_name(o.flow.source.address.family()) + " and DESTINATION '" +
                            destination_text + "' " +
                            common::family_name(o.flow.destination.address.family()) +
                            ": both ends of a flow are of one family; see --help");
    }
    o.flow.profile = profile_family(profile);
    o.flow.timeout = static_cast<uint16_t>(timeout);
    o.format = renderer(format);
    if (o.flow.profile == nullptr || o.format == nullptr) {
        die(kExitUsage, "unknown --profile or --format; see --help");
    }
    if (o.all_paths && o.watch) {
        die(kExitUsage, "--all-paths and --watch exclude each other; see --help");
    }
    const std::string format_name = o.format->name;
    if (o.all_paths && format_name != "table" && format_name != "json" && format_name != "dot" &&
        format_name != "html") {
        die(kExitUsage, "--all-paths prints --format table, json, dot or html; see --help");
    }
    if (o.watch && format_name != "table" && format_name != "json" && format_name != "csv" &&
        !(format_name == "html" && o.report)) {
        die(kExitUsage, "--watch prints --format table, json or csv, and html with --report; see --help");
    }
    if (element->count() > 0 && o.element.empty()) {
        die(kExitUsage, "--element needs a target, HOST:PORT or unix:PATH; see --help");
    }
    if (element->count() == 0 && topology->count() == 0 && !o.example) {
        die(kExitUsage,
            "no element to ask: give --element HOST:PORT (or unix:PATH), or --topology FILE or --example "
            "for the emulator inside this program; see --help");
    }
    if (topology->count() > 0 && o.topology.empty()) {
        die(kExitUsage, "--topology needs a file; see --help");
    }
    if (element->count() > 0 && !o.clock.empty()) {
        die(kExitUsage, "--clock is for the inside emulator; leave it out with --element");
    }
    return std::nullopt;
}

}  // namespace kavu::tool
