/*
 * Renders texts as quoted, escaped literals for log and console lines. The quote is chosen once
 * per text, then the text is decoded one UTF-8 character at a time and each is escaped by its code
 * point. The map form applies this to every key and value.
 */
#include "vclient/runner/textLiteral.hpp"

#include "vclient/strings.hpp"
#include "vclient/utf8.hpp"

namespace vclient {

namespace {

void append_char(std::string& out, char32_t cp, char quote) {
  switch (cp) {
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    default: break;
  }
  if (cp == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (cp < 32 || (cp >= 127 && cp <= 255)) {
    out += strprintf("\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 127) {
    out += static_cast<char>(cp);
  } else if (cp <= 0xFFFF) {
    out += strprintf("\\u%04x", static_cast<unsigned>(cp));
  } else {
    out += strprintf("\\U%08x", static_cast<unsigned>(cp));
  }
}

}  // namespace

std::string text_literal(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // A text such as it's is enclosed in double quotes and needs no escape; one holding both kinds
  // gets single quotes, with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "u";
  out += quote;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, pos, cp);
    // Skipping just one byte lets decoding pick up again at the next valid character, and
    // guarantees that the loop advances.
    if (len == 0) {
      out += strprintf("\\x%02x", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    append_char(out, cp, quote);
    pos += len;
  }
  out += quote;
  return out;
}

std::string text_map_literal(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += text_literal(entries[i].first) + ": " + text_literal(entries[i].second);
  }
  return out + "}";
}

}  // namespace vclient
