// The emulator's credentials: salted password hashes read from a file, checked per call.
//
// File: one entry a line, '#' starts a comment line:
//   user NAME HASH      a user who sends x-kavu-user and x-kavu-password
//   token LABEL HASH    a bearer token (authorization: Bearer TOKEN); LABEL names it in logs
// HASH is a crypt(3) hash ("$y$..." or "$6$...") as `kavu-element --hash-password` prints it.
#ifndef KAVU_ELEMENT_CREDENTIALS_HPP
#define KAVU_ELEMENT_CREDENTIALS_HPP

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavu::emulator {

class Credentials {
  public:
    // Reads path; false with "FILE:LINE: problem" in *error.
    bool load(const std::string &path, std::string *error);

    // The user's name (or "token LABEL") when the pair or token is known, else nullopt.
    // Takes about as long for an unknown user as for a wrong password.
    std::optional<std::string> check_password(const std::string &user, const std::string &password) const;
    std::optional<std::string> check_token(const std::string &token) const;

    bool empty() const { return entries_.empty(); }

  private:
    struct Entry {
        bool token = false;
        std::string name;
        std::string hash;
    };
    std::vector<Entry> entries_;
    std::string decoy_;  // hashed against when the user is unknown
};

// Credentials verified lately, so that a call with them costs no hashing. Entries are keyed by
// a keyed hash (HMAC-SHA-256 under a random key made when the cache is) of the kind, name and
// secret: the secrets themselves are not kept, and nobody who reads the keys can test guesses
// against them. At most capacity entries, each for lifetime after its verification.
class CredentialCache {
  public:
    using Clock = std::chrono::steady_clock;
    CredentialCache(size_t capacity, Clock::duration lifetime);

    // The identity remembered for (kind, name, secret), or nullopt.
    std::optional<std::string> find(const std::string &kind, const std::string &name,
                                    const std::string &secret);
    void remember(const std::string &kind, const std::string &name, const std::string &secret,
                  const std::string &identity);

  private:
    std::string key_of(const std::string &kind, const std::string &name, const std::string &secret) const;
    struct Entry {
        std::string identity;
        Clock::time_point expires;
    };
    const size_t capacity_;
    const Clock::duration lifetime_;
    unsigned char key_[32];
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> order_;  // oldest first, for eviction
};

// Failed logins per peer address: after each failure the address's attempts wait longer
// before they are checked (25 ms, doubling, at most 2 s), until one succeeds. Unknown users
// and wrong passwords count alike. At most max_waiting attempts of one address wait or are
// checked at a time, so that one address gets at most max_waiting checks per delay.
class LoginThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LoginThrottle(unsigned max_waiting = 4) : max_waiting_(max_waiting) {}

    // When an attempt from address arriving now may be checked; nullopt when too many of its
    // attempts wait already. Each admitted attempt is followed by one finished(): ok true for
    // a success, false for a failure, nullopt when the attempt was not checked (the caller
    // gave up).
    std::optional<Clock::time_point> admit(const std::string &address);
    void finished(const std::string &address, std::optional<bool> ok);
    // The delay that the address's failures have earned now (zero for an unknown address).
    Clock::duration delay_of(const std::string &address);

    static Clock::duration delay_after(unsigned failures);

  private:
    struct State {
        unsigned failures = 0;
        unsigned waiting = 0;
        Clock::time_point last{};
    };
    void prune(Clock::time_point now);
    const unsigned max_waiting_;
    std::mutex mutex_;
    std::unordered_map<std::string, State> states_;
};

// The certificates of one certificate authority (a PEM file of one or more), against which a
// caller's client certificate is checked.
class CertificateAuthority {
  public:
    CertificateAuthority();
    ~CertificateAuthority();
    CertificateAuthority(const CertificateAuthority &) = delete;
    CertificateAuthority &operator=(const CertificateAuthority &) = delete;

    // Reads the PEM text; false when it holds no certificate.
    bool load(const std::string &pem);
    // Whether the PEM certificate (the leaf first, then any intermediates) was issued by
    // this authority.
    bool issued(const std::string &leaf_pem, const std::vector<std::string> &chain_pem = {}) const;

  private:
    struct Store;
    std::unique_ptr<Store> store_;
};

// The peer credential: what another element presents on the peers' service. A client
// certificate issued by the peers' CA, or the peers' bearer token (kept as its SHA-256
// digest, compared in constant time).
class PeerCredential {
  public:
    // The token file holds the token on one line. False with the reason in *error.
    bool load_token(const std::string &path, std::string *error);
    bool load_ca(const std::string &path, std::string *error);
    bool has_token() const { return !token_digest_.empty(); }
    bool has_ca() const { return ca_ != nullptr; }
    bool empty() const { return !has_token() && !has_ca(); }
    const std::string &ca_pem() const { return ca_pem_; }
    // The token itself, only while loading (to check it is no user's), then forgotten.
    std::string take_token() { return std::exchange(token_, std::string()); }

    bool token_matches(const std::string &token) const;
    const CertificateAuthority *ca() const { return ca_.get(); }

  private:
    std::string token_, token_digest_, ca_pem_;
    std::unique_ptr<CertificateAuthority> ca_;
};

// The token on the first line of a token file, without its line end; nullopt when the file
// cannot be read or holds no token.
std::optional<std::string> read_token_file(const std::string &path);

// A new salted hash of secret ("$y$" yescrypt), or "" when hashing failed.
std::string hash_secret(const std::string &secret);
// crypt(secret, hash) == hash, compared in constant time.
bool verify_secret(const std::string &secret, const std::string &hash);

}  // namespace kavu::emulator

#endif  // KAVU_ELEMENT_CREDENTIALS_HPP
