// Segment records: start, end and SHA-1 of one segment of a content.
//
// A file's record list is in increasing offset order and tiles the content: the first
// record starts at 0, each starts where the one before ends, the last ends at the
// content's length. Offsets count the bytes the pipeline's jobs saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vclient/value.hpp"

namespace vclient {

struct SegmentRecord {
  std::int64_t start = 0;  // offset of the segment's first byte
  std::int64_t end = 0;    // offset one past its last byte (end - start = length)
  std::string sha;         // SHA-1 of its bytes, 40 lower-case hexadecimal digits

  bool operator==(const SegmentRecord&) const = default;
};

using SegmentRecords = std::vector<SegmentRecord>;

// The record as a map with the keys "start", "end", "sha" in this order.
[[nodiscard]] Value to_value(const SegmentRecord& record);
// The list as an array of such maps.
[[nodiscard]] Value to_value(const SegmentRecords& records);

}  // namespace vclient
