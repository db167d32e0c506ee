// TLS sessions against a scripted element that serves with a freshly made certificate:
// verification against the CA, the server-name override, the explicit opt-out, mutual TLS,
// and no fallback to clear text.
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scripted_element.hpp"
#include "test_certs.hpp"
#include "transport_helpers.hpp"

namespace kavu::test {
namespace {

std::shared_ptr<grpc::ServerCredentials> server_tls(const TestCerts &certs, bool require_client_cert)
{
    grpc::SslServerCredentialsOptions options(require_client_cert
                                                  ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                  : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_root_certs = certs.ca_pem();
    options.pem_key_cert_pairs.push_back({certs.server_key_pem(), certs.server_cert_pem()});
    return grpc::SslServerCredentials(options);
}

// The connect timeout of the sessions that are refused: longer than the suite lets a test
// run, so that a connect that waited for its timeout instead of saying at once why the
// handshake failed fails the test, while a handshake that a loaded machine slows down does
// not.
constexpr int kLongerThanATest = 600000;

class TlsTest : public ::testing::Test {
  protected:
    TestCerts certs_{{"127.0.0.1", "element.test"}};
};

TEST_F(TlsTest, VerifiesTheElement)
{
    ASSERT_TRUE(certs_.ok());
    ScriptedElement element({false, server_tls(certs_, false)});
    ASSERT_TRUE(element.start());

    struct Case {
        const char *what;
        bool ca;
        const char *server_name;
        bool skip_verify;
        kavu_status_t status;
        const char *cause;  // the error string of a refusal
    };
    const Case cases[] = {
        {"CA file", true, nullptr, false, KAVU_OK, ""},
        {"CA file, name override in the certificate", true, "element.test", false, KAVU_OK, ""},
        {"CA file, name override not in the certificate", true, "other.test", false, KAVU_ERR_CONNECT_FAIL,
         "TLS: name mismatch: "},
        {"system roots do not know the test CA", false, nullptr, false, KAVU_ERR_CONNECT_FAIL,
         "TLS: unknown authority: "},
        {"verification skipped by name", false, nullptr, true, KAVU_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kavu_element_options_t options = default_options(kLongerThanATest);
        options.tls = 1;
        options.tls_ca_file = c.ca ? certs_.ca_file().c_str() : nullptr;
        options.tls_server_name = c.server_name;
        options.tls_insecure_skip_verify = c.skip_verify;
        options.token = "tls-token";  // credentials over TLS travel like any others
        Session session(element.target(), options);
        ASSERT_EQ(session.status(), c.status);
        if (c.status != KAVU_OK) {
            EXPECT_EQ(std::string(kavu_pl_get_dynamic_errstr()).rfind(c.cause, 0), 0u)
                << kavu_pl_get_dynamic_errstr();
        } else {
            RequestRecords request;
            EXPECT_EQ(call(session.get(), request).status, KAVU_OK);
            EXPECT_EQ(element.last_call()->metadata.find("authorization")->second, "Bearer tls-token");
        }
    }
    kavu_util_pl_ipc_release_thread_records();
}

TEST_F(TlsTest, ClearTextClientNeverReachesATlsElement)
{
    ASSERT_TRUE(certs_.ok());
    ScriptedElement element({false, server_tls(certs_, false)});
    ASSERT_TRUE(element.start());
    Session session(element.target(), default_options(30000));
    EXPECT_EQ(session.status(), KAVU_ERR_CONNECT_FAIL);
    EXPECT_NE(std::string(kavu_pl_get_dynamic_errstr()).find("TLS only"), std::string::npos)
        << kavu_pl_get_dynamic_errstr();
    EXPECT_EQ(element.call_count(), 0);

    // And the other way round: a TLS session to a clear-text element.
    ScriptedElement clear;
    ASSERT_TRUE(clear.start());
    kavu_element_options_t options = default_options(30000);
    options.tls_ca_file = certs_.ca_file().c_str();
    Session tls(clear.target(), options);
    EXPECT_EQ(tls.status(), KAVU_ERR_CONNECT_FAIL);
    EXPECT_EQ(std::string(kavu_pl_get_dynamic_errstr()).rfind("TLS: the element is not TLS", 0), 0u)
        << kavu_pl_get_dynamic_errstr();
    EXPECT_EQ(clear.call_count(), 0);
}

TEST_F(TlsTest, MutualTls)
{
    ASSERT_TRUE(certs_.ok());
    ScriptedElement element({false, server_tls(certs_, true)});
    ASSERT_TRUE(element.start());
    kavu_element_options_t options = default_options(kLongerThanATest);
    options.tls_ca_file = certs_.ca_file().c_str();  // implies TLS
    options.tls_cert_file = certs_.client_cert_file().c_str();
    options.tls_key_file = certs_.client_key_file().c_str();
    {
        Session session(element.target(), options);
        ASSERT_EQ(session.status(), KAVU_OK);
        RequestRecords request;
        EXPECT_EQ(call(session.get(), request).status, KAVU_OK);
        kavu_util_pl_ipc_release_thread_records();
    }
    // Without its certificate the element drops the handshake, and connect says so at once
    // instead of waiting for the timeout.
    options.tls_cert_file = nullptr;
    options.tls_key_file = nullptr;
    Session without(element.target(), options);
    EXPECT_EQ(without.status(), KAVU_ERR_CONNECT_FAIL);
    EXPECT_NE(std::string(kavu_pl_get_dynamic_errstr()).find("client certificate"), std::string::npos)
        << kavu_pl_get_dynamic_errstr();
}

TEST_F(TlsTest, RefusesUnusableFiles)
{
    ASSERT_TRUE(certs_.ok());
    struct Case {
        const char *ca;
        const char *cert;
        const char *key;
        const char *text;
    };
    const std::string client_cert = certs_.client_cert_file();
    const std::string client_key = certs_.client_key_file();
    const Case cases[] = {
        {"/nonexistent/ca.pem", nullptr, nullptr, "CA file"},
        {"/tmp", nullptr, nullptr, "CA file"},  // there, but not a readable file
        {nullptr, client_cert.c_str(), nullptr, "key"},
        {nullptr, nullptr, client_key.c_str(), "certificate"},
        {nullptr, "/nonexistent/client.pem", client_key.c_str(), "certificate file"},
        {nullptr, client_cert.c_str(), "/nonexistent/client.key", "key file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        kavu_element_options_t options = default_options(0);
        options.tls_ca_file = c.ca;
        options.tls_cert_file = c.cert;
        options.tls_key_file = c.key;
        Session session("127.0.0.1:1", options);
        EXPECT_EQ(session.status(), KAVU_ERR_BAD_ARGUMENT);
        const char *text = kavu_pl_get_dynamic_errstr();
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kavu::test
