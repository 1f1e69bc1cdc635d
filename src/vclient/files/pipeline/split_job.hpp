// The pipeline job that cuts the content into segments of a fixed minimum length.
//
// A segment closes at the first block end at which at least `bloc_length` bytes have
// gathered since it began, so with 1 MiB blocks and the default length every segment but
// the last is exactly 10 MiB. Records tile the content and are never empty; an empty
// content gives none. Used by one thread at a time (see pipeline.hpp).
#pragma once

#include <cstdint>

#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/segmentRecord.hpp"
#include "vclient/files/pipeline/sha1.hpp"

namespace vclient {

class SplitJob : public Job {
 public:
  static constexpr std::int64_t kDefaultBlocLength = 10485760;

  // Requires: bloc_length >= 1 (throws `ValueError`), so that no record is empty.
  explicit SplitJob(std::int64_t bloc_length = kDefaultBlocLength);

  // Starts a new digest for the open segment.
  void init_sha();
  // Adds the block to the open segment, and closes it once it holds `bloc_length` bytes.
  void update(std::string_view block) override;
  // Closes the open segment into a record.
  void add_fingerprint();
  // Closes the open segment if it holds any byte, and gives the list.
  [[nodiscard]] const SegmentRecords& get_fingerprints();

  [[nodiscard]] std::int64_t bloc_length() const { return bloc_length_; }

 private:
  SegmentRecords fingerprints_;
  std::int64_t bloc_length_;
  std::int64_t pos_ = 0;
  std::int64_t start_ = 0;
  Sha1 s_;
};

}  // namespace vclient
