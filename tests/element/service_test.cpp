// The emulator's service, called straight over gRPC: what it refuses, whom it refuses, and
// the last-route-change timestamp across reloads.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "answer.hpp"
#include "backend.hpp"
#include "credentials.hpp"
#include "kavu_emulator.hpp"
#include "model_backend.hpp"
#include "pathtrace.grpc.pb.h"
#include "wire_calls.hpp"

namespace em = kavu::emulator;
namespace wire = kavu::pathtrace::v1;

namespace {

wire::TraceRequest good_call()
{
    return kavu::test::trace_call(wire::PROFILE_TYPE_CPU, {}, 60, 1);
}

// Asks target() for the address, so it works with whatever port or socket the emulator really
// listens on. The stub keeps the channel alive by itself.
std::unique_ptr<wire::PathTraceService::Stub> stub_for(const em::Emulator &e)
{
    return wire::PathTraceService::NewStub(
        grpc::CreateChannel(e.target(), grpc::InsecureChannelCredentials()));
}

// Makes one blocking Trace call with a context of its own, as a ClientContext cannot be used
// twice. The 10 s deadline is separate from the request's timeout_seconds; where both apply, the
// earlier one counts, as a later test of the backend's deadline shows.
grpc::Status call(wire::PathTraceService::Stub &stub, const wire::TraceRequest &request,
                  wire::TraceResponse *reply,
                  const std::vector<std::pair<std::string, std::string>> &metadata = {})
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    for (const auto &[k, v] : metadata) {
        context.AddMetadata(k, v);
    }
    return stub.Trace(&context, request, reply);
}

}  // namespace

TEST(Service, RefusesMalformedRequestsNamingTheFieldAndKeepsServing)
{
    em::EmulatorOptions options;
    // Makes the time in the answer predictable: the same number is expected back as
    // collection_time below.
    options.fixed_clock = 1700000000;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    using Edit = std::function<void(wire::TraceRequest &)>;
    // Shorthand for the cases that change something inside the flow; they capture it by reference.
    auto flow = [](wire::TraceRequest &c) { return c.mutable_flow(); };
    // An edit makes the request wrong, and the message must name the field by its path. Fields
    // cleared and fields set to 0 are told apart: no timeout is "missing", a timeout of 0 "gives
    // the trace no time". The casts send numbers for which the enum has no name, so the service
    // has to check the number itself.
    const struct {
        const char *name;
        Edit edit;
        const char *message;
    } cases[] = {
        {"no profile", [](auto &c) { c.clear_profile(); }, "request.profile: missing"},
        {"profile past the last", [](auto &c) { c.set_profile(static_cast<wire::ProfileType>(6)); },
         "request.profile: 6 is not a profile type (PROFILE_TYPE_ECHO to PROFILE_TYPE_PERFMON)"},
        {"negative profile", [](auto &c) { c.set_profile(static_cast<wire::ProfileType>(-1)); },
         "request.profile: -1 is not a profile type (PROFILE_TYPE_ECHO to PROFILE_TYPE_PERFMON)"},
        {"no timeout", [](auto &c) { c.clear_timeout_seconds(); }, "request.timeout_seconds: missing"},
        {"timeout 0", [](auto &c) { c.set_timeout_seconds(0); },
         "request.timeout_seconds: 0 gives the trace no time (1 to 65535 seconds)"},
        {"timeout beyond 16 bits", [](auto &c) { c.set_timeout_seconds(65536); },
         "request.timeout_seconds: 65536 is out of range (1 to 65535)"},
        {"no flow", [](auto &c) { c.clear_flow(); }, "request.flow: missing"},
        {"protocol ICMP", [&](auto &c) { flow(c)->set_protocol(static_cast<wire::IpProtocol>(1)); },
         "request.flow.protocol: 1 is not IP_PROTOCOL_TCP (6) or IP_PROTOCOL_UDP (17)"},
        {"no protocol", [&](auto &c) { flow(c)->clear_protocol(); }, "request.flow.protocol: missing"},
        {"no source port", [&](auto &c) { flow(c)->clear_source_port(); },
         "request.flow.source_port: missing"},
        {"port beyond 16 bits", [&](auto &c) { flow(c)->set_destination_port(65536); },
         "request.flow.destination_port: 65536 is out of range (0 to 65535)"},
        {"no source address", [&](auto &c) { flow(c)->clear_source(); }, "request.flow.source: missing"},
        {"no family", [&](auto &c) { flow(c)->mutable_source()->clear_family(); },
         "request.flow.source.family: missing (ADDRESS_FAMILY_IPV4 or ADDRESS_FAMILY_IPV6)"},
        {"families mixed",
         [&](auto &c) { flow(c)->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV6); },
         "request.flow.destination.family: ADDRESS_FAMILY_IPV6 is not the source's ADDRESS_FAMILY_IPV4 (a "
         "flow has one family)"},
        {"families mixed the other way",
         [&](auto &c) {
             // The source gets a proper IPv6 address along with the family, which leaves the
             // destination's family as the one thing wrong with the flow.
             flow(c)->mutable_source()->set_family(wire::ADDRESS_FAMILY_IPV6);
             flow(c)->mutable_source()->set_address("2001:db8::1");
         },
         "request.flow.destination.family: ADDRESS_FAMILY_IPV4 is not the source's ADDRESS_FAMILY_IPV6 (a "
         "flow has one family)"},
        {"unknown family",
         [&](auto &c) { flow(c)->mutable_source()->set_family(static_cast<wire::AddressFamily>(1)); },
         "request.flow.source.family: 1 is not ADDRESS_FAMILY_IPV4 or ADDRESS_FAMILY_IPV6"},
        {"IPv4 text of an IPv6 address",
         [&](auto &c) {
             // Both families are changed, or the flow would be refused for mixing them before the
             // text mattered. Both texts are now wrong, and the message names the source.
             for (auto *a : {flow(c)->mutable_source(), flow(c)->mutable_destination()}) {
                 a->set_family(wire::ADDRESS_FAMILY_IPV6);
             }
         },
         "request.flow.source.address: '10.10.1.10' is not an IPv6 address"},
        {"IPv6 text with a zone",
         [&](auto &c) {
             for (auto *a : {flow(c)->mutable_source(), flow(c)->mutable_destination()}) {
                 // Again both sides are changed alike, so that the zone after the percent sign is
                 // what gets the address refused.
                 a->set_family(wire::ADDRESS_FAMILY_IPV6);
                 a->set_address("fe80::1%eth0");
             }
         },
         "request.flow.source.address: 'fe80::1%eth0' is not an IPv6 address"},
        {"no address text", [&](auto &c) { flow(c)->mutable_destination()->clear_address(); },
         "request.flow.destination.address: missing"},
        {"raw address bytes",
         [&](auto &c) { flow(c)->mutable_source()->set_address(std::string("\x0a\x01\x02\x03", 4)); },
         "request.flow.source.address: '?\?\?\?' is not a dotted-decimal IPv4 address"},
        {"host name", [&](auto &c) { flow(c)->mutable_destination()->set_address("server.example"); },
         "request.flow.destination.address: 'server.example' is not a dotted-decimal IPv4 address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a new good request, so the edits do not add up.
        wire::TraceRequest request = good_call();
        c.edit(request);
        wire::TraceResponse reply;
        const grpc::Status status = call(*stub, request, &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        // The texts are compared whole. Four control bytes sent as an address come back as four
        // question marks, so bytes that do not print are not echoed as they are. The backslashes
        // in that expected text keep neighbouring question marks from being read as a trigraph.
        EXPECT_EQ(status.error_message(), c.message);
    }
    // Still serving, and a good request is answered in full.
    wire::TraceResponse reply;
    // Uses the same emulator that has just refused all of the cases.
    ASSERT_TRUE(call(*stub, good_call(), &reply).ok());
    const auto &g = reply;
    EXPECT_EQ(g.route_status(), wire::ROUTE_STATUS_OK);
    EXPECT_EQ(g.traceroute_status(), wire::TRACEROUTE_STATUS_COMPLETE);
    EXPECT_EQ(g.collection_time(), 1700000000);
    ASSERT_EQ(g.hops_size(), 6);
    // Five path-trace hops and one plain traceroute hop, fw1, make up the six hops counted above.
    EXPECT_EQ(g.nodes_successful(), 5u);
    EXPECT_EQ(g.non_pathtrace_nodes(), 1u);
    const auto &first = g.hops(0);
    EXPECT_EQ(first.hostname(), "access1");
    EXPECT_EQ(first.echo().reachability_address().address(), "10.10.1.1");
    EXPECT_TRUE(first.has_cpu());
    // A plain traceroute hop: its address and round trip, no measurement, no interfaces.
    const auto &fw = g.hops(4);
    EXPECT_EQ(fw.hostname(), "fw1");
    EXPECT_EQ(fw.node_type(), wire::NODE_TYPE_TRACEROUTE);
    // The request asked for the CPU profile, yet the oneof stays unset, because a plain traceroute
    // hop has no measurement to give.
    EXPECT_EQ(fw.measurement_case(), wire::Hop::MEASUREMENT_NOT_SET);
    EXPECT_FALSE(fw.echo().has_ingress_interface());
    EXPECT_FALSE(fw.echo().has_egress_interface());
}

// traceroute's options: the model honours the TTLs (the hops from the first TTL to the
// largest, a longer path cut there with its TTL run out), refuses what it cannot honour as
// UNIMPLEMENTED and values out of range as INVALID_ARGUMENT, each naming the field.
TEST(Service, ProbeOptionsTheModelHonoursRefusesOrFindsOutOfRange)
{
    em::EmulatorOptions options;
    options.fixed_clock = 1700000000;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    using Edit = std::function<void(wire::TraceRequest &)>;
    // The table mixes accepted and refused requests, and the code decides how the message is read.
    // A first TTL of 9 lies past the six hops: none is listed, the text before the colon is empty,
    // and the route still counts as complete.
    const struct {
        const char *name;
        Edit edit;
        grpc::StatusCode code;
        const char *message;  // the error, or the listed hops' indexes and the route's end
    } cases[] = {
        {"first TTL", [](auto &c) { c.set_first_ttl(3); }, grpc::StatusCode::OK, "3 4 5 6: COMPLETE"},
        {"max TTL cuts the path", [](auto &c) { c.set_max_ttl(2); }, grpc::StatusCode::OK, "1 2: TIMEOUT"},
        {"both", [](auto &c) { c.set_first_ttl(2), c.set_max_ttl(4); }, grpc::StatusCode::OK,
         "2 3 4: TIMEOUT"},
        {"max TTL at the path's length", [](auto &c) { c.set_max_ttl(6); }, grpc::StatusCode::OK,
         "1 2 3 4 5 6: COMPLETE"},
        {"first TTL past the path", [](auto &c) { c.set_first_ttl(9); }, grpc::StatusCode::OK, ": COMPLETE"},
        {"first TTL 0", [](auto &c) { c.set_first_ttl(0); }, grpc::StatusCode::INVALID_ARGUMENT,
         "request.first_ttl: 0 is out of range (1 to 255)"},
        {"max TTL below the first", [](auto &c) { c.set_first_ttl(5), c.set_max_ttl(4); },
         grpc::StatusCode::INVALID_ARGUMENT, "request.max_ttl: 4 is out of range (5 to 255)"},
        {"max TTL 256", [](auto &c) { c.set_max_ttl(256); }, grpc::StatusCode::INVALID_ARGUMENT,
         "request.max_ttl: 256 is out of range (1 to 255)"},
        {"tos 256", [](auto &c) { c.set_tos(256); }, grpc::StatusCode::INVALID_ARGUMENT,
         "request.tos: 256 is out of range (0 to 255)"},
        {"interface with a slash", [](auto &c) { c.set_source_interface("eth0/1"); },
         grpc::StatusCode::INVALID_ARGUMENT,
         "request.source_interface: is not an interface name (1 to 15 printable bytes without spaces or "
         "'/')"},
        {"wait", [](auto &c) { c.set_wait_ms(2000); }, grpc::StatusCode::UNIMPLEMENTED,
         "this element cannot honour request.wait_ms"},
        {"probes per hop", [](auto &c) { c.set_probes_per_hop(3); }, grpc::StatusCode::UNIMPLEMENTED,
         "this element cannot honour request.probes_per_hop"},
        {"tos", [](auto &c) { c.set_tos(0); }, grpc::StatusCode::UNIMPLEMENTED,
         "this element cannot honour request.tos"},
        {"interface", [](auto &c) { c.set_source_interface("eth0"); }, grpc::StatusCode::UNIMPLEMENTED,
         "this element cannot honour request.source_interface"},
    };
    // Two rows for the same field show the order of the checks: a tos of 256 is out of range,
    // while a tos of 0 is in range and is refused as something the model cannot honour. A value of
    // 0 thus still counts as given.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire::TraceRequest request = good_call();
        c.edit(request);
        wire::TraceResponse reply;
        const grpc::Status status = call(*stub, request, &reply);
        // Fatal, because the code decides whether the error text or the reply is looked at next.
        ASSERT_EQ(status.error_code(), c.code) << status.error_message();
        if (!status.ok()) {
            EXPECT_EQ(status.error_message(), c.message);
            continue;
        }
        std::string listed;
        // Counts the successes among the hops listed, to be compared with the reply's own figure.
        // With a first TTL of 3, hops 3, 4, 5 and 6 are listed; the fifth is the plain traceroute
        // hop fw1, so the count is 3.
        unsigned ok = 0;
        for (const auto &hop : reply.hops()) {
            listed += (listed.empty() ? "" : " ") + std::to_string(hop.index());
            ok +=
                hop.status() == wire::NODE_STATUS_OK && hop.node_type() == wire::NODE_TYPE_PATHTRACE ? 1 : 0;
        }
        // Cuts the 18 letters of "TRACEROUTE_STATUS_" off the enum's name. With TTLs 2 to 4 the
        // whole text becomes "2 3 4: TIMEOUT".
        listed += std::string(": ") + wire::TracerouteStatus_Name(reply.traceroute_status()).substr(18);
        EXPECT_EQ(listed, c.message);
        EXPECT_EQ(reply.nodes_successful(), ok) << "the summary counts the hops listed";
    }
}

TEST(Service, RefusesCallsWithoutGoodCredentials)
{
    char dir[] = "/tmp/kavu-element-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/credentials";
    {
        std::ofstream out(path);
        // The name alice stands twice, as a user and as a token's label, with different secrets. A
        // store that kept both kinds under one name would mix them up, and the cases below would
        // show it.
        out << "# test users\nuser alice " << em::hash_secret("s3cret") << "\ntoken ci "
            << em::hash_secret("tok-1") << "\ntoken alice " << em::hash_secret("tok-2") << "\n";
    }
    em::EmulatorOptions options;
    options.credentials_path = path;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    // The order of the rows matters: the last two come after the successful logins, so that they
    // meet a service that has already remembered those credentials. Rows that repeat an earlier
    // one belong where they are.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> metadata;
        grpc::StatusCode code;
        const char *message;
    } cases[] = {
        {"none",
         {},
         grpc::StatusCode::UNAUTHENTICATED,
         "credentials required: send a user and password or a bearer token"},
        {"wrong password",
         {{"x-kavu-user", "alice"}, {"x-kavu-password", "guess"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "wrong user name or password"},
        {"unknown user",
         {{"x-kavu-user", "mallory"}, {"x-kavu-password", "s3cret"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "wrong user name or password"},
        {"wrong token",
         {{"authorization", "Bearer tok-3"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "unknown bearer token"},
        // A token's entry is not a user, and a user's entry is not a token.
        {"token label as user",
         {{"x-kavu-user", "ci"}, {"x-kavu-password", "tok-1"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "wrong user name or password"},
        {"user named like a token, token secret",
         {{"x-kavu-user", "alice"}, {"x-kavu-password", "tok-2"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "wrong user name or password"},
        {"password as token",
         {{"authorization", "Bearer s3cret"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "unknown bearer token"},
        {"other scheme",
         {{"authorization", "Basic tok-1"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "credentials required: send a user and password or a bearer token"},
        {"scheme without token",
         {{"authorization", "Bearer"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "credentials required: send a user and password or a bearer token"},
        {"user and password",
         {{"x-kavu-user", "alice"}, {"x-kavu-password", "s3cret"}},
         grpc::StatusCode::OK,
         ""},
        {"the same again (remembered)",
         {{"x-kavu-user", "alice"}, {"x-kavu-password", "s3cret"}},
         grpc::StatusCode::OK,
         ""},
        {"token", {{"authorization", "Bearer tok-1"}}, grpc::StatusCode::OK, ""},
        {"token of a label that is a user name",
         {{"authorization", "Bearer tok-2"}},
         grpc::StatusCode::OK,
         ""},
        // Authentication schemes are case-insensitive.
        {"lower-case scheme", {{"authorization", "bearer tok-1"}}, grpc::StatusCode::OK, ""},
        {"upper-case scheme", {{"authorization", "BEARER tok-1"}}, grpc::StatusCode::OK, ""},
        // What was remembered for one kind is not taken for the other.
        {"remembered password as token",
         {{"authorization", "Bearer s3cret"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "unknown bearer token"},
        {"remembered token as password",
         {{"x-kavu-user", "alice"}, {"x-kavu-password", "tok-2"}},
         grpc::StatusCode::UNAUTHENTICATED,
         "wrong user name or password"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire::TraceResponse reply;
        // Sends the same good request each time, so the metadata alone decides the outcome. All
        // cases share one emulator and with it what it has remembered.
        const grpc::Status status = call(*stub, good_call(), &reply, c.metadata);
        EXPECT_EQ(status.error_code(), c.code);
        // A wrong password and an unknown user get the same text, so the reply does not tell
        // whether the name exists. A scheme other than Bearer, or Bearer without a token, is
        // answered as if no credentials had been sent.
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
    // The file is valid, so in the first two loops the address alone decides whether the emulator
    // starts.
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
        // The started emulator is a temporary and is gone at the end of the statement, before the
        // next address is tried.
        EXPECT_TRUE(em::Emulator::start(options, &error)) << error;
    }
    for (const char *listen : {"0.0.0.0:0", "128.0.0.1:0", "126.255.255.255:0", "10.0.0.1:0", "[::]:0"}) {
        SCOPED_TRACE(listen);
        em::EmulatorOptions options;
        options.listen = listen;
        options.credentials_path = path;
        std::string error;
        EXPECT_FALSE(em::Emulator::start(options, &error));
        // The address appears in the message just as it was given, port 0 included.
        EXPECT_EQ(error, clear + listen + advice);
    }
    // Here the address is good and the file is at fault: /dev/null reads as an empty file,
    // /nonexistent cannot be opened. Neither fault belongs to a line, and the message gives 0 as
    // the line number.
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
// A unix socket's path fills sun_path with its terminating zero: 107 bytes are served, 108
// refused before anything is bound.
TEST(Service, UnixSocketPathLeavesRoomForItsTerminatingZero)
{
    char dir[] = "/tmp/kavu-unix-path-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string base = std::string(dir) + "/";
    // On Linux sun_path has 108 bytes, one of them for the terminating zero. The two lengths are
    // the longest path that fits and the first that does not.
    for (const size_t length : {107u, 108u}) {
        SCOPED_TRACE(length);
        // Pads the file name to the exact length. The directory with its slash has 27 bytes, so
        // the name gets 80 letters for a path of 107 bytes and 81 for one of 108.
        const std::string path = base + std::string(length - base.size(), 's');
        ASSERT_EQ(path.size(), length);
        em::EmulatorOptions options;
        // The prefix "unix:" is part of the option and does not count towards the path's length.
        options.listen = "unix:" + path;
        std::string error;
        auto emulator = em::Emulator::start(options, &error);
        if (length == 107) {
            ASSERT_TRUE(emulator) << error;
            wire::TraceResponse reply;
            // A call through the socket proves more than a start would: the name was bound in full
            // and a client can reach it by the same path.
            EXPECT_TRUE(call(*stub_for(*emulator), good_call(), &reply).ok());
            emulator.reset();
            std::remove(path.c_str());
        } else {
            EXPECT_FALSE(emulator);
            EXPECT_EQ(error, "--listen: the unix socket path is empty or longer than 107 bytes");
            // F_OK asks just whether the name exists. A result other than 0 shows that the refused
            // start left no socket file behind, which would also keep rmdir below from removing
            // the directory.
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        }
    }
    rmdir(dir);
}

namespace {

// Both addresses of a request's flow made IPv6.
void make_ipv6(wire::TraceRequest &request, const char *source, const char *destination)
{
    auto *f = request.mutable_flow();
    f->mutable_source()->set_family(wire::ADDRESS_FAMILY_IPV6);
    f->mutable_source()->set_address(source);
    f->mutable_destination()->set_family(wire::ADDRESS_FAMILY_IPV6);
    f->mutable_destination()->set_address(destination);
}

}  // namespace

TEST(Service, TracesIpv6FlowsOfTheModelAndAnswersInIpv6Text)
{
    em::EmulatorOptions options;
    // Two routers with an IPv4 and an IPv6 address on each interface, joined by a link of 2 ms.
    // Router b is a plain traceroute hop, so the measurement is looked for at a alone.
    options.topology_text = R"(nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24 2001:db8:1::1/64, e0 10.0.0.0/31 2001:db8:ab::a/64]
  - name: b
    pathtrace: false
    interfaces: [e0 10.0.0.1/31 2001:db8:ab::b/64, lan 10.2.0.1/24 2001:db8:2::1/64]
links: [a:e0 b:e0 2]
)";
    options.fixed_clock = 1700000000;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    auto request = kavu::test::trace_call(wire::PROFILE_TYPE_PERFMON, {}, 60, 1);
    // The destination is written with capitals and a needless zero group. It must come back in the
    // short lower-case form, 2001:db8:2::20, so the text is parsed and written anew, not copied.
    make_ipv6(request, "2001:db8:1::10", "2001:DB8:2:0::20");
    wire::TraceResponse reply;
    const grpc::Status status = call(*stub, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.route_status(), wire::ROUTE_STATUS_OK);
    ASSERT_EQ(reply.hops_size(), 2);
    for (int i = 0; i < 2; ++i) {
        const auto &address = reply.hops(i).echo().reachability_address();
        EXPECT_EQ(address.family(), wire::ADDRESS_FAMILY_IPV6);
        // Each router answers from the interface at which the probe arrives: a from its LAN, b
        // from its end of the link.
        EXPECT_EQ(address.address(), i == 0 ? "2001:db8:1::1" : "2001:db8:ab::b");
    }
    // The source sits on a's LAN and the model adds no delay there, so the first round trip is 0.
    EXPECT_EQ(reply.hops(0).rtt_us(), 0U);
    EXPECT_EQ(reply.hops(1).rtt_us(), 4000U);  // the link's 2 ms there and back
    const auto &perfmon = reply.hops(0).perfmon();
    EXPECT_EQ(perfmon.source().family(), wire::ADDRESS_FAMILY_IPV6);
    EXPECT_EQ(perfmon.destination().address(), "2001:db8:2::20");
    // The port was not given in this test; 443 is the default of trace_call.
    EXPECT_EQ(perfmon.destination_port(), 443U);
    // An IPv4 flow of the same network is answered as before.
    auto request4 = kavu::test::trace_call(wire::PROFILE_TYPE_ECHO,
                                           {.source = "10.1.0.10", .destination = "10.2.0.20"}, 60, 1);
    // The reply object is used again. Receiving a message replaces the old content, so the two
    // hops counted next are those of the IPv4 trace alone.
    ASSERT_TRUE(call(*stub, request4, &reply).ok());
    ASSERT_EQ(reply.hops_size(), 2);
    EXPECT_EQ(reply.hops(1).echo().reachability_address().address(), "10.0.0.1");
}

TEST(Service, RefusesAFamilyTheBackendDoesNotTrace)
{
    // Overrides trace and nothing else, so what the service learns about address families comes
    // from em::Backend's own defaults. The counter is atomic because trace runs on a thread of the
    // server while the test reads it.
    struct Ipv4Only final : em::Backend {
        std::atomic<int> traced{0};
        grpc::Status trace(const em::TraceQuery &, wire::TraceResponse *) override
        {
            ++traced;
            return grpc::Status::OK;
        }
    };
    auto owned = std::make_unique<Ipv4Only>();
    // Taken before ownership moves to the emulator, so that the test can still look into the
    // backend. The reference is good only as long as the emulator lives.
    Ipv4Only &backend = *owned;
    std::string error;
    auto emulator = em::Emulator::start({}, std::move(owned), &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    auto request = good_call();
    make_ipv6(request, "2001:db8::1", "2001:db8::2");
    wire::TraceResponse reply;
    const grpc::Status refused = call(*stub, request, &reply);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(),
              "request.flow.source.family: ADDRESS_FAMILY_IPV6: this element does not "
              "trace IPv6 flows (it traces IPv4 flows only)");
    // The backend was not asked at all: the service itself refused the family. The IPv4 call that
    // follows brings the count to 1, which shows that the counter does work.
    EXPECT_EQ(backend.traced, 0);
    EXPECT_TRUE(call(*stub, good_call(), &reply).ok());
    EXPECT_EQ(backend.traced, 1);
}

TEST(Service, HandsTheBackendTheQueryAndItsTimeBudget)
{
    // Keeps a copy of each query it gets and returns whatever status the test has put into answer.
    // The lock covers the list of queries because the calls arrive on the server's threads.
    struct Recorder final : em::Backend {
        std::mutex mutex;
        std::vector<em::TraceQuery> queries;
        grpc::Status answer = grpc::Status::OK;
        grpc::Status trace(const em::TraceQuery &query, wire::TraceResponse *) override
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
    // Taken before the first call, so both deadlines that the backend sees can be measured from a
    // moment known to be earlier.
    const auto sent = std::chrono::system_clock::now();
    auto request = good_call();
    // Shorter than the 10 s of the call, which makes the request's own budget the one that counts
    // for the first query.
    request.set_timeout_seconds(3);
    wire::TraceResponse reply;
    ASSERT_TRUE(call(*stub, request, &reply).ok());  // the call's own deadline is 10 s
    // Changed between two calls, when no trace is running. The second query must still be
    // recorded, and its caller must get this code and text unaltered.
    backend.answer = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many traces");
    const grpc::Status refused = call(*stub, good_call(), &reply);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), "too many traces");

    ASSERT_EQ(backend.queries.size(), 2u);
    const em::TraceQuery &q = backend.queries[0];
    EXPECT_EQ(em::format_ipv4(q.flow.source), "10.10.1.10");
    EXPECT_EQ(q.flow.destination_port, 443);
    // 1 is the number of PROFILE_TYPE_CPU, the profile of good_call.
    EXPECT_EQ(q.profile, 1);
    EXPECT_EQ(q.timeout, 3);
    // The request's 3 s come before the call's 10 s; the second request's 60 s do not.
    EXPECT_GT(q.deadline, sent + std::chrono::seconds(2));
    // The upper bound is measured from now, the lower from before the call. A deadline 3 s after
    // the call's arrival lies between the two, however long the calls took, with a second to spare
    // at the lower end.
    EXPECT_LE(q.deadline, std::chrono::system_clock::now() + std::chrono::seconds(3));
    // The second request allows 60 s, so the call's 10 s are the limit; more than 8 s after sent
    // rules out that the first request's 3 s were used again.
    EXPECT_GT(backend.queries[1].deadline, sent + std::chrono::seconds(8));
    // (the wire rounds a call's deadline up a little)
    EXPECT_LE(backend.queries[1].deadline, std::chrono::system_clock::now() + std::chrono::seconds(11));
}

TEST(Credentials, LinesWithExtraOrMissingWordsAreRefusedNamingTheLine)
{
    char dir[] = "/tmp/kavu-element-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/credentials";
    // Hashed once and used in all lines, also in places where a name should stand.
    const std::string hash = em::hash_secret("s3cret");
    const std::string expected =
        "expected 'user NAME HASH' or 'token LABEL HASH' (HASH from kavu-element --hash-password)";
    // The bad lines have a word too few, a word too many, an unknown first word, or the right
    // number of words with a third one that is no hash. In "user HASH" the hash falls into the
    // name's place, so the line must still count as incomplete.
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
        // The line under test is the fourth, after a comment, an empty line and a good entry. The
        // ":4:" in the expected error shows that comments and empty lines are counted. Bob's valid
        // entry does not save a file with a bad line. Opening the stream anew empties the file for
        // each case.
        std::ofstream(path) << "# users\n\nuser bob " << hash << "\n" << c.line << "\n";
        em::Credentials credentials;
        std::string error;
        EXPECT_EQ(credentials.load(path, &error), c.good);
        // A load that succeeds must leave the error text empty.
        EXPECT_EQ(error, c.good ? "" : path + ":4: " + expected);
    }
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(Credentials, CacheKeepsKindsApartAndForgetsOnTime)
{
    using namespace std::chrono_literals;
    // Room for two entries, kept for an hour: long enough that nothing expires during the test and
    // a missing entry can only have been pushed out.
    em::CredentialCache cache(2, 1h);
    // Kind, name and secret together form the key; the last argument is the caller's identity,
    // which find gives back.
    cache.remember("user", "alice", "s3cret", "alice");
    EXPECT_EQ(cache.find("user", "alice", "s3cret"), "alice");
    // The name and secret match but the kind does not, so a remembered password cannot be used as
    // a token.
    EXPECT_EQ(cache.find("token", "alice", "s3cret"), std::nullopt);
    EXPECT_EQ(cache.find("user", "alice", "s3cre"), std::nullopt);
    // "alice" with "s3cret" and "alices" with "3cret" give the same letters when joined. The key
    // must therefore keep the border between name and secret, not just run them together.
    EXPECT_EQ(cache.find("user", "alices", "3cret"), std::nullopt);  // the same bytes split elsewhere
    // A token is looked up by its secret alone, hence the empty name; the label comes back as part
    // of the identity.
    cache.remember("token", "", "tok", "token ci");
    cache.remember("user", "bob", "pw", "bob");  // the oldest goes
    EXPECT_EQ(cache.find("user", "alice", "s3cret"), std::nullopt);
    // The token was remembered after alice and is still there: one new entry pushes out one old
    // entry.
    EXPECT_EQ(cache.find("token", "", "tok"), "token ci");
    EXPECT_EQ(cache.find("user", "bob", "pw"), "bob");
    // With a lifetime of zero there is room for eight entries, but an entry is already too old
    // when find looks for it.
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
    // The delay doubles with each failure: 25 ms times two to the sixth power is 1600 ms. The
    // eighth would make 3200 ms and is cut to the limit of 2 s. The check for 100 failures guards
    // against a doubling that overflows before the limit is applied.
    EXPECT_EQ(Throttle::delay_after(7), 1600ms);
    EXPECT_EQ(Throttle::delay_after(8), 2s);
    EXPECT_EQ(Throttle::delay_after(100), 2s);

    // At most three attempts per address may be admitted and not yet finished.
    Throttle throttle(3);
    const auto now = [] { return Throttle::Clock::now(); };
    // No failure yet: at once, also several at a time.
    auto first = throttle.admit("ipv4:10.0.0.1");
    // admit gives the time from which the attempt may go on, or nothing if too many are pending.
    // Each admitted attempt has to be ended by finished(), or it keeps its place.
    auto second = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(first && second);
    // A time that is not in the future means no wait.
    EXPECT_LE(*second, now());
    throttle.finished("ipv4:10.0.0.1", false);
    throttle.finished("ipv4:10.0.0.1", false);
    // Two failures: the next attempts wait 50 ms each, a third failure makes it 100 ms.
    const auto before = now();
    const auto third = throttle.admit("ipv4:10.0.0.1");
    const auto fourth = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(third && fourth);
    // The exact time is not known, so it is fenced in: not earlier than 50 ms after a moment
    // before the call, not later than 50 ms after a moment past it. The fourth attempt gets the
    // same delay as the third and is not queued behind it.
    EXPECT_GE(*third, before + 50ms);
    EXPECT_LE(*third, now() + 50ms);
    EXPECT_GE(*fourth, before + 50ms);
    EXPECT_LE(*fourth, now() + 50ms);
    // Ends the third attempt as a failure, the third in all, which makes the delay 25 times 4, or
    // 100 ms. The fourth attempt stays pending and goes on counting towards the limit.
    throttle.finished("ipv4:10.0.0.1", false);
    const auto after_third = now();
    const auto fifth = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(fifth);
    EXPECT_GE(*fifth, after_third + 100ms);
    EXPECT_LE(*fifth, now() + 100ms);
    throttle.finished("ipv4:10.0.0.1", std::nullopt);  // given up: no failure counted
    const auto after_abandon = now();
    const auto sixth = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(sixth);
    // Still 100 ms. Had the attempt that was given up counted as a failure it would be 200 ms, and
    // had it counted as a success there would be no wait.
    EXPECT_LE(*sixth, now() + 100ms);
    EXPECT_GE(*sixth, after_abandon + 100ms);
    // Other addresses are not delayed.
    const auto other = throttle.admit("ipv4:10.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_LE(*other, now());
    // At most three waiting per address (two wait still).
    EXPECT_TRUE(throttle.admit("ipv4:10.0.0.1"));
    // The fourth and the sixth attempt are still pending and the one just admitted is the third,
    // so this one finds no place. A refused attempt takes none and needs no finished().
    EXPECT_FALSE(throttle.admit("ipv4:10.0.0.1"));
    for (int i = 0; i < 3; ++i) {
        // Ends the three pending attempts, two as failures and the last as a success. That one
        // success wipes out all failures before it, so the next attempt does not wait.
        throttle.finished("ipv4:10.0.0.1", i == 2);  // a success clears the record
    }
    const auto cleared = throttle.admit("ipv4:10.0.0.1");
    ASSERT_TRUE(cleared);
    EXPECT_LE(*cleared, now());
}

TEST(History, LastRouteChangeIsTheLoadThatChangedThePath)
{
    // Router a has a link to b and another to c, and both have a LAN of their own. A change at b
    // can therefore alter the path to one LAN while the path to the other stays as it was.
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
    // The text searched for is 11 letters long and occurs once, at b's LAN, so the links and
    // router c stay untouched.
    after.replace(after.find("10.2.0.1/24"), 11, "10.4.0.1/24");  // b's LAN moves away
    em::NetworkHistory history;
    history.push(em::load_topology_text(before, "before"), 100);
    // A reload of the same network under a new name and at a later time. It must not count as a
    // change: the path to c is still expected to date from 100, not from 150.
    history.push(em::load_topology_text(before, "same again"), 150);
    history.push(em::load_topology_text(after, "after"), 200);
    const struct {
        const char *dst;
        int64_t changed;
    } cases[] = {
        {"10.3.0.9", 100},  // to c: the same path in every load
        {"10.2.0.9", 200},  // to b's old LAN: no route since the last load
        {"10.4.0.9", 200},  // to b's new LAN: new since the last load
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        int64_t changed = 0;
        // Asks the history for the trace in the newest network and for the time since when this
        // flow has had that path. The fields are source, destination, the two ports and the
        // protocol, 6 for TCP.
        history.trace_with_change(em::Flow{*em::parse_ipv4("10.1.0.5"), *em::parse_ipv4(c.dst), 1, 2, 6},
                                  &changed);
        EXPECT_EQ(changed, c.changed);
    }
}

// The emulator's answer for flow and profile in topology, whose "TTL" becomes initial_ttl,
// at a fixed time, the route last changed at another.
wire::TraceResponse answer_in(std::string topology, int initial_ttl, const em::Flow &flow, int profile)
{
    // Replaces the first "TTL" in capitals, which the key initial_ttl does not match. Each text
    // passed in must contain that mark, or replace throws for a position outside the string.
    topology.replace(topology.find("TTL"), 3, std::to_string(initial_ttl));
    const auto net = em::load_topology_text(topology, "answer.yaml");
    em::TraceQuery query;
    query.flow = flow;
    query.profile = profile;
    wire::TraceResponse answer;
    // The two times differ, so a mix-up of the collection time and the time of the route's last
    // change shows in the checks.
    em::write_answer(*net, em::trace(*net, query.flow), query, 1700000000, 1600000000, &answer);
    return answer;
}

TEST(Answer, ReportsEachOutcomeWithPlainNumbersAndNoMeasurementWithoutData)
{
    // a -> b delivers 10.9.0.0/24; b has no route beyond (but the way back to a's LAN);
    // a -> c -> a loops for 10.9.9.0/24.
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
    routes:
      - {prefix: 10.1.0.0/24, via: a}
  - name: c
    failure: error
    failure_status: 200
    interfaces: [to-a 10.0.2.1/31]
    routes:
      - {prefix: 10.9.0.0/16, via: a}
      - {prefix: 10.1.0.0/24, via: a}
links:
  - a:to-b b:to-a 1
  - a:to-c c:to-a 2
)";
    // The TTLs listed are those at the hops: starting at 64, the loop goes through a with 64, c
    // with 63 and a again with 62, where it is noticed. Router a thus counts as two successes and
    // c as one error. With a TTL of 2 the same path ends at c, before the loop can show.
    const struct {
        const char *dst;
        int ttl;
        wire::RouteStatus route_status;
        wire::TracerouteStatus traceroute_status;
        std::vector<uint32_t> ttls;
        uint32_t successful, errored, traceroute_only;
    } cases[] = {
        {"10.9.0.5", 200, wire::ROUTE_STATUS_OK, wire::TRACEROUTE_STATUS_COMPLETE, {200, 199}, 1, 0, 1},
        {"10.200.0.1", 64, wire::ROUTE_STATUS_ENOROUTE, wire::TRACEROUTE_STATUS_ERROR, {64, 63}, 1, 0, 1},
        {"10.9.9.5",
         64,
         wire::ROUTE_STATUS_FAIL,
         wire::TRACEROUTE_STATUS_ERROR,
         {64, 63, 62},
         2,
         1,
         0},  // a loop
        {"10.9.9.5",
         2,
         wire::ROUTE_STATUS_FAIL,
         wire::TRACEROUTE_STATUS_TIMEOUT,
         {2, 1},
         1,
         1,
         0},  // TTL out at c
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " ttl " + std::to_string(c.ttl));
        const wire::TraceResponse graph = answer_in(
            topology, c.ttl, em::Flow{*em::parse_ipv4("10.1.0.7"), *em::parse_ipv4(c.dst), 1000, 80, 6}, 1);
        EXPECT_EQ(graph.route_status(), c.route_status);
        EXPECT_EQ(graph.traceroute_status(), c.traceroute_status);
        EXPECT_EQ(graph.profile(), wire::PROFILE_TYPE_CPU);
        EXPECT_EQ(graph.nodes_successful(), c.successful);
        EXPECT_EQ(graph.nodes_errored(), c.errored);
        EXPECT_EQ(graph.non_pathtrace_nodes(), c.traceroute_only);
        EXPECT_EQ(graph.last_route_change_time(), 1600000000);
        std::vector<uint32_t> ttls;
        for (const auto &hop : graph.hops()) {
            ttls.push_back(hop.ttl());
            // The list has just grown by this hop, so its size is the index expected: counting
            // starts at 1 and has no gaps.
            EXPECT_EQ(hop.index(), ttls.size());
            EXPECT_EQ(hop.profile_type(), wire::PROFILE_TYPE_CPU);
            // Every hop carries its echo; only a hop with data carries the measurement.
            ASSERT_TRUE(hop.has_echo());
            // Router a is the one that delivers data: b is a plain traceroute hop and c is set to
            // fail.
            const bool data = hop.hostname() == "a";
            EXPECT_EQ(hop.has_cpu(), data);
            if (data) {
                EXPECT_EQ(hop.cpu().collection_time(), 1700000000);
                EXPECT_EQ(hop.status(), wire::NODE_STATUS_OK);
            }
            if (hop.hostname() == "b") {
                EXPECT_EQ(hop.node_type(), wire::NODE_TYPE_TRACEROUTE);
                EXPECT_FALSE(hop.echo().has_ingress_interface());
            }
            if (hop.hostname() == "c") {
                EXPECT_EQ(hop.node_type(), wire::NODE_TYPE_PATHTRACE);
                // Read as a signed number of 8 bits, 200 becomes 200 - 256 = -56.
                EXPECT_EQ(hop.status(), -56);  // status 200 as the record's 8 bits
            }
        }
        EXPECT_EQ(ttls, c.ttls);
    }
}

// The performance monitor's forwarding text: "Forwarded" before the last hop, and at the last
// hop what ended the trace.
TEST(Answer, PerfmonForwardingStatusOfTheLastHopFollowsTheOutcome)
{
    const std::string topology = R"(initial_ttl: TTL
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31]
    routes:
      - {prefix: 10.0.0.0/8, via: b}
  - name: b
    interfaces: [to-a 10.0.1.1/31, to-c 10.0.2.0/31]
    routes:
      - {prefix: 10.9.0.0/16, via: c}
      - {prefix: 10.8.0.0/16, via: a}
      - {prefix: 10.1.0.0/24, via: a}
  - name: c
    interfaces: [to-b 10.0.2.1/31, {name: lan, address: 10.9.0.1/24, hosts: [10.9.0.5]}]
    routes:
      - {prefix: 10.1.0.0/24, via: b}
links:
  - a:to-b b:to-a 1
  - b:to-c c:to-b 1
)";
    const struct {
        const char *dst;
        int ttl;
        wire::RouteStatus route_status;
        std::vector<std::string> hosts;
        const char *last;
    } cases[] = {
        {"10.9.0.5", 64, wire::ROUTE_STATUS_OK, {"a", "b", "c"}, "Forwarded"},
        {"10.9.5.5", 64, wire::ROUTE_STATUS_ENOROUTE, {"a", "b", "c"}, "Dropped: no route"},
        {"10.8.0.5", 64, wire::ROUTE_STATUS_FAIL, {"a", "b", "a"}, "Forwarded: routing loop"},
        {"10.9.0.5", 2, wire::ROUTE_STATUS_FAIL, {"a", "b"}, "Dropped: TTL expired"},
        {"10.9.0.6", 64, wire::ROUTE_STATUS_ENOROUTE, {"a", "b", "c"}, "Dropped: host unreachable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " ttl " + std::to_string(c.ttl));
        // The flow is UDP, number 17, and profile 4 asks for the performance monitor's record.
        // Ports and protocol are checked again at each hop.
        const wire::TraceResponse answer =
            answer_in(topology, c.ttl,
                      em::Flow{*em::parse_ipv4("10.1.0.7"), *em::parse_ipv4(c.dst), 40000, 443, 17}, 4);
        EXPECT_EQ(answer.route_status(), c.route_status);
        std::vector<std::string> hosts;
        for (const auto &hop : answer.hops()) {
            hosts.push_back(hop.hostname());
            ASSERT_TRUE(hop.has_perfmon());
            const auto &p = hop.perfmon();
            // True once as many names have been collected as the answer has hops. The hops before
            // that must say "Forwarded" whatever the outcome of the trace.
            const bool last = hosts.size() == static_cast<size_t>(answer.hops_size());
            EXPECT_EQ(p.forwarding_status(), last ? c.last : "Forwarded");
            EXPECT_EQ(p.source_port(), 40000u);
            EXPECT_EQ(p.destination_port(), 443u);
            EXPECT_EQ(p.protocol(), wire::IP_PROTOCOL_UDP);
            EXPECT_EQ(p.direction(), wire::FLOW_DIRECTION_INPUT);
            EXPECT_EQ(p.ttl(), hop.ttl());
        }
        // In the looping case a appears twice: the router at which the loop is noticed is listed
        // as a hop again.
        EXPECT_EQ(hosts, c.hosts);
    }
}

// A hop whose reply has no way back is traceroute's "*"; the router that owns the destination
// answers from it; a lost probe silences a plain traceroute hop and leaves a path-trace hop its
// data without a round trip.
TEST(Answer, SilentHopsLostProbesAndTheDestinationsOwnerOnTheWire)
{
    // b (a plain traceroute hop) has no way back to a's LAN until LOSS is replaced.
    const std::string topology = R"(initial_ttl: TTL
nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31]
  - name: b
    pathtrace: false
    interfaces: [to-a 10.0.1.1/31, to-c 10.0.2.0/31]
    routes:
      - {prefix: 10.3.0.0/16, via: c}
ROUTE  - name: c
    interfaces: [to-b 10.0.2.1/31, lan 10.3.0.1/24]
links:
  - {a: a:to-b, b: b:to-a, delay: 1ms}
  - {a: b:to-c, b: c:to-b, delay: 2ms, loss: LOSS}
)";
    // Fills in both marks of the text. ROUTE stands at the start of c's line, so a route that ends
    // in a line break becomes the last entry of b's list, and an empty text leaves c's line as it
    // should be.
    auto with = [&](const char *route, const char *loss) {
        std::string t = topology;
        t.replace(t.find("ROUTE"), 5, route);
        return t.replace(t.find("LOSS"), 4, loss);
    };
    // The destination is c's own LAN address, not a host behind it.
    const em::Flow to_owner{*em::parse_ipv4("10.1.0.7"), *em::parse_ipv4("10.3.0.1"), 1000, 80, 6};
    wire::TraceResponse answer = answer_in(with("", "0%"), 64, to_owner, 1);
    ASSERT_EQ(answer.hops_size(), 3);
    // Refers into answer, so it must not be used after answer is assigned anew further down.
    const wire::Hop &silent = answer.hops(1);
    EXPECT_EQ(silent.hostname(), "*");
    EXPECT_EQ(silent.node_type(), wire::NODE_TYPE_TRACEROUTE);
    EXPECT_EQ(silent.status(), wire::NODE_STATUS_FAIL);
    EXPECT_EQ(silent.index(), 2U);
    // Position and TTL are known without a reply: the hop is the second, and a has taken one off
    // 64.
    EXPECT_EQ(silent.ttl(), 63U);
    EXPECT_FALSE(silent.has_rtt_ms());
    EXPECT_EQ(silent.echo().reachability_address().address(), "0.0.0.0");
    // The record for the requested profile is there but empty, which its collection time of 0
    // shows.
    ASSERT_TRUE(silent.has_cpu());
    EXPECT_EQ(silent.cpu().collection_time(), 0);
    EXPECT_EQ(answer.hops(2).hostname(), "*");  // c's reply dies at b too
    // Router c has path trace switched on, yet it is counted here along with b, since no reply
    // from it came back.
    EXPECT_EQ(answer.non_pathtrace_nodes(), 2U);
    // With the way back: c answers from the destination, not from its ingress 10.0.2.1.
    const char *back = "      - {prefix: 10.1.0.0/24, via: a}\n";
    answer = answer_in(with(back, "0%"), 64, to_owner, 1);
    ASSERT_EQ(answer.hops_size(), 3);
    EXPECT_EQ(answer.hops(1).hostname(), "b");
    EXPECT_EQ(answer.hops(1).echo().reachability_address().address(), "10.0.1.1");
    EXPECT_EQ(answer.hops(2).echo().reachability_address().address(), "10.3.0.1");
    // The links of 1 ms and 2 ms, there and back: 2 times 3 ms.
    EXPECT_EQ(answer.hops(2).rtt_ms(), 6U);
    EXPECT_EQ(answer.route_status(), wire::ROUTE_STATUS_OK);
    // Every probe past the lossy link lost: c keeps its view but has no round trip.
    answer = answer_in(with(back, "100%"), 64, to_owner, 1);
    ASSERT_EQ(answer.hops_size(), 3);
    // Router b lies before the lossy link and keeps its round trip of 2 times 1 ms.
    EXPECT_EQ(answer.hops(1).rtt_ms(), 2U);
    EXPECT_EQ(answer.hops(2).hostname(), "c");
    EXPECT_FALSE(answer.hops(2).has_rtt_ms());
    EXPECT_TRUE(answer.hops(2).has_cpu());
    // These are a and c: a lost probe takes away c's round trip but does not make it a failure.
    // Router b is not counted as a plain traceroute hop.
    EXPECT_EQ(answer.nodes_successful(), 2U);
    // A plain traceroute hop past the link is known by its probe alone: silent.
    std::string lossy_b = with(back, "100%");
    // Makes the first link lossy too, so that b's own probe is lost. The 11 letters replaced
    // include the closing brace, which the new text brings back. The second link has a delay of 2
    // ms and does not match.
    lossy_b.replace(lossy_b.find("delay: 1ms}"), 11, "delay: 1ms, loss: 100%}");
    answer = answer_in(lossy_b, 64, to_owner, 1);
    EXPECT_EQ(answer.hops(1).hostname(), "*");
}

// The probes' fates under a fixed clock: the n-th answer of a flow is the same in every run of
// the element, and answers in turn draw afresh.
TEST(Answer, ProbeFatesUnderAFixedClockRepeatFromRunToRun)
{
    const std::string topology = R"(nodes:
  - name: a
    interfaces: [lan 10.1.0.1/24, to-b 10.0.1.0/31]
  - name: b
    interfaces: [to-a 10.0.1.1/31, lan 10.3.0.1/24]
links:
  - {a: a:to-b, b: b:to-a, delay: 2ms, jitter: 1ms, loss: 30%}
)";
    // Builds a new backend for each run, so the count of answers starts again as it would in a
    // restarted element. The clock is the one input that differs between runs.
    auto run = [&](int64_t clock) {
        std::string error;
        auto backend = em::ModelBackend::create({"", topology, clock}, &error);
        EXPECT_TRUE(backend) << error;
        em::TraceQuery query;
        query.flow = {*em::parse_ipv4("10.1.0.7"), *em::parse_ipv4("10.3.0.9"), 1000, 80, 6};
        std::vector<int64_t> rtts;  // -1: lost
        // All 40 answers come from one backend and for one flow. If they did not draw anew, they
        // would all be alike and the last check would fail.
        for (int k = 0; k < 40; ++k) {
            wire::TraceResponse answer;
            EXPECT_TRUE(backend->trace(query, &answer).ok());
            // Router b is a path-trace hop, so it stays in the answer even when its probe is lost;
            // the missing round trip is what marks the loss.
            const wire::Hop &b = answer.hops(1);
            rtts.push_back(b.has_rtt_ms() ? static_cast<int64_t>(b.rtt_ms()) : -1);
        }
        return rtts;
    };
    const auto first = run(1700000000);
    EXPECT_EQ(run(1700000000), first);
    // A clock one second later must give another sequence, so the fates depend on the clock's
    // value and not on the flow alone.
    EXPECT_NE(run(1700000001), first);
    const std::set<int64_t> seen(first.begin(), first.end());
    // At least one loss and two different round trips must occur. Each direction takes 2 ms, give
    // or take 1 ms of jitter, so a round trip lies between 2 times 1 and 2 times 3 ms.
    EXPECT_TRUE(seen.count(-1) == 1 && seen.size() >= 3) << "losses and round trips of 2 to 6 ms";
}

namespace {

// Reads a TraceStream call to its end: the events in order, and the call's status.
struct Streamed {
    std::vector<wire::TraceEvent> events;
    // Holds the failure of a stream that broke off; the events read before it are kept alongside.
    grpc::Status status;
};

// Reads a TraceStream call; each event goes to on_event as it comes (before the next is read).
Streamed stream(wire::PathTraceService::Stub &stub, const wire::TraceRequest &request,
                const std::function<void(const wire::TraceEvent &)> &on_event = {})
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    Streamed out;
    auto reader = stub.TraceStream(&context, request);
    // Read waits for the next event and returns false at the end of the stream, whether it ended
    // well or not. Finish tells which it was, and must come after the last Read.
    for (wire::TraceEvent event; reader->Read(&event);) {
        // The default is an empty function, and calling that would throw.
        if (on_event) {
            on_event(event);
        }
        out.events.push_back(event);
    }
    out.status = reader->Finish();
    return out;
}

}  // namespace

TEST(Service, StreamsTheSameHopsAsTraceOneEventEachThenTheSummary)
{
    em::EmulatorOptions options;
    // Needed for the comparison of bytes below: the reply and the stream come from two separate
    // traces, whose times would otherwise differ.
    options.fixed_clock = 1700000000;
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    const struct {
        const char *name;
        wire::TraceRequest request;
    } cases[] = {
        {"path-trace and traceroute hops", good_call()},
        {"no route", kavu::test::trace_call(wire::PROFILE_TYPE_ECHO, {.destination = "192.0.2.1"})},
        {"no hops", kavu::test::trace_call(wire::PROFILE_TYPE_ECHO, {.destination = "10.10.1.20"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire::TraceResponse reply;
        ASSERT_TRUE(call(*stub, c.request, &reply).ok());
        const Streamed got = stream(*stub, c.request);
        ASSERT_TRUE(got.status.ok()) << got.status.error_message();
        // One event for each hop and one for the summary, so a reply without hops makes a stream
        // of a single event. Fatal, because the loop below indexes the events by hop.
        ASSERT_EQ(got.events.size(), static_cast<size_t>(reply.hops_size()) + 1);
        for (int i = 0; i < reply.hops_size(); ++i) {
            ASSERT_TRUE(got.events[static_cast<size_t>(i)].has_hop());
            // Comparing the serialized messages covers all of their fields, also those that are
            // added to Hop later.
            EXPECT_EQ(got.events[static_cast<size_t>(i)].hop().SerializeAsString(),
                      reply.hops(i).SerializeAsString());
        }
        ASSERT_TRUE(got.events.back().has_summary());
        // The summary is the same reply without its hops, so they are removed before the two are
        // compared.
        reply.clear_hops();
        EXPECT_EQ(got.events.back().summary().SerializeAsString(), reply.SerializeAsString());
    }
}

TEST(Service, StreamSendsEachHopWhileTheBackendIsStillTracing)
{
    // A backend that gives its first hop, then waits until the test has received it before it
    // gives the second: a stream that held its hops back until the end would never end.
    struct Stepwise final : em::Backend {
        std::mutex mutex;
        std::condition_variable seen_cv;
        // Shared between the backend's thread, which waits for it, and the test's thread, which
        // sets it; the mutex guards it together with fail_after_first.
        bool seen = false;
        grpc::Status fail_after_first = grpc::Status::OK;
        grpc::Status trace(const em::TraceQuery &, wire::TraceResponse *) override
        {
            // Lets the test fail if the service served the stream through the plain trace call
            // instead of trace_streaming.
            return grpc::Status(grpc::StatusCode::INTERNAL, "not used");
        }
        grpc::Status trace_streaming(const em::TraceQuery &, wire::TraceResponse *response,
                                     const em::HopSink &on_hop) override
        {
            for (const char *name : {"first", "second"}) {
                auto *hop = response->add_hops();
                hop->set_hostname(name);
                hop->set_index(static_cast<uint32_t>(response->hops_size()));
                // Hands the hop over before waiting. The client can then receive it and call
                // saw_first, which is what ends the wait.
                on_hop(*hop);
                std::unique_lock lock(mutex);
                // The condition also covers the case where the client was quicker than this line.
                // The flag stays set, so the wait after the second hop ends at once.
                seen_cv.wait(lock, [this] { return seen; });
                if (!fail_after_first.ok()) {
                    return fail_after_first;
                }
            }
            response->set_route_status(wire::ROUTE_STATUS_OK);
            return grpc::Status::OK;
        }
        // Runs on the thread that reads the stream, called through the on_event function of
        // stream().
        void saw_first()
        {
            std::lock_guard lock(mutex);
            seen = true;
            seen_cv.notify_all();
        }
    };
    auto owned = std::make_unique<Stepwise>();
    Stepwise &backend = *owned;
    std::string error;
    auto emulator = em::Emulator::start({}, std::move(owned), &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    // Called for each event, the summary included. Setting the flag again changes nothing, so it
    // need not look for the first hop.
    auto release = [&](const wire::TraceEvent &) { backend.saw_first(); };

    const Streamed done = stream(*stub, good_call(), release);
    ASSERT_TRUE(done.status.ok()) << done.status.error_message();
    ASSERT_EQ(done.events.size(), 3u);
    EXPECT_EQ(done.events[0].hop().hostname(), "first");
    EXPECT_EQ(done.events[1].hop().hostname(), "second");
    ASSERT_TRUE(done.events[2].has_summary());
    EXPECT_EQ(done.events[2].summary().route_status(), wire::ROUTE_STATUS_OK);
    // The backend's response did hold two hops. The service leaves them out of the summary because
    // they have already been sent.
    EXPECT_EQ(done.events[2].summary().hops_size(), 0);

    // A trace that fails part way: the hops sent stay sent, the status ends the stream, and
    // no summary comes.
    {
        // Puts the backend back to waiting for the second run. The flag would otherwise still be
        // set from the first one, and the backend would not wait for the hop to arrive.
        std::lock_guard lock(backend.mutex);
        backend.seen = false;
        backend.fail_after_first = grpc::Status(grpc::StatusCode::UNAVAILABLE, "next hop gone");
    }
    const Streamed failed = stream(*stub, good_call(), release);
    EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(failed.status.error_message(), "next hop gone");
    // The backend gives up after the wait that follows its first hop, so the second hop is not
    // made.
    ASSERT_EQ(failed.events.size(), 1u);
    EXPECT_EQ(failed.events[0].hop().hostname(), "first");

    // A request the service refuses is refused as Trace refuses it, before any event.
    auto bad = good_call();
    bad.clear_flow();
    // No release function is needed, since the request does not get as far as the backend, which
    // would wait for it.
    const Streamed refused = stream(*stub, bad);
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.status.error_message(), "request.flow: missing");
    EXPECT_TRUE(refused.events.empty());
}

TEST(Service, ModelGivesTheHopsBeforeASlowRouterAtOnce)
{
    // r2 takes a minute to answer; the trace's budget is one second. The stream gives r1's hop
    // at once and then fails on the budget: the hop before the slow router did not wait for it.
    em::EmulatorOptions options;
    options.topology_text = R"(name: slow
nodes:
  - name: r1
    interfaces:
      - {name: eth0, address: 10.1.0.1/24}
      - {name: eth1, address: 10.0.0.0/31}
  - name: r2
    answer_delay_ms: 60000
    interfaces:
      - {name: eth0, address: 10.0.0.1/31}
      - {name: eth1, address: 10.2.0.1/24}
links:
  - {a: r1:eth1, b: r2:eth0}
)";
    std::string error;
    auto emulator = em::Emulator::start(options, &error);
    ASSERT_TRUE(emulator) << error;
    auto stub = stub_for(*emulator);
    // The last argument is the time budget of one second. It is well below the 10 s that call()
    // and stream() allow, so the budget runs out first.
    const auto request = kavu::test::trace_call(wire::PROFILE_TYPE_ECHO,
                                                {.source = "10.1.0.10", .destination = "10.2.0.20"}, 1);
    const Streamed got = stream(*stub, request);
    EXPECT_EQ(got.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // Exactly one event: the hop of r1, and no summary, since the trace did not end well.
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].hop().hostname(), "r1");
    wire::TraceResponse reply;
    // Trace has no way to hand out part of an answer, so the same request gives its caller just
    // the failed status.
    EXPECT_EQ(call(*stub, request, &reply).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}
