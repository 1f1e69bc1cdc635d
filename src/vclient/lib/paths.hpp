// Texts of "/"-separated paths: joining, splitting into components, the parent, the
// lexical normal form and the "lies under" relation.
//
// Pure functions on the text, byte for byte: no file-system access, no Unicode
// normalisation, no change of case. Used by the file selection and the restore. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vclient::paths {

// Every "/" at the end removed ("/" itself becomes "").
[[nodiscard]] std::string strip_trailing_slashes(std::string_view path);

// The text after the last "/"; the whole path without "/"; "" when it ends in "/".
[[nodiscard]] std::string last_component(std::string_view path);

// The path up to its last "/", trailing "/" removed unless only "/" is left; "" when the
// path holds no "/" (parent of /a/b is /a, of /a is /, of a/b is a, of a is "").
[[nodiscard]] std::string parent(std::string_view path);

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

// The non-empty components of `path`, in order: "/a//b/" gives a, b; "/" and "" give
// none. The views point into `path`.
[[nodiscard]] std::vector<std::string_view> split_components(std::string_view path);

}  // namespace vclient::paths
