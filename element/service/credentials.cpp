#include "credentials.hpp"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace kavu::emulator {

std::string hash_secret(const std::string &secret)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        return "";
    }
    auto data = std::make_unique<crypt_data>();
    const char *hash = crypt_rn(secret.c_str(), salt, data.get(), sizeof *data);
    return hash == nullptr || hash[0] == '*' ? "" : std::string(hash);
}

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
    unsigned char diff = c.size() == hash.size() ? 0 : 1;
    for (size_t i = 0; i < c.size() && i < hash.size(); ++i) {
        diff |= static_cast<unsigned char>(c[i] ^ hash[i]);
    }
    return diff == 0;
}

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
            return verify_secret(password, e.hash) ? std::optional(e.name) : std::nullopt;
        }
    }
    verify_secret(password, decoy_);
    return std::nullopt;
}

std::optional<std::string> Credentials::check_token(const std::string &token) const
{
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
        if (oldest == states_.end()) {
            break;
        }
        states_.erase(oldest);
    }
}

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
    if (ok == true) {
        state.failures = 0;
    } else if (ok == false) {
        state.failures = std::min(state.failures + 1, 16u);
    }
}

LoginThrottle::Clock::duration LoginThrottle::delay_of(const std::string &address)
{
    std::lock_guard lock(mutex_);
    const auto found = states_.find(address);
    return found == states_.end() ? Clock::duration::zero() : delay_after(found->second.failures);
}

}  // namespace kavu::emulator
