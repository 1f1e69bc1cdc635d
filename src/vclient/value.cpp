/*
 * Judges the truth of a JSON value by its type, and measures nesting with an explicit stack of
 * nodes and depths.
 */
#include "vclient/value.hpp"

#include <utility>
#include <vector>

namespace vclient {

bool truthy(const Value& v) noexcept {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      // The reference avoids a string copy, whose allocation could throw out of this noexcept
      // function.
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::binary:
      return !v.empty();
  }
  return false;
}

std::size_t nesting_depth(const Value& v) {
  std::size_t deepest = 0;
  // Holds pointers into `v`, not copies. For [[1]] the depths visited are 1, 2 and 3; the scalar
  // at 3 is skipped, giving 2.
  std::vector<std::pair<const Value*, std::size_t>> pending{{&v, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > deepest) deepest = depth;
    for (const Value& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace vclient
