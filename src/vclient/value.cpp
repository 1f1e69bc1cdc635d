#include "vclient/value.hpp"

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
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
    case Value::value_t::binary:
      return !v.empty();
  }
  return false;
}

}  // namespace vclient
