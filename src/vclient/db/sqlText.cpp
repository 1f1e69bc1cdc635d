/*
 * Scans SQL text once from left to right to find a keyword without parsing the statement. At each
 * position it either jumps over a quoted part or comment, reads a whole word and compares it, or
 * moves on by one character. Text left open at the end counts as running to the end, so the scan
 * finishes on malformed input.
 */
#include "vclient/db/sqlText.hpp"

#include "vclient/strings.hpp"

namespace vclient {
namespace {

// Bytes from 0x80 up count as word characters, so a UTF-8 name is not split into pieces that could
// match a keyword.
bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
         u == '_' || u == '$' || u >= 0x80;
}

// The position just past the quoted text that opens at `i` and closes with `close`
// (a doubled closing character stands for itself).
std::size_t skip_quoted(std::string_view sql, std::size_t i, char close) {
  ++i;
  while (i < sql.size()) {
    if (sql[i] == close) {
      // A bracketed name has no doubled form: it ends at its first `]`.
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return i;
}

}  // namespace

bool sql_has_keyword(std::string_view sql, std::string_view keyword) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = skip_quoted(sql, i, c);
    } else if (c == '[') {
      i = skip_quoted(sql, i, ']');
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const auto end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (is_word_char(c)) {
      const std::size_t start = i;
      while (i < sql.size() && is_word_char(sql[i])) ++i;
      const std::string_view word = sql.substr(start, i - start);
      // Compares whole words, so `updated` does not match UPDATE.
      if (iequals(word, keyword)) return true;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace vclient
