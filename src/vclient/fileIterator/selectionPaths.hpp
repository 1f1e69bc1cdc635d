// Path texts of the file selection: the normal form of its entries, the relations
// between paths (parent walk, "lies under"), and the quoted form of a path in messages.
//
// All functions are pure (no file-system access) and work on backup paths or any other
// "/"-separated text, byte for byte. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vclient/utf8.hpp"

namespace vclient::selection {

// Every "/" at the end removed ("/" itself becomes "").
[[nodiscard]] std::string strip_trailing_slashes(std::string_view path);

// The normal form of a list entry: trailing "/" removed, except that a path made of "/"
// only becomes "/".
[[nodiscard]] std::string entry_form(std::string_view path);

// The text after the last "/"; the whole path without "/"; "" when it ends in "/".
[[nodiscard]] std::string last_component(std::string_view path);

// The path up to its last "/", trailing "/" removed unless only "/" is left; "" when the
// path holds no "/" (parent of /a/b is /a, of /a is /, of a/b is a, of a is "").
[[nodiscard]] std::string parent(std::string_view path);

// True when `directory` is an ancestor of `subdirectory` by walking parents up: "/" is
// an ancestor of every path; /a/b/c lies below /a and /a/b but not below /a/b/c; the
// walk gives up once the parent is at most one character long or stops changing (//x).
[[nodiscard]] bool is_below(std::string_view subdirectory, std::string_view directory);

// The component-boundary test: `path` lies under `root` when it equals it, when `root`
// is "/", or when it starts with `root` followed by "/". /a/foo/foobar lies under /a/foo;
// /a/foobar does not. An empty `root` holds only the empty path.
[[nodiscard]] bool lies_under(std::string_view path, std::string_view root);

// Lexical normal form: repeated "/" folded, "." components dropped, ".." removed with
// the component before it, no "/" at the end (except "/" itself); then, unless
// `strip_blanks` is false, blanks stripped at both ends (blanks are part of a file name,
// so a path that must still name its file keeps them). "" stays "".
[[nodiscard]] std::string lexical_normal(std::string_view path, bool strip_blanks = true);

// `dir` joined with `name` by one "/" (none added when `dir` already ends with "/").
[[nodiscard]] std::string join(std::string_view dir, std::string_view name);

// The text between single quotes, with backslash, quote, control and non-ASCII
// characters escaped (\\, \', \t, \n, \r, \xNN, \uNNNN, \UNNNNNNNN; a byte that is not
// valid UTF-8 as \xNN).
[[nodiscard]] std::string quote(std::string_view text);

// The offset of the first byte that is not part of valid UTF-8; npos when valid.
using vclient::invalid_utf8_at;

}  // namespace vclient::selection
