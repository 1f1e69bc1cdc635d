/*
 * Gathers whole blocks into a segment and records it once it is long enough; a block is never cut
 * in two.
 */
#include "vclient/files/pipeline/split_job.hpp"

#include <string>

namespace vclient {

SplitJob::SplitJob(std::int64_t bloc_length) : bloc_length_(bloc_length) {
  if (bloc_length < 1) {
    throw ValueError("SplitJob: bloc_length " + std::to_string(bloc_length) + " is below 1");
  }
  init_sha();
}

void SplitJob::init_sha() { s_.reset(); }

void SplitJob::update(std::string_view block) {
  s_.update(block);
  pos_ += static_cast<std::int64_t>(block.size());
  // With a `bloc_length_` of 10 and blocks of 4 bytes, 4 and 8 stay open and 12 closes the
  // segment.
  if (pos_ - start_ >= bloc_length_) add_fingerprint();
}

void SplitJob::add_fingerprint() {
  fingerprints_.push_back({start_, pos_, s_.take_hexdigest()});
  init_sha();
  start_ = pos_;
}

const SegmentRecords& SplitJob::get_fingerprints() {
  if (start_ != pos_) add_fingerprint();
  return fingerprints_;
}

}  // namespace vclient
