// Options and start of kavu-element --linux.
#include "live_main.hpp"

#include <pwd.h>
#include <unistd.h>

#include "listen.hpp"

namespace kavu::live {

// Each option writes straight into *c when app parses, so c must outlive the parse. Values that
// need more than a range check are only stored here; start_live checks or completes them.
void add_live_options(CLI::App &app, LiveCommand *c)
{
    auto *group =
        app.add_option_group("live", "the live backend: trace the Linux network this element runs on");
    group->add_flag("--linux", c->enabled,
                    "trace the network of this host's kernel instead of a topology file");
    // The callback runs only when the option is given, so an explicit 50051 can be told from the
    // default 50051, which start_live may replace.
    group
        ->add_option("--peer-port", c->options.peer_port,
                     "port of the next hops' elements (default: --listen's)")
        ->check(CLI::Range(1, 65535))
        ->each([c](const std::string &) { c->peer_port_given = true; });
    group
        ->add_option("--max-traces", c->options.max_traces,
                     "traces served at once; more wait their turn (and TraceHop calls at once)")
        ->check(CLI::Range(1, 1024))
        ->capture_default_str();
    group
        ->add_option("--probes-per-second", c->options.budget.probes_per_second,
                     "probe budget shared by all traces; a trace waits for its probes, callers in turn")
        ->check(CLI::Range(1.0, 10000.0))
        ->capture_default_str();
    group
        ->add_option("--probe-burst", c->options.budget.burst,
                     "most probes the budget holds (sent at once after a quiet spell); at least one "
                     "trace's (29)")
        ->check(CLI::Range(1.0, 10000.0))
        ->capture_default_str();
    group->add_option("--allow-destination", c->allow,
                      "a destination prefix (A.B.C.D/N) this element traces; repeatable; "
                      "none given: every destination");
    group->add_option("--user", c->user, "user a root start runs as once its raw sockets are open")
        ->capture_default_str();
    group->add_option(
        "--peers", c->options.peers_file,
        "peers file of 'ADDRESS HOST:PORT' or 'ADDRESS unix:PATH' lines, instead of --peer-port");
    group->add_option("--peer-ca", c->options.peer_ca, "CA of the peers' certificates: peer calls over TLS");
    group->add_option("--peer-token-file", c->options.peer_token_file,
                      "bearer token for peer calls, one line");
    group->add_option("--peer-tls-name", c->options.peer_tls_name,
                      "name in the peers' certificates, if not their address");
}

std::unique_ptr<emulator::Emulator> start_live(const emulator::EmulatorOptions &options, LiveCommand &c,
                                               std::string *error)
{
    // Both are needed: a certificate without credentials still confines the element to loopback.
    const bool secured = !options.tls_cert.empty() && !options.credentials_path.empty();
    emulator::ListenAddress address;
    if (!emulator::parse_listen(options.listen, &address, error)) {
        return nullptr;
    }
    if (!secured && !address.loopback) {
        *error =
            "the live element sends probes on request: without --tls-cert, --tls-key and --credentials it "
            "listens on loopback only, not on " +
            options.listen;
        return nullptr;
    }
    // One bad prefix stops the start instead of being skipped: an empty list admits every
    // destination, so dropping a lone mistyped prefix would lift the restriction altogether.
    for (const auto &text : c.allow) {
        const auto prefix = common::IpPrefix::parse(text);
        if (!prefix) {
            *error = "--allow-destination: '" + text +
                     "' is not a prefix A.B.C.D/N or an IPv6 prefix X:X::X/N with its host bits zero";
            return nullptr;
        }
        c.options.allowed_destinations.push_back(*prefix);
    }
    // With --listen on port 7000 and no --peer-port, peers are called on 7000; with --peer-port
    // 6000 they are called on 6000. A listen port of 0 leaves the default 50051.
    if (!c.peer_port_given && address.port > 0) {
        c.options.peer_port = address.port;  // peers listen where this element does
    }
    if (!options.tls_cert.empty()) {
        c.options.client_cert = options.tls_cert;
        c.options.client_key = options.tls_key;
    }
    auto backend = LiveBackend::open(c.options, error);
    if (!backend) {
        return nullptr;
    }
    // Ownership moves into the element below, which empties backend; this pointer is kept for the
    // start() call at the end and is used only while the element exists.
    LiveBackend *live = backend.get();
    // Unprivileged with CAP_NET_RAW alone: drop it before any thread starts. As root: once
    // the service has read its TLS files and credentials; the change of user takes every
    // capability from every thread.
    const bool root = geteuid() == 0;
    if (!root && !drop_privileges(c.user, error)) {
        return nullptr;
    }
    auto element = emulator::Emulator::start(options, std::move(backend), error);
    if (!element) {
        return nullptr;
    }
    // A unix socket belongs to the user the element becomes, so that its peers, which have
    // become that user too, can still call it.
    if (root && address.unix_socket) {
        // Must come before the drop below, as giving a file to another user takes root. substr(5)
        // cuts off "unix:", so "unix:/run/a.sock" becomes "/run/a.sock".
        const passwd *pw = getpwnam(c.user.c_str());
        if (pw != nullptr && chown(address.text.substr(5).c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            *error = "cannot give the socket " + address.text + " to user " + c.user;
            return nullptr;
        }
    }
    // Exactly one of the two drops runs, chosen by root. A failure here destroys the element
    // already started, so none is handed back still running as root.
    if (root && !drop_privileges(c.user, error)) {
        return nullptr;
    }
    // New threads inherit the credentials and capabilities of the thread that creates them, so
    // starting these any earlier could leave them with more than the element keeps.
    live->start();
    return element;
}

}  // namespace kavu::live
