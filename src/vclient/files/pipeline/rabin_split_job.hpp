// The pipeline job that cuts the content into content-defined segments.
//
// Owns its own rolling-hash chunker (window 48, seed 0, expected segment size `block_size`)
// and the running SHA-1 of the open segment; no segment is ever held whole. Its records
// tile the content and there is always at least one: the last record, closed by
// `get_fingerprints`, may be empty (the content is empty, or ends on a boundary).
// Used by one thread at a time (see pipeline.hpp).
#pragma once

#include <cstdint>
#include <memory>

#include "chunker/base.hpp"
#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/segmentRecord.hpp"
#include "vclient/files/pipeline/sha1.hpp"

namespace vclient {

class RabinSplitJob : public Job {
 public:
  static constexpr std::int64_t kWindowSize = 48;
  static constexpr std::uint64_t kSeed = 0;
  static constexpr std::int64_t kDefaultBlockSize = 10485760;

  // `block_size`: the expected segment length. Throws what the chunker's creation throws
  // (`chunker::ZeroDivisionError` for 0, `ValueError` for a negative size).
  explicit RabinSplitJob(std::int64_t block_size = kDefaultBlockSize);

  // Closes one record per boundary the chunker finds in the block.
  void update(std::string_view block) override;

  // Closes the open segment (also when empty) and gives the list. Ends the job's use.
  [[nodiscard]] const SegmentRecords& get_fingerprints();

  [[nodiscard]] std::int64_t last_boundary() const { return last_boundary_; }
  [[nodiscard]] std::int64_t pos() const { return pos_; }

 private:
  SegmentRecords fingerprints_;
  std::int64_t last_boundary_ = 0;  // where the open segment begins
  std::int64_t pos_ = 0;            // bytes given so far
  std::unique_ptr<chunker::BaseChunker> chunk_creator_;
  Sha1 sha_;                        // digest of the bytes from last_boundary_ to pos_
  bool closed_ = false;
};

}  // namespace vclient
