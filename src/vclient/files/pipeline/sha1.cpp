/*
 * Wraps an OpenSSL digest context as a running SHA-1. Both ways of reading it end in `finish`,
 * which finalises the context it is given, so a caller passes a copy or resets the context
 * afterwards.
 */
#include "vclient/files/pipeline/sha1.hpp"

#include <openssl/evp.h>

#include "vclient/error.hpp"

namespace vclient {

void detail::free_evp_md_ctx(evp_md_ctx_st* ctx) noexcept { EVP_MD_CTX_free(ctx); }

namespace {

void check(int ok, const char* what) {
  if (ok != 1) throw Error(std::string("sha1: ") + what + " failed");
}

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * length, '0');
  // The high four bits come first: byte 0x3a gives "3", then "a".
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx, digest, &length), "final");
  return to_hex(digest, length);
}

}  // namespace

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw Error("sha1: out of memory");
  reset();
}

void Sha1::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()), "update");
}

std::string Sha1::hexdigest() const {
  // A finalised context takes no more bytes, so the copy is finalised and `ctx_` stays open for
  // further updates.
  const EvpMdCtx copy(EVP_MD_CTX_new());
  if (!copy) throw Error("sha1: out of memory");
  check(EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()), "copy");
  return finish(copy.get());
}

std::string Sha1::take_hexdigest() {
  std::string hex = finish(ctx_.get());
  // Makes the finalised context usable for the next segment.
  reset();
  return hex;
}

void Sha1::reset() { check(EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr), "init"); }

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha;
  sha.update(bytes);
  return sha.take_hexdigest();
}

}  // namespace vclient
