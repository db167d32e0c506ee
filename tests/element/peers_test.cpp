// Who may call what on an element with TLS, users' credentials and a peer credential: the
// peers' service takes the peer credential alone (a client certificate of the peers' CA or
// the peers' token), never a user's; reflection needs credentials and shows the peers'
// service to peers only; health checking stays open.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "backend.hpp"
#include "credentials.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "kavu_emulator.hpp"
#include "pathtrace.grpc.pb.h"
#include "test_certs.hpp"
#include "wire_calls.hpp"

namespace em = kavu::emulator;
namespace wire = kavu::pathtrace::v1;
namespace refl = grpc::reflection::v1;

namespace {

// Answers every hop as delivered; traces as the model would not matter here.
class HopBackend final : public em::Backend {
  public:
    // Returns OK and leaves the reply empty. The tests look at the status code alone, so OK from a
    // Trace call means it got past the credential check and reached the backend.
    grpc::Status trace(const em::TraceQuery &, wire::TraceResponse *) override { return grpc::Status::OK; }
    grpc::Status trace_hop(const wire::TraceHopRequest &, wire::TraceHopResponse *response) override
    {
        // Fills in just the next hop and ignores the request, so the empty TraceHopRequest that
        // the fixture sends is answered with OK once the caller's credential has been accepted.
        response->set_next(wire::NEXT_HOP_DELIVERED);
        return grpc::Status::OK;
    }
};

// Copies the whole file through the stream's buffer, line ends included. A file that cannot be
// opened gives an empty string, not an error. It is needed because SslCredentialsOptions takes PEM
// text while TestCerts hands out file paths.
std::string text_of(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Must run before the context is given to a call, since gRPC reads the deadline and the metadata
// when the call starts. The deadline turns an element that does not answer into a failed call
// instead of a hanging test.
void add(grpc::ClientContext *context, const Metadata &metadata)
{
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    for (const auto &[k, v] : metadata) {
        context->AddMetadata(k, v);
    }
}

// SetUp writes the files and fills in the options but starts nothing. Tests that need a running
// element call start() themselves, which leaves the last test free to change copies of the options
// and to expect the start to fail. The calls then go through channel(), which needs a started
// element for its target.
class Peers : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The certificates are members, built before SetUp runs, so this is the first place where
        // their creation can be checked. A fatal failure here keeps the test's body from running.
        ASSERT_TRUE(element_certs.ok() && peer_certs.ok());
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and is copied into dir only afterwards.
        char made[] = "/tmp/kavu-peers-test-XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        dir = made;
        // The file holds hashes, while kUser and kUserToken send the plain secrets: the two places
        // must change together. The stream is a temporary, so the file is flushed and closed at
        // the end of the statement, before start() reads it.
        std::ofstream(dir + "/credentials") << "user alice " << em::hash_secret("s3cret") << "\ntoken ci "
                                            << em::hash_secret("tok-1") << "\n";
        // Unlike the users' secrets, the peers' token stands here in clear text. It ends in a
        // newline that kPeerToken does not send, so the line end must not count as part of the
        // token.
        std::ofstream(dir + "/peer-token") << "peer-tok\n";
        // Port 0 lets the system pick a free port, so tests can run side by side; channel() gets
        // the real one from target().
        options.listen = "127.0.0.1:0";
        options.tls_cert = element_certs.server_cert_file();
        options.tls_key = element_certs.server_key_file();
        options.credentials_path = dir + "/credentials";
        // Both kinds of peer credential are configured together, and either one alone has to be
        // enough: the cases use the certificate without the token and the token without the
        // certificate.
        options.peer_ca = peer_certs.ca_file();
        options.peer_token_file = dir + "/peer-token";
    }

    void TearDown() override
    {
        // Ends the element before the files it was started with are removed.
        element.reset();
        // The last two names exist in one test only; for the others unlink just returns an error,
        // which is ignored. rmdir removes only an empty directory, so a new file that a test puts
        // into dir has to be added to this list.
        for (const char *name : {"credentials", "peer-token", "users-token", "empty"}) {
            unlink((dir + "/" + name).c_str());
        }
        rmdir(dir.c_str());
    }

    // Uses the options as they stand at this moment, so a test that wants others must change them
    // first. HopBackend takes the place of the network model.
    void start()
    {
        std::string error;
        element = em::Emulator::start(options, std::make_unique<HopBackend>(), &error);
        ASSERT_TRUE(element) << error;
    }

    // A TLS channel to the element, with the peers' client certificate or none.
    std::shared_ptr<grpc::Channel> channel(bool peer_certificate) const
    {
        grpc::SslCredentialsOptions ssl;
        // The client checks the element's server certificate against this CA instead of the
        // default roots.
        ssl.pem_root_certs = element_certs.ca_pem();
        // Without these two fields the client presents no certificate. The handshake must succeed
        // all the same, because users and peers with a token connect this way and are judged by
        // their metadata.
        if (peer_certificate) {
            ssl.pem_cert_chain = text_of(peer_certs.client_cert_file());
            ssl.pem_private_key = text_of(peer_certs.client_key_file());
        }
        return grpc::CreateChannel(element->target(), grpc::SslCredentials(ssl));
    }

    // Makes one blocking TraceHop call and gives back its status; the reply is dropped, since the
    // code alone tells whether the credential was taken.
    grpc::Status trace_hop(bool peer_certificate, const Metadata &metadata) const
    {
        grpc::ClientContext context;
        add(&context, metadata);
        wire::TraceHopResponse reply;
        return wire::PathTracePeerService::NewStub(channel(peer_certificate))
            ->TraceHop(&context, wire::TraceHopRequest(), &reply);
    }

    // The services that reflection lists to the caller, or the call's failure.
    grpc::Status reflect(bool peer_certificate, const Metadata &metadata,
                         const refl::ServerReflectionRequest &ask,
                         refl::ServerReflectionResponse *answer) const
    {
        grpc::ClientContext context;
        add(&context, metadata);
        auto stream =
            refl::ServerReflection::NewStub(channel(peer_certificate))->ServerReflectionInfo(&context);
        // The call is a two-way stream, used here for one question and one answer. Write returns
        // false if the stream has already ended, as it may when the caller is refused; there is
        // then nothing to read, and Finish gives the reason.
        if (stream->Write(ask)) {
            stream->Read(answer);
        }
        // Tells the element that no further question follows. Without it the element could go on
        // waiting for one, and Finish would wait with it until the deadline.
        stream->WritesDone();
        return stream->Finish();
    }

    kavu::test::TestCerts element_certs{{"127.0.0.1"}};
    kavu::test::TestCerts peer_certs{{"127.0.0.1"}};  // the peers' CA and a peer's certificate
    std::string dir;
    em::EmulatorOptions options;
    std::unique_ptr<em::Emulator> element;
};

const Metadata kUser = {{"x-kavu-user", "alice"}, {"x-kavu-password", "s3cret"}};
const Metadata kUserToken = {{"authorization", "Bearer tok-1"}};
// Has the same key and scheme as kUserToken, so the token's text is all that tells a peer from a
// user.
const Metadata kPeerToken = {{"authorization", "Bearer peer-tok"}};

}  // namespace

// Each case makes one call to either service with the same credentials and has an expected code
// for both. Only the last row gets OK twice: the certificate opens the peers' service and the
// user's metadata opens Trace.
TEST_F(Peers, ThePeersServiceTakesThePeerCredentialAloneAndTraceNeverTakesIt)
{
    start();
    const struct {
        const char *name;
        bool peer_certificate;
        Metadata metadata;
        grpc::StatusCode trace_hop, trace;
    } cases[] = {
        {"nothing", false, {}, grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::UNAUTHENTICATED},
        {"user and password", false, kUser, grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::OK},
        {"user's token", false, kUserToken, grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::OK},
        {"peers' token", false, kPeerToken, grpc::StatusCode::OK, grpc::StatusCode::UNAUTHENTICATED},
        {"wrong peers' token",
         false,
         {{"authorization", "Bearer peer-to"}},
         grpc::StatusCode::UNAUTHENTICATED,
         grpc::StatusCode::UNAUTHENTICATED},
        {"peer's certificate", true, {}, grpc::StatusCode::OK, grpc::StatusCode::UNAUTHENTICATED},
        {"peer's certificate and a user", true, kUser, grpc::StatusCode::OK, grpc::StatusCode::OK},
    };
    // One row sends the peers' token without its last letter, "peer-to" for "peer-tok", so a
    // comparison that accepted a prefix would fail here.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const grpc::Status hop = trace_hop(c.peer_certificate, c.metadata);
        EXPECT_EQ(hop.error_code(), c.trace_hop) << hop.error_message();
        // The refusal has one text for a missing credential, a user's credential and a wrong token
        // alike.
        if (c.trace_hop == grpc::StatusCode::UNAUTHENTICATED) {
            EXPECT_EQ(hop.error_message(),
                      "the peers' service takes only the peer credential: a client certificate from the "
                      "peers' CA or the peers' token");
        }
        // A ClientContext serves a single call, so the second call needs a new one with the same
        // metadata.
        grpc::ClientContext context;
        add(&context, c.metadata);
        wire::TraceResponse reply;
        const grpc::Status trace =
            wire::PathTraceService::NewStub(channel(c.peer_certificate))
                ->Trace(&context, kavu::test::trace_call(wire::PROFILE_TYPE_ECHO), &reply);
        EXPECT_EQ(trace.error_code(), c.trace) << trace.error_message();
    }
}

TEST_F(Peers, ReflectionNeedsCredentialsAndShowsThePeersServiceToPeersAlone)
{
    start();
    refl::ServerReflectionRequest list;
    // Setting the field is what selects this question from the request's oneof.
    list.set_list_services("");
    refl::ServerReflectionRequest peers_service;
    peers_service.set_file_containing_symbol(wire::PathTracePeerService::service_full_name());
    refl::ServerReflectionRequest trace_service;
    trace_service.set_file_containing_symbol(wire::PathTraceService::service_full_name());

    refl::ServerReflectionResponse answer;
    // Without credentials the whole call fails; the caller does not get a shorter list instead.
    EXPECT_EQ(reflect(false, {}, list, &answer).error_code(), grpc::StatusCode::UNAUTHENTICATED);

    const struct {
        const char *name;
        bool peer_certificate;
        Metadata metadata;
        bool sees_peers;
    } callers[] = {
        {"user", false, kUser, false},
        {"user's token", false, kUserToken, false},
        {"peers' token", false, kPeerToken, true},
        {"peer's certificate", true, {}, true},
    };
    for (const auto &c : callers) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(reflect(c.peer_certificate, c.metadata, list, &answer).ok());
        std::vector<std::string> names;
        for (const auto &s : answer.list_services_response().service()) {
            names.push_back(s.name());
        }
        std::vector<std::string> expected = {"kavu.pathtrace.v1.PathTraceService", "grpc.health.v1.Health",
                                             "grpc.reflection.v1.ServerReflection",
                                             "grpc.reflection.v1alpha.ServerReflection"};
        if (c.sees_peers) {
            expected.push_back("kavu.pathtrace.v1.PathTracePeerService");
        }
        // Compares the order as well as the names, so a service newly added to the element must be
        // entered above at the place where reflection lists it.
        EXPECT_EQ(names, expected);

        ASSERT_TRUE(reflect(c.peer_certificate, c.metadata, peers_service, &answer).ok());
        // A hidden service is reported inside the answer while the call itself ends with OK, which
        // is why the status is asserted first and the error looked for here.
        EXPECT_EQ(answer.has_error_response(), !c.sees_peers);
        // The file of the trace service: the peers' service and the messages only it uses are
        // in it for peers alone; what both use is there for everyone.
        ASSERT_TRUE(reflect(c.peer_certificate, c.metadata, trace_service, &answer).ok());
        ASSERT_GE(answer.file_descriptor_response().file_descriptor_proto_size(), 1);
        google::protobuf::FileDescriptorProto file;
        // The descriptor travels as serialized bytes. The first one is taken as the file that
        // defines the symbol, which the check of its name confirms.
        ASSERT_TRUE(file.ParseFromString(answer.file_descriptor_response().file_descriptor_proto(0)));
        EXPECT_EQ(file.name(), "pathtrace.proto");
        std::vector<std::string> services, messages;
        for (const auto &s : file.service()) {
            services.push_back(s.name());
        }
        for (const auto &m : file.message_type()) {
            messages.push_back(m.name());
        }
        EXPECT_EQ(std::count(services.begin(), services.end(), "PathTracePeerService"), c.sees_peers ? 1 : 0);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "TraceHopRequest"), c.sees_peers ? 1 : 0);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Flow"), 1);
    }
}

// The call still runs over TLS, but with neither a client certificate nor metadata.
TEST_F(Peers, HealthNeedsNoCredentials)
{
    start();
    grpc::ClientContext context;
    add(&context, {});
    grpc::health::v1::HealthCheckResponse reply;
    ASSERT_TRUE(grpc::health::v1::Health::NewStub(channel(false))
                    ->Check(&context, grpc::health::v1::HealthCheckRequest(), &reply)
                    .ok());
    EXPECT_EQ(reply.status(), grpc::health::v1::HealthCheckResponse::SERVING);
}

TEST_F(Peers, AStartThatWouldMixPeersAndUsersIsRefused)
{
    const std::string users_token = dir + "/users-token";
    // This is the secret that SetUp hashed for the token "ci". The credentials file holds just the
    // hash, so the element has to check the clear token against it to notice that they are the
    // same.
    std::ofstream(users_token) << "tok-1\n";
    const std::string empty = dir + "/empty";
    // A file with nothing but a line end serves two cases, as a token file and as a CA file, and
    // gets a different message in each.
    std::ofstream(empty) << "\n";
    const struct {
        const char *name;
        std::function<void(em::EmulatorOptions &)> change;
        std::string error;
    } cases[] = {
        {"a user's token as the peers'", [&](em::EmulatorOptions &o) { o.peer_token_file = users_token; },
         "the peers' token in " + users_token + " is also a user's token in " + dir +
             "/credentials: peers need a token of their own"},
        {"the users' CA as the peers'", [&](em::EmulatorOptions &o) { o.tls_client_ca = o.peer_ca; },
         "--peer-ca and --tls-client-ca name the same CA: a user's certificate would be a peer's; give the "
         "peers a CA of their own"},
        {"an empty token file", [&](em::EmulatorOptions &o) { o.peer_token_file = empty; },
         "cannot read a token from " + empty},
        {"a peers' CA without a certificate", [&](em::EmulatorOptions &o) { o.peer_ca = empty; },
         "the peers' CA file " + empty + " holds no PEM certificate"},
        {"the peers' token in clear text off loopback",
         [&](em::EmulatorOptions &o) {
             // With the users' file and the peers' CA taken away, the peers' token is the one
             // credential left. It must be enough to refuse a start without TLS on an address that
             // is not loopback.
             o.listen = "0.0.0.0:0";
             o.tls_cert = o.tls_key = o.credentials_path = o.peer_ca = "";
         },
         "refusing to check credentials in clear text on 0.0.0.0:0: add --tls-cert and --tls-key, or listen "
         "on a loopback address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so that one case's change does not carry over into the next.
        em::EmulatorOptions o = options;
        c.change(o);
        std::string error;
        EXPECT_FALSE(em::Emulator::start(o, std::make_unique<HopBackend>(), &error));
        EXPECT_EQ(error, c.error);
    }
}
