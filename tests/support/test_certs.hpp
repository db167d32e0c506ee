// Throw-away TLS material for tests, made fresh by each test process with OpenSSL: a CA, an
// element (server) certificate signed by it for given host names and IP addresses, and a
// client certificate for mutual TLS. The PEM files live in a private temporary folder that
// is removed with the object.
#ifndef KAVU_TESTS_TEST_CERTS_HPP
#define KAVU_TESTS_TEST_CERTS_HPP

#include <string>
#include <vector>

namespace kavu::test {

class TestCerts {
  public:
    // server_names: DNS names and IP addresses (IPv4 or IPv6 text) the element certificate
    // covers. ok() tells whether everything was made.
    explicit TestCerts(const std::vector<std::string> &server_names);
    ~TestCerts();
    TestCerts(const TestCerts &) = delete;
    TestCerts &operator=(const TestCerts &) = delete;

    bool ok() const { return ok_; }
    // File paths.
    const std::string &ca_file() const { return ca_file_; }
    const std::string &server_cert_file() const { return server_cert_file_; }
    const std::string &server_key_file() const { return server_key_file_; }
    const std::string &client_cert_file() const { return client_cert_file_; }
    const std::string &client_key_file() const { return client_key_file_; }
    // File contents, for grpc::SslServerCredentialsOptions.
    const std::string &ca_pem() const { return ca_pem_; }
    const std::string &server_cert_pem() const { return server_cert_pem_; }
    const std::string &server_key_pem() const { return server_key_pem_; }

  private:
    bool ok_ = false;
    std::string dir_;
    std::string ca_file_, server_cert_file_, server_key_file_, client_cert_file_, client_key_file_;
    std::string ca_pem_, server_cert_pem_, server_key_pem_;
};

}  // namespace kavu::test

#endif  // KAVU_TESTS_TEST_CERTS_HPP
