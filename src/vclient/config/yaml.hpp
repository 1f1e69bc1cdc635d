// YAML text of the configuration tree: the reader and the writer.
//
// The reader parses one YAML document (libyaml's event parser) into a `Value` and resolves
// plain scalars by the YAML 1.1 rules of `resolve_plain`; quoted and block scalars are
// always text, maps keep the document's order, and a plain scalar that looks like a
// timestamp stays text. The writer is our own: block style (or the mixed style, where a
// collection of scalars goes on one line), map keys sorted by code point at every level,
// ASCII only, and every text quoted that would read back as something else (timestamps
// included: other YAML 1.1 readers take them as dates). Reading what the writer wrote gives back the same tree. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vclient/error.hpp"
#include "vclient/value.hpp"

namespace vclient {

// Invalid YAML text, invalid UTF-8, or a construct the tree cannot hold (an unknown tag,
// a map or list as a map key, several documents). Message: "yaml: line L column C: cause".
class YamlError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The deepest nesting of maps and lists the reader takes (the top-level collection is level 1).
inline constexpr std::size_t kYamlMaxDepth = 1000;

// Parses `text` (UTF-8) as one YAML document. An empty document gives null. Map keys are
// the keys' scalar text; aliases give copies of their anchored node; the merge key "<<"
// adds the entries of the merged maps that the map does not set itself (in a list of maps
// the earlier map wins; of two "<<" keys in one map, the later one wins).
// Throws YamlError, also when aliases copy more than a million nodes and text bytes in all,
// or maps and lists are nested more than 1000 levels deep.
[[nodiscard]] Value yaml_load(std::string_view text);

// How collections are laid out.
enum class YamlStyle {
  kBlock,  // every map and list one entry per line; empty ones as "{}" / "[]"
  kMixed,  // a map or list whose entries are all scalars on one line ("{a: 1}", "[x, y]")
};

// Writes `v` as YAML text ending with a line feed, keys sorted by code point.
// Floats always carry a "." (1.0e+16), infinities and NaN are ".inf", "-.inf", ".nan".
// Throws ValueError for a text that is not valid UTF-8, YamlError for maps and lists nested
// deeper than kYamlMaxDepth (text the reader would refuse).
[[nodiscard]] std::string yaml_dump(const Value& v, YamlStyle style = YamlStyle::kBlock);

// The value a plain (unquoted, untagged) scalar stands for under the YAML 1.1 rules:
// null ("", "~", null in three casings), booleans (true/false, yes/no, on/off in their
// three casings), integers (decimal, 0b binary, 0 octal, 0x hex, base 60 with ":", "_"
// ignored), floats (need a "."; base 60, .inf, .nan), else the text itself. A timestamp
// stays text. Integers beyond 64 bits stay text.
[[nodiscard]] Value resolve_plain(std::string_view scalar);

// True when a plain scalar `scalar` would read as something other than that text, here or
// in another YAML 1.1 reader: a null, boolean or number, a timestamp ("2024-01-15",
// "2001-12-14t21:59:43.10-05:00", also an invalid date of that shape), the merge key "<<"
// or the value key "=".
[[nodiscard]] bool plain_reads_as_non_text(std::string_view scalar);

}  // namespace vclient
