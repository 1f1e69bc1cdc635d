// Base classes of the chunker package: chunkers and chunking strategies.
//
// A chunker cuts one byte stream, handed over in consecutive buffers, into chunks and
// answers, for each buffer, the chunk boundaries that fall inside it: end offsets counted
// from the buffer's first byte, ascending. Successive calls continue the same stream, so
// the same stream cut at other places gives the same boundaries in stream offsets.
// `prepend_bytes` zero bytes enter the stream before `buf`; positions still count from
// `buf`'s first byte. A multi-level chunker also tags each boundary with its level (the
// index of the chunk size that produced it); a boundary several levels produce is listed
// once, with the highest of them. Chunk sizes of a multi-level chunker go smallest first.
//
// A strategy is fixed once built and makes any number of independent chunkers.
// Threads: a chunker serves one stream from one thread at a time; strategies are immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vclient::chunker {

using Boundaries = std::vector<std::int64_t>;
// (boundary position, level)
using LevelBoundary = std::pair<std::int64_t, std::int64_t>;
using LevelBoundaries = std::vector<LevelBoundary>;

class BaseChunker {
 public:
  BaseChunker() = default;
  virtual ~BaseChunker() = default;
  BaseChunker(const BaseChunker&) = delete;
  BaseChunker& operator=(const BaseChunker&) = delete;

  // The boundaries that fall in `buf`. The base version throws `NotImplementedError`
  // (with an empty message).
  [[nodiscard]] virtual Boundaries next_chunk_boundaries(std::string_view buf,
                                                         std::int64_t prepend_bytes);
  [[nodiscard]] Boundaries next_chunk_boundaries(std::string_view buf) {
    return next_chunk_boundaries(buf, 0);
  }
};

class BaseMultiLevelChunker : public BaseChunker {
 public:
  using BaseChunker::next_chunk_boundaries;

  // The positions of `next_chunk_boundaries_levels`, same order, levels dropped.
  [[nodiscard]] Boundaries next_chunk_boundaries(std::string_view buf,
                                                 std::int64_t prepend_bytes) override;

  // (boundary, level) pairs in ascending boundary order. The base version throws
  // `NotImplementedError` (with an empty message).
  [[nodiscard]] virtual LevelBoundaries next_chunk_boundaries_levels(std::string_view buf,
                                                                     std::int64_t prepend_bytes);
  [[nodiscard]] LevelBoundaries next_chunk_boundaries_levels(std::string_view buf) {
    return next_chunk_boundaries_levels(buf, 0);
  }
};

using ChunkerFactory = std::function<std::unique_ptr<BaseChunker>(std::int64_t chunk_size)>;

// A multi-level chunker over one independent single-level chunker per chunk size; every
// level consumes every buffer. An error of a level propagates unchanged, and the levels
// before it have then already consumed the buffer.
class DefaultMultiLevelChunker : public BaseMultiLevelChunker {
 public:
  // Calls `chunker_create_fn` once per chunk size, in order; the callable is not kept.
  DefaultMultiLevelChunker(const std::vector<std::int64_t>& chunk_sizes,
                           const ChunkerFactory& chunker_create_fn);

  using BaseMultiLevelChunker::next_chunk_boundaries_levels;
  [[nodiscard]] LevelBoundaries next_chunk_boundaries_levels(std::string_view buf,
                                                             std::int64_t prepend_bytes) override;

  [[nodiscard]] const std::vector<std::unique_ptr<BaseChunker>>& chunkers() const {
    return chunkers_;
  }

 private:
  std::vector<std::unique_ptr<BaseChunker>> chunkers_;  // index = level
};

class BaseChunkingStrategy {
 public:
  BaseChunkingStrategy() = default;
  virtual ~BaseChunkingStrategy() = default;

  // A new single-level chunker with a fresh state.
  [[nodiscard]] virtual std::unique_ptr<BaseChunker> create_chunker(std::int64_t chunk_size) const = 0;

  // A new multi-level chunker for `chunk_sizes` (smallest first). The base version builds a
  // `DefaultMultiLevelChunker` over this strategy's own `create_chunker`.
  [[nodiscard]] virtual std::unique_ptr<BaseMultiLevelChunker> create_multilevel_chunker(
      const std::vector<std::int64_t>& chunk_sizes) const;

  // The length in bytes of the rolling window of this strategy's chunkers (1 by default).
  [[nodiscard]] std::int64_t window_size() const { return window_size_; }

 protected:
  std::int64_t window_size_ = 1;
};

}  // namespace vclient::chunker
