/*
 * Creates salted password records and checks passwords against them. `hash_password` packs the
 * format tag, iteration count, salt and PBKDF2 result into one text separated by "$", and
 * `check_password` splits that text to repeat the same computation. It also accepts the older
 * form, a bare MD5 digest, and reports such a match separately so that the caller can replace the
 * record.
 */
#include "server/credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <vector>

#include "vclient/error.hpp"

namespace vclient::server {
namespace {

constexpr std::string_view kTag = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Upper bound for a count read from a stored record, so that a damaged one cannot tie up a check
// for an extreme time.
constexpr int kMaxIterations = 100000000;

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    // High four bits first: 0x3f becomes "3f".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The salt goes in as its hex text, not as the decoded bytes. Creating and checking must agree on
// this, or stored records stop matching.
std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  std::array<unsigned char, kHashBytes> hash{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), hash.size(),
                        hash.data()) != 1) {
    throw Error("credentials: password hash failed");
  }
  return to_hex(hash.data(), hash.size());
}

std::string md5_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    throw Error("credentials: digest failed");
  }
  return to_hex(digest.data(), size);
}

// The comparison takes the same time wherever the first difference lies, so timing does not show
// how much of a digest matched. Only a difference in length returns early.
bool equal_in_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// True for an empty text as well; the caller checks the length first.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Empty parts are kept: "a$$b" gives "a", "" and "b". The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

PasswordRecord hash_password(const std::string& password, int iterations) {
  if (iterations <= 0) throw ValueError("credentials: iteration count must be positive");
  std::array<unsigned char, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) {
    throw Error("credentials: no random salt from the system");
  }
  const std::string salt_hex = to_hex(salt.data(), salt.size());
  return {salt_hex, std::string(kTag) + "$" + std::to_string(iterations) + "$" + salt_hex + "$" +
                        pbkdf2(password, salt_hex, iterations)};
}

PasswordCheck check_password(const PasswordRecord& record, const std::string& password) {
  const std::string& stored = record.digest;
  // The current format contains "$", so it can never be taken for the 32 hex digits of an MD5
  // digest. In this older form the salt comes from the record's own field and precedes the
  // password.
  if (stored.size() == 32 && is_lower_hex(stored)) {
    return equal_in_constant_time(md5_hex(record.salt + password), stored)
               ? PasswordCheck::kMatchLegacy
               : PasswordCheck::kMismatch;
  }
  const auto parts = split(stored, '$');
  if (parts.size() != 4 || parts[0] != kTag) return PasswordCheck::kMismatch;
  int iterations = 0;
  const auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The whole part must be a number: "1000x" stops `from_chars` before the end and is refused. A
  // hash of 32 bytes has 64 hex digits. A malformed record counts as a mismatch rather than an
  // error.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations <= 0 ||
      iterations > kMaxIterations || parts[3].size() != 2 * kHashBytes) {
    return PasswordCheck::kMismatch;
  }
  // Salt and count come from the stored text, so records made with another iteration setting still
  // verify.
  return equal_in_constant_time(pbkdf2(password, std::string(parts[2]), iterations),
                                std::string(parts[3]))
             ? PasswordCheck::kMatch
             : PasswordCheck::kMismatch;
}

}  // namespace vclient::server
