/*
 * Generates P-256 keys, a self-signed CA and two leaf certificates signed by it, then writes them
 * as PEM files into a fresh temporary directory. The constructor runs the whole chain in order:
 * directory, keys, CA, leaves, PEM text, files. The CA must exist before the leaves, which take
 * their issuer name and signature from it. A step that fails returns early with ok_ still false,
 * and the destructor cleans up whatever the directory holds by then.
 */
#include "test_certs.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace kavu::test {
namespace {

struct Deleter {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
    void operator()(X509 *cert) const { X509_free(cert); }
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using Bio = std::unique_ptr<BIO, Deleter>;

// value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". For a self-signed
// certificate, cert and issuer are the same object.
bool add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked; -1 appends
    // it after the existing extensions.
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate for common_name signed by issuer (self-signed when issuer is null).
Cert make_cert(EVP_PKEY *key, const char *common_name, X509 *issuer, EVP_PKEY *issuer_key, long serial,
               const std::string &alt_names, bool ca)
{
    Cert cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    // Version numbers are zero-based: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name),
                               -1, -1, 0);
    // In the self-signed case the issuer name is read from this certificate's own subject, so the
    // subject has to be filled in first.
    X509 *signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = add_extension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) {
        ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    if (!alt_names.empty()) {
        ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        return nullptr;
    }
    return cert;
}

template <typename Write>
std::string pem(Write write)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        return {};
    }
    char *data = nullptr;
    // data points into memory the BIO owns, so the text is copied out before bio is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string cert_pem(X509 *cert)
{
    return pem([cert](BIO *bio) { return PEM_write_bio_X509(bio, cert); });
}

std::string key_pem(EVP_PKEY *key)
{
    return pem([key](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// Empty content counts as a failure, which is how an encoding error in pem(), returned as an empty
// string, ends up clearing ok_.
bool write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    return !content.empty() && out.good();
}

std::string alt_names_of(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &name : names) {
        unsigned char buffer[16];
        const bool ip =
            inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
        out += (out.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + name;
    }
    return out;
}

}  // namespace

TestCerts::TestCerts(const std::vector<std::string> &server_names)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/kavu-certs-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return;
    }
    // Set only once the directory exists; an empty dir_ tells the destructor there is nothing to
    // remove.
    dir_ = dir;
    ca_file_ = dir_ + "/ca.pem";
    server_cert_file_ = dir_ + "/element.pem";
    server_key_file_ = dir_ + "/element.key";
    client_cert_file_ = dir_ + "/client.pem";
    client_key_file_ = dir_ + "/client.key";

    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    Key client_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key || !client_key) {
        return;
    }
    Cert ca = make_cert(ca_key.get(), "kavu test CA", nullptr, nullptr, 1, "", true);
    if (!ca) {
        return;
    }
    Cert server = make_cert(server_key.get(), "kavu test element", ca.get(), ca_key.get(), 2,
                            alt_names_of(server_names), false);
    Cert client = make_cert(client_key.get(), "kavu test client", ca.get(), ca_key.get(), 3, "", false);
    if (!server || !client) {
        return;
    }
    ca_pem_ = cert_pem(ca.get());
    server_cert_pem_ = cert_pem(server.get());
    server_key_pem_ = key_pem(server_key.get());
    ok_ = write_file(ca_file_, ca_pem_) && write_file(server_cert_file_, server_cert_pem_) &&
          write_file(server_key_file_, server_key_pem_) &&
          write_file(client_cert_file_, cert_pem(client.get())) &&
          write_file(client_key_file_, key_pem(client_key.get()));
}

TestCerts::~TestCerts()
{
    if (dir_.empty()) {
        return;
    }
    // rmdir removes only an empty directory, so any file the constructor gains must be listed here
    // too. Unlinking one that was never written just fails harmlessly.
    for (const std::string *path :
         {&ca_file_, &server_cert_file_, &server_key_file_, &client_cert_file_, &client_key_file_}) {
        unlink(path->c_str());
    }
    rmdir(dir_.c_str());
}

}  // namespace kavu::test
