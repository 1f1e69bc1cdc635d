// The dynamic value type of the library and the original system's truth rules.
//
// Configuration trees, JSON bodies and the free-form entries of a run context are
// `vclient::Value` (an insertion-ordered JSON value). Values are plain data: no
// synchronisation of their own.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace vclient {

using Value = nlohmann::ordered_json;

// The original truth rules: null, false, 0, 0.0, "", [] and {} are false; everything
// else (the text "0" included) is true. Never throws.
[[nodiscard]] bool truthy(const Value& v) noexcept;

// How many maps and lists lie inside each other at the deepest point of `v`: 0 for a scalar,
// 1 for a map or list of scalars. Walks without recursion, so any depth is safe.
[[nodiscard]] std::size_t nesting_depth(const Value& v);

}  // namespace vclient
