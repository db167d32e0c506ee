// Network-element sessions: target parsing, channel credentials (TLS, call credentials),
// connecting, and the watcher thread that keeps the session's state in step with the
// channel.
//
// Credentials travel as call metadata on every call of the session:
//   x-kavu-user: <user>         with   x-kavu-password: <password>
//   authorization: Bearer <token>
// They are never logged. Without TLS they are sent only to a loopback address (127.0.0.0/8,
// ::1, localhost) or a unix socket. "localhost" is taken as 127.0.0.1, never looked up.
#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "kavu_alloc.h"
#include "kavu_common/files.hpp"
#include "kavu_common/loopback.hpp"
#include "kavu_core.h"
#include "kavu_element.h"
#include "kavu_log_private.h"
#include "kavu_release_private.hpp"
#include "kavu_util_private.h"
#include "transport_private.hpp"

namespace kavu::core {
namespace {

constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
constexpr uint32_t kDefaultCallMarginMs = 5000;
constexpr uint32_t kDefaultMaxReceiveBytes = 4u << 20;
// Reconnection backoff of the channel: an element that comes back is seen again within
// a few seconds.
constexpr int kInitialReconnectBackoffMs = 200;
constexpr int kMaxReconnectBackoffMs = 2000;
// The channel also takes its "minimum reconnect backoff" as the time a connection attempt
// (TCP, TLS handshake, HTTP/2 settings) may take, so it is never shorter than the session's
// connect timeout, nor than a second: a distant element's handshake is not cut short.
constexpr uint32_t kMinHandshakeMs = 1000;
constexpr uint32_t kDefaultHandshakeMs = 20000;
// Largest TLS file read (a PEM bundle of roots is well below it).
constexpr std::streamsize kMaxPemBytes = 1 << 20;
// The target text of an in-process session.
constexpr const char *kInprocTarget = "inproc";

std::atomic<uint32_t> g_next_session_id{1};

uint32_t next_session_id()
{
    uint32_t id = g_next_session_id.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) {  // after a wrap, 0 stays "no session"
        id = g_next_session_id.fetch_add(1, std::memory_order_relaxed);
    }
    return id;
}

void set_state(network_element_t *element, kavu_session_state_e state)
{
    __atomic_store_n(&element->state, state, __ATOMIC_RELEASE);
}

// A refusal of connect: the status and the text recorded as the error string.
struct Refusal {
    kavu_status_t status;
    std::string text;
};

struct Target {
    std::string grpc_target;  // with an explicit resolver scheme
    std::string host;         // the name TLS verifies by default
    bool loopback = false;
    bool unix_socket = false;
};

bool parse_port(std::string_view text, std::string *port)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(std::string(text));
    if (value < 1 || value > 65535) {
        return false;
    }
    *port = std::to_string(value);
    return true;
}

bool is_host_name(std::string_view host)
{
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
        return false;
    }
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Parses "HOST:PORT", "[V6ADDR]:PORT" or "unix:PATH" into a gRPC target whose resolver is
// chosen here, never by the text: ipv4:, ipv6:, dns:/// or unix:.
std::optional<Target> parse_target(std::string_view text, std::string *why)
{
    Target target;
    if (text.substr(0, 5) == "unix:") {
        std::string_view path = text.substr(5);
        if (path.substr(0, 2) == "//") {  // unix:///absolute/path; no authority allowed
            path = path.substr(2);
            if (path.empty() || path.front() != '/') {
                *why = "unix socket target takes no host";
                return std::nullopt;
            }
        }
        if (path.empty()) {
            *why = "empty unix socket path";
            return std::nullopt;
        }
        if (path.size() >= sizeof(sockaddr_un::sun_path)) {
            *why = "unix socket path too long";
            return std::nullopt;
        }
        if (std::any_of(path.begin(), path.end(),
                        [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); })) {
            *why = "control character in unix socket path";
            return std::nullopt;
        }
        target.grpc_target = std::string(text);
        target.host = "localhost";
        target.loopback = true;
        target.unix_socket = true;
        return target;
    }

    std::string_view host;
    std::string_view port_text;
    bool v6 = false;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *why = "expected [V6ADDR]:PORT";
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        v6 = true;
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            *why = "expected HOST:PORT, [V6ADDR]:PORT or unix:PATH";
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            *why = "an IPv6 address needs brackets: [V6ADDR]:PORT";
            return std::nullopt;
        }
    }
    std::string port;
    if (!parse_port(port_text, &port)) {
        *why = "port must be a number from 1 to 65535";
        return std::nullopt;
    }
    if (host.empty()) {
        *why = "empty host";
        return std::nullopt;
    }
    const std::string host_text(host);
    if (v6) {
        // A zone ("fe80::1%eth0") is allowed after the address.
        const std::string address = host_text.substr(0, host_text.find('%'));
        const std::string zone =
            host_text.size() > address.size() ? host_text.substr(address.size() + 1) : "";
        in6_addr parsed;
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1 ||
            (host_text.size() > address.size() && !is_host_name(zone))) {
            *why = "bad IPv6 address";
            return std::nullopt;
        }
        target.grpc_target = "ipv6:[" + host_text + "]:" + port;
        target.loopback = kavu::common::is_loopback(parsed);
    } else {
        in_addr parsed;
        if (inet_pton(AF_INET, host_text.c_str(), &parsed) == 1) {
            target.grpc_target = "ipv4:" + host_text + ":" + port;
            target.loopback = kavu::common::is_loopback(parsed);
        } else if (iequals(host, "localhost")) {
            // Never resolved: the loopback address itself, so that what the credentials rule
            // counts as loopback is loopback.
            target.grpc_target = "ipv4:127.0.0.1:" + port;
            target.loopback = true;
        } else if (is_host_name(host)) {
            target.grpc_target = "dns:///" + host_text + ":" + port;
        } else {
            *why = "host is neither an address nor a host name";
            return std::nullopt;
        }
    }
    target.host = host_text;
    return target;
}

bool read_file(const char *path, std::string *out)
{
    std::optional<std::string> content = kavu::common::read_file(path);
    if (!content) {
        return false;
    }
    *out = std::move(*content);
    return !out->empty() && static_cast<std::streamsize>(out->size()) <= kMaxPemBytes;
}

bool printable_ascii(const char *text)
{
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < 0x20 || *c > 0x7e) {
            return false;
        }
    }
    return true;
}

// The call metadata of the session's credentials.
std::optional<Refusal> credential_metadata(const kavu_element_options_t &options,
                                           ElementChannel::Metadata *out)
{
    const bool has_user = options.user != nullptr;
    const bool has_password = options.password != nullptr;
    const bool has_token = options.token != nullptr;
    if (has_token && (has_user || has_password)) {
        return Refusal{KAVU_ERR_BAD_ARGUMENT, "give a user and password, or a token, not both"};
    }
    if (has_user != has_password) {
        return Refusal{KAVU_ERR_BAD_ARGUMENT, "a user needs a password and a password a user"};
    }
    for (const char *value : {options.user, options.password, options.token}) {
        if (value != nullptr && (*value == '\0' || !printable_ascii(value))) {
            return Refusal{KAVU_ERR_BAD_ARGUMENT, "credentials must be non-empty printable ASCII"};
        }
    }
    if (has_user) {
        out->emplace_back(kMetadataUser, options.user);
        out->emplace_back(kMetadataPassword, options.password);
    }
    if (has_token) {
        out->emplace_back(kMetadataAuthorization, std::string("Bearer ") + options.token);
    }
    return std::nullopt;
}

bool wants_tls(const kavu_element_options_t &options)
{
    return options.tls != 0 || options.tls_ca_file != nullptr || options.tls_server_name != nullptr ||
           options.tls_cert_file != nullptr || options.tls_key_file != nullptr ||
           options.tls_insecure_skip_verify != 0;
}

std::optional<Refusal> tls_credentials(const kavu_element_options_t &options,
                                       std::shared_ptr<grpc::ChannelCredentials> *out)
{
    namespace gx = grpc::experimental;
    std::string roots;
    if (options.tls_ca_file != nullptr && !read_file(options.tls_ca_file, &roots)) {
        return Refusal{KAVU_ERR_BAD_ARGUMENT, "cannot read the TLS CA file"};
    }
    if ((options.tls_cert_file == nullptr) != (options.tls_key_file == nullptr)) {
        return Refusal{KAVU_ERR_BAD_ARGUMENT,
                       "a TLS client certificate needs its key and a key its certificate"};
    }
    std::vector<gx::IdentityKeyCertPair> identity;
    if (options.tls_cert_file != nullptr) {
        gx::IdentityKeyCertPair pair;
        if (!read_file(options.tls_cert_file, &pair.certificate_chain)) {
            return Refusal{KAVU_ERR_BAD_ARGUMENT, "cannot read the TLS certificate file"};
        }
        if (!read_file(options.tls_key_file, &pair.private_key)) {
            return Refusal{KAVU_ERR_BAD_ARGUMENT, "cannot read the TLS key file"};
        }
        identity.push_back(std::move(pair));
    }

    gx::TlsChannelCredentialsOptions tls;
    if (!roots.empty() || !identity.empty()) {
        tls.set_certificate_provider(std::make_shared<gx::StaticDataCertificateProvider>(roots, identity));
        if (!roots.empty()) {
            tls.watch_root_certs();  // otherwise the system roots verify the element
        }
        if (!identity.empty()) {
            tls.watch_identity_key_cert_pairs();
        }
    }
    if (options.tls_insecure_skip_verify != 0) {
        // Asked for by name: the element's certificate is accepted unchecked.
        tls.set_verify_server_certs(false);
        tls.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
        tls.set_check_call_host(false);
    } else {
        tls.set_verify_server_certs(true);
        tls.set_certificate_verifier(std::make_shared<gx::HostNameCertificateVerifier>());
    }
    *out = gx::TlsCredentials(tls);
    if (!*out) {
        return Refusal{KAVU_ERR_BAD_ARGUMENT, "cannot set up TLS with the given files"};
    }
    return std::nullopt;
}

// What gRPC says of a failed connection attempt, and the session's words for it. The first
// entry whose pattern occurs in gRPC's text (any case) gives the text; tls_only and
// clear_only entries hold only for a session with or without TLS.
struct FailureCause {
    const char *pattern;
    enum { any, tls_only, clear_only } when;
    const char *text;
};
constexpr FailureCause kFailureCauses[] = {
    {"connection refused", FailureCause::any, "connection refused"},
    {"hostname verification", FailureCause::any,
     "TLS: name mismatch: the element's certificate does not name the target's host (or the given server "
     "name)"},
    {"certificate verify failed", FailureCause::any,
     "TLS: unknown authority: the element's certificate does not verify against the CA"},
    {"wrong version number", FailureCause::any, "TLS: the element is not TLS: it answered in plain text"},
    {"packet length too long", FailureCause::any, "TLS: the element is not TLS: it answered in plain text"},
    {"http1.x server", FailureCause::any, "the element is not a gRPC server: it answered in HTTP/1"},
    {"failed parsing http/2", FailureCause::any,
     "the element is not a gRPC server: it does not speak HTTP/2"},
    {"connection reset", FailureCause::any, "the element reset the connection"},
    {"socket closed", FailureCause::tls_only,
     "TLS: the element closed the connection during the handshake (it may want a client certificate)"},
    {"socket closed", FailureCause::clear_only,
     "the element closed the connection before speaking gRPC (it may speak TLS only)"},
    {"settings frame", FailureCause::any, "the element did not answer within the connect timeout"},
};

bool contains_folded(std::string_view text, std::string_view pattern)
{
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// A call that no element serves, made only to learn why the channel is failing: on a channel
// in transient failure it fails at once with the last connection error. Should the channel
// come up meanwhile, the element answers UNIMPLEMENTED and nothing else happens.
constexpr const char *kProbeMethod = "/kavu.session.v1.Probe/WhyNotConnected";

grpc::Status probe_channel(const std::shared_ptr<grpc::Channel> &channel,
                           std::chrono::system_clock::time_point deadline)
{
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(deadline);
    context.set_wait_for_ready(false);
    grpc::Slice empty;
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    std::mutex mutex;
    std::condition_variable done;
    std::optional<grpc::Status> status;
    stub.UnaryCall(&context, kProbeMethod, grpc::StubOptions(), &request, &response, [&](grpc::Status s) {
        std::lock_guard lock(mutex);
        status = std::move(s);
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return status.has_value(); });
    return *status;
}

// gRPC's own log lines go to the kavu log only when asked for; otherwise they are dropped.
std::atomic<bool> g_transport_log{false};

void route_transport_log(gpr_log_func_args *args)
{
    if (!g_transport_log.load(std::memory_order_relaxed) || args == nullptr || args->message == nullptr) {
        return;
    }
    const kavu_log_level_e level = args->severity == GPR_LOG_SEVERITY_ERROR  ? KAVU_LOG_LEVEL_ERROR
                                   : args->severity == GPR_LOG_SEVERITY_INFO ? KAVU_LOG_LEVEL_INFO
                                                                             : KAVU_LOG_LEVEL_DEBUG;
    kavu_log_pl_func(nullptr, level, nullptr, "grpc", "%s:%d: %s", args->file != nullptr ? args->file : "?",
                     args->line, args->message);
}

void install_transport_log()
{
    static std::once_flag once;
    std::call_once(once, [] { gpr_set_log_function(route_transport_log); });
}

constexpr const char *kTimeoutText = "the element did not answer within the connect timeout";

// gRPC's last error without its framing: "failed to connect to all addresses; last error:
// UNKNOWN: ipv4:127.0.0.1:1: <what happened>" gives "<what happened>".
std::string last_error_of(const std::string &message)
{
    std::string_view text = message;
    constexpr std::string_view kLast = "last error: ";
    if (const size_t at = text.find(kLast); at != std::string_view::npos) {
        text.remove_prefix(at + kLast.size());
    }
    // "CODE: address: " before the text itself.
    if (const size_t code = text.find(": ");
        code != std::string_view::npos &&
        std::all_of(text.begin(), text.begin() + static_cast<long>(code),
                    [](char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '_'; })) {
        text.remove_prefix(code + 2);
        for (std::string_view scheme : {"ipv4:", "ipv6:", "unix:", "dns:"}) {
            if (text.substr(0, scheme.size()) == scheme) {
                // The address (with its port, or the path) runs to the first ": ".
                if (const size_t end = text.find(": "); end != std::string_view::npos) {
                    text.remove_prefix(end + 2);
                }
                break;
            }
        }
    }
    return std::string(text);
}

// The text of a failed connect: the cause when it is known, else gRPC's last error.
std::string connect_failure_text(const std::string &message, bool tls)
{
    std::string text = connection_failure_text(message, tls);
    return text != message ? text : "cannot connect: " + last_error_of(message);
}

// The element record with its session, both from the core's allocator: construct builds the
// session in storage (it takes over the target copy), then its watcher starts.
template <typename Construct>
kavu_status_t make_element(const char *target_text, kavu_session_state_e state, Construct construct,
                           network_element_t **element, Refusal *refusal)
{
    auto *record = static_cast<network_element_t *>(kavu_calloc(1, sizeof(network_element_t)));
    char *target_copy = kavu_strdup(target_text);
    void *storage = kavu_malloc(sizeof(ElementChannel));
    if (record == nullptr || target_copy == nullptr || storage == nullptr) {
        kavu_free(record);
        kavu_free(target_copy);
        kavu_free(storage);
        *refusal = {KAVU_ERR_MEM_FAIL, "out of memory opening the session"};
        return refusal->status;
    }
    record->base.classId = NETWORK_ELEMENT_CLASS;
    record->base.sessionId = next_session_id();
    set_state(record, state);
    ElementChannel *session = nullptr;
    try {
        session = construct(storage, record, target_copy);
        session->start_watcher(state == KAVU_STATE_CONNECTED);
    } catch (...) {
        if (session != nullptr) {
            session->~ElementChannel();
        } else {
            kavu_free(target_copy);
        }
        kavu_free(storage);
        kavu_free(record);
        throw;
    }
    record->apifd.impl_ = session;
    *element = record;
    return KAVU_OK;
}

// Waits up to timeout_ms for channel to come up. A failed attempt ends the wait at once with
// its cause (refused, a TLS failure, a peer that is not gRPC); only a peer that says nothing
// lets the whole timeout pass.
std::optional<Refusal> wait_until_up(const std::shared_ptr<grpc::Channel> &channel, uint32_t timeout_ms,
                                     bool tls)
{
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
    grpc_connectivity_state state = channel->GetState(true);
    while (state != GRPC_CHANNEL_READY) {
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
            const grpc::Status why = probe_channel(channel, deadline);
            if (why.error_code() == grpc::StatusCode::UNAVAILABLE && !why.error_message().empty()) {
                return Refusal{KAVU_ERR_CONNECT_FAIL, connect_failure_text(why.error_message(), tls)};
            }
        }
        if (!channel->WaitForStateChange(state, deadline)) {
            return Refusal{KAVU_ERR_CONNECT_FAIL, kTimeoutText};
        }
        state = channel->GetState(true);
    }
    return std::nullopt;
}

// A session over a gRPC channel to target_text.
kavu_status_t open_session(const char *target_text, const kavu_element_options_t &options,
                           network_element_t **element, Refusal *refusal)
{
    std::string why;
    const std::optional<Target> target = parse_target(target_text, &why);
    if (!target) {
        *refusal = {KAVU_ERR_BAD_ARGUMENT, "malformed target: " + why};
        return refusal->status;
    }
    ElementChannel::Metadata metadata;
    if (auto refused = credential_metadata(options, &metadata)) {
        *refusal = *refused;
        return refusal->status;
    }
    const bool tls = wants_tls(options);
    if (!metadata.empty() && !tls && !target->loopback) {
        *refusal = {KAVU_ERR_BAD_ARGUMENT,
                    "credentials are sent in clear text only to a loopback or unix-socket target; use TLS"};
        return refusal->status;
    }
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (tls) {
        if (auto refused = tls_credentials(options, &credentials)) {
            *refusal = *refused;
            return refusal->status;
        }
    }

    grpc::ChannelArguments arguments;
    const uint32_t max_receive =
        options.max_receive_bytes != 0 ? options.max_receive_bytes : kDefaultMaxReceiveBytes;
    arguments.SetMaxReceiveMessageSize(static_cast<int>(std::min<uint32_t>(max_receive, INT_MAX)));
    const uint32_t handshake_ms =
        options.connect_timeout_ms == 0
            ? kDefaultHandshakeMs
            : std::clamp(options.connect_timeout_ms, kMinHandshakeMs, kDefaultHandshakeMs);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(handshake_ms));
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    // Each session gets a connection of its own, never one shared with another session.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (tls && options.tls_server_name != nullptr) {
        arguments.SetSslTargetNameOverride(options.tls_server_name);
    }
    LaneRecipe recipe{target->grpc_target, credentials, arguments, tls};
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(recipe.grpc_target, recipe.credentials, recipe.arguments);
    if (!channel) {
        *refusal = {KAVU_ERR_CONNECT_FAIL, "cannot create a channel to the element"};
        return refusal->status;
    }

    bool up = false;
    if (options.connect_timeout_ms != 0) {
        if (auto refused = wait_until_up(channel, options.connect_timeout_ms, tls)) {
            *refusal = *refused;
            return refusal->status;
        }
        up = true;
    } else {
        channel->GetState(true);  // start connecting now
    }

    return make_element(
        target_text, up ? KAVU_STATE_CONNECTED : KAVU_STATE_CONNECTING,
        [&](void *storage, network_element_t *record, char *target_copy) {
            return new (storage) ElementChannel(record, std::move(recipe), std::move(channel),
                                                std::move(metadata), options.call_margin_ms, target_copy);
        },
        element, refusal);
}

// Runs open (a session opener that fills *refusal when it refuses), turns what it throws into
// a status, and records a refusal as the error string.
template <typename Open>
kavu_status_t report_open(const char *func, Open open)
{
    Refusal refusal{KAVU_OK, {}};
    kavu_status_t status;
    try {
        status = open(&refusal);
    } catch (const std::bad_alloc &) {
        refusal = {KAVU_ERR_MEM_FAIL, "out of memory opening the session"};
        status = refusal.status;
    } catch (...) {
        refusal = {KAVU_ERR_SYSTEM, "internal failure opening the session"};
        status = refusal.status;
    }
    if (status != KAVU_OK) {
        kavu_pl_set_dynamic_errstr(status, refusal.text.c_str());
        kavu_log_pl_func(nullptr, KAVU_LOG_LEVEL_DEBUG, "DEBUG", func, "%s: %s", func, refusal.text.c_str());
    }
    return status;
}

}  // namespace

std::string connection_failure_text(const std::string &message, bool tls)
{
    if (last_error_of(message) == "OK") {
        // The connection ended without an error of the transport: the peer answered something
        // that is not HTTP/2 and went (an HTTP/1.0 server does this).
        return "the element is not a gRPC server: it ended the connection without speaking HTTP/2";
    }
    for (const FailureCause &cause : kFailureCauses) {
        if ((cause.when == FailureCause::tls_only && !tls) ||
            (cause.when == FailureCause::clear_only && tls)) {
            continue;
        }
        if (contains_folded(message, cause.pattern)) {
            return cause.text;
        }
    }
    return message;
}

ElementChannel::ElementChannel(network_element_t *element, LaneRecipe recipe,
                               std::shared_ptr<grpc::Channel> channel, Metadata metadata,
                               uint32_t call_margin_ms, char *target)
    : element_(element),
      recipe_(std::move(recipe)),
      metadata_(std::move(metadata)),
      call_margin_ms_(call_margin_ms),
      target_(target)
{
    lanes_[0].channel = std::move(channel);
    lanes_[0].open.store(true, std::memory_order_relaxed);
}

ElementChannel::ElementChannel(network_element_t *element, kavu_inproc_handler_t handler,
                               void *handler_context, char *target)
    : element_(element),
      call_margin_ms_(0),
      target_(target),
      handler_(handler),
      handler_context_(handler_context)
{
}

ElementChannel::~ElementChannel()
{
    close();
    kavu_free(target_);
}

size_t ElementChannel::open_lanes() const
{
    size_t open = 0;
    for (const Lane &lane : lanes_) {
        std::lock_guard lock(lane.mutex);
        open += lane.channel != nullptr ? 1 : 0;
    }
    return open;
}

void ElementChannel::start_watcher(bool channel_was_up)
{
    if (!lanes_[0].channel) {
        return;  // in-process: always connected until closed
    }
    {
        std::lock_guard lock(watch_mutex_);
        watch_queue_ = std::make_unique<grpc::CompletionQueue>();
        watched_[0].channel = lanes_[0].channel.get();
        watched_[0].was_up = channel_was_up;
        last_state_ = static_cast<int>(channel_was_up ? KAVU_STATE_CONNECTED : KAVU_STATE_CONNECTING);
        watching_ = true;
        rewatch(0);
    }
    watcher_ = std::thread([this] { watch(); });
}

void ElementChannel::rewatch(size_t index)
{
    Watched &lane = watched_[index];
    const grpc_connectivity_state state = lane.channel->GetState(true);  // true: keep reconnecting
    lane.ready = state == GRPC_CHANNEL_READY;
    lane.was_up = lane.was_up || lane.ready;
    // The state is stored only when it moves, so a value that the application wrote into the
    // record itself stands until a lane really changes.
    bool any_up = false;
    bool all_up = true;
    for (const Watched &w : watched_) {
        any_up = any_up || w.was_up;
        all_up = all_up && (!w.was_up || w.ready);
    }
    const kavu_session_state_e next = !any_up  ? KAVU_STATE_CONNECTING
                                      : all_up ? KAVU_STATE_CONNECTED
                                               : KAVU_STATE_RECONNECTING;
    if (static_cast<int>(next) != last_state_) {
        set_state(element_, next);
        last_state_ = static_cast<int>(next);
    }
    lane.channel->NotifyOnStateChange(state, gpr_inf_future(GPR_CLOCK_REALTIME), watch_queue_.get(),
                                      reinterpret_cast<void *>(index + 1));
}

void ElementChannel::watch()
{
    // Each lane has one state watch pending; a channel's shutdown (close) completes it, so the
    // loop ends as soon as every lane's channel has gone and the queue is shut.
    void *tag = nullptr;
    bool ok = false;
    while (watch_queue_->Next(&tag, &ok)) {
        std::lock_guard lock(watch_mutex_);
        const size_t index = reinterpret_cast<uintptr_t>(tag) - 1;
        if (!stopping_ && index < kMaxLanes && watched_[index].channel != nullptr) {
            rewatch(index);
        }
    }
}

size_t ElementChannel::lane_of_calling_thread()
{
    // The lane a thread was given on this session; a thread that alternates between sessions
    // is given a lane again on each change, which only spreads it further.
    struct ThreadLane {
        uint32_t session = 0;
        uint32_t lane = 0;
    };
    static thread_local ThreadLane t_lane;
    const uint32_t session = element_->base.sessionId;
    if (t_lane.session != session) {
        t_lane.session = session;
        t_lane.lane = next_lane_.fetch_add(1, std::memory_order_relaxed) % kMaxLanes;
    }
    if (lanes_[t_lane.lane].in_flight.load(std::memory_order_relaxed) != 0) {
        for (size_t step = 1; step < kMaxLanes; ++step) {
            const size_t other = (t_lane.lane + step) % kMaxLanes;
            if (lanes_[other].open.load(std::memory_order_relaxed) &&
                lanes_[other].in_flight.load(std::memory_order_relaxed) == 0) {
                t_lane.lane = static_cast<uint32_t>(other);
                break;
            }
        }
    }
    return t_lane.lane;
}

// Opens lane's channel like the first one and has the watcher follow it. Called with the
// lane's mutex held, the session open.
void ElementChannel::open_lane(Lane &lane)
{
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(recipe_.grpc_target, recipe_.credentials, recipe_.arguments);
    if (!channel) {
        throw std::bad_alloc();
    }
    lane.channel = std::move(channel);
    lane.open.store(true, std::memory_order_relaxed);
    std::lock_guard lock(watch_mutex_);
    if (!stopping_ && watching_) {
        const auto index = static_cast<size_t>(&lane - lanes_.data());
        watched_[index].channel = lane.channel.get();
        rewatch(index);
    }
}

void ElementChannel::set_probe_options(const pb::TraceRequest &options)
{
    std::lock_guard lock(probe_mutex_);
    probe_options_ = options;
}

void ElementChannel::apply_probe_options(pb::TraceRequest *call) const
{
    std::lock_guard lock(probe_mutex_);
    call->MergeFrom(probe_options_);
}

void ElementChannel::close()
{
    std::lock_guard closing(close_mutex_);
    if (closed_.load(std::memory_order_acquire) && !watcher_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(watch_mutex_);
        stopping_ = true;
        for (Watched &w : watched_) {
            w.channel = nullptr;
        }
    }
    closed_.store(true, std::memory_order_release);
    for (Lane &lane : lanes_) {
        std::shared_ptr<grpc::Channel> channel;
        {
            std::lock_guard lock(lane.mutex);
            for (grpc::ClientContext *context : lane.calls) {
                context->TryCancel();
            }
            // The channel shuts down (and completes the watcher's watch) once the cancelled
            // calls, which hold it too, have returned.
            channel.swap(lane.channel);
            lane.open.store(false, std::memory_order_relaxed);
        }
    }
    if (watcher_.joinable()) {
        // No watch is added once stopping_ is set: the queue drains as the channels go.
        watch_queue_->Shutdown();
        watcher_.join();
    }
    if (element_ != nullptr) {
        set_state(element_, KAVU_STATE_DISCONNECTED);  // after the watcher's last store
    }
}

bool ElementChannel::begin_call(grpc::ClientContext *context, std::shared_ptr<grpc::Channel> *channel,
                                size_t *index)
{
    const size_t chosen = lane_of_calling_thread();
    Lane &lane = lanes_[chosen];
    std::lock_guard lock(lane.mutex);
    if (closed_.load(std::memory_order_acquire)) {
        return false;
    }
    if (!lane.channel) {
        open_lane(lane);
    }
    lane.calls.push_back(context);
    lane.in_flight.store(static_cast<uint32_t>(lane.calls.size()), std::memory_order_relaxed);
    *channel = lane.channel;
    *index = chosen;
    return true;
}

void ElementChannel::end_call(grpc::ClientContext *context, size_t index)
{
    Lane &lane = lanes_[index % kMaxLanes];
    std::lock_guard lock(lane.mutex);
    const auto found = std::find(lane.calls.begin(), lane.calls.end(), context);
    if (found != lane.calls.end()) {
        *found = lane.calls.back();
        lane.calls.pop_back();
    }
    lane.in_flight.store(static_cast<uint32_t>(lane.calls.size()), std::memory_order_relaxed);
}

}  // namespace kavu::core

using kavu::core::ElementChannel;

extern "C" {

void kavu_element_options_init(kavu_element_options_t *options)
{
    if (options == nullptr) {
        return;
    }
    std::memset(options, 0, sizeof *options);
    options->struct_size = sizeof *options;
    options->connect_timeout_ms = kavu::core::kDefaultConnectTimeoutMs;
    options->call_margin_ms = kavu::core::kDefaultCallMarginMs;
    options->max_receive_bytes = kavu::core::kDefaultMaxReceiveBytes;
}

void kavu_element_set_transport_log(int enabled)
{
    kavu::core::install_transport_log();
    kavu::core::g_transport_log.store(enabled != 0, std::memory_order_relaxed);
}

kavu_status_t kavu_network_element_connect(const char *target, const kavu_element_options_t *options,
                                           network_element_t **element)
{
    kavu::core::install_transport_log();
    if (target == nullptr) {
        kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, "Null target argument");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    if (element == nullptr) {
        kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, "Null element argument");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    kavu_element_options_t defaults;
    kavu_element_options_init(&defaults);
    if (options == nullptr) {
        options = &defaults;
    } else if (options->struct_size != sizeof(kavu_element_options_t)) {
        kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT,
                                   "options not set up with kavu_element_options_init");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    return kavu::core::report_open(__func__, [&](kavu::core::Refusal *refusal) {
        return kavu::core::open_session(target, *options, element, refusal);
    });
}

kavu_status_t kavu_network_element_connect_inproc(kavu_inproc_handler_t handler, void *context,
                                                  network_element_t **element)
{
    if (handler == nullptr) {
        kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, "Null handler argument");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    if (element == nullptr) {
        kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, "Null element argument");
        return KAVU_ERR_BAD_ARGUMENT;
    }
    return kavu::core::report_open(__func__, [&](kavu::core::Refusal *refusal) {
        return kavu::core::make_element(
            kavu::core::kInprocTarget, KAVU_STATE_CONNECTED,
            [&](void *storage, network_element_t *record, char *target_copy) {
                return new (storage) ElementChannel(record, handler, context, target_copy);
            },
            element, refusal);
    });
}

kavu_status_t kavu_network_element_disconnect(network_element_t *element)
{
    const kavu_status_t status = kavu_util_pl_api_init(element, NETWORK_ELEMENT_CLASS);
    if (status != KAVU_OK) {
        return status;
    }
    if (ElementChannel *session = kavu::core::element_channel(&element->apifd)) {
        session->close();
    }
    __atomic_store_n(&element->state, KAVU_STATE_DISCONNECTED, __ATOMIC_RELEASE);
    return KAVU_OK;
}

kavu_status_t kavu_network_element_destroy(network_element_t **element)
{
    return kavu::destroy_tagged(element, NETWORK_ELEMENT_CLASS, [](network_element_t &record) {
        if (ElementChannel *session = kavu::core::element_channel(&record.apifd)) {
            session->~ElementChannel();
            kavu_free(session);
        }
        record.apifd.impl_ = nullptr;
    });
}

kavu_session_state_e kavu_network_element_get_state(const network_element_t *element)
{
    if (!KAVU_CLASS_VALID(element, NETWORK_ELEMENT_CLASS)) {
        return KAVU_STATE_DISCONNECTED;
    }
    return __atomic_load_n(&element->state, __ATOMIC_ACQUIRE);
}

void kavu_probe_options_init(kavu_probe_options_t *options)
{
    if (options != nullptr) {
        *options = kavu_probe_options_t{};
        options->struct_size = sizeof *options;
        options->tos = -1;
    }
}

kavu_status_t kavu_network_element_set_probe_options(network_element_t *element,
                                                     const kavu_probe_options_t *options)
{
    if (!KAVU_CLASS_VALID(element, NETWORK_ELEMENT_CLASS) ||
        (options != nullptr && options->struct_size != sizeof *options)) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    ElementChannel *session = kavu::core::element_channel(&element->apifd);
    if (session == nullptr) {
        return KAVU_ERR_BAD_ARGUMENT;
    }
    try {
        kavu::core::pb::TraceRequest set;
        if (options != nullptr) {
            // Only what is asked for travels: an absent field is the element's own choice.
            if (options->first_ttl != 0) {
                set.set_first_ttl(options->first_ttl);
            }
            if (options->max_ttl != 0) {
                set.set_max_ttl(options->max_ttl);
            }
            if (options->wait_ms != 0) {
                set.set_wait_ms(options->wait_ms);
            }
            if (options->probes_per_hop != 0) {
                set.set_probes_per_hop(options->probes_per_hop);
            }
            if (options->tos >= 0) {
                set.set_tos(static_cast<uint32_t>(options->tos));
            }
            if (options->source_interface != nullptr) {
                set.set_source_interface(options->source_interface);
            }
        }
        session->set_probe_options(set);
    } catch (const std::bad_alloc &) {
        return KAVU_ERR_MEM_FAIL;
    }
    return KAVU_OK;
}

const char *kavu_network_element_get_target(const network_element_t *element)
{
    if (!KAVU_CLASS_VALID(element, NETWORK_ELEMENT_CLASS)) {
        return nullptr;
    }
    const ElementChannel *session = kavu::core::element_channel(&element->apifd);
    return session != nullptr ? session->target() : nullptr;
}

}  // extern "C"
