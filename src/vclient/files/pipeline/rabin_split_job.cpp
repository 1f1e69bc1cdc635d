/*
 * Turns the chunker's boundaries into segment records: each boundary closes the running digest,
 * and the bytes after the last one stay open for the next block.
 */
#include "vclient/files/pipeline/rabin_split_job.hpp"

#include "chunker/rabinKarpCdc.hpp"

namespace vclient {

RabinSplitJob::RabinSplitJob(std::int64_t block_size)
    : chunk_creator_(chunker::RabinKarpCDC(kWindowSize, kSeed).create_chunker(block_size)) {}

void RabinSplitJob::update(std::string_view block) {
  std::size_t cursor = 0;
  for (const std::int64_t boundary : chunk_creator_->next_chunk_boundaries(block)) {
    const auto b = static_cast<std::size_t>(boundary);
    sha_.update(block.substr(cursor, b - cursor));
    // `boundary` counts from the block's start: with `pos_` at 100, a boundary of 30 ends the
    // record at 130. `pos_` may therefore move only after the loop.
    fingerprints_.push_back({last_boundary_, pos_ + boundary, sha_.take_hexdigest()});
    last_boundary_ = pos_ + boundary;
    cursor = b;
  }
  sha_.update(block.substr(cursor));
  pos_ += static_cast<std::int64_t>(block.size());
}

const SegmentRecords& RabinSplitJob::get_fingerprints() {
  // A second call must not add another record.
  if (!closed_) {
    fingerprints_.push_back({last_boundary_, pos_, sha_.take_hexdigest()});
    closed_ = true;
  }
  return fingerprints_;
}

}  // namespace vclient
