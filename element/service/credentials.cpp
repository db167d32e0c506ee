#include "credentials.hpp"

#include <crypt.h>

#include <fstream>
#include <memory>
#include <sstream>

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
        return false; // crypt would read only up to the zero byte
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
            *error = path + ":" + std::to_string(number) +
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

std::optional<std::string> Credentials::check_password(const std::string &user, const std::string &password) const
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

} // namespace kavu::emulator
