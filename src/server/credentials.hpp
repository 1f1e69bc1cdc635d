// The front end's password record: a slow salted hash of the password, never the password.
//
// A new record holds a 16-byte random salt (32 hex digits) and the tagged text
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" (PBKDF2-HMAC-SHA256, 32-byte hash).
// A record of the earlier form (salt text and 32 hex digits of MD5 over salt + password)
// still verifies, and the caller then replaces it. Comparisons take constant time.
// Stateless; safe from any thread.
#pragma once

#include <string>

namespace vclient::server {

inline constexpr int kPbkdf2Iterations = 600000;

struct PasswordRecord {
  std::string salt;    // the `salt` field
  std::string digest;  // the `auth_pass` field
};

// A new record for `password` with a fresh salt. Throws Error when the system's random
// source or the hash fails. Requires: iterations > 0.
[[nodiscard]] PasswordRecord hash_password(const std::string& password,
                                           int iterations = kPbkdf2Iterations);

enum class PasswordCheck {
  kMismatch,
  kMatch,        // a record of the current form
  kMatchLegacy,  // a record of the earlier form: store a new one
};

// Compares `password` with the stored record. A record of neither form never matches.
[[nodiscard]] PasswordCheck check_password(const PasswordRecord& record,
                                           const std::string& password);

}  // namespace vclient::server
