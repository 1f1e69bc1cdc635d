/*
 * Converts segment records to `Value` form; the list version calls the single one for each record
 * and keeps their order.
 */
#include "vclient/files/pipeline/segmentRecord.hpp"

namespace vclient {

Value to_value(const SegmentRecord& record) {
  Value v = Value::object();
  v["start"] = record.start;
  v["end"] = record.end;
  v["sha"] = record.sha;
  return v;
}

Value to_value(const SegmentRecords& records) {
  Value list = Value::array();
  for (const auto& record : records) list.push_back(to_value(record));
  return list;
}

}  // namespace vclient
