// kavu-exporter: serves /probe (one trace or every path of a flow, as Prometheus metrics) and
// /metrics (the exporter's own) over HTTP, with libmicrohttpd: one thread per connection, the
// connections bounded, an idle connection closed after its timeout.
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "exporter.hpp"
#include "kavu_common/ip_endpoint.hpp"

namespace {

using namespace kavu::exporter;

// One instance, on main's stack, reaches every call of handle through the daemon's context
// pointer. main fills both members before it starts the daemon and handle sees them as const, so
// the connection threads read config without a lock; prober must be set before the first request.
struct Server {
    Config config;
    Prober *prober = nullptr;
};

const char *const kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result respond(MHD_Connection *connection, unsigned status, const std::string &body, const char *type)
{
    // MUST_COPY is needed because callers pass temporaries or strings that end with handle, while
    // the bytes are sent after this function has returned.
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", type);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // This drops only the reference taken at creation; a queued response holds its own until it is
    // sent, so the call is right whether or not queueing succeeded.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result handle(void *context, MHD_Connection *connection, const char *url, const char *method,
                  const char *, const char *, size_t *upload_size, void **request)
{
    // The first call only announces the request; the answer comes with the second.
    static int announced;
    // Only the address of announced matters: it is a non-null mark kept per request. The int is
    // never read or written, so all threads can share it.
    if (*request == nullptr) {
        *request = &announced;
        return MHD_YES;
    }
    // Zeroing the size tells libmicrohttpd that the bytes were consumed. It calls again until a
    // call comes with size 0, and that one goes on to the routing below.
    if (*upload_size != 0) {
        *upload_size = 0;  // a body is not read
        return MHD_YES;
    }
    const auto *server = static_cast<const Server *>(context);
    const std::string path = url;
    // HEAD takes the same route as GET, so a HEAD of /probe runs a whole probe; libmicrohttpd
    // leaves the body out of the answer.
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        return respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain; charset=utf-8");
    }
    if (path == "/metrics") {
        return respond(connection, MHD_HTTP_OK, server->prober->metrics(), kMetricsType);
    }
    if (path == "/probe") {
        const auto get = [connection](const char *name) -> std::optional<std::string> {
            const char *value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
            return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        };
        std::string error;
        const std::optional<Probe> probe = probe_from_arguments(server->config, get, &error);
        if (!probe) {
            return respond(connection, MHD_HTTP_BAD_REQUEST, error + "\n", "text/plain; charset=utf-8");
        }
        const char *header =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Prometheus-Scrape-Timeout-Seconds");
        const auto timeout = probe_timeout(
            probe->settings.timeout, header != nullptr ? std::optional<std::string>(header) : std::nullopt);
        // The probe runs on this connection's own thread and holds it until the trace ends, while
        // other connections go on being served.
        const Prober::Answer answer = server->prober->run(*probe, timeout);
        // A probe that failed on the way to the element still comes back as 200 with metrics; the
        // plain text is for the 503 refusal.
        return respond(connection, answer.http_status, answer.body,
                       answer.http_status == MHD_HTTP_OK ? kMetricsType : "text/plain; charset=utf-8");
    }
    if (path == "/") {
        return respond(
            connection, MHD_HTTP_OK,
            "kavu-exporter: /probe?element=TARGET&source=ADDRESS:PORT&destination=ADDRESS:PORT "
            "(A.B.C.D:PORT, or "
            "[IPV6-ADDRESS]:PORT)"
            "[&protocol=tcp|udp][&profile=echo|cpu|memory|interface|perfmon][&mode=trace|all_paths]"
            "[&module=NAME]; /metrics\n",
            "text/plain; charset=utf-8");
    }
    return respond(connection, MHD_HTTP_NOT_FOUND, "not found: /probe and /metrics are served\n",
                   "text/plain; charset=utf-8");
}

}  // namespace

// Exit codes: 2 for a bad configuration or listen address, 3 when the daemon cannot start, 0 after
// a stop signal; CLI11_PARSE returns its own for bad options.
int main(int argc, char **argv)
{
    CLI::App app{"kavu-exporter: traces flows for Prometheus (a multi-target exporter)"};
    std::string listen = "127.0.0.1:9707";
    std::string config_path;
    unsigned max_probes = 8;
    unsigned max_connections = 64;
    app.add_option(
           "--listen", listen,
           "address and port to serve on (A.B.C.D:PORT, or [IPV6-ADDRESS]:PORT; port 0 takes a free one)")
        ->capture_default_str();
    app.add_option("--config", config_path, "configuration file (YAML): named modules of probe settings");
    app.add_option("--max-probes", max_probes, "most probes run at once; a scrape beyond gets 503")
        ->capture_default_str()
        ->check(CLI::Range(1U, 256U));
    app.add_option("--max-connections", max_connections, "most HTTP connections at once")
        ->capture_default_str()
        ->check(CLI::Range(1U, 4096U));
    app.set_version_flag("--version", "kavu-exporter 1.0.0");
    CLI11_PARSE(app, argc, argv);

    Server server;
    if (!config_path.empty()) {
        try {
            server.config = load_config(config_path);
        } catch (const std::exception &e) {
            std::cerr << "kavu-exporter: " << e.what() << "\n";
            return 2;
        }
    }
    // --listen's ADDRESS:PORT ([ADDRESS]:PORT for IPv6) as the socket address to bind.
    const auto endpoint = kavu::common::parse_endpoint(listen);
    // The port is optional in the parsed endpoint. A missing one is refused here, but an explicit
    // 0 passes, since the test is for presence and not for value.
    if (!endpoint || !endpoint->port) {
        std::cerr << "kavu-exporter: --listen: '" << listen
                  << "' is not A.B.C.D:PORT or [IPV6-ADDRESS]:PORT\n";
        return 2;
    }
    sockaddr_storage address{};
    endpoint->address.to_sockaddr(*endpoint->port, address);
    Prober prober(max_probes);
    server.prober = &prober;

    // SIGINT and SIGTERM end the exporter; they are taken by sigwait below, so every thread
    // (microhttpd's too) starts with them blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Without this, a scraper that closes its connection in the middle of an answer could end the
    // whole process through SIGPIPE's default action.
    signal(SIGPIPE, SIG_IGN);

    // The port argument is 0 because MHD_OPTION_SOCK_ADDR supplies both address and port. The
    // options are variadic, so each value must have the type its option expects and MHD_OPTION_END
    // must close the list.
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            (address.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0),
        0, nullptr, nullptr, &handle, &server, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address),
        MHD_OPTION_CONNECTION_LIMIT, max_connections, MHD_OPTION_CONNECTION_TIMEOUT, 120U, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::cerr << "kavu-exporter: cannot serve on " << listen << ": " << std::strerror(errno) << "\n";
        return 3;
    }
    // With port 0 the system picks the port, so the bound one is asked for and printed.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::printf("listening on %s\n",
                kavu::common::endpoint_text(endpoint->address, info != nullptr ? info->port : *endpoint->port)
                    .c_str());
    // Into a pipe or file stdout is fully buffered, and the line would stay unseen while main
    // waits below.
    std::fflush(stdout);

    int signal_number = 0;
    // A signal that arrived since the mask was set is still pending and is taken here at once.
    sigwait(&stop, &signal_number);
    // server and prober live on this stack, so the daemon's threads must be finished before main
    // returns.
    MHD_stop_daemon(daemon);
    return 0;
}
