#include "vclient/fileIterator/excludePatterns.hpp"

#include "vclient/lib/paths.hpp"

namespace vclient {

namespace {

// Length of the UTF-8 sequence starting at `pos` (1 for a byte that starts none).
size_t char_length(std::string_view s, size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + len > s.size()) return 1;
  for (size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

// The code point at `pos` and its length; a byte that starts no valid sequence stands
// for itself.
std::pair<char32_t, size_t> decode(std::string_view s, size_t pos) {
  const size_t len = char_length(s, pos);
  const auto b = static_cast<unsigned char>(s[pos]);
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return {cp, len};
}

enum NamedClass : unsigned {
  kAlnum = 1u << 0, kAlpha = 1u << 1, kBlank = 1u << 2, kCntrl = 1u << 3,
  kDigit = 1u << 4, kGraph = 1u << 5, kLower = 1u << 6, kPrint = 1u << 7,
  kPunct = 1u << 8, kSpace = 1u << 9, kUpper = 1u << 10, kXdigit = 1u << 11,
};

unsigned named_class(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned> kNames[] = {
      {"alnum", kAlnum}, {"alpha", kAlpha}, {"blank", kBlank}, {"cntrl", kCntrl},
      {"digit", kDigit}, {"graph", kGraph}, {"lower", kLower}, {"print", kPrint},
      {"punct", kPunct}, {"space", kSpace}, {"upper", kUpper}, {"xdigit", kXdigit},
  };
  for (const auto& [n, bit] : kNames) {
    if (n == name) return bit;
  }
  return 0;  // unknown names match nothing
}

// ASCII-only character classes, independent of the process locale.
bool in_named(unsigned set, char32_t c) {
  if (c >= 0x80) return false;
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9';
  const bool cntrl = c < 0x20 || c == 0x7F, graph = c > 0x20 && c < 0x7F;
  const bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  return ((set & kAlnum) && (upper || lower || digit)) || ((set & kAlpha) && (upper || lower)) ||
         ((set & kBlank) && (c == ' ' || c == '\t')) || ((set & kCntrl) && cntrl) ||
         ((set & kDigit) && digit) || ((set & kGraph) && graph) || ((set & kLower) && lower) ||
         ((set & kPrint) && (graph || c == ' ')) ||
         ((set & kPunct) && graph && !upper && !lower && !digit) || ((set & kSpace) && space) ||
         ((set & kUpper) && upper) || ((set & kXdigit) && xdigit);
}

}  // namespace

// Parses the bracket expression that opens at text[pos] == '['. On success fills
// `token` and returns the position after the closing ']'; returns 0 when the bracket is
// never closed (the caller then takes '[' literally).
size_t ExcludePatterns::parse_class(std::string_view text, size_t pos, Token& token) {
  token = Token{};
  token.kind = Token::Class;
  size_t i = pos + 1;
  if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
    token.negated = true;
    ++i;
  }
  bool first = true;
  while (i < text.size()) {
    if (text[i] == ']' && !first) return i + 1;
    first = false;
    if (text.substr(i, 2) == "[:") {
      const size_t close = text.find(":]", i + 2);
      if (close != std::string_view::npos) {
        token.named |= named_class(text.substr(i + 2, close - i - 2));
        i = close + 2;
        continue;
      }
    }
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    auto [lo, len] = decode(text, i);
    i += len;
    char32_t hi = lo;
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      auto [h, hlen] = decode(text, i);
      hi = h;
      i += hlen;
    }
    if (lo <= hi) token.ranges.emplace_back(lo, hi);
  }
  return 0;
}

bool ExcludePatterns::class_matches(const Token& token, char32_t c) {
  bool found = in_named(token.named, c);
  for (const auto& [lo, hi] : token.ranges) {
    if (found) break;
    found = c >= lo && c <= hi;
  }
  return found != token.negated;
}

ExcludePatterns::Segment ExcludePatterns::compile_segment(std::string_view text) {
  Segment seg;
  // "**" (and any longer run of "*" alone) as a whole component spans components.
  seg.globstar = text.size() >= 2 && text.find_first_not_of('*') == std::string_view::npos;
  if (seg.globstar) return seg;
  auto literal = [&](char b) {
    Token t;
    t.byte = b;
    seg.tokens.push_back(std::move(t));
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const size_t len = char_length(text, i + 1);
      for (size_t k = 0; k < len; ++k) literal(text[i + 1 + k]);
      i += 1 + len;
    } else if (c == '*') {
      if (seg.tokens.empty() || seg.tokens.back().kind != Token::Star) {
        Token t;
        t.kind = Token::Star;
        seg.tokens.push_back(std::move(t));
      }
      ++i;
    } else if (c == '?') {
      Token t;
      t.kind = Token::AnyChar;
      seg.tokens.push_back(std::move(t));
      ++i;
    } else if (c == '[') {
      Token t;
      const size_t next = parse_class(text, i, t);
      if (next == 0) {
        literal(c);
        ++i;
      } else {
        seg.tokens.push_back(std::move(t));
        i = next;
      }
    } else {
      literal(c);
      ++i;
    }
  }
  return seg;
}

bool ExcludePatterns::compile_line(std::string_view line, Rule& rule) {
  if (line.empty() || line.front() == '#') return false;
  // Trailing blanks go, unless the last one is escaped by an odd run of backslashes.
  size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    size_t slashes = 0;
    while (slashes < end - 1 && line[end - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    --end;
  }
  line = line.substr(0, end);
  if (!line.empty() && line.front() == '!') {
    rule.negate = true;
    line.remove_prefix(1);
  }
  while (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return false;
  const bool anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  while (true) {
    const size_t slash = line.find('/');
    rule.segments.push_back(compile_segment(line.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    line.remove_prefix(slash + 1);
  }
  // Without a "/" the rule is one component, tested against the last one at any depth
  // ("**" alone, which matches everything, goes through the component matcher).
  rule.basename = !anchored && !rule.segments.front().globstar;
  return true;
}

ExcludePatterns::ExcludePatterns(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    Rule rule;
    if (compile_line(line, rule)) rules_.push_back(std::move(rule));
  }
}

bool ExcludePatterns::match_segment(const Segment& seg, std::string_view name) {
  const auto& toks = seg.tokens;
  size_t t = 0, n = 0;
  size_t star_t = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (t < toks.size()) {
      const Token& tok = toks[t];
      if (tok.kind == Token::Star) {
        star_t = t++;
        star_n = n;
        continue;
      }
      if (tok.kind == Token::Literal && name[n] == tok.byte) {
        ++t;
        ++n;
        continue;
      }
      if (tok.kind == Token::AnyChar) {
        n += char_length(name, n);
        ++t;
        continue;
      }
      if (tok.kind == Token::Class) {
        auto [cp, len] = decode(name, n);
        if (class_matches(tok, cp)) {
          n += len;
          ++t;
          continue;
        }
      }
    }
    if (star_t == std::string_view::npos) return false;
    // Let the last "*" take one more character and try again from there.
    star_n += char_length(name, star_n);
    n = star_n;
    t = star_t + 1;
  }
  while (t < toks.size() && toks[t].kind == Token::Star) ++t;
  return t == toks.size();
}

bool ExcludePatterns::rule_hits(const Rule& rule, const std::vector<std::string_view>& comps,
                                bool is_dir, std::vector<char>& row, std::vector<char>& next) {
  const size_t n = comps.size();
  // The path itself counts only when a folder-only rule meets a path marked as a folder;
  // every shorter prefix names a folder above it.
  const bool whole_counts = !rule.dir_only || is_dir;
  if (rule.basename) {
    for (size_t k = 0; k < n; ++k) {
      if ((k + 1 < n || whole_counts) && match_segment(rule.segments.front(), comps[k])) {
        return true;
      }
    }
    return false;
  }
  // row[c]: the segments so far match the first c components. One pass per segment, so
  // the cost is segments x components however many "**" the rule holds.
  row.assign(n + 1, 0);
  next.assign(n + 1, 0);
  row[0] = 1;
  const size_t last = rule.segments.size() - 1;
  for (size_t s = 0; s <= last; ++s) {
    const Segment& seg = rule.segments[s];
    bool any = false;
    if (seg.globstar) {
      // "**" takes any number of components; a trailing one at least one (what lies inside).
      const bool at_least_one = s == last;
      char reach = 0;
      for (size_t c = 0; c <= n; ++c) {
        if (at_least_one) {
          next[c] = reach;
          reach = reach || row[c];
        } else {
          reach = reach || row[c];
          next[c] = reach;
        }
        any = any || next[c];
      }
    } else {
      next[0] = 0;
      for (size_t c = 0; c < n; ++c) {
        next[c + 1] = row[c] && match_segment(seg, comps[c]);
        any = any || next[c + 1];
      }
    }
    if (!any) return false;
    row.swap(next);
  }
  for (size_t k = 1; k < n; ++k) {
    if (row[k]) return true;
  }
  return whole_counts && row[n];
}

bool ExcludePatterns::matches(std::string_view relative_path) const {
  if (rules_.empty()) return false;
  const std::vector<std::string_view> comps = paths::split_components(relative_path);
  if (comps.empty()) return false;
  const bool is_dir = relative_path.back() == '/';
  std::vector<char> row, next;
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule_hits(*rule, comps, is_dir, row, next)) return !rule->negate;
  }
  return false;
}

}  // namespace vclient
