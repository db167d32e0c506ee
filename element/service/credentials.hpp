// The emulator's credentials: salted password hashes read from a file, checked per call.
//
// File: one entry a line, '#' starts a comment line:
//   user NAME HASH      a user who sends x-kavu-user and x-kavu-password
//   token LABEL HASH    a bearer token (authorization: Bearer TOKEN); LABEL names it in logs
// HASH is a crypt(3) hash ("$y$..." or "$6$...") as `kavu-element --hash-password` prints it.
#ifndef KAVU_ELEMENT_CREDENTIALS_HPP
#define KAVU_ELEMENT_CREDENTIALS_HPP

#include <optional>
#include <string>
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
    std::string decoy_; // hashed against when the user is unknown
};

// A new salted hash of secret ("$y$" yescrypt), or "" when hashing failed.
std::string hash_secret(const std::string &secret);
// crypt(secret, hash) == hash, compared in constant time.
bool verify_secret(const std::string &secret, const std::string &hash);

} // namespace kavu::emulator

#endif // KAVU_ELEMENT_CREDENTIALS_HPP
