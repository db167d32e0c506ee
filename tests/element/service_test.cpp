// The emulator's service, called straight over gRPC: what it refuses, whom it refuses, and
// the last-route-change timestamp across reloads.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "answer.hpp"
#include "backend.hpp"
#include "credentials.hpp"
#include "kavu_emulator.hpp"
#include "pathtrace.grpc.pb.h"

namespace em = kavu::emulator;
namespace wire = kavu::pathtrace::v1;

namespace {

// Ports travel as the raw bits of a network-order port field.
int32_t wire_port(uint16_t port) { return static_cast<int16_t>(htons(port)); }

wire::ExecuteRequestCall good_call()
{
    wire::ExecuteRequestCall call;
    call.set_session_id(1);
    auto *r = call.mutable_request();
    r->set_profile(1);
    r->set_timeout(60);
    auto *s = r->mutable_pathspec();
    s->set_protocol(6);
    s->set_src_port(wire_port(40000));
    s->set_dst_port(wire_port(443));
    s->mutable_src_ip()->set_addr("10.10.1.10");
    s->mutable_dst_ip()->set_addr("10.20.10.20");
    return call;
}

std::unique_ptr<wire::PathTrace::Stub> stub_for(const em::Emulator &e)
{
    return wire::PathTrace::NewStub(grpc::CreateChannel(e.target(), grpc::InsecureChannelCredentials()));
}

grpc::Status call(wire::PathTrace::Stub &stub, const wire::ExecuteRequestCall &request,
                  wire::ExecuteRequestReply *reply,
                  const std::vector<std::pair<std::string, std::string>> &metadata = {})
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    for (const auto &[k, v] : metadata) {
        context.AddMetadata(k, v);
    }
    return stub.ExecuteRequest(&context, request, reply);
}

} // namespace

TEST(Service, RefusesMalformedRequestsNamingTheFieldAndKeepsServing)
{
    em::EmulatorOptions options;
    options.fixed_clock = 1700000000;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    using Edit = std::function<void(wire::ExecuteRequestCall &)>;
    auto spec = [](wire::ExecuteRequestCall &c) { return c.mutable_request()->mutable_pathspec(); };
    const struct {
        const char *name;
        Edit edit;
        const char *message;
    } cases[] = {
        {"no request", [](auto &c) { c.clear_request(); }, "request: missing"},
        {"no profile", [](auto &c) { c.mutable_request()->clear_profile(); }, "request.profile: missing"},
        {"profile 5", [](auto &c) { c.mutable_request()->set_profile(5); },
         "request.profile: 5 is out of range (0 to 4)"},
        {"profile -1", [](auto &c) { c.mutable_request()->set_profile(-1); },
         "request.profile: -1 is out of range (0 to 4)"},
        {"timeout beyond 16 bits", [](auto &c) { c.mutable_request()->set_timeout(40000); },
         "request.timeout: 40000 is out of range (-32768 to 32767)"},
        {"no pathspec", [](auto &c) { c.mutable_request()->clear_pathspec(); }, "request.pathspec: missing"},
        {"protocol ICMP", [&](auto &c) { spec(c)->set_protocol(1); },
         "request.pathspec.protocol: 1 is not TCP (6) or UDP (17)"},
        {"no protocol", [&](auto &c) { spec(c)->clear_protocol(); }, "request.pathspec.protocol: missing"},
        {"no source port", [&](auto &c) { spec(c)->clear_src_port(); }, "request.pathspec.src_port: missing"},
        {"port beyond 16 bits", [&](auto &c) { spec(c)->set_dst_port(70000); },
         "request.pathspec.dst_port: 70000 is out of range (-32768 to 32767)"},
        {"no source address", [&](auto &c) { spec(c)->clear_src_ip(); }, "request.pathspec.src_ip: missing"},
        {"no address text", [&](auto &c) { spec(c)->mutable_dst_ip()->clear_addr(); },
         "request.pathspec.dst_ip.addr: missing"},
        {"raw address bytes", [&](auto &c) { spec(c)->mutable_src_ip()->set_addr(std::string("\x0a\x00\x00\x01", 4)); },
         "request.pathspec.src_ip.addr: '?\?\?\?' is not a dotted-decimal IPv4 address"},
        {"host name", [&](auto &c) { spec(c)->mutable_dst_ip()->set_addr("server.example"); },
         "request.pathspec.dst_ip.addr: 'server.example' is not a dotted-decimal IPv4 address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire::ExecuteRequestCall request = good_call();
        c.edit(request);
        wire::ExecuteRequestReply reply;
        const grpc::Status status = call(*stub, request, &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), c.message);
    }
    // Still serving, and a good request is answered in full.
    wire::ExecuteRequestReply reply;
    ASSERT_TRUE(call(*stub, good_call(), &reply).ok());
    const auto &g = reply.graph();
    EXPECT_EQ(g.route_status(), 1);
    EXPECT_EQ(g.traceroute_status(), 2);
    EXPECT_EQ(g.collection_timestamp(), 1700000000);
    ASSERT_EQ(g.node_list().entries_size(), 6);
    EXPECT_EQ(g.nodes_successful(), 5);
    EXPECT_EQ(g.non_pt_nodes(), 1);
    const auto &first = g.node_list().entries(0).hop();
    EXPECT_EQ(first.hostname(), "access1");
    EXPECT_EQ(first.profiles().echoprofile().reachability_addr().addr(), "10.10.1.1");
    EXPECT_TRUE(first.profiles().has_cpuprofile());
    const auto &fw = g.node_list().entries(4).hop();
    EXPECT_EQ(fw.hostname(), "fw1");
    EXPECT_EQ(fw.node_type(), 1);
    EXPECT_EQ(fw.profiles().cpuprofile().one_min_cpu_util(), 0);
}

TEST(Service, RefusesCallsWithoutGoodCredentials)
{
    char dir[] = "/tmp/kavu-element-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/credentials";
    {
        std::ofstream out(path);
        out << "# test users\nuser alice " << em::hash_secret("s3cret") << "\ntoken ci " << em::hash_secret("tok-1")
            << "\ntoken alice " << em::hash_secret("tok-2") << "\n";
    }
    em::EmulatorOptions options;
    options.credentials_path = path;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> metadata;
        grpc::StatusCode code;
        const char *message;
    } cases[] = {
        {"none", {}, grpc::StatusCode::UNAUTHENTICATED,
         "credentials required: send a user and password or a bearer token"},
        {"wrong password", {{"x-kavu-user", "alice"}, {"x-kavu-password", "guess"}},
         grpc::StatusCode::UNAUTHENTICATED, "wrong user name or password"},
        {"unknown user", {{"x-kavu-user", "mallory"}, {"x-kavu-password", "s3cret"}},
         grpc::StatusCode::UNAUTHENTICATED, "wrong user name or password"},
        {"wrong token", {{"authorization", "Bearer tok-3"}}, grpc::StatusCode::UNAUTHENTICATED,
         "unknown bearer token"},
        // A token's entry is not a user, and a user's entry is not a token.
        {"token label as user", {{"x-kavu-user", "ci"}, {"x-kavu-password", "tok-1"}},
         grpc::StatusCode::UNAUTHENTICATED, "wrong user name or password"},
        {"user named like a token, token secret", {{"x-kavu-user", "alice"}, {"x-kavu-password", "tok-2"}},
         grpc::StatusCode::UNAUTHENTICATED, "wrong user name or password"},
        {"password as token", {{"authorization", "Bearer s3cret"}}, grpc::StatusCode::UNAUTHENTICATED,
         "unknown bearer token"},
        {"other scheme", {{"authorization", "Basic tok-1"}}, grpc::StatusCode::UNAUTHENTICATED,
         "credentials required: send a user and password or a bearer token"},
        {"scheme without token", {{"authorization", "Bearer"}}, grpc::StatusCode::UNAUTHENTICATED,
         "credentials required: send a user and password or a bearer token"},
        {"user and password", {{"x-kavu-user", "alice"}, {"x-kavu-password", "s3cret"}}, grpc::StatusCode::OK, ""},
        {"the same again (remembered)", {{"x-kavu-user", "alice"}, {"x-kavu-password", "s3cret"}},
         grpc::StatusCode::OK, ""},
        {"token", {{"authorization", "Bearer tok-1"}}, grpc::StatusCode::OK, ""},
        {"token of a label that is a user name", {{"authorization", "Bearer tok-2"}}, grpc::StatusCode::OK, ""},
        // Authentication schemes are case-insensitive.
        {"lower-case scheme", {{"authorization", "bearer tok-1"}}, grpc::StatusCode::OK, ""},
        {"upper-case scheme", {{"authorization", "BEARER tok-1"}}, grpc::StatusCode::OK, ""},
        // What was remembered for one kind is not taken for the other.
        {"remembered password as token", {{"authorization", "Bearer s3cret"}}, grpc::StatusCode::UNAUTHENTICATED,
         "unknown bearer token"},
        {"remembered token as password", {{"x-kavu-user", "alice"}, {"x-kavu-password", "tok-2"}},
         grpc::StatusCode::UNAUTHENTICATED, "wrong user name or password"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire::ExecuteRequestReply reply;
        const grpc::Status status = call(*stub, good_call(), &reply, c.metadata);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
    }
    emulator.reset();
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(Service, RefusesCredentialsInClearTextOffLoopback)
{
    char dir[] = "/tmp/kavu-element-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/credentials";
    std::ofstream(path) << "user alice " << em::hash_secret("s3cret") << "\n";
    const std::string clear = "refusing to check credentials in clear text on ";
    const std::string advice = ": add --tls-cert and --tls-key, or listen on a loopback address";
    // Every 127/8 address is loopback; nothing else is.
    for (const char *listen : {"127.0.0.1:0", "127.1.2.3:0", "127.255.255.254:0", "localhost:0"}) {
        SCOPED_TRACE(listen);
        em::EmulatorOptions options;
        options.listen = listen;
        options.credentials_path = path;
        std::string error;
        EXPECT_TRUE(em::Emulator::start(options, &error)) << error;
    }
    for (const char *listen : {"0.0.0.0:0", "128.0.0.1:0", "126.255.255.255:0", "10.0.0.1:0", "[::]:0"}) {
        SCOPED_TRACE(listen);
        em::EmulatorOptions options;
        options.listen = listen;
        options.credentials_path = path;
        std::string error;
        EXPECT_FALSE(em::Emulator::start(options, &error));
        EXPECT_EQ(error, clear + listen + advice);
    }
    const struct {
        const char *listen;
        const char *credentials;
        const char *error;
    } cases[] = {
        {"127.0.0.1:0", "/dev/null", "/dev/null:0: the credentials file holds no user or token"},
        {"127.0.0.1:0", "/nonexistent", "/nonexistent:0: cannot read the credentials file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listen);
        em::EmulatorOptions options;
        options.listen = c.listen;
        options.credentials_path = c.credentials;
        std::string error;
        EXPECT_FALSE(em::Emulator::start(options, &error));
        EXPECT_EQ(error, c.error);
    }
    std::remove(path.c_str());
    rmdir(dir);
}

// The service hands the backend the checked query with the request's time budget, and gives
// the caller the backend's status as it is.
TEST(Service, HandsTheBackendTheQueryAndItsTimeBudget)
{
    struct Recorder final : em::Backend {
        std::mutex mutex;
        std::vector<em::TraceQuery> queries;
        grpc::Status answer = grpc::Status::OK;
        grpc::Status trace(const em::TraceQuery &query, wire::ExecuteRequestReply *) override
        {
            std::lock_guard lock(mutex);
            queries.push_back(query);
            return answer;
        }
    };
    auto owned = std::make_unique<Recorder>();
    Recorder &backend = *owned;
    std::string error;
    auto emulator = em::Emulator::start({}, std::move(owned), &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    const auto sent = std::chrono::system_clock::now();
    auto request = good_call();
    request.mutable_request()->set_timeout(3);
    wire::ExecuteRequestReply reply;
    ASSERT_TRUE(call(*stub, request, &reply).ok()); // the call's own deadline is 10 s
    backend.answer = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many traces");
    const grpc::Status refused = call(*stub, good_call(), &reply);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), "too many traces");

    ASSERT_EQ(backend.queries.size(), 2u);
    const em::TraceQuery &q = backend.queries[0];
    EXPECT_EQ(em::format_ipv4(q.flow.source), "10.10.1.10");
    EXPECT_EQ(q.flow.destination_port, 443);
    EXPECT_EQ(q.profile, 1);
    EXPECT_EQ(q.timeout, 3);
    // The request's 3 s come before the call's 10 s; the second request's 60 s do not.
    EXPECT_GT(q.deadline, sent + std::chrono::seconds(2));
    EXPECT_LE(q.deadline, std::chrono::system_clock::now() + std::chrono::seconds(3));
    EXPECT_GT(backend.queries[1].deadline, sent + std::chrono::seconds(8));
    // (the wire rounds a call's deadline up a little)
    EXPECT_LE(backend.queries[1].deadline, std::chrono::system_clock::now() + std::chrono::seconds(11));
}

TEST(Credentials, LinesWithExtraOrMissingWordsAreRefusedNamingTheLine)
{
    char dir[] = "/tmp/kavu-element-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/credentials";
    const std::string hash = em::hash_secret("s3cret");
    const std::string expected = "expected 'user NAME HASH' or 'token LABEL HASH' (HASH from kavu-element --hash-password)";
    const struct {
        std::string line;
        bool good;
    } cases[] = {
        {"user alice " + hash, true},
        {"token ci " + hash, true},
        {"user alice", false},
        {"user " + hash, false},
        {"token ci", false},
        {"user alice " + hash + " extra", false},
        {"token ci " + hash + " " + hash, false},
        {"admin alice " + hash, false},
        {"user alice plaintext", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::ofstream(path) << "# users\n\nuser bob " << hash << "\n" << c.line << "\n";
        em::Credentials credentials;
        std::string error;
        EXPECT_EQ(credentials.load(path, &error), c.good);
        EXPECT_EQ(error, c.good ? "" : path + ":4: " + expected);
    }
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(Credentials, CacheKeepsKindsApartAndForgetsOnTime)
{
    using namespace std::chrono_literals;
    em::CredentialCache cache(2, 1h);
    cache.remember("user", "alice", "s3cret", "alice");
    EXPECT_EQ(cache.find("user", "alice", "s3cret"), "alice");
    EXPECT_EQ(cache.find("token", "alice", "s3cret"), std::nullopt);
    EXPECT_EQ(cache.find("user", "alice", "s3cre"), std::nullopt);
    EXPECT_EQ(cache.find("user", "alices", "3cret"), std::nullopt); // the same bytes split elsewhere
    cache.remember("token", "", "tok", "token ci");
    cache.remember("user", "bob", "pw", "bob"); // the oldest goes
    EXPECT_EQ(cache.find("user", "alice", "s3cret"), std::nullopt);
    EXPECT_EQ(cache.find("token", "", "tok"), "token ci");
    EXPECT_EQ(cache.find("user", "bob", "pw"), "bob");
    em::CredentialCache brief(8, 0s);
    brief.remember("user", "alice", "s3cret", "alice");
    EXPECT_EQ(brief.find("user", "alice", "s3cret"), std::nullopt);
}

TEST(Credentials, FailedLoginsDelayTheAddressGrowingAndBounded)
{
    using namespace std::chrono_literals;
    using Throttle = em::LoginThrottle;
    EXPECT_EQ(Throttle::delay_after(0), 0ms);
    EXPECT_EQ(Throttle::delay_after(1), 25ms);
    EXPECT_EQ(Throttle::delay_after(2), 50ms);
    EXPECT_EQ(Throttle::delay_after(7), 1600ms);
    EXPECT_EQ(Throttle::delay_after(8), 2s);
    EXPECT_EQ(Throttle::delay_after(100), 2s);

    Throttle throttle(3);
    const auto now = [] { return Throttle::Clock::now(); };
    // No failure yet: at once, also several at a time.
    auto first = throttle.admit("ipv4:10.0.0.1");
    auto second = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(first && second);
    EXPECT_LE(*second, now());
    throttle.finished("ipv4:10.0.0.1", false);
    throttle.finished("ipv4:10.0.0.1", false);
    // Two failures: the next attempts wait 50 ms each, a third failure makes it 100 ms.
    const auto before = now();
    const auto third = throttle.admit("ipv4:10.0.0.1");
    const auto fourth = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(third && fourth);
    EXPECT_GE(*third, before + 50ms);
    EXPECT_LE(*third, now() + 50ms);
    EXPECT_GE(*fourth, before + 50ms);
    EXPECT_LE(*fourth, now() + 50ms);
    throttle.finished("ipv4:10.0.0.1", false);
    const auto after_third = now();
    const auto fifth = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(fifth);
    EXPECT_GE(*fifth, after_third + 100ms);
    EXPECT_LE(*fifth, now() + 100ms);
    throttle.finished("ipv4:10.0.0.1", std::nullopt); // given up: no failure counted
    const auto after_abandon = now();
    const auto sixth = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(sixth);
    EXPECT_LE(*sixth, now() + 100ms);
    EXPECT_GE(*sixth, after_abandon + 100ms);
    // Other addresses are not delayed.
    const auto other = throttle.admit("ipv4:10.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_LE(*other, now());
    // At most three waiting per address (two wait still).
    EXPECT_TRUE(throttle.admit("ipv4:10.0.0.1"));
    EXPECT_FALSE(throttle.admit("ipv4:10.0.0.1"));
    for (int i = 0; i < 3; ++i) {
        throttle.finished("ipv4:10.0.0.1", i == 2); // a success clears the record
    }
    const auto cleared = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(cleared);
    EXPECT_LE(*cleared, now());
}

TEST(History, LastRouteChangeIsTheLoadThatChangedThePath)
{
    const char *before = R"(nodes:
  - name: a
    interfaces:
      - {name: lan, address: 10.1.0.1/24}
      - {name: e1, address: 10.0.0.0/31}
      - {name: e2, address: 10.0.0.2/31}
  - name: b
    interfaces:
      - {name: e0, address: 10.0.0.1/31}
      - {name: lan, address: 10.2.0.1/24}
  - name: c
    interfaces:
      - {name: e0, address: 10.0.0.3/31}
      - {name: lan, address: 10.3.0.1/24}
links:
  - {a: a:e1, b: b:e0, delay_ms: 1}
  - {a: a:e2, b: c:e0, delay_ms: 1}
)";
    std::string after = before;
    after.replace(after.find("10.2.0.1/24"), 11, "10.4.0.1/24"); // b's LAN moves away
    em::NetworkHistory history;
    history.push(em::load_topology_text(before, "before"), 100);
    history.push(em::load_topology_text(before, "same again"), 150);
    history.push(em::load_topology_text(after, "after"), 200);
    const struct {
        const char *dst;
        int64_t changed;
    } cases[] = {
        {"10.3.0.9", 100}, // to c: the same path in every load
        {"10.2.0.9", 200}, // to b's old LAN: no route since the last load
        {"10.4.0.9", 200}, // to b's new LAN: new since the last load
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        int64_t changed = 0;
        history.trace_with_change(em::Flow{*em::parse_ipv4("10.1.0.5"), *em::parse_ipv4(c.dst), 1, 2, 6}, &changed);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(Answer, ReportsEachOutcomeAndKeepsValuesWithinTheWireWidths)
{
    // a -> b delivers 10.9.0.0/24; b has no route beyond; a -> c -> a loops for 10.9.9.0/24.
    const std::string topology = R"(initial_ttl: TTL
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31, to-c 10.0.2.0/31]
    routes:
      - {prefix: 10.0.0.0/8, via: b}
      - {prefix: 10.9.9.0/24, via: c}
  - name: b
    pathtrace: false
    interfaces: [to-a 10.0.1.1/31, lan 10.9.0.1/24]
    routes: []
  - name: c
    failure: error
    failure_status: 200
    interfaces: [to-a 10.0.2.1/31]
    routes:
      - {prefix: 10.9.0.0/16, via: a}
links:
  - a:to-b b:to-a 1
  - a:to-c c:to-a 2
)";
    const struct {
        const char *dst;
        int ttl;
        int route_status, traceroute_status;
        std::vector<int> wire_ttls;
        int successful, errored, traceroute_only;
    } cases[] = {
        {"10.9.0.5", 200, 1, 2, {-56, -57}, 1, 0, 1},         // TTL 200 travels as the s8 -56
        {"10.200.0.1", 64, 14, 3, {64, 63}, 1, 0, 1},         // no route at b
        {"10.9.9.5", 64, 27, 3, {64, 63, 62}, 2, 1, 0},       // a, c, a again: a loop
        {"10.9.9.5", 2, 27, 4, {2, 1}, 1, 1, 0},              // the TTL runs out at c
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " ttl " + std::to_string(c.ttl));
        std::string text = topology;
        text.replace(text.find("TTL"), 3, std::to_string(c.ttl));
        const auto net = em::load_topology_text(text, "answer.yaml");
        em::TraceQuery query;
        query.flow = em::Flow{*em::parse_ipv4("10.1.0.7"), *em::parse_ipv4(c.dst), 1000, 80, 6};
        query.profile = 1;
        wire::PathTraceGraphIDL graph;
        em::write_answer(*net, em::trace(*net, query.flow), query, 1700000000, 1600000000, &graph);
        EXPECT_EQ(graph.route_status(), c.route_status);
        EXPECT_EQ(graph.traceroute_status(), c.traceroute_status);
        EXPECT_EQ(graph.nodes_successful(), c.successful);
        EXPECT_EQ(graph.nodes_errored(), c.errored);
        EXPECT_EQ(graph.non_pt_nodes(), c.traceroute_only);
        EXPECT_EQ(graph.last_route_change_timestamp(), 1600000000);
        std::vector<int> ttls;
        for (const auto &entry : graph.node_list().entries()) {
            const auto &hop = entry.hop();
            ttls.push_back(hop.ip_ttl());
            EXPECT_EQ(hop.node_index(), static_cast<int>(ttls.size()));
            // Every hop carries its echo and the requested record, zero when it has no data.
            ASSERT_TRUE(hop.profiles().has_echoprofile());
            ASSERT_TRUE(hop.profiles().has_cpuprofile());
            const bool data = hop.hostname() == "a";
            EXPECT_EQ(hop.profiles().cpuprofile().collection_timestamp(), data ? 1700000000 : 0);
            if (hop.hostname() == "b") {
                EXPECT_EQ(hop.node_type(), 1);
                EXPECT_EQ(hop.profiles().echoprofile().ingress_intf_name(), "");
            }
            if (hop.hostname() == "c") {
                EXPECT_EQ(hop.node_status(), -56); // status 200 as an s8
            }
        }
        EXPECT_EQ(ttls, c.wire_ttls);
    }
}
