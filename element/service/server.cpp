// The element's gRPC server, shared by every backend: listening, TLS, credentials, request
// checks, one log line per call; the backend (backend.hpp) answers the checked query.
//
// Bounded whatever a client does:
// - calls run on gRPC's callback API, which starts no thread per call; password hashing runs
//   on a small pool of its own, backend traces on another and peers' TraceHop calls on a
//   third, each with a bounded queue (a full queue is RESOURCE_EXHAUSTED at once, never a
//   new thread);
// - at most kMaxStreamsPerConnection concurrent streams per connection, the server's memory
//   under a resource quota, and the threads of synchronous services (reflection) capped;
// - calls that a client cancels, and calls of methods that do not exist, are counted per
//   connection: a connection with more than kMaxCancelsPerWindow of them within kCancelWindow
//   (a rapid-reset flood) is cut;
// - after a burst the memory freed is given back to the system.
// Credentials verified lately are remembered (CredentialCache), so that a known caller costs
// no hashing; failed logins are throttled per peer address (LoginThrottle): an address's
// attempts wait the delay its failures earned before they are checked, and one over its
// bound of waiting attempts is refused (RESOURCE_EXHAUSTED) after that delay too.
#include <grpc/grpc_security_constants.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <malloc.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "answer.hpp"
#include "backend.hpp"
#include "credentials.hpp"
#include "listen.hpp"
#include "model_backend.hpp"
#include "pathtrace.grpc.pb.h"
#include "standard_services.hpp"
#include "work_pool.hpp"

namespace kavu::emulator {

namespace {

constexpr int kMaxStreamsPerConnection = 64;
constexpr size_t kMemoryQuota = 256u << 20;
constexpr unsigned kTraceThreads = 8;
constexpr size_t kMaxQueuedTraces = 512;
// Peers' TraceHop calls run on a pool of their own: a trace that waits in its backend (for a
// probe budget, say) holds a trace thread, and must not hold up the calls that other
// elements' traces make here.
constexpr unsigned kHopThreads = 4;
constexpr size_t kMaxQueuedHops = 512;
constexpr size_t kMaxQueuedLogins = 256;
constexpr size_t kMaxHeldRefusals = 4096;
constexpr unsigned kMaxCancelsPerWindow = 200;
constexpr auto kCancelWindow = std::chrono::seconds(10);
constexpr size_t kCachedCredentials = 1024;
constexpr auto kCredentialLifetime = std::chrono::minutes(10);

// The refusal of a call whose pool's queue is full, naming the bound.
grpc::Status queue_full(const char *what, size_t bound)
{
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        std::string("the element is busy: its queue of ") + what + " is full (" +
                            std::to_string(bound) + " waiting)");
}

unsigned hash_threads()
{
    // Password hashing takes a core for tens of milliseconds: a few threads, never all cores.
    return std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
}

// Whether the PEM texts hold what they should, so that a bad file is named as such rather
// than reported as a failure to listen.
std::string check_tls_files(const std::string &cert, const std::string &key, const std::string *ca,
                            const EmulatorOptions &o)
{
    auto bio = [](const std::string &text) {
        return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    };
    BIO *b = bio(cert);
    X509 *x509 = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = bio(key);
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    std::string problem;
    if (x509 == nullptr) {
        problem = "the TLS certificate " + o.tls_cert + " does not load: it holds no PEM certificate";
    } else if (pkey == nullptr) {
        problem = "the TLS key " + o.tls_key +
                  " does not load: it holds no PEM private key (or one with a passphrase)";
    } else if (X509_check_private_key(x509, pkey) != 1) {
        problem = "the TLS key " + o.tls_key + " does not belong to the certificate " + o.tls_cert;
    }
    X509_free(x509);
    EVP_PKEY_free(pkey);
    if (problem.empty() && ca != nullptr) {
        b = bio(*ca);
        X509 *first = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        if (first == nullptr) {
            problem = "the client CA file " + o.tls_client_ca + " does not load: it holds no PEM certificate";
        }
        X509_free(first);
    }
    return problem;
}

std::string metadata_value(const grpc::CallbackServerContext &context, const char *key)
{
    const auto &m = context.client_metadata();
    const auto found = m.find(key);
    return found == m.end() ? std::string() : std::string(found->second.data(), found->second.size());
}

bool iequals(const std::string &a, const char *b)
{
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// What a caller presents: a user and password, or a bearer token (the scheme in any case,
// as HTTP schemes are).
struct Login {
    enum class Kind { none, user, token } kind = Kind::none;
    std::string name, secret;
};

Login login_of(const grpc::CallbackServerContext &context)
{
    Login login;
    const std::string user = metadata_value(context, "x-kavu-user");
    if (!user.empty()) {
        login = {Login::Kind::user, user, metadata_value(context, "x-kavu-password")};
        return login;
    }
    const std::string authorization = metadata_value(context, "authorization");
    const auto space = authorization.find(' ');
    if (space != std::string::npos && iequals(authorization.substr(0, space), "bearer")) {
        const auto start = authorization.find_first_not_of(' ', space);
        login = {Login::Kind::token, "", start == std::string::npos ? "" : authorization.substr(start)};
    }
    return login;
}

// Calls cancelled by their client, per connection (the peer with its port).
class CancelCounter {
  public:
    // Counts one; true once, when the connection crosses the bound.
    bool cancelled(const std::string &peer)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        Count &c = counts_[peer];
        if (now - c.window_start > kCancelWindow) {
            c.window_start = now;
            c.count = 0;
        }
        return ++c.count == kMaxCancelsPerWindow + 1;
    }
    void forget_old()
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        std::erase_if(counts_, [&](const auto &e) { return now - e.second.window_start > kCancelWindow; });
    }

  private:
    struct Count {
        std::chrono::steady_clock::time_point window_start{};
        unsigned count = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Count> counts_;
};

// The calls of each connection that wait in or run on the trace and hop pools. A connection has
// at most kMaxStreamsPerConnection streams open at once, and a call leaves its count on its
// worker right after it finished (at most one per worker between the two): more than that are
// calls of streams the client already reset, a rapid-reset flood before its connection is cut.
// Those are refused at once instead of filling the pools' queues, which other connections'
// calls need.
class PooledCalls {
  public:
    static constexpr unsigned kMaxPerConnection = kMaxStreamsPerConnection + kTraceThreads + kHopThreads;

    bool take(const std::string &peer)
    {
        std::lock_guard lock(mutex_);
        unsigned &n = counts_[peer];
        if (n >= kMaxPerConnection) {
            return false;
        }
        ++n;
        return true;
    }
    void give_back(const std::string &peer)
    {
        std::lock_guard lock(mutex_);
        const auto found = counts_.find(peer);
        if (found != counts_.end() && --found->second == 0) {
            counts_.erase(found);
        }
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, unsigned> counts_;
};

}  // namespace

class Emulator::Impl final
    : public wire::PathTraceService::WithRawCallbackMethod_Trace<
          wire::PathTraceService::WithRawCallbackMethod_TraceStream<
              wire::PathTraceService::WithRawCallbackMethod_Ping<wire::PathTraceService::Service>>> {
  public:
    EmulatorOptions options;
    std::unique_ptr<Backend> backend;
    Credentials credentials;
    PeerCredential peer_credential;
    // The users' CA, when peers' certificates are taken too: a user's certificate must be
    // one of its own.
    std::unique_ptr<CertificateAuthority> users_ca;
    CredentialCache cache{kCachedCredentials, kCredentialLifetime};
    LoginThrottle throttle;
    // Made by start() once the options, backend and credentials are set, so that their
    // threads see them.
    std::unique_ptr<WorkPool> logins, traces, hops, refusals;
    PooledCalls pooled;
    std::atomic<int> listen_port{0};
    CancelCounter cancels;
    std::unique_ptr<grpc::Server> server;
    ListenAddress address;
    std::string target;
    std::string temp_dir;
    std::mutex shutdown_mutex;
    bool stopped = false;

    // Housekeeping: forgets old counts, gives freed memory back after a burst of calls and
    // keeps the callback threads polling (awake, below).
    std::atomic<uint64_t> calls{0};
    // What awake() calls: a server of its own with one method, reached in-process only.
    class Awake final : public health::Health::CallbackService {
        grpc::ServerUnaryReactor *Check(grpc::CallbackServerContext *context,
                                        const health::HealthCheckRequest *,
                                        health::HealthCheckResponse *reply) override
        {
            reply->set_status(health::HealthCheckResponse::SERVING);
            auto *reactor = context->DefaultReactor();
            reactor->Finish(grpc::Status::OK);
            return reactor;
        }
    } awake_service;
    std::unique_ptr<grpc::Server> awake_server;
    std::shared_ptr<grpc::Channel> awake_channel;
    std::mutex keeper_mutex;
    std::condition_variable keeper_wake;
    bool keeper_stop = false;
    std::thread keeper;

    // What the log line of a call says: the method, who called and what it asked.
    class CallInfo {
      public:
        CallInfo(Impl &impl, grpc::CallbackServerContext *context, const char *name)
            : impl_(impl), context_(context), name_(name), peer_(context->peer())
        {
            impl_.calls.fetch_add(1, std::memory_order_relaxed);
        }
        grpc::CallbackServerContext &context() { return *context_; }
        const std::string &peer() const { return peer_; }
        const char *name() const { return name_; }
        std::string who;
        std::string what;

      protected:
        Impl &impl_;

      private:
        grpc::CallbackServerContext *context_;
        const char *name_;
        std::string peer_;
    };

    // One unary call in progress, until Finish.
    class Call final : public grpc::ServerUnaryReactor, public CallInfo {
      public:
        using CallInfo::CallInfo;
        void finish(const grpc::Status &status)
        {
            impl_.log_call(*this, status);
            Finish(status);
        }
        void OnCancel() override { impl_.strike(peer()); }
        void OnDone() override { delete this; }
    };

    // One streamed trace in progress: the events that the trace's thread sends wait in a queue
    // while an earlier one is being written (at most one event per hop and the summary), and
    // the stream finishes once the last of them is out. A client that went away ends the
    // writing; the events sent after that are dropped.
    class StreamCall final : public grpc::ServerWriteReactor<grpc::ByteBuffer>, public CallInfo {
      public:
        using CallInfo::CallInfo;
        void send(const wire::TraceEvent &event)
        {
            grpc::ByteBuffer bytes;
            bool own = false;
            if (!grpc::SerializationTraits<wire::TraceEvent>::Serialize(event, &bytes, &own).ok()) {
                return;
            }
            std::lock_guard lock(mutex_);
            if (broken_) {
                return;
            }
            if (writing_) {
                queued_.push_back(std::move(bytes));
                return;
            }
            writing_ = true;
            current_ = std::move(bytes);
            StartWrite(&current_);
        }
        void finish(const grpc::Status &status)
        {
            impl_.log_call(*this, status);
            {
                std::lock_guard lock(mutex_);
                if (writing_) {
                    ending_ = status;  // finished by the last write's completion
                    return;
                }
            }
            Finish(status);
        }
        void OnWriteDone(bool ok) override
        {
            std::optional<grpc::Status> end;
            {
                std::lock_guard lock(mutex_);
                if (!ok) {
                    broken_ = true;
                    queued_.clear();
                }
                if (!queued_.empty()) {
                    current_ = std::move(queued_.front());
                    queued_.pop_front();
                    StartWrite(&current_);
                    return;
                }
                writing_ = false;
                end = std::move(ending_);
            }
            if (end) {
                Finish(*end);
            }
        }
        void OnCancel() override { impl_.strike(peer()); }
        void OnDone() override { delete this; }

      private:
        std::mutex mutex_;
        bool writing_ = false;
        bool broken_ = false;
        grpc::ByteBuffer current_;
        std::deque<grpc::ByteBuffer> queued_;
        std::optional<grpc::Status> ending_;
    };

    // One strike against the connection of peer (a call it cancelled, or one of a method that
    // does not exist); past the bound the connection is cut.
    void strike(const std::string &peer)
    {
        if (cancels.cancelled(peer) && cut_connection(peer, listen_port.load())) {
            log("closed the connection of " + printable(peer, 80) + ": more than " +
                std::to_string(kMaxCancelsPerWindow) + " cancelled or unknown calls within " +
                std::to_string(kCancelWindow.count()) + " s");
        }
    }

    // Runs task for call on pool (traces or hops, whose queue holds bound), within the share of
    // the call's connection (PooledCalls); a call refused finishes at once.
    template <typename C>
    void queue_call(C *call, WorkPool &pool, const char *what, size_t bound, std::function<void()> task)
    {
        const std::string peer = call->peer();
        if (!pooled.take(peer)) {
            call->finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                      "the element is busy: this connection has " +
                                          std::to_string(PooledCalls::kMaxPerConnection) +
                                          " calls waiting or running, more than it may have open"));
            return;
        }
        // The call may be gone once the task has run: its peer is kept here.
        if (!pool.submit([this, peer, task = std::move(task)] {
                task();
                pooled.give_back(peer);
            })) {
            pooled.give_back(peer);
            call->finish(queue_full(what, bound));
        }
    }

    // Calls of methods that no service here has: refused as gRPC would, and counted.
    class UnknownMethods final : public grpc::CallbackGenericService {
      public:
        explicit UnknownMethods(Impl &impl) : impl_(impl) {}
        grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *context) override
        {
            class Refusal final : public grpc::ServerGenericBidiReactor {
              public:
                explicit Refusal(const std::string &method)
                {
                    Finish(
                        grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no method " + printable(method, 120)));
                }
                void OnDone() override { delete this; }
            };
            impl_.strike(context->peer());
            return new Refusal(context->method());
        }

      private:
        Impl &impl_;
    };
    UnknownMethods unknown_methods{*this};

    void log(const std::string &line) const
    {
        if (options.log) {
            options.log(line);
        }
    }

    void log_call(const CallInfo &call, const grpc::Status &status) const
    {
        std::ostringstream line;
        line << call.name() << " peer=" << printable(call.peer(), 80);
        if (!call.who.empty()) {
            line << " " << call.who;
        }
        if (!call.what.empty()) {
            line << " " << call.what;
        }
        line << " -> "
             << (status.ok() ? "OK"
                             : "error " + std::to_string(status.error_code()) + " " +
                                   printable(status.error_message(), 200));
        log(line.str());
    }

    // Runs then(OK) once the caller is known (call->who says who), else finishes the call
    // with UNAUTHENTICATED (or RESOURCE_EXHAUSTED when its address has too many attempts
    // waiting). A login not remembered is checked on the login pool, after the delay that the
    // address's failed attempts have earned.
    template <typename C>
    void authenticate(C *call, std::function<void()> then)
    {
        if (users_ca && !holds_certificate_of(*call, *users_ca)) {
            call->finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                      "this service takes client certificates of the users' CA only"));
            return;
        }
        if (credentials.empty()) {
            then();
            return;
        }
        Login login = login_of(call->context());
        const bool user = login.kind == Login::Kind::user;
        if (login.kind == Login::Kind::none) {
            call->finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                      "credentials required: send a user and password or a bearer token"));
            return;
        }
        call->who = user ? "user=" + printable(login.name, 32) : "token";
        const char *kind = user ? "user" : "token";
        if (const auto known = cache.find(kind, login.name, login.secret)) {
            call->who = printable(*known, 40);
            then();
            return;
        }
        const std::string from = peer_address(call->peer());
        const auto start = throttle.admit(from);
        const grpc::Status busy(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                "too many login attempts from this address: try again later");
        if (!start) {
            // Refused without a check, but only after the address's delay: a client that
            // floods is paced by its own failures rather than answered at full speed.
            const auto when = std::chrono::steady_clock::now() + throttle.delay_of(from);
            if (!refusals->submit([call, busy] { call->finish(busy); }, when)) {
                call->finish(busy);
            }
            return;
        }
        auto check = [this, call, login = std::move(login), user, kind, from, then = std::move(then)] {
            if (call->context().IsCancelled()) {
                throttle.finished(from, std::nullopt);  // the caller gave up while it waited
                call->finish(grpc::Status::CANCELLED);
                return;
            }
            const auto known = user ? credentials.check_password(login.name, login.secret)
                                    : credentials.check_token(login.secret);
            throttle.finished(from, known.has_value());
            if (!known) {
                call->finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                          user ? "wrong user name or password" : "unknown bearer token"));
                return;
            }
            cache.remember(kind, login.name, login.secret, *known);
            call->who = printable(*known, 40);
            then();
        };
        if (!logins->submit(std::move(check), *start)) {
            throttle.finished(from, std::nullopt);
            call->finish(busy);
        }
    }

    grpc::ServerUnaryReactor *Trace(grpc::CallbackServerContext *context, const grpc::ByteBuffer *request,
                                    grpc::ByteBuffer *response) override
    {
        auto *call = new Call(*this, context, "Trace");
        const auto arrival = std::chrono::system_clock::now();
        authenticate(call, [this, call, request, response, arrival] {
            auto run = [this, call, request, response, arrival] {
                wire::TraceResponse reply;
                grpc::Status status = trace(call, *request, arrival, &reply, nullptr);
                if (status.ok()) {
                    bool own = false;
                    status = grpc::SerializationTraits<wire::TraceResponse>::Serialize(reply, response, &own);
                }
                call->finish(status);
            };
            queue_call(call, *traces, "traces", kMaxQueuedTraces, std::move(run));
        });
        return call;
    }

    // The streamed trace: the same checks, pool and budget as Trace; each hop goes out as the
    // backend makes it final, the summary (without its hops) last.
    grpc::ServerWriteReactor<grpc::ByteBuffer> *TraceStream(grpc::CallbackServerContext *context,
                                                            const grpc::ByteBuffer *request) override
    {
        auto *call = new StreamCall(*this, context, "TraceStream");
        const auto arrival = std::chrono::system_clock::now();
        authenticate(call, [this, call, request, arrival] {
            auto run = [this, call, request, arrival] {
                wire::TraceResponse reply;
                const HopSink sink = [call](const wire::Hop &hop) {
                    wire::TraceEvent event;
                    *event.mutable_hop() = hop;
                    call->send(event);
                };
                const grpc::Status status = trace(call, *request, arrival, &reply, &sink);
                if (status.ok()) {
                    wire::TraceEvent event;
                    *event.mutable_summary() = std::move(reply);
                    event.mutable_summary()->clear_hops();
                    call->send(event);
                }
                call->finish(status);
            };
            queue_call(call, *traces, "traces", kMaxQueuedTraces, std::move(run));
        });
        return call;
    }

    // One trace of either kind, on the trace pool: the request parsed and checked, the budget
    // set, the backend's answer in *reply (each hop given to *sink too, when there is one).
    grpc::Status trace(CallInfo *call, const grpc::ByteBuffer &request,
                       std::chrono::system_clock::time_point arrival, wire::TraceResponse *reply,
                       const HopSink *sink)
    {
        if (call->context().IsCancelled()) {
            return grpc::Status::CANCELLED;
        }
        wire::TraceRequest message;
        grpc::ByteBuffer copy = request;  // an empty message comes as no buffer at all
        if (copy.Valid() && copy.Length() > 0 &&
            !grpc::SerializationTraits<wire::TraceRequest>::Deserialize(&copy, &message).ok()) {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "the request does not parse as a TraceRequest message");
        }
        TraceQuery query;
        grpc::Status status = check_request(message, &query);
        if (status.ok()) {
            status = refuse_unfamiliar(query, backend->families());
        }
        if (status.ok()) {
            status = refuse_unhonoured(query, backend->probe_options());
        }
        if (!status.ok()) {
            return status;
        }
        query.deadline = call->context().deadline();
        query.cancelled = [call] { return call->context().IsCancelled(); };
        query.caller = call->who.empty() ? call->peer() : call->who;
        if (query.timeout > 0) {
            query.deadline = std::min(query.deadline, arrival + std::chrono::seconds(query.timeout));
        }
        status =
            sink != nullptr ? backend->trace_streaming(query, reply, *sink) : backend->trace(query, reply);
        if (status.ok()) {
            std::ostringstream what;
            const bool v6 = query.family == common::IpFamily::v6;
            // An IPv6 address in brackets, so that its port stands apart.
            const std::string source =
                v6 ? "[" + query.flow6.source.to_string() + "]" : format_ipv4(query.flow.source);
            const std::string destination =
                v6 ? "[" + query.flow6.destination.to_string() + "]" : format_ipv4(query.flow.destination);
            what << "flow=" << source << ":" << query.flow.source_port << "->" << destination << ":"
                 << query.flow.destination_port << "/" << (query.flow.protocol == 6 ? "tcp" : "udp")
                 << " profile=" << query.profile << " hops=" << reply->hops_size()
                 << " route_status=" << wire::RouteStatus_Name(reply->route_status());
            call->what = what.str();
        }
        return status;
    }

    // Raw like Trace: gRPC then runs the handler of every stream, also of one reset at once,
    // so that a flood of resets on this call is counted too.
    grpc::ServerUnaryReactor *Ping(grpc::CallbackServerContext *context, const grpc::ByteBuffer *,
                                   grpc::ByteBuffer *response) override
    {
        auto *call = new Call(*this, context, "Ping");
        authenticate(call, [call, response] {
            bool own = false;
            call->finish(grpc::SerializationTraits<wire::PingResponse>::Serialize(wire::PingResponse(),
                                                                                  response, &own));
        });
        return call;
    }

    // Whether the call carries the peer credential: the peers' bearer token, or a client
    // certificate that the peers' CA issued.
    bool is_peer(CallInfo &call) const
    {
        if (peer_credential.has_token()) {
            const Login login = login_of(call.context());
            if (login.kind == Login::Kind::token && peer_credential.token_matches(login.secret)) {
                return true;
            }
        }
        return peer_credential.has_ca() && holds_certificate_of(call, *peer_credential.ca());
    }

    // Whether the caller presented a client certificate that ca issued.
    static bool holds_certificate_of(CallInfo &call, const CertificateAuthority &ca)
    {
        const auto auth = call.context().auth_context();
        const auto leaf = auth ? auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME)
                               : std::vector<grpc::string_ref>();
        if (leaf.empty()) {
            return false;
        }
        std::vector<std::string> chain;
        for (const auto &c : auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME)) {
            chain.emplace_back(c.data(), c.size());
        }
        return ca.issued(std::string(leaf[0].data(), leaf[0].size()), chain);
    }

    // Whether the element checks its callers at all (credentials, client certificates or a
    // peer credential); one that checks nobody serves its peers' service as openly as Trace.
    bool checks_callers() const
    {
        return !credentials.empty() || !options.tls_client_ca.empty() || !peer_credential.empty();
    }

    // True when a call of the peers' service may go on; else it is finished UNAUTHENTICATED.
    // A user's credentials are no peer credential.
    template <typename C>
    bool admit_peer(C *call)
    {
        if (is_peer(*call)) {
            call->who = "peer";
            return true;
        }
        if (!checks_callers()) {
            return true;
        }
        call->finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                  "the peers' service takes only the peer credential: a client certificate "
                                  "from the peers' CA or the peers' token"));
        return false;
    }

    // The element-to-element service: the backend's own view of one hop, on the trace pool.
    // Raw, as Trace is, so that resets on it are counted.
    class Peers final : public wire::PathTracePeerService::WithRawCallbackMethod_TraceHop<
                            wire::PathTracePeerService::Service> {
      public:
        explicit Peers(Impl &impl) : impl_(impl) {}
        grpc::ServerUnaryReactor *TraceHop(grpc::CallbackServerContext *context,
                                           const grpc::ByteBuffer *request,
                                           grpc::ByteBuffer *response) override
        {
            auto *call = new Call(impl_, context, "TraceHop");
            if (!impl_.admit_peer(call)) {
                return call;
            }
            impl_.queue_call(call, *impl_.hops, "peer calls", kMaxQueuedHops,
                             [this, call, request, response] { hop(call, *request, response); });
            return call;
        }

      private:
        void hop(Call *call, const grpc::ByteBuffer &request, grpc::ByteBuffer *response)
        {
            if (call->context().IsCancelled()) {
                call->finish(grpc::Status::CANCELLED);
                return;
            }
            wire::TraceHopRequest message;
            grpc::ByteBuffer copy = request;
            if (copy.Valid() && copy.Length() > 0 &&
                !grpc::SerializationTraits<wire::TraceHopRequest>::Deserialize(&copy, &message).ok()) {
                call->finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                          "the request does not parse as a TraceHopRequest message"));
                return;
            }
            wire::TraceHopResponse reply;
            grpc::Status status = impl_.backend->trace_hop(message, &reply);
            if (status.ok()) {
                bool own = false;
                status = grpc::SerializationTraits<wire::TraceHopResponse>::Serialize(reply, response, &own);
            }
            call->finish(status);
        }
        Impl &impl_;
    };
    Peers peers{*this};

    // Health checking, open to every caller (load balancers hold no credentials): SERVING for
    // the element ("") and the trace service until shutdown, NOT_SERVING after it. Raw, so
    // that resets on it are counted; its calls are not logged.
    class Health final : public health::Health::WithRawCallbackMethod_Check<
                             health::Health::WithRawCallbackMethod_Watch<health::Health::Service>> {
      public:
        explicit Health(Impl &impl) : impl_(impl) {}

        grpc::ServerUnaryReactor *Check(grpc::CallbackServerContext *context, const grpc::ByteBuffer *request,
                                        grpc::ByteBuffer *response) override
        {
            class Answer final : public grpc::ServerUnaryReactor {
              public:
                Answer(Impl &impl, std::string peer) : impl_(impl), peer_(std::move(peer)) {}
                void OnCancel() override { impl_.strike(peer_); }
                void OnDone() override { delete this; }

              private:
                Impl &impl_;
                std::string peer_;
            };
            auto *answer = new Answer(impl_, context->peer());
            health::HealthCheckResponse reply;
            grpc::Status status = status_of(*request, &reply);
            if (status.ok() && reply.status() == health::HealthCheckResponse::SERVICE_UNKNOWN) {
                status = grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
            }
            if (status.ok()) {
                bool own = false;
                status =
                    grpc::SerializationTraits<health::HealthCheckResponse>::Serialize(reply, response, &own);
            }
            answer->Finish(status);
            return answer;
        }

        // Sends the status now and once more at shutdown (NOT_SERVING), then ends.
        grpc::ServerWriteReactor<grpc::ByteBuffer> *Watch(grpc::CallbackServerContext *context,
                                                          const grpc::ByteBuffer *request) override
        {
            auto *watch = new Watcher(*this, context->peer());
            health::HealthCheckResponse reply;
            const grpc::Status status = status_of(*request, &reply);
            std::lock_guard lock(mutex_);
            if (!status.ok()) {
                watch->end(status);
            } else {
                watchers_.insert(watch);
                watch->send(reply, stopping_);
            }
            return watch;
        }

        void shutdown()
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            health::HealthCheckResponse reply;
            reply.set_status(health::HealthCheckResponse::NOT_SERVING);
            for (auto *watch : watchers_) {
                watch->send(reply, true);
            }
        }

      private:
        class Watcher final : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
          public:
            Watcher(Health &health, std::string peer) : health_(health), peer_(std::move(peer)) {}
            // Writes reply (then ends the stream when last), or keeps it for when the write
            // in progress is done; after the end nothing more is sent.
            void send(const health::HealthCheckResponse &reply, bool last)
            {
                std::lock_guard lock(mutex_);
                if (ended_) {
                    return;
                }
                bool own = false;
                grpc::ByteBuffer bytes;
                (void)grpc::SerializationTraits<health::HealthCheckResponse>::Serialize(reply, &bytes, &own);
                last_ = last_ || last;
                if (writing_) {
                    pending_ = std::move(bytes);
                    return;
                }
                start(std::move(bytes));
            }
            void end(const grpc::Status &status)
            {
                std::lock_guard lock(mutex_);
                finish(status);
            }
            void OnWriteDone(bool ok) override
            {
                std::lock_guard lock(mutex_);
                writing_ = false;
                if (!ok) {
                    finish(grpc::Status::CANCELLED);
                } else if (pending_.Valid()) {
                    start(std::move(pending_));
                    pending_.Clear();
                }
            }
            void OnCancel() override
            {
                health_.impl_.strike(peer_);
                std::lock_guard lock(mutex_);
                if (!writing_) {
                    finish(grpc::Status::CANCELLED);
                }
            }
            void OnDone() override
            {
                {
                    std::lock_guard lock(health_.mutex_);
                    health_.watchers_.erase(this);
                }
                delete this;
            }

          private:
            void start(grpc::ByteBuffer bytes)
            {
                current_ = std::move(bytes);
                if (last_) {
                    ended_ = true;
                    StartWriteAndFinish(&current_, grpc::WriteOptions(), grpc::Status::OK);
                } else {
                    writing_ = true;
                    StartWrite(&current_);
                }
            }
            void finish(const grpc::Status &status)
            {
                if (!ended_) {
                    ended_ = true;
                    Finish(status);
                }
            }
            Health &health_;
            std::string peer_;
            std::mutex mutex_;
            bool writing_ = false, ended_ = false, last_ = false;
            grpc::ByteBuffer current_, pending_;
        };

        // The status of the request's service; a request that does not parse is refused.
        grpc::Status status_of(const grpc::ByteBuffer &request, health::HealthCheckResponse *reply)
        {
            health::HealthCheckRequest message;
            grpc::ByteBuffer copy = request;
            if (copy.Valid() && copy.Length() > 0 &&
                !grpc::SerializationTraits<health::HealthCheckRequest>::Deserialize(&copy, &message).ok()) {
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                    "the request does not parse as a HealthCheckRequest message");
            }
            const bool known =
                message.service().empty() || message.service() == wire::PathTraceService::service_full_name();
            std::lock_guard lock(mutex_);
            reply->set_status(!known      ? health::HealthCheckResponse::SERVICE_UNKNOWN
                              : stopping_ ? health::HealthCheckResponse::NOT_SERVING
                                          : health::HealthCheckResponse::SERVING);
            return grpc::Status::OK;
        }

        Impl &impl_;
        std::mutex mutex_;
        bool stopping_ = false;
        std::set<Watcher *> watchers_;
    };
    Health health_service{*this};

    // Server reflection, behind the same credentials as the trace service. A caller with the
    // peer credential sees the peers' service too. Each request is answered in turn.
    const ReflectionAnswers reflection_answers{
        {wire::PathTraceService::service_full_name(), health::Health::service_full_name(),
         reflection::ServerReflection::service_full_name(),
         grpc::reflection::v1alpha::ServerReflection::service_full_name()},
        {wire::PathTracePeerService::service_full_name()}};

    template <typename Request, typename Response>
    class ReflectionStream final : public grpc::ServerBidiReactor<Request, Response>, public CallInfo {
      public:
        using CallInfo::CallInfo;
        void start()
        {
            auto go = [this](bool peer) {
                peer_ = peer;
                this->StartRead(&request_);
            };
            if (this->impl_.is_peer(*this)) {
                this->who = "peer";
                go(true);
            } else {
                this->impl_.authenticate(this, [go] { go(false); });
            }
        }
        void finish(const grpc::Status &status)
        {
            std::lock_guard lock(mutex_);
            if (!ended_) {
                ended_ = true;
                this->impl_.log_call(*this, status);
                this->Finish(status);
            }
        }
        void OnReadDone(bool ok) override
        {
            if (!ok) {
                finish(grpc::Status::OK);  // the client is done (or gone)
                return;
            }
            // v1alpha has the messages of v1 under another name: the same bytes.
            reflection::ServerReflectionRequest asked;
            asked.ParseFromString(request_.SerializeAsString());
            response_.ParseFromString(
                this->impl_.reflection_answers.answer(asked, peer_).SerializeAsString());
            this->StartWrite(&response_);
        }
        void OnWriteDone(bool ok) override
        {
            if (!ok) {
                finish(grpc::Status::CANCELLED);
                return;
            }
            this->StartRead(&request_);
        }
        void OnCancel() override { this->impl_.strike(this->peer()); }
        void OnDone() override { delete this; }

      private:
        std::mutex mutex_;
        bool ended_ = false;
        bool peer_ = false;
        Request request_;
        Response response_;
    };

    template <typename Service, typename Request, typename Response>
    class Reflection final : public Service {
      public:
        explicit Reflection(Impl &impl) : impl_(impl) {}
        grpc::ServerBidiReactor<Request, Response> *ServerReflectionInfo(
            grpc::CallbackServerContext *context) override
        {
            auto *stream = new ReflectionStream<Request, Response>(impl_, context, "ServerReflectionInfo");
            stream->start();
            return stream;
        }

      private:
        Impl &impl_;
    };
    Reflection<reflection::ServerReflection::CallbackService, reflection::ServerReflectionRequest,
               reflection::ServerReflectionResponse>
        reflection_v1{*this};
    Reflection<grpc::reflection::v1alpha::ServerReflection::CallbackService,
               grpc::reflection::v1alpha::ServerReflectionRequest,
               grpc::reflection::v1alpha::ServerReflectionResponse>
        reflection_v1alpha{*this};

    // Resident memory of this process in bytes (0 when /proc cannot say).
    static size_t resident_bytes()
    {
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    }

    // Streams of one connection that did not end with the server's trailers (reset by the
    // client, or still open), since the start of its window.
    struct Unfinished {
        std::chrono::steady_clock::time_point window_start;
        uint64_t at_start = 0;
        bool seen = false;
        bool cut = false;
    };
    std::unordered_map<intptr_t, Unfinished> unfinished;
    uint64_t not_succeeded_at_scan = 0;

    // The transport's own count of each connection's streams: a connection whose streams
    // that did not finish (beyond the most that may be open at once) grow by more than the
    // bound within the window is cut. This sees the streams that a client resets before
    // gRPC gives them to any service, which no handler does.
    void watch_streams()
    {
        const int port = listen_port.load();
        if (port == 0) {
            return;  // a unix socket
        }
        // The connections are looked at one by one only while calls that did not succeed
        // grow (in any server of the process): a server whose calls succeed costs one look.
        const uint64_t not_succeeded = calls_not_succeeded();
        not_succeeded_at_scan = std::min(not_succeeded_at_scan, not_succeeded);  // running calls ended
        if (not_succeeded < not_succeeded_at_scan + kMaxCancelsPerWindow / 4) {
            return;
        }
        not_succeeded_at_scan = not_succeeded;
        const auto now = std::chrono::steady_clock::now();
        for (auto &[id, u] : unfinished) {
            u.seen = false;
        }
        for (const auto &c : connections_on(port)) {
            const uint64_t open = c.started - std::min(c.started, c.succeeded);
            auto [entry, made] = unfinished.try_emplace(c.socket_id, Unfinished{now, open, true});
            Unfinished &u = entry->second;
            u.seen = true;
            if (!made && now - u.window_start > kCancelWindow) {
                u = {now, open, true, u.cut};
            }
            if (!u.cut && open > u.at_start + kMaxCancelsPerWindow + kMaxStreamsPerConnection) {
                u.cut = true;  // gRPC drops the connection soon; one cut, one log line
                if (cut_connection(c.peer, port)) {
                    log("closed the connection of " + printable(c.peer, 80) + ": more than " +
                        std::to_string(kMaxCancelsPerWindow) + " streams reset within " +
                        std::to_string(kCancelWindow.count()) + " s");
                }
            }
        }
        std::erase_if(unfinished, [](const auto &e) { return !e.second.seen; });
    }

    // Housekeeping, one round every kHousekeepingPeriod: the connections' streams are looked
    // at (watch_streams) every round, and every other round awake(); once a second, old counts
    // are forgotten, the backend does its own round, and the memory that the threads'
    // allocator arenas hold free goes back to the system after calls or when the resident
    // memory grew by more than 8 MB (a burst of streams that never became calls of this
    // service), so that a burst leaves no lasting footprint; a quiet server's memory is not
    // touched.
    static constexpr int kRoundsPerSecond = 1000 / static_cast<int>(kHousekeepingPeriod.count());
    int round = 0;
    uint64_t calls_at_trim = 0;
    size_t trimmed_at = 0;

    void housekeeping_round()
    {
        constexpr size_t kGrowth = 8u << 20;
        watch_streams();
        if (++round % 2 == 0) {
            awake();
        }
        if (round % kRoundsPerSecond != 0) {
            return;
        }
        cancels.forget_old();
        backend->housekeeping();
        const uint64_t now = calls.load();
        const size_t resident = resident_bytes();
        if (now != calls_at_trim || resident > trimmed_at + kGrowth) {
            calls_at_trim = now;
            malloc_trim(0);
            trimmed_at = resident_bytes();
        }
    }

    void housekeeping()
    {
        std::unique_lock lock(keeper_mutex);
        while (!keeper_wake.wait_for(lock, kHousekeepingPeriod, [this] { return keeper_stop; })) {
            lock.unlock();
            housekeeping_round();
            lock.lock();
        }
    }

    // gRPC 1.51 runs the callback API's calls (every service here) on threads of the process
    // that wait for a completion at most a second and then sleep 100 ms without polling the
    // sockets: on an element left idle for a second, every thread sleeps at once, and a call
    // arriving then is not even read for up to 100 ms (a live trace after a pause took 100 ms
    // instead of 4). A call every 400 ms to a callback method gives one of those threads a
    // completion before its second is out, so that one of them always polls. The method is
    // on a server of its own, in-process only and outside the resource quota (under a flood
    // the quota's reclaimer may take the main server's in-process transport, and a call on
    // it then crashes gRPC 1.51).
    void awake()
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        health::HealthCheckResponse reply;
        (void)health::Health::NewStub(awake_channel)->Check(&context, health::HealthCheckRequest(), &reply);
    }

    bool start(std::string *error)
    {
        if (options.listen.empty()) {
            char dir[] = "/tmp/kavu-element-XXXXXX";
            if (mkdtemp(dir) == nullptr) {
                *error = "cannot make a private folder for the unix socket";
                return false;
            }
            temp_dir = dir;
            address.text = "unix:" + temp_dir + "/element.sock";
            address.unix_socket = address.loopback = true;
        } else if (!parse_listen(options.listen, &address, error)) {
            return false;
        }
        const bool tls = !options.tls_cert.empty() || !options.tls_key.empty();
        if (!options.credentials_path.empty()) {
            if (!credentials.load(options.credentials_path, error)) {
                return false;
            }
        }
        if (!options.peer_token_file.empty() && !peer_credential.load_token(options.peer_token_file, error)) {
            return false;
        }
        if (!options.peer_ca.empty() && !peer_credential.load_ca(options.peer_ca, error)) {
            return false;
        }
        if ((!credentials.empty() || peer_credential.has_token()) && !tls && !address.loopback) {
            *error = "refusing to check credentials in clear text on " + options.listen +
                     ": add --tls-cert and --tls-key, or listen on a loopback address";
            return false;
        }
        // The peers' token opens the peers' service alone: a user's token must not be it.
        if (const std::string token = peer_credential.take_token();
            !token.empty() && !credentials.empty() && credentials.check_token(token)) {
            *error = "the peers' token in " + options.peer_token_file + " is also a user's token in " +
                     options.credentials_path + ": peers need a token of their own";
            return false;
        }
        std::shared_ptr<grpc::ServerCredentials> server_credentials = grpc::InsecureServerCredentials();
        if (tls) {
            const auto cert = read_file(options.tls_cert), key = read_file(options.tls_key);
            if (!cert || !key) {
                *error = "cannot read the TLS " +
                         std::string(cert ? "key " + options.tls_key : "certificate " + options.tls_cert);
                return false;
            }
            grpc::SslServerCredentialsOptions ssl;
            ssl.pem_key_cert_pairs.push_back({*key, *cert});
            std::optional<std::string> ca;
            if (!options.tls_client_ca.empty()) {
                ca = read_file(options.tls_client_ca);
                if (!ca) {
                    *error = "cannot read the client CA file " + options.tls_client_ca;
                    return false;
                }
                ssl.pem_root_certs = *ca;
                ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
            }
            if (peer_credential.has_ca()) {
                // Peers present a certificate of the peers' CA; other callers may present none.
                // With users' certificates too, each service checks whose CA issued a caller's.
                if (ca && *ca == peer_credential.ca_pem()) {
                    *error =
                        "--peer-ca and --tls-client-ca name the same CA: a user's certificate would "
                        "be a peer's; give the peers a CA of their own";
                    return false;
                }
                if (ca) {
                    users_ca = std::make_unique<CertificateAuthority>();
                    users_ca->load(*ca);
                }
                ssl.pem_root_certs = (ca ? *ca + "\n" : std::string()) + peer_credential.ca_pem();
                if (!ca) {
                    ssl.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY;
                }
            }
            if (const std::string problem = check_tls_files(*cert, *key, ca ? &*ca : nullptr, options);
                !problem.empty()) {
                *error = problem;
                return false;
            }
            server_credentials = grpc::SslServerCredentials(ssl);
        } else if (!options.tls_client_ca.empty()) {
            *error = "--tls-client-ca needs --tls-cert and --tls-key";
            return false;
        }
        if (!can_bind(address, error)) {
            return false;
        }
        logins = std::make_unique<WorkPool>(hash_threads(), kMaxQueuedLogins);
        traces = std::make_unique<WorkPool>(kTraceThreads, kMaxQueuedTraces);
        hops = std::make_unique<WorkPool>(kHopThreads, kMaxQueuedHops);
        refusals = std::make_unique<WorkPool>(1, kMaxHeldRefusals);
        grpc::ServerBuilder builder;
        grpc::ResourceQuota quota("kavu-element");
        quota.Resize(kMemoryQuota);
        builder.SetResourceQuota(quota);
        builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
        builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
        int port = 0;
        builder.AddListeningPort(address.text, server_credentials, address.unix_socket ? nullptr : &port);
        builder.RegisterService(this);
        builder.RegisterService(&peers);
        builder.RegisterService(&health_service);
        builder.RegisterService(&reflection_v1);
        builder.RegisterService(&reflection_v1alpha);
        builder.RegisterCallbackGenericService(&unknown_methods);
        server = builder.BuildAndStart();
        if (!server || (!address.unix_socket && port == 0)) {
            server.reset();
            *error = "cannot listen on " + address.text;
            return false;
        }
        if (address.unix_socket) {
            target = address.text;
        } else {
            address.port = port;
            listen_port = port;
            const std::string &host = address.host;
            target =
                (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
        }
        grpc::ServerBuilder awake_builder;
        awake_builder.RegisterService(&awake_service);
        awake_server = awake_builder.BuildAndStart();
        if (!awake_server) {
            server->Shutdown();
            server.reset();
            *error = "cannot start the element's in-process keep-awake server";
            return false;
        }
        awake_channel = awake_server->InProcessChannel(grpc::ChannelArguments());
        calls_at_trim = calls.load();
        trimmed_at = resident_bytes();
        if (!options.caller_keeps_house) {
            keeper = std::thread([this] { housekeeping(); });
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
        health_service.shutdown();
        // Work queued or waiting for a login delay runs now and finishes its calls; calls
        // coming after that are refused by the stopped pools, so that the server's shutdown
        // waits for nothing.
        for (auto *pool : {logins.get(), refusals.get(), traces.get(), hops.get()}) {
            if (pool != nullptr) {
                pool->stop();
            }
        }
        if (server) {
            server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        }
        if (keeper.joinable()) {
            {
                std::lock_guard keeper_lock(keeper_mutex);
                keeper_stop = true;
            }
            keeper_wake.notify_all();
            keeper.join();
        }
        awake_channel.reset();
        if (awake_server) {
            awake_server->Shutdown(std::chrono::system_clock::now());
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
    auto model =
        ModelBackend::create({options.topology_path, options.topology_text, options.fixed_clock}, &reason);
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

Emulator::~Emulator()
{
    shutdown();
}

const std::string &Emulator::target() const
{
    return impl_->target;
}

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

void Emulator::shutdown()
{
    impl_->shutdown();
}

void Emulator::housekeeping()
{
    impl_->housekeeping_round();
}

void Emulator::wait()
{
    if (impl_->server) {
        impl_->server->Wait();
    }
}

}  // namespace kavu::emulator
