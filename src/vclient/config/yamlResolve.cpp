// The YAML 1.1 rules for plain scalars, written out by hand (they run for every scalar of
// every configuration read and every text written, so no regular-expression engine).
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vclient/config/yaml.hpp"

namespace vclient {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

bool is_null_word(std::string_view s) { return one_of(s, {"", "~", "null", "Null", "NULL"}); }

// An empty result means the scalar is no boolean word, which differs from a contained false. "y"
// and "n" are not listed and stay text.
std::optional<bool> bool_word(std::string_view s) {
  if (one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

// Splits an optional leading sign off `s`; returns true for "-".
bool take_sign(std::string_view& s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    const bool negative = s[0] == '-';
    s.remove_prefix(1);
    return negative;
  }
  return false;
}

// `s` made only of the digits accepted by `ok` and "_", with at least one digit.
template <typename Pred>
bool digits_with_underscores(std::string_view s, Pred ok) {
  // Underscores are skipped without counting as digits: "1_000" passes, "_" and the empty view
  // fail, and so "0x_" is not a hexadecimal number.
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    if (!ok(c)) return false;
    any = true;
  }
  return any;
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// Base-60 groups after the first: one or more ":" followed by [0-5]?[0-9].
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    // A two-digit group must start with 0 to 5: ":5" and ":59" pass, ":60" and ":075" do not.
    if (n == 0 || n > 2 || (n == 2 && s[0] > '5')) return false;
    s.remove_prefix(n);
  }
  return true;
}

// `body` views the text given to int_form and must not outlive it. It may still hold underscores
// and, for base 60, the colons; int_magnitude deals with both.
struct IntForm {
  int base;              // 2, 8, 10, 16, or 60
  std::string_view body; // without sign and prefix
};

// The integer form of an unsigned scalar body, or nothing.
std::optional<IntForm> int_form(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b' &&
      digits_with_underscores(s.substr(2), [](char c) { return c == '0' || c == '1'; }))
    return IntForm{2, s.substr(2)};
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
      digits_with_underscores(s.substr(2), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return IntForm{16, s.substr(2)};
  // A lone zero needs its own case: the octal test wants a digit after the leading 0, the decimal
  // one a first digit from 1 to 9.
  if (s == "0") return IntForm{10, s};
  // A leading zero means octal, so "010" is 8. "08" matches neither this nor a later form and ends
  // up as text.
  if (s.size() > 1 && s[0] == '0' &&
      digits_with_underscores(s.substr(1), [](char c) { return c >= '0' && c <= '7'; }))
    return IntForm{8, s.substr(1)};
  if (s.empty() || s[0] < '1' || s[0] > '9') return std::nullopt;
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) {
    if (digits_with_underscores(s, is_digit)) return IntForm{10, s};
    return std::nullopt;
  }
  if (digits_with_underscores(s.substr(0, colon), is_digit) && sexagesimal_tail(s.substr(colon)))
    return IntForm{60, s};
  return std::nullopt;
}

// The magnitude of an integer form; nothing when it does not fit 64 bits.
std::optional<std::uint64_t> int_magnitude(const IntForm& f) {
  std::uint64_t value = 0;
  if (f.base == 60) {
    std::string_view rest = f.body;
    while (true) {
      const auto colon = rest.find(':');
      const std::string digits = strip_underscores(rest.substr(0, colon));
      std::uint64_t part = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), part);
      if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
      // Tested before multiplying, because unsigned overflow wraps silently: value * 60 + part
      // fits exactly when value <= (max - part) / 60. For "1:30:00" value goes 1, 1 * 60 + 30 =
      // 90, then 90 * 60 + 0 = 5400.
      if (value > (std::numeric_limits<std::uint64_t>::max() - part) / 60) return std::nullopt;
      value = value * 60 + part;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return value;
  }
  // from_chars would stop at an underscore, so they are removed first. It also reports numbers
  // beyond 64 bits, which give an empty result.
  const std::string digits = strip_underscores(f.body);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, f.base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Decimal mantissa with a "." and an optional signed exponent: ([0-9][0-9_]*)?\.[0-9_]*
// ([eE][-+][0-9]+)?, with at least one digit in the mantissa.
bool decimal_float(std::string_view s) {
  const auto dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view whole = s.substr(0, dot);
  std::string_view rest = s.substr(dot + 1);
  if (!whole.empty() && (!is_digit(whole[0]) || !digits_with_underscores(whole, is_digit)))
    return false;
  std::size_t n = 0;
  while (n < rest.size() && (is_digit(rest[n]) || rest[n] == '_')) ++n;
  std::string_view frac = rest.substr(0, n);
  std::string_view exp = rest.substr(n);
  // Without a whole part the fraction must supply the digit: "." and "._" are refused, "1." is
  // accepted.
  if (whole.empty() && !digits_with_underscores(frac, is_digit)) return false;
  if (exp.empty()) return true;
  // The exponent needs its sign and at least one digit: "1.5e+3" is a float, "1.5e3" stays text.
  if (exp.size() < 3 || (exp[0] != 'e' && exp[0] != 'E') || (exp[1] != '+' && exp[1] != '-'))
    return false;
  for (char c : exp.substr(2))
    if (!is_digit(c)) return false;
  return true;
}

// [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
bool sexagesimal_float(std::string_view s) {
  if (s.empty() || !is_digit(s[0])) return false;
  const auto colon = s.find(':');
  const auto dot = s.rfind('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) return false;
  if (!digits_with_underscores(s.substr(0, colon), is_digit)) return false;
  if (!sexagesimal_tail(s.substr(colon, dot - colon))) return false;
  for (char c : s.substr(dot + 1))
    if (!is_digit(c) && c != '_') return false;
  return true;
}

// Expects text already checked and without underscores or sign, since from_chars takes no leading
// "+". Through the fallback "1.0e+400" becomes infinity.
double parse_double(const std::string& digits) {
  double x = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec == std::errc::result_out_of_range) {
    // An exponent beyond the range of a double: the nearest value, as the C library does.
    return std::strtod(digits.c_str(), nullptr);
  }
  return x;
}

std::optional<double> float_value(std::string_view s) {
  std::string_view body = s;
  const bool negative = take_sign(body);
  const double sign = negative ? -1.0 : 1.0;
  if (one_of(body, {".inf", ".Inf", ".INF"})) return sign * std::numeric_limits<double>::infinity();
  // This compares `s`, not `body`: infinity may carry a sign, but "-.nan" matches nothing and
  // stays text.
  if (one_of(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (decimal_float(body)) {
    std::string digits = strip_underscores(body);
    if (digits[0] == '.') digits.insert(digits.begin(), '0');
    return sign * parse_double(digits);
  }
  if (sexagesimal_float(body)) {
    double value = 0;
    std::string_view rest = body;
    while (true) {
      const auto colon = rest.find(':');
      const std::string part = strip_underscores(rest.substr(0, colon));
      // Only the last group can hold a fraction: "1:30.5" gives 1, then 1 * 60 + 30.5 = 90.5.
      value = value * 60 + parse_double(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return sign * value;
  }
  return std::nullopt;
}

// Takes `n` digits (`max` > `n`: up to `max`) off the front of `s`; false when it has fewer.
bool take_digits(std::string_view& s, std::size_t n, std::size_t max) {
  std::size_t i = 0;
  while (i < s.size() && i < max && is_digit(s[i])) ++i;
  if (i < n) return false;
  s.remove_prefix(i);
  return true;
}

bool take_char(std::string_view& s, std::string_view set) {
  if (s.empty() || set.find(s[0]) == std::string_view::npos) return false;
  s.remove_prefix(1);
  return true;
}

// The YAML 1.1 timestamp shapes, dates valid or not (readers that build dates from them
// fail on "2024-13-45" rather than read text):
//   YYYY-MM-DD
//   YYYY-M-D(T|t|blanks)h:mm:ss(.fraction)?(blanks*(Z|(+|-)h(:mm)?))?
bool timestamp_shape(std::string_view s) {
  if (!take_digits(s, 4, 4) || !take_char(s, "-")) return false;
  // A failed attempt may already have shortened `s`. That cannot change the outcome, because five
  // characters are too few for the date and time tested below.
  if (s.size() == 5 && take_digits(s, 2, 2) && take_char(s, "-") && take_digits(s, 2, 2))
    return s.empty();
  if (!take_digits(s, 1, 2) || !take_char(s, "-") || !take_digits(s, 1, 2)) return false;
  if (!take_char(s, "Tt")) {
    if (!take_char(s, " \t")) return false;
    while (take_char(s, " \t")) {
    }
  }
  if (!take_digits(s, 1, 2) || !take_char(s, ":") || !take_digits(s, 2, 2) ||
      !take_char(s, ":") || !take_digits(s, 2, 2))
    return false;
  if (take_char(s, ".")) take_digits(s, 0, std::string_view::npos);
  while (take_char(s, " \t")) {
  }
  if (s.empty() || s == "Z") return true;
  // Offset minutes need their colon: "+5" and "+05:30" pass, "+0530" fails because "30" is left
  // over.
  if (!take_char(s, "-+") || !take_digits(s, 1, 2)) return false;
  if (take_char(s, ":") && !take_digits(s, 2, 2)) return false;
  return s.empty();
}

// kIntOverflow is apart from kText although both carry the scalar's text as value: the scalar has
// the form of an integer, so plain_reads_as_non_text must still report it.
enum class PlainKind { kText, kNull, kBool, kInt, kIntOverflow, kFloat };

struct Resolved {
  PlainKind kind;
  Value value;
};

// Tries the words first, then integers, then floats; what matches none is text. Integers and
// floats cannot be confused, since a float other than infinity or NaN needs a "." and no integer
// form accepts one.
Resolved classify(std::string_view s) {
  if (is_null_word(s)) return {PlainKind::kNull, nullptr};
  if (auto b = bool_word(s)) return {PlainKind::kBool, *b};
  if (s.empty()) return {PlainKind::kText, std::string(s)};
  const char c = s[0];
  // Only scalars that begin like a number can be one.
  if (!is_digit(c) && c != '-' && c != '+' && c != '.') return {PlainKind::kText, std::string(s)};
  std::string_view body = s;
  const bool negative = take_sign(body);
  if (auto form = int_form(body)) {
    auto magnitude = int_magnitude(*form);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!magnitude) return {PlainKind::kIntOverflow, std::string(s)};
    if (negative) {
      // kMax + 1 is 9223372036854775808, the magnitude of the smallest int64. It has no positive
      // int64 counterpart to negate, so the next line returns that minimum directly. Anything
      // larger overflows.
      if (*magnitude > kMax + 1) return {PlainKind::kIntOverflow, std::string(s)};
      if (*magnitude == kMax + 1) return {PlainKind::kInt, std::numeric_limits<std::int64_t>::min()};
      return {PlainKind::kInt, -static_cast<std::int64_t>(*magnitude)};
    }
    if (*magnitude <= kMax) return {PlainKind::kInt, static_cast<std::int64_t>(*magnitude)};
    // Positive values above the int64 range stay unsigned, up to 18446744073709551615.
    return {PlainKind::kInt, *magnitude};
  }
  if (auto x = float_value(s)) return {PlainKind::kFloat, *x};
  return {PlainKind::kText, std::string(s)};
}

}  // namespace

// Integers beyond 64 bits and timestamps come back as text; only plain_reads_as_non_text tells
// them from ordinary strings.
Value resolve_plain(std::string_view scalar) { return classify(scalar).value; }

bool plain_reads_as_non_text(std::string_view scalar) {
  // YAML 1.1 gives "<<" (merge) and "=" (default value) meanings of their own, while classify
  // calls both text. They are tested here so that the writer's needs_quotes quotes them, as it
  // does timestamps.
  if (scalar == "<<" || scalar == "=") return true;
  return classify(scalar).kind != PlainKind::kText || timestamp_shape(scalar);
}

}  // namespace vclient
