/*
 * Finds boundaries by arithmetic alone, carrying the distance to the next one from call to call.
 */
#include "chunker/sc.hpp"

#include <string>

#include "chunker/errors.hpp"

namespace vclient::chunker {

namespace {

// (value mod c) in 1..c: the remainder taken non-negative, with 0 read as c.
std::int64_t wrap(std::int64_t value, std::int64_t c) {
  std::int64_t r = value % c;
  // `%` takes the sign of the dividend: -3 % 10 is -3, which becomes 7.
  if (r < 0) r += c;
  return r == 0 ? c : r;
}

}  // namespace

SC::Chunker::Chunker(std::int64_t chunk_size)
    : chunk_size_(chunk_size), next_chunk_boundary_(chunk_size) {
  if (chunk_size < 0) {
    throw ValueError("SC: chunk size " + std::to_string(chunk_size) + " is negative");
  }
}

Boundaries SC::Chunker::next_chunk_boundaries(std::string_view buf, std::int64_t prepend_bytes) {
  const std::int64_t c = chunk_size_;
  if (c == 0) throw ZeroDivisionError("SC: chunk size is 0");
  // With c = 10, a next boundary at 10 and 3 prepended zeros, n is 7.
  std::int64_t n = wrap(next_chunk_boundary_ - prepend_bytes % c, c);
  const auto length = static_cast<std::int64_t>(buf.size());
  Boundaries out;
  for (std::int64_t b = n; b <= length; b += c) out.push_back(b);
  // For n = 7 and 25 bytes, 7 and 17 are reported and 7 - 5 = 2 remains: 27 lies 2 past the end.
  next_chunk_boundary_ = wrap(n - length % c, c);
  return out;
}

std::unique_ptr<BaseChunker> SC::create_chunker(std::int64_t chunk_size) const {
  return std::make_unique<Chunker>(chunk_size);
}

}  // namespace vclient::chunker
