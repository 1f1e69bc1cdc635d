/*
 * Pure text helpers that normalise a path, test ancestry by climbing one parent at a time, and
 * quote text for messages.
 */
#include "vclient/fileIterator/selectionPaths.hpp"

#include "vclient/strings.hpp"

namespace vclient::selection {

std::string entry_form(std::string_view path) {
  std::string out = strip_trailing_slashes(path);
  // A non-empty path stripped to nothing was all slashes, so "//" gives "/"; an empty path stays
  // empty.
  if (out.empty() && !path.empty()) out.push_back('/');
  return out;
}

bool is_below(std::string_view subdirectory, std::string_view directory) {
  std::string current(subdirectory);
  while (true) {
    std::string up = parent(current);
    if (directory == up || directory == "/") return true;
    // Ends the climb where no parent is left to try: for /a/b against /x it tests /a, then stops
    // at the root with false.
    if (up.size() <= 1 || up == current) return false;
    current = std::move(up);
  }
}

std::string quote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\\' || b == '\'') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else if (b < 0x80) {
      out += strprintf("\\x%02x", b);
    } else {
      char32_t cp = 0;
      const size_t len = utf8_sequence(text, i, cp);
      if (len == 0) {
        out += strprintf("\\x%02x", b);
      } else {
        out += cp <= 0xFF     ? strprintf("\\x%02x", static_cast<unsigned>(cp))
               : cp <= 0xFFFF ? strprintf("\\u%04x", static_cast<unsigned>(cp))
                              : strprintf("\\U%08x", static_cast<unsigned>(cp));
        i += len;
        continue;
      }
    }
    ++i;
  }
  out += '\'';
  return out;
}

}  // namespace vclient::selection
