// The exclude patterns of a selection: a list of gitignore rules compiled once.
//
// `ExcludePatterns` owns the compiled form of a list of lines and answers whether a path,
// relative to the root of the file system ("Users/u/a.tmp"), is excluded by them. Rules:
// empty lines and lines starting with "#" are ignored; "\#" and "\!" escape a leading "#"
// or "!"; trailing blanks are ignored unless escaped with "\"; a "/" at the start or
// inside a line anchors it at the root, otherwise it applies at any depth; a trailing "/"
// matches directories only; "*", "?" and "[...]" never cross "/"; "**" (or "***") as a
// whole component matches any number of components ("a/**" only what lies inside a).
// A line matches a path when it matches the path itself or a folder above it; the last
// matching line decides, and a line starting with "!" takes the path back out, even
// below a folder that an earlier line excludes ("build/" then "!/p/build/keep.txt").
// A test costs, for each line, its components times the path's components at most,
// however many "**" the line holds.
// The tested path names a directory when it ends with "/"; otherwise only the folders
// above it are taken as directories. Immutable after construction; safe to share
// between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vclient {

class ExcludePatterns {
 public:
  // An empty set: matches nothing.
  ExcludePatterns() = default;
  // Compiles `lines` (gitignore rules, one per entry). Never throws for any text: a
  // malformed bracket expression is taken literally.
  explicit ExcludePatterns(const std::vector<std::string>& lines);

  // True when the set excludes `relative_path` (no leading "/"; components separated by
  // "/"; a trailing "/" marks a directory).
  [[nodiscard]] bool matches(std::string_view relative_path) const;

  // True when no line holds a rule.
  [[nodiscard]] bool empty() const noexcept { return rules_.empty(); }

 private:
  // One element of a component glob.
  struct Token {
    enum Kind { Literal, AnyChar, Star, Class } kind = Literal;
    char byte = 0;                                   // Literal
    bool negated = false;                            // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class: inclusive code-point ranges
    unsigned named = 0;                              // Class: bit set of [:name:] classes
  };
  // One component of a rule: a glob over a single path component, or "**".
  struct Segment {
    bool globstar = false;
    std::vector<Token> tokens;
  };
  struct Rule {
    bool negate = false;
    bool dir_only = false;
    bool basename = false;  // unanchored, one segment: tested on the last component only
    std::vector<Segment> segments;
  };

  static bool compile_line(std::string_view line, Rule& rule);
  static Segment compile_segment(std::string_view text);
  static size_t parse_class(std::string_view text, size_t pos, Token& token);
  static bool class_matches(const Token& token, char32_t c);
  static bool match_segment(const Segment& seg, std::string_view name);
  // True when `rule` matches the path of `comps` or one of the folders above it; `row`
  // and `next` are scratch space.
  static bool rule_hits(const Rule& rule, const std::vector<std::string_view>& comps,
                        bool is_dir, std::vector<char>& row, std::vector<char>& next);

  std::vector<Rule> rules_;
};

}  // namespace vclient
