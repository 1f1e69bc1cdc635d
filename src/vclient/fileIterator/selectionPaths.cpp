#include "vclient/fileIterator/selectionPaths.hpp"

#include <vector>

#include "vclient/strings.hpp"

namespace vclient::selection {

std::string strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string entry_form(std::string_view path) {
  std::string out = strip_trailing_slashes(path);
  if (out.empty() && !path.empty()) out = "/";
  return out;
}

std::string last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view head = path.substr(0, slash + 1);
  std::string up = strip_trailing_slashes(head);
  return up.empty() ? std::string(head) : up;  // "/" and "//" stay as they are
}

bool is_below(std::string_view subdirectory, std::string_view directory) {
  std::string current(subdirectory);
  while (true) {
    std::string up = parent(current);
    if (directory == up || directory == "/") return true;
    if (up.size() <= 1 || up == current) return false;
    current = std::move(up);
  }
}

bool lies_under(std::string_view path, std::string_view root) {
  if (path == root || root == "/") return true;
  if (root.empty()) return false;  // "/" without its slash: holds nothing
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string lexical_normal(std::string_view path, bool strip_blanks) {
  if (path.empty()) return {};
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;  // "/.." is "/"
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  if (!strip_blanks) return out;
  const char* blanks = " \t\n\r\f\v";
  const size_t first = out.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(blanks) - first + 1);
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (!dir.empty() && dir.back() != '/') out += '/';
  out.append(name);
  return out;
}

namespace {


}  // namespace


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
