/*
 * Supplies the fallback behaviour of the chunker hierarchy, where a multi-level chunker answers a
 * plain boundary request by running its levels version and dropping the tags. Both calls advance
 * the same per-level chunkers in the default implementation, so each buffer should go through one
 * of them, not both.
 */
#include "chunker/base.hpp"

#include <map>

#include "vclient/error.hpp"

namespace vclient::chunker {

Boundaries BaseChunker::next_chunk_boundaries(std::string_view, std::int64_t) {
  throw NotImplementedError("");
}

Boundaries BaseMultiLevelChunker::next_chunk_boundaries(std::string_view buf,
                                                        std::int64_t prepend_bytes) {
  const LevelBoundaries levels = next_chunk_boundaries_levels(buf, prepend_bytes);
  Boundaries out;
  out.reserve(levels.size());
  for (const auto& [position, level] : levels) out.push_back(position);
  return out;
}

LevelBoundaries BaseMultiLevelChunker::next_chunk_boundaries_levels(std::string_view,
                                                                    std::int64_t) {
  throw NotImplementedError("");
}

DefaultMultiLevelChunker::DefaultMultiLevelChunker(const std::vector<std::int64_t>& chunk_sizes,
                                                   const ChunkerFactory& chunker_create_fn) {
  chunkers_.reserve(chunk_sizes.size());
  for (std::int64_t size : chunk_sizes) chunkers_.push_back(chunker_create_fn(size));
}

LevelBoundaries DefaultMultiLevelChunker::next_chunk_boundaries_levels(std::string_view buf,
                                                                       std::int64_t prepend_bytes) {
  std::map<std::int64_t, std::int64_t> level_of;
  for (std::size_t level = 0; level < chunkers_.size(); ++level) {
    for (std::int64_t b : chunkers_[level]->next_chunk_boundaries(buf, prepend_bytes)) {
      // Levels run in ascending order, so a later one overwrites the tag of an earlier one: level
      // 0 giving {4, 8} and level 1 giving {8} yields (4, 0), (8, 1).
      level_of[b] = static_cast<std::int64_t>(level);
    }
  }
  // The map's key order makes the merged positions ascending.
  return {level_of.begin(), level_of.end()};
}

std::unique_ptr<BaseMultiLevelChunker> BaseChunkingStrategy::create_multilevel_chunker(
    const std::vector<std::int64_t>& chunk_sizes) const {
  // Capturing `this` is enough because the factory runs only inside the constructor; the virtual
  // call picks the derived strategy's chunker.
  return std::make_unique<DefaultMultiLevelChunker>(
      chunk_sizes, [this](std::int64_t size) { return create_chunker(size); });
}

}  // namespace vclient::chunker
