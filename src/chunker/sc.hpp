// Static chunking: boundaries at every multiple of a fixed chunk size of the whole stream.
//
// The static chunker reads only each buffer's length, never its bytes. Prepended zero bytes
// count as stream content; a boundary among them or exactly at the start of `buf` is not
// reported, one exactly at the end of `buf` is. Threads: see base.hpp.
#pragma once

#include "chunker/base.hpp"

namespace vclient::chunker {

class SC : public BaseChunkingStrategy {
 public:
  // The static chunker of one stream.
  class Chunker : public BaseChunker {
   public:
    // Throws `ValueError` for a negative chunk size; a size of 0 is accepted here and
    // fails with `ZeroDivisionError` at the first call.
    explicit Chunker(std::int64_t chunk_size);

    using BaseChunker::next_chunk_boundaries;
    // Throws `ZeroDivisionError` when the chunk size is 0.
    [[nodiscard]] Boundaries next_chunk_boundaries(std::string_view buf,
                                                   std::int64_t prepend_bytes) override;

    [[nodiscard]] std::int64_t chunk_size() const { return chunk_size_; }
    // Offset of the next boundary from the first byte the next call brings (1..chunk size).
    [[nodiscard]] std::int64_t next_chunk_boundary() const { return next_chunk_boundary_; }

   private:
    std::int64_t chunk_size_;
    std::int64_t next_chunk_boundary_;
  };

  [[nodiscard]] std::unique_ptr<BaseChunker> create_chunker(std::int64_t chunk_size) const override;
};

}  // namespace vclient::chunker
