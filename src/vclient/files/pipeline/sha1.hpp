// A running SHA-1 digest (OpenSSL EVP) with the hexadecimal form the segment records use.
//
// Owns one EVP digest context; not copyable. Used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "vclient/cHandle.hpp"

struct evp_md_ctx_st;

namespace vclient {

namespace detail {
// EVP_MD_CTX_free, declared here so that this header does not pull in OpenSSL.
void free_evp_md_ctx(evp_md_ctx_st* ctx) noexcept;
}  // namespace detail

using EvpMdCtx = CHandle<evp_md_ctx_st, detail::free_evp_md_ctx>;

class Sha1 {
 public:
  // Throws `Error` when OpenSSL cannot set up the digest.
  Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  // Adds `bytes` to the digest.
  void update(std::string_view bytes);

  // The digest of every byte added since the start (or the last `reset`), as 40 lower-case
  // hexadecimal digits. Leaves the running digest as it was.
  [[nodiscard]] std::string hexdigest() const;

  // The hexadecimal digest, then a fresh digest (cheaper than hexdigest + reset).
  [[nodiscard]] std::string take_hexdigest();

  // Starts over with no byte added.
  void reset();

 private:
  EvpMdCtx ctx_;
};

// The SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
[[nodiscard]] std::string sha1_hex(std::string_view bytes);

}  // namespace vclient
