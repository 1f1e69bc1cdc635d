/*
 * Turns a Value tree into one line of ASCII JSON by recursive appends to a single string. Keys,
 * nested texts and the lone text of json_quote share one quoting routine, so they are escaped
 * alike. Floats go through float_repr, which lays out anew the digits given by std::to_chars. The
 * text grows in a local string, so when something throws midway the caller gets no partial result.
 */
#include "vclient/jsonText.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "vclient/error.hpp"
#include "vclient/utf8.hpp"

namespace vclient {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four digits, so `unit` must fit in 16 bits; higher bits would be dropped without
// notice.
void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}


void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) throw ValueError("json: text is not valid UTF-8");
    i += len;
    switch (cp) {
      // Here `continue` goes on with the while loop, so a character with a short escape skips the
      // range test below and is not written twice.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

void append_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += float_repr(v.get<double>());
      return;
    case Value::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_value(out, item);
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
      throw TypeError("json: binary values cannot be written as JSON");
  }
}

}  // namespace

std::string float_repr(double x) {
  if (std::isnan(x) || std::isinf(x)) {
    throw ValueError("json: out of range float values are not JSON compliant");
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]X".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The sign is taken from the text, not by comparing x with 0, so -0.0 keeps its minus.
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto epos = sci.find('e');
  int exponent = 0;
  const char* exp_begin = sci.data() + epos + 1;
  // std::from_chars accepts a minus but no leading plus, so the plus is stepped over; otherwise
  // "+16" would leave the exponent at 0.
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
  std::string digits;
  for (const char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int decpt = exponent + 1;  // digits before the decimal point

  std::string out = negative ? "-" : "";
  // 100.0 has digits "1" and decpt 3, giving "100.0"; 1234.5 has "12345" and 4, giving "1234.5";
  // 0.00012 has "12" and -3, giving "0.00012". 1e16 has decpt 17 and falls through to the exponent
  // form.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_text[16];
  // At least two exponent digits are written: -5 gives "e-05", while 100 gives "e+100".
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  out += exp_text;
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

std::string json_dumps(const Value& v) {
  std::string out;
  append_value(out, v);
  return out;
}

}  // namespace vclient
