// The element's gRPC server, shared by every backend: listening, TLS, credentials, request
// checks, one log line per call; the backend (backend.hpp) answers the checked query.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "answer.hpp"
#include "backend.hpp"
#include "credentials.hpp"
#include "model_backend.hpp"
#include "pathtrace.grpc.pb.h"

namespace kavu::emulator {

namespace {

// Host part of "HOST:PORT" / "[V6]:PORT".
std::string host_of(const std::string &address)
{
    if (!address.empty() && address[0] == '[') {
        const auto close = address.find(']');
        return close == std::string::npos ? address : address.substr(1, close - 1);
    }
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? address : address.substr(0, colon);
}

bool is_loopback(const std::string &listen)
{
    if (listen.rfind("unix:", 0) == 0) {
        return true;
    }
    const std::string host = host_of(listen);
    if (host == "localhost" || host == "::1") {
        return true;
    }
    const auto v4 = parse_ipv4(host);
    return v4 && (*v4 >> 24) == 127;
}

std::string metadata_value(const grpc::ServerContext &context, const char *key)
{
    const auto &m = context.client_metadata();
    const auto found = m.find(key);
    return found == m.end() ? std::string() : std::string(found->second.data(), found->second.size());
}

} // namespace

class Emulator::Impl final : public wire::PathTrace::Service {
public:
    EmulatorOptions options;
    std::unique_ptr<Backend> backend;
    Credentials credentials;
    std::unique_ptr<grpc::Server> server;
    std::string target;
    std::string temp_dir;
    std::mutex shutdown_mutex;
    bool stopped = false;

    void log(const std::string &line) const
    {
        if (options.log) {
            options.log(line);
        }
    }

    // The caller's identity ("" when no credentials are configured), or an UNAUTHENTICATED status.
    grpc::Status authenticate(const grpc::ServerContext &context, std::string *who) const
    {
        if (credentials.empty()) {
            return grpc::Status::OK;
        }
        const std::string user = metadata_value(context, "x-kavu-user");
        const std::string authorization = metadata_value(context, "authorization");
        std::optional<std::string> known;
        if (!user.empty()) {
            *who = "user=" + printable(user, 32);
            known = credentials.check_password(user, metadata_value(context, "x-kavu-password"));
            if (!known) {
                return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "wrong user name or password");
            }
        } else if (authorization.rfind("Bearer ", 0) == 0) {
            *who = "token";
            known = credentials.check_token(authorization.substr(7));
            if (!known) {
                return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unknown bearer token");
            }
        } else {
            return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                "credentials required: send a user and password or a bearer token");
        }
        *who = printable(*known, 40);
        return grpc::Status::OK;
    }

    void log_call(const grpc::ServerContext &context, const std::string &call, const std::string &who,
                  const std::string &what, const grpc::Status &status) const
    {
        std::ostringstream line;
        line << call << " peer=" << printable(context.peer(), 80);
        if (!who.empty()) {
            line << " " << who;
        }
        if (!what.empty()) {
            line << " " << what;
        }
        line << " -> " << (status.ok() ? "OK" : "error " + std::to_string(status.error_code()) + " " +
                                                    printable(status.error_message(), 200));
        log(line.str());
    }

    grpc::Status ExecuteRequest(grpc::ServerContext *context, const wire::ExecuteRequestCall *call,
                                wire::ExecuteRequestReply *reply) override
    {
        std::string who;
        grpc::Status status = authenticate(*context, &who);
        std::ostringstream what;
        if (status.ok()) {
            const auto arrival = std::chrono::system_clock::now();
            TraceQuery query;
            status = check_request(*call, &query);
            if (status.ok()) {
                query.deadline = context->deadline();
                if (query.timeout > 0) {
                    query.deadline = std::min(query.deadline, arrival + std::chrono::seconds(query.timeout));
                }
                status = backend->trace(query, reply);
            }
            if (status.ok()) {
                const auto &g = reply->graph();
                what << "flow=" << format_ipv4(query.flow.source) << ":" << query.flow.source_port << "->"
                     << format_ipv4(query.flow.destination) << ":" << query.flow.destination_port << "/"
                     << (query.flow.protocol == 6 ? "tcp" : "udp") << " profile=" << query.profile
                     << " hops=" << g.node_list().entries_size() << " route_status=" << g.route_status();
            }
        }
        log_call(*context, "ExecuteRequest", who, what.str(), status);
        return status;
    }

    grpc::Status Ping(grpc::ServerContext *context, const wire::EmptyCall *, wire::EmptyCall *) override
    {
        std::string who;
        const grpc::Status status = authenticate(*context, &who);
        log_call(*context, "Ping", who, "", status);
        return status;
    }

    bool start(std::string *error)
    {
        std::string listen = options.listen;
        if (listen.empty()) {
            char dir[] = "/tmp/kavu-element-XXXXXX";
            if (mkdtemp(dir) == nullptr) {
                *error = "cannot make a private folder for the unix socket";
                return false;
            }
            temp_dir = dir;
            listen = "unix:" + temp_dir + "/element.sock";
        } else if (listen.find(':') == std::string::npos) {
            listen = "127.0.0.1:" + listen; // a bare port: loopback
        }
        const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
        if (!options.credentials_path.empty()) {
            if (!credentials.load(options.credentials_path, error)) {
                return false;
            }
            if (!tls && !is_loopback(listen)) {
                *error = "refusing to check credentials in clear text on " + listen +
                         ": add --tls-cert and --tls-key, or listen on a loopback address";
                return false;
            }
        }
        std::shared_ptr<grpc::ServerCredentials> server_credentials = grpc::InsecureServerCredentials();
        if (tls) {
            const auto cert = read_file(options.tls_cert), key = read_file(options.tls_key);
            if (!cert || !key) {
                *error = "cannot read the TLS certificate or key (" + options.tls_cert + ", " + options.tls_key + ")";
                return false;
            }
            grpc::SslServerCredentialsOptions ssl;
            ssl.pem_key_cert_pairs.push_back({*key, *cert});
            if (!options.tls_client_ca.empty()) {
                const auto ca = read_file(options.tls_client_ca);
                if (!ca) {
                    *error = "cannot read the client CA file " + options.tls_client_ca;
                    return false;
                }
                ssl.pem_root_certs = *ca;
                ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
            }
            server_credentials = grpc::SslServerCredentials(ssl);
        } else if (!options.tls_client_ca.empty()) {
            *error = "--tls-client-ca needs --tls-cert and --tls-key";
            return false;
        }
        grpc::ServerBuilder builder;
        const bool unix_socket = listen.rfind("unix:", 0) == 0;
        int port = 0;
        builder.AddListeningPort(listen, server_credentials, unix_socket ? nullptr : &port);
        builder.RegisterService(this);
        server = builder.BuildAndStart();
        if (!server || (!unix_socket && port == 0)) {
            server.reset();
            *error = "cannot listen on " + listen;
            return false;
        }
        if (unix_socket) {
            target = listen;
        } else {
            const std::string host = host_of(listen);
            target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
        }
        return true;
    }

    void shutdown()
    {
        std::lock_guard lock(shutdown_mutex);
        if (stopped) {
            return;
        }
        stopped = true;
        if (server) {
            server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        }
        if (!temp_dir.empty()) {
            unlink((temp_dir + "/element.sock").c_str());
            rmdir(temp_dir.c_str());
        }
    }
};

std::unique_ptr<Emulator> Emulator::start(const EmulatorOptions &options, std::string *error)
{
    std::string reason;
    auto model = ModelBackend::create({options.topology_path, options.topology_text, options.fixed_clock}, &reason);
    if (!model) {
        if (error != nullptr) {
            *error = reason;
        }
        return nullptr;
    }
    return start(options, std::move(model), error);
}

std::unique_ptr<Emulator> Emulator::start(const EmulatorOptions &options, std::unique_ptr<Backend> backend,
                                          std::string *error)
{
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->backend = std::move(backend);
    std::string reason;
    if (!impl->start(&reason)) {
        impl->shutdown();
        if (error != nullptr) {
            *error = reason;
        }
        return nullptr;
    }
    return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Emulator::~Emulator() { shutdown(); }

const std::string &Emulator::target() const { return impl_->target; }

bool Emulator::reload(std::string *error)
{
    std::string reason;
    if (impl_->backend->reload(&reason)) {
        impl_->log("reloaded the topology");
        return true;
    }
    impl_->log("kept the old topology: " + reason);
    if (error != nullptr) {
        *error = reason;
    }
    return false;
}

void Emulator::shutdown() { impl_->shutdown(); }

void Emulator::wait()
{
    if (impl_->server) {
        impl_->server->Wait();
    }
}

} // namespace kavu::emulator
