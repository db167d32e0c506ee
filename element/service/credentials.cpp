/*
 * Checks secrets, tokens and certificates, and limits what repeated checks cost. Credentials reads
 * salted hashes from a file and tests passwords and tokens against them, while PeerCredential
 * holds one token and a CA built on CertificateAuthority. CredentialCache remembers accepted
 * secrets under a keyed digest, and LoginThrottle delays an address by its recent failures.
 * Neither calls the checks itself: the caller looks in the cache, asks admit, waits, checks, then
 * reports through finished and remember. The cache and the throttle each guard their state with a
 * mutex of their own.
 */
#include "credentials.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/random.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "kavu_emulator/files.hpp"

namespace kavu::emulator {

std::string hash_secret(const std::string &secret)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // The null random bytes make libxcrypt draw the salt from the system, and the cost 0 picks the
    // default for this method. The same secret therefore hashes differently on each call, so
    // hashes are compared through verify_secret and not with each other.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        return "";
    }
    auto data = std::make_unique<crypt_data>();
    const char *hash = crypt_rn(secret.c_str(), salt, data.get(), sizeof *data);
    return hash == nullptr || hash[0] == '*' ? "" : std::string(hash);
}

// Hashes secret again with the stored hash as the setting, since that string carries the method,
// cost and salt, and then compares the two results. A result starting with '*' is crypt's failure
// mark and counts as no match.
bool verify_secret(const std::string &secret, const std::string &hash)
{
    if (secret.find('\0') != std::string::npos) {
        return false;  // crypt would read only up to the zero byte
    }
    auto data = std::make_unique<crypt_data>();
    const char *computed = crypt_rn(secret.c_str(), hash.c_str(), data.get(), sizeof *data);
    if (computed == nullptr || computed[0] == '*') {
        return false;
    }
    const std::string c(computed);
    // The differences are gathered over the whole length instead of returning at the first, so the
    // time does not tell how many leading characters agree. Unequal lengths start diff at 1, so a
    // mere prefix cannot match.
    unsigned char diff = c.size() == hash.size() ? 0 : 1;
    for (size_t i = 0; i < c.size() && i < hash.size(); ++i) {
        diff |= static_cast<unsigned char>(c[i] ^ hash[i]);
    }
    return diff == 0;
}

namespace {

std::string sha256(const std::string &text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

// The certificates of a PEM text, in order.
std::vector<X509 *> read_certificates(const std::string &pem)
{
    // The caller owns the returned certificates and must free each one. Reading stops at the first
    // block that does not parse, so the result holds those before it, or none.
    std::vector<X509 *> out;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (bio != nullptr) {
        X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (x == nullptr) {
            break;
        }
        out.push_back(x);
    }
    BIO_free(bio);
    return out;
}

}  // namespace

struct CertificateAuthority::Store {
    X509_STORE *store = X509_STORE_new();
    ~Store() { X509_STORE_free(store); }
};

CertificateAuthority::CertificateAuthority() : store_(std::make_unique<Store>()) {}
CertificateAuthority::~CertificateAuthority() = default;

bool CertificateAuthority::load(const std::string &pem)
{
    const auto certificates = read_certificates(pem);
    bool added = false;
    for (X509 *x : certificates) {
        // The call stands left of || so that it runs for each certificate; with added first, the
        // ones after the first success would be skipped. The store takes its own reference, so the
        // X509_free below drops only ours.
        added = X509_STORE_add_cert(store_->store, x) == 1 || added;
        X509_free(x);
    }
    return added;
}

// Only the first certificate of leaf_pem is verified. Those of chain_pem merely help to build a
// path and give no trust by themselves: the path must end in what load put into the store.
bool CertificateAuthority::issued(const std::string &leaf_pem,
                                  const std::vector<std::string> &chain_pem) const
{
    auto leaf = read_certificates(leaf_pem);
    if (leaf.empty()) {
        return false;
    }
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    for (const auto &pem : chain_pem) {
        for (X509 *x : read_certificates(pem)) {
            sk_X509_push(untrusted, x);
        }
    }
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    const bool ok = context != nullptr && untrusted != nullptr &&
                    X509_STORE_CTX_init(context, store_->store, leaf[0], untrusted) == 1 &&
                    X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    sk_X509_pop_free(untrusted, X509_free);
    for (X509 *x : leaf) {
        X509_free(x);
    }
    return ok;
}

std::optional<std::string> read_token_file(const std::string &path)
{
    auto token = read_file(path);
    if (!token) {
        return std::nullopt;
    }
    // Keeps the first line only: "abc\r\nxyz" becomes "abc\r" here and "abc" after the loop.
    // Without a newline find gives npos, the largest size, so min keeps the whole text.
    token->resize(std::min(token->size(), token->find('\n')));
    while (!token->empty() && token->back() == '\r') {
        token->pop_back();
    }
    if (token->empty()) {
        return std::nullopt;
    }
    return token;
}

bool PeerCredential::load_token(const std::string &path, std::string *error)
{
    auto token = read_token_file(path);
    if (!token) {
        *error = "cannot read a token from " + path;
        return false;
    }
    token_digest_ = sha256(*token);
    token_ = std::move(*token);
    return true;
}

bool PeerCredential::load_ca(const std::string &path, std::string *error)
{
    // The new authority is filled aside and moved in only once it holds a certificate, so a failed
    // load leaves the earlier CA and its PEM text in place.
    auto pem = read_file(path);
    auto ca = std::make_unique<CertificateAuthority>();
    if (!pem || !ca->load(*pem)) {
        *error = "the peers' CA file " + path + (pem ? " holds no PEM certificate" : " cannot be read");
        return false;
    }
    ca_pem_ = std::move(*pem);
    ca_ = std::move(ca);
    return true;
}

bool PeerCredential::token_matches(const std::string &token) const
{
    // Comparing digests gives both sides the same 32 bytes whatever the token's length. The
    // has_token test must come first: with an empty token_digest_ the comparison would cover zero
    // bytes and report a match.
    return has_token() &&
           CRYPTO_memcmp(sha256(token).data(), token_digest_.data(), token_digest_.size()) == 0;
}

// Reads one entry a line, skipping blank lines and those starting with '#'. Entries gather in a
// local list that replaces entries_ only after the whole file has passed, so on an error the old
// credentials stay in force.
bool Credentials::load(const std::string &path, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = path + ":0: cannot read the credentials file";
        return false;
    }
    std::string line;
    int number = 0;
    std::vector<Entry> entries;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string kind, name, hash, extra;
        words >> kind;
        if (kind.empty() || kind[0] == '#') {
            continue;
        }
        words >> name >> hash >> extra;
        // A fourth word is refused, so a name never contains white space. That keeps the identity
        // "token NAME" from check_token distinct from any user's name.
        if ((kind != "user" && kind != "token") || name.empty() || hash.size() < 4 || hash[0] != '$' ||
            !extra.empty()) {
            *error =
                path + ":" + std::to_string(number) +
                ": expected 'user NAME HASH' or 'token LABEL HASH' (HASH from kavu-element --hash-password)";
            return false;
        }
        entries.push_back({kind == "token", name, hash});
    }
    if (entries.empty()) {
        *error = path + ":" + std::to_string(number) + ": the credentials file holds no user or token";
        return false;
    }
    entries_ = std::move(entries);
    decoy_ = hash_secret("decoy");
    return true;
}

std::optional<std::string> Credentials::check_password(const std::string &user,
                                                       const std::string &password) const
{
    for (const Entry &e : entries_) {
        if (!e.token && e.name == user) {
            // The first entry with this name decides; a later duplicate is not tried.
            return verify_secret(password, e.hash) ? std::optional(e.name) : std::nullopt;
        }
    }
    // An unknown user costs a hash too, so a quick answer does not reveal which names exist. The
    // result is dropped on purpose.
    verify_secret(password, decoy_);
    return std::nullopt;
}

std::optional<std::string> Credentials::check_token(const std::string &token) const
{
    // A token comes without its label, so it is hashed against one token entry after another until
    // one matches; a wrong token costs a hash for each of them.
    for (const Entry &e : entries_) {
        if (e.token && verify_secret(token, e.hash)) {
            return "token " + e.name;
        }
    }
    return std::nullopt;
}

CredentialCache::CredentialCache(size_t capacity, Clock::duration lifetime)
    : capacity_(capacity), lifetime_(lifetime)
{
    if (getrandom(key_, sizeof key_, 0) != static_cast<ssize_t>(sizeof key_)) {
        throw std::runtime_error("no random bytes for the credential cache key");
    }
}

std::string CredentialCache::key_of(const std::string &kind, const std::string &name,
                                    const std::string &secret) const
{
    // Lengths first, so that no two (kind, name, secret) triples give the same input.
    std::string input =
        std::to_string(kind.size()) + ":" + std::to_string(name.size()) + ":" + kind + name + secret;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_, sizeof key_, reinterpret_cast<const unsigned char *>(input.data()), input.size(),
         digest, &length);
    std::fill(input.begin(), input.end(), '\0');
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::optional<std::string> CredentialCache::find(const std::string &kind, const std::string &name,
                                                 const std::string &secret)
{
    // The digest is computed before the lock is taken, so that hashing does not hold up other
    // threads.
    const std::string key = key_of(kind, name, secret);
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    if (found->second.expires <= Clock::now()) {
        entries_.erase(found);  // its place in order_ goes when it comes first
        return std::nullopt;
    }
    return found->second.identity;
}

void CredentialCache::remember(const std::string &kind, const std::string &name, const std::string &secret,
                               const std::string &identity)
{
    const std::string key = key_of(kind, name, secret);
    std::lock_guard lock(mutex_);
    const auto expires = Clock::now() + lifetime_;
    if (const auto found = entries_.find(key); found != entries_.end()) {
        // A renewed entry gets a new expiry but keeps its place in order_, so eviction goes by
        // when a key was first added, not by its last use.
        found->second = {identity, expires};
        return;
    }
    // Evict the oldest entries (or the places of entries already gone) until there is room.
    while (!order_.empty() && (entries_.size() >= capacity_ || order_.size() >= 2 * capacity_)) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    entries_.emplace(key, Entry{identity, expires});
    order_.push_back(key);
}

LoginThrottle::Clock::duration LoginThrottle::delay_after(unsigned failures)
{
    if (failures == 0) {
        return Clock::duration::zero();
    }
    // The delay doubles with each failure: 25 ms after one, 50 after two, 1600 after seven; the
    // eighth would give 3200 and is held to 2 seconds. The bound on the shift keeps the product
    // small for any count.
    const auto delay = std::chrono::milliseconds(25) * (1u << std::min(failures - 1, 10u));
    return std::min<Clock::duration>(delay, std::chrono::seconds(2));
}

void LoginThrottle::prune(Clock::time_point now)
{
    // Addresses with nothing waiting and no failure for a minute are forgotten; the table
    // holds at most a few thousand addresses (the oldest idle ones go first).
    constexpr size_t kMaxAddresses = 4096;
    if (states_.size() < kMaxAddresses) {
        return;
    }
    std::erase_if(states_, [&](const auto &entry) {
        return entry.second.waiting == 0 && now - entry.second.last > std::chrono::minutes(1);
    });
    while (states_.size() >= kMaxAddresses) {
        auto oldest = states_.end();
        for (auto it = states_.begin(); it != states_.end(); ++it) {
            if (it->second.waiting == 0 &&
                (oldest == states_.end() || it->second.last < oldest->second.last)) {
                oldest = it;
            }
        }
        // An address with an attempt waiting is never dropped, as its count would be lost before
        // finished lowers it. When only such addresses remain, the loop has to stop.
        if (oldest == states_.end()) {
            break;
        }
        states_.erase(oldest);
    }
}

// Gives the time at which the attempt may be checked, or nothing when max_waiting_ attempts of the
// address already wait. Each admitted attempt needs one call of finished to give its place back; a
// refused one took no place and must not make that call.
std::optional<LoginThrottle::Clock::time_point> LoginThrottle::admit(const std::string &address)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!states_.contains(address)) {
        prune(now);
    }
    State &state = states_[address];
    state.last = now;
    if (state.waiting >= max_waiting_) {
        return std::nullopt;
    }
    ++state.waiting;
    // Every attempt waits the same delay from its arrival, so that no attempt of the address
    // (an unknown user's or a wrong password's) is told apart by its place in a queue.
    return now + delay_after(state.failures);
}

void LoginThrottle::finished(const std::string &address, std::optional<bool> ok)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    State &state = states_[address];
    state.last = now;
    if (state.waiting > 0) {
        --state.waiting;
    }
    // An empty ok, an attempt that ended without a verdict, frees the place but leaves the failure
    // count alone. The cap of 16 changes no delay, since the longest is reached at eight.
    if (ok == true) {
        state.failures = 0;
    } else if (ok == false) {
        state.failures = std::min(state.failures + 1, 16u);
    }
}

LoginThrottle::Clock::duration LoginThrottle::delay_of(const std::string &address)
{
    std::lock_guard lock(mutex_);
    // Uses find rather than operator[], so that asking about an unknown address adds no entry to
    // the table.
    const auto found = states_.find(address);
    return found == states_.end() ? Clock::duration::zero() : delay_after(found->second.failures);
}

}  // namespace kavu::emulator
