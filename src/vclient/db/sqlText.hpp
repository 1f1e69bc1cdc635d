// Reading SQL text without running it: finds keywords outside string literals, quoted
// identifiers and comments. Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace vclient {

// True when `keyword` (compared without regard to letter case) stands in `sql` as a word
// of its own, outside '...' literals, "..." / `...` / [...] identifiers and -- or /* */
// comments.
[[nodiscard]] bool sql_has_keyword(std::string_view sql, std::string_view keyword);

}  // namespace vclient
