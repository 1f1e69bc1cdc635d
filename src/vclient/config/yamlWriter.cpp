// The YAML writer: block or mixed style, sorted keys, ASCII only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vclient/config/yaml.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/strings.hpp"
#include "vclient/utf8.hpp"

namespace vclient {
namespace {

// Decodes `s` as UTF-8 into code points; throws ValueError when it is not valid UTF-8.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) throw ValueError("yaml: text is not valid UTF-8");
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The double-quoted form: printable ASCII as is, everything else escaped.
std::string double_quoted(const std::vector<char32_t>& cps) {
  std::string out = "\"";
  for (char32_t cp : cps) {
    switch (cp) {
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0xA0: out += "\\_"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(static_cast<char>(cp));
    } else if (cp <= 0xFF) {
      out += strprintf("\\x%02X", static_cast<unsigned>(cp));
    } else if (cp <= 0xFFFF) {
      out += strprintf("\\u%04X", static_cast<unsigned>(cp));
    } else {
      out += strprintf("\\U%08X", static_cast<unsigned>(cp));
    }
  }
  out += '"';
  return out;
}

// Longest key written as "key: value"; longer ones use the explicit "? key" form.
constexpr std::size_t kMaxImplicitKey = 1000;

constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
// In a flow collection YAML 1.1 readers end a plain scalar at any of these ("?" too: there
// it always starts a key).
constexpr std::string_view kFlowSpecial = ",[]{}#:?";

// Whether printable-ASCII text `s` must be quoted to read back as the same text.
bool needs_quotes(std::string_view s, bool in_flow) {
  if (s.empty() || plain_reads_as_non_text(s)) return true;
  if (kIndicators.find(s.front()) != std::string_view::npos || s.front() == ' ') return true;
  if (s.back() == ' ' || s.back() == ':') return true;
  if (s.starts_with("...")) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  return in_flow && s.find_first_of(kFlowSpecial) != std::string_view::npos;
}

std::string text_scalar(const std::string& s, bool in_flow) {
  const auto cps = decode_utf8(s);
  const bool printable = std::all_of(cps.begin(), cps.end(), [](char32_t c) { return c >= 0x20 && c <= 0x7E; });
  if (!printable) return double_quoted(cps);
  if (!needs_quotes(s, in_flow)) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string float_scalar(double x) {
  if (std::isnan(x)) return ".nan";
  if (std::isinf(x)) return x < 0 ? "-.inf" : ".inf";
  std::string r = float_repr(x);
  if (r.find('.') == std::string::npos) {
    const auto e = r.find('e');
    r.insert(e == std::string::npos ? r.size() : e, ".0");
  }
  return r;
}

std::string scalar(const Value& v, bool in_flow) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float: return float_scalar(v.get<double>());
    case Value::value_t::string: return text_scalar(v.get_ref<const std::string&>(), in_flow);
    default: throw TypeError("yaml: cannot write a value of type " + std::string(v.type_name()));
  }
}

bool is_collection(const Value& v) { return v.is_object() || v.is_array(); }

// Map entries sorted by key, code point order (UTF-8 byte order is code point order).
std::vector<Value::const_iterator> sorted_entries(const Value& map) {
  std::vector<Value::const_iterator> items;
  items.reserve(map.size());
  for (auto it = map.cbegin(); it != map.cend(); ++it) items.push_back(it);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.key() < b.key(); });
  return items;
}

class Writer {
 public:
  explicit Writer(YamlStyle style) : style_(style) {}

  std::string document(const Value& v) {
    if (is_collection(v) && !v.empty() && !fits_flow(v)) {
      block(v, 0);
    } else {
      out_ += inline_form(v);
      out_ += '\n';
    }
    return std::move(out_);
  }

 private:
  // In mixed style a collection of scalars only goes on one line.
  [[nodiscard]] bool fits_flow(const Value& v) const {
    if (style_ != YamlStyle::kMixed) return false;
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it)
        if (is_collection(it.value()) || it.key().size() > kMaxImplicitKey / 4) return false;
      return true;
    }
    return std::none_of(v.begin(), v.end(), [](const Value& e) { return is_collection(e); });
  }

  // A value that stays on its key's or dash's line: scalar, empty or flow collection.
  std::string inline_form(const Value& v) {
    if (!is_collection(v)) return scalar(v, false);
    if (v.empty()) return v.is_object() ? "{}" : "[]";
    return flow(v);
  }

  std::string flow(const Value& v) {
    std::string s;
    if (v.is_array()) {
      s = "[";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + scalar(v[i], true);
      return s + "]";
    }
    s = "{";
    bool first = true;
    for (const auto& it : sorted_entries(v)) {
      s += (first ? "" : ", ") + scalar(Value(it.key()), true) + ": " + scalar(it.value(), true);
      first = false;
    }
    return s + "}";
  }

  [[nodiscard]] bool on_own_lines(const Value& v) const {
    return is_collection(v) && !v.empty() && !fits_flow(v);
  }

  // Writes non-empty block collection `v` with its lines at `indent`; when `dash_first` the
  // first line's indentation is already written (after "- ").
  void block(const Value& v, std::size_t indent, bool dash_first = false) {
    bool first = true;
    const auto pad = [&] {
      if (!(first && dash_first)) out_.append(indent, ' ');
      first = false;
    };
    if (v.is_array()) {
      for (const Value& item : v) {
        pad();
        out_ += "-";
        entry_value(item, indent, true);
      }
      return;
    }
    for (const auto& it : sorted_entries(v)) {
      pad();
      const std::string key = scalar(Value(it.key()), false);
      if (key.size() > kMaxImplicitKey) {
        // Readers take a key on the same line only up to 1024 characters: explicit form.
        out_ += "? " + key + "\n";
        out_.append(indent, ' ');
      } else {
        out_ += key;
      }
      out_ += ":";
      entry_value(it.value(), indent, false);
    }
  }

  // The value of a map entry or list item at `indent`, after its "key:" or "-".
  void entry_value(const Value& v, std::size_t indent, bool in_list) {
    if (!on_own_lines(v)) {
      out_ += ' ';
      out_ += inline_form(v);
      out_ += '\n';
    } else if (in_list) {
      out_ += ' ';
      block(v, indent + 2, true);
    } else if (v.is_array()) {
      out_ += '\n';
      block(v, indent);
    } else {
      out_ += '\n';
      block(v, indent + 2);
    }
  }

  YamlStyle style_;
  std::string out_;
};

}  // namespace

std::string yaml_dump(const Value& v, YamlStyle style) {
  // A tree the reader would refuse, refused before the writer's recursion meets it.
  if (nesting_depth(v) > kYamlMaxDepth) {
    throw YamlError("yaml: maps and lists nested deeper than " + std::to_string(kYamlMaxDepth) +
                    " levels");
  }
  return Writer(style).document(v);
}

}  // namespace vclient
