// Path texts of the file selection: the normal form of its entries, the parent walk
// between include roots, and the quoted form of a path in messages. The general path
// helpers (join, parent, "lies under", the lexical normal form) live in
// vclient/lib/paths.hpp and are named here as well.
//
// All functions are pure (no file-system access) and work on backup paths or any other
// "/"-separated text, byte for byte. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vclient/lib/paths.hpp"
#include "vclient/utf8.hpp"

namespace vclient::selection {

using paths::join;
using paths::last_component;
using paths::lexical_normal;
using paths::lies_under;
using paths::parent;
using paths::strip_trailing_slashes;

// The normal form of a list entry: trailing "/" removed, except that a path made of "/"
// only becomes "/".
[[nodiscard]] std::string entry_form(std::string_view path);

// True when `directory` is an ancestor of `subdirectory` by walking parents up: "/" is
// an ancestor of every path; /a/b/c lies below /a and /a/b but not below /a/b/c; the
// walk gives up once the parent is at most one character long or stops changing (//x).
[[nodiscard]] bool is_below(std::string_view subdirectory, std::string_view directory);

// The text between single quotes, with backslash, quote, control and non-ASCII
// characters escaped (\\, \', \t, \n, \r, \xNN, \uNNNN, \UNNNNNNNN; a byte that is not
// valid UTF-8 as \xNN).
[[nodiscard]] std::string quote(std::string_view text);

// The offset of the first byte that is not part of valid UTF-8; npos when valid.
using vclient::invalid_utf8_at;

}  // namespace vclient::selection
