// The dynamic value type of the library and the original system's truth rules.
//
// Configuration trees, JSON bodies and the free-form entries of a run context are
// `vclient::Value` (an insertion-ordered JSON value). Values are plain data: no
// synchronisation of their own.
#pragma once

#include <nlohmann/json.hpp>

namespace vclient {

using Value = nlohmann::ordered_json;

// The original truth rules: null, false, 0, 0.0, "", [] and {} are false; everything
// else (the text "0" included) is true. Never throws.
[[nodiscard]] bool truthy(const Value& v) noexcept;

}  // namespace vclient
