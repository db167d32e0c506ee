// Network-element sessions: target parsing, channel credentials (TLS, call credentials),
// connecting, and the watcher thread that keeps the session's state in step with the
// channel.
//
// Credentials travel as call metadata on every call of the session:
//   x-kavu-user: <user>         with   x-kavu-password: <password>
//   authorization: Bearer <token>
// They are never logged. Without TLS they are sent only to a loopback address (127.0.0.0/8,
// ::1, localhost) or a unix socket. "localhost" is taken as 127.0.0.1, never looked up.
#include "kavu_element.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include "kavu_alloc.h"
#include "kavu_core.h"
#include "kavu_log_private.h"
#include "kavu_util_private.h"
#include "transport_private.hpp"

namespace kavu::core {
namespace {

constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
constexpr uint32_t kDefaultCallMarginMs = 5000;
constexpr uint32_t kDefaultMaxReceiveBytes = 4u << 20;
// How often the watcher looks at the channel when nothing changes; also the longest a
// disconnect waits for the watcher to stop.
constexpr auto kWatchStep = std::chrono::milliseconds(50);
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
    while (id == 0) { // after a wrap, 0 stays "no session"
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
    std::string grpc_target; // with an explicit resolver scheme
    std::string host;        // the name TLS verifies by default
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
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Parses "HOST:PORT", "[V6ADDR]:PORT" or "unix:PATH" into a gRPC target whose resolver is
// chosen here, never by the text: ipv4:, ipv6:, dns:/// or unix:.
std::optional<Target> parse_target(std::string_view text, std::string *why)
{
    Target target;
    if (text.substr(0, 5) == "unix:") {
        std::string_view path = text.substr(5);
        if (path.substr(0, 2) == "//") { // unix:///absolute/path; no authority allowed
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
        if (std::any_of(path.begin(), path.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); })) {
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
        const std::string zone = host_text.size() > address.size() ? host_text.substr(address.size() + 1) : "";
        in6_addr parsed;
        if (inet_pton(AF_INET6, address.c_str(), &parsed) != 1 ||
            (host_text.size() > address.size() && !is_host_name(zone))) {
            *why = "bad IPv6 address";
            return std::nullopt;
        }
        target.grpc_target = "ipv6:[" + host_text + "]:" + port;
        target.loopback = std::memcmp(&parsed, &in6addr_loopback, sizeof parsed) == 0;
    } else {
        in_addr parsed;
        if (inet_pton(AF_INET, host_text.c_str(), &parsed) == 1) {
            target.grpc_target = "ipv4:" + host_text + ":" + port;
            target.loopback = (ntohl(parsed.s_addr) >> 24) == 127;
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
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.good() && !in.eof()) {
        return false;
    }
    *out = content.str();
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
std::optional<Refusal> credential_metadata(const kavu_element_options_t &options, ElementChannel::Metadata *out)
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
        return Refusal{KAVU_ERR_BAD_ARGUMENT, "a TLS client certificate needs its key and a key its certificate"};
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
            tls.watch_root_certs(); // otherwise the system roots verify the element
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
    const uint32_t max_receive = options.max_receive_bytes != 0 ? options.max_receive_bytes : kDefaultMaxReceiveBytes;
    arguments.SetMaxReceiveMessageSize(static_cast<int>(std::min<uint32_t>(max_receive, INT_MAX)));
    const uint32_t handshake_ms =
        options.connect_timeout_ms == 0 ? kDefaultHandshakeMs
                                        : std::clamp(options.connect_timeout_ms, kMinHandshakeMs, kDefaultHandshakeMs);
    arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(handshake_ms));
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoffMs);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    // Each session gets a connection of its own, never one shared with another session.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    if (tls && options.tls_server_name != nullptr) {
        arguments.SetSslTargetNameOverride(options.tls_server_name);
    }
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateCustomChannel(target->grpc_target, credentials, arguments);
    if (!channel) {
        *refusal = {KAVU_ERR_CONNECT_FAIL, "cannot create a channel to the element"};
        return refusal->status;
    }

    bool up = false;
    if (options.connect_timeout_ms != 0) {
        up = channel->WaitForConnected(std::chrono::system_clock::now() +
                                       std::chrono::milliseconds(options.connect_timeout_ms));
        if (!up) {
            *refusal = {KAVU_ERR_CONNECT_FAIL,
                        tls ? "the element did not answer within the connect timeout (unreachable, or the TLS "
                              "handshake failed)"
                            : "the element did not answer within the connect timeout"};
            return refusal->status;
        }
    } else {
        channel->GetState(true); // start connecting now
    }

    return make_element(
        target_text, up ? KAVU_STATE_CONNECTED : KAVU_STATE_CONNECTING,
        [&](void *storage, network_element_t *record, char *target_copy) {
            return new (storage) ElementChannel(record, std::move(channel), std::move(metadata),
                                                options.call_margin_ms, target_copy);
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

} // namespace

ElementChannel::ElementChannel(network_element_t *element, std::shared_ptr<grpc::Channel> channel,
                               Metadata metadata, uint32_t call_margin_ms, char *target)
    : element_(element), channel_(std::move(channel)), stub_(pb::PathTraceService::NewStub(channel_)),
      metadata_(std::move(metadata)), call_margin_ms_(call_margin_ms), target_(target)
{
}

ElementChannel::ElementChannel(network_element_t *element, kavu_inproc_handler_t handler, void *handler_context,
                               char *target)
    : element_(element), call_margin_ms_(0), target_(target), handler_(handler), handler_context_(handler_context)
{
}

ElementChannel::~ElementChannel()
{
    close();
    kavu_free(target_);
}

void ElementChannel::start_watcher(bool channel_was_up)
{
    if (!channel_) {
        return; // in-process: always connected until closed
    }
    watcher_ = std::thread([this, channel_was_up] { watch(channel_was_up); });
}

void ElementChannel::watch(bool channel_was_up)
{
    // The state is stored only when the channel's state moves, so a value that the
    // application wrote into the record itself stands until the channel really changes.
    bool was_up = channel_was_up;
    int last = -1;
    while (!stop_watcher_.load(std::memory_order_acquire)) {
        const grpc_connectivity_state state = channel_->GetState(true); // true: keep reconnecting
        kavu_session_state_e next;
        if (state == GRPC_CHANNEL_READY) {
            was_up = true;
            next = KAVU_STATE_CONNECTED;
        } else {
            next = was_up ? KAVU_STATE_RECONNECTING : KAVU_STATE_CONNECTING;
        }
        if (static_cast<int>(next) != last) {
            set_state(element_, next);
            last = static_cast<int>(next);
        }
        channel_->WaitForStateChange(state, std::chrono::system_clock::now() + kWatchStep);
    }
}

void ElementChannel::close()
{
    std::lock_guard closing(close_mutex_);
    stop_watcher_.store(true, std::memory_order_release);
    if (watcher_.joinable()) {
        watcher_.join();
    }
    std::shared_ptr<pb::PathTraceService::Stub> stub;
    std::shared_ptr<grpc::Channel> channel;
    {
        std::lock_guard lock(calls_mutex_);
        closed_.store(true, std::memory_order_release);
        for (grpc::ClientContext *context : calls_) {
            context->TryCancel();
        }
        // The channel closes once the cancelled calls, which hold the stub, have returned.
        stub.swap(stub_);
        channel.swap(channel_);
    }
    set_state(element_, KAVU_STATE_DISCONNECTED); // after the watcher's last store
}

bool ElementChannel::begin_call(grpc::ClientContext *context, std::shared_ptr<pb::PathTraceService::Stub> *stub)
{
    std::lock_guard lock(calls_mutex_);
    if (closed_.load(std::memory_order_acquire)) {
        return false;
    }
    calls_.insert(context);
    *stub = stub_;
    return true;
}

void ElementChannel::end_call(grpc::ClientContext *context)
{
    std::lock_guard lock(calls_mutex_);
    calls_.erase(context);
}

} // namespace kavu::core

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

kavu_status_t kavu_network_element_connect(const char *target, const kavu_element_options_t *options,
                                           network_element_t **element)
{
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
        kavu_pl_set_dynamic_errstr(KAVU_ERR_BAD_ARGUMENT, "options not set up with kavu_element_options_init");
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
    const kavu_status_t status = kavu_util_pl_api_destroy_valid(element, NETWORK_ELEMENT_CLASS);
    if (status != KAVU_OK) {
        return status;
    }
    network_element_t *record = *element;
    if (ElementChannel *session = kavu::core::element_channel(&record->apifd)) {
        session->~ElementChannel();
        kavu_free(session);
    }
    record->apifd.impl_ = nullptr;
    record->base.classId = KAVU_INVALID_CLASS;
    kavu_free(record);
    *element = nullptr;
    return KAVU_OK;
}

kavu_session_state_e kavu_network_element_get_state(const network_element_t *element)
{
    if (!KAVU_CLASS_VALID(element, NETWORK_ELEMENT_CLASS)) {
        return KAVU_STATE_DISCONNECTED;
    }
    return __atomic_load_n(&element->state, __ATOMIC_ACQUIRE);
}

const char *kavu_network_element_get_target(const network_element_t *element)
{
    if (!KAVU_CLASS_VALID(element, NETWORK_ELEMENT_CLASS)) {
        return nullptr;
    }
    const ElementChannel *session = kavu::core::element_channel(&element->apifd);
    return session != nullptr ? session->target() : nullptr;
}

} // extern "C"
