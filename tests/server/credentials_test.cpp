// The front end's password records: the current slow hash and the earlier digest form.
#include "server/credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vclient::server {
namespace {

// Checks how password records are made and verified: fresh ones carry a tag, a work factor and a
// salt, the earlier digest form still matches but with a result of its own, and malformed ones are
// a mismatch.
TEST(CredentialsTest, NewRecordIsTaggedWithTheFullWorkFactorAndVerifies) {
  const PasswordRecord record = hash_password("p4ss");
  EXPECT_EQ(record.salt.size(), 32u);
  EXPECT_TRUE(record.digest.starts_with("pbkdf2-sha256$600000$" + record.salt + "$")) << record.digest;
  // 21 characters of tag and work factor, 32 of salt, one separator and 64 hex digits for a
  // 32-byte SHA-256 result, 118 in all.
  EXPECT_EQ(record.digest.size(), std::string("pbkdf2-sha256$600000$").size() + 32 + 1 + 64);
  EXPECT_EQ(check_password(record, "p4ss"), PasswordCheck::kMatch);
  EXPECT_EQ(check_password(record, "p4sS"), PasswordCheck::kMismatch);
}

TEST(CredentialsTest, EachRecordHasItsOwnSalt) {
  const PasswordRecord a = hash_password("same", 1000);
  const PasswordRecord b = hash_password("same", 1000);
  // The inputs are equal, so the salt must differ by itself; the digest text contains it and
  // differs too.
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.digest, b.digest);
}

TEST(CredentialsTest, EarlierDigestFormVerifiesAsLegacy) {
  // MD5 of "saltsaltsaltsalt" followed by "pw".
  const PasswordRecord legacy{"saltsaltsaltsalt", "9a467929d351768f952120f52538fed9"};
  EXPECT_EQ(check_password(legacy, "pw"), PasswordCheck::kMatchLegacy);
  EXPECT_EQ(check_password(legacy, "other"), PasswordCheck::kMismatch);
}

TEST(CredentialsTest, MalformedRecordsNeverMatch) {
  // Covers an empty digest, a zero count, a count that is no number, a missing field, an unknown
  // tag and upper-case hex.
  for (const std::string digest : {"", "pbkdf2-sha256$0$aa$bb", "pbkdf2-sha256$x$aa$bb",
                                   "pbkdf2-sha256$1000$aa", "sha1$1$aa$bb",
                                   "9A0A2BF508ED9A360C6B3577D103FE06"}) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(check_password({"salt", digest}, ""), PasswordCheck::kMismatch);
  }
}

}  // namespace
}  // namespace vclient::server
