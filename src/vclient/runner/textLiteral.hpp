// The quoted literal form in which the run's log and console lines show a text: the
// letter u, a quote, the text with its special characters escaped, and the same quote.
//
// Backslash is doubled; tab, line feed and carriage return read \t, \n and \r; other
// characters below 32 and those from 127 to 255 read \xhh; 256 to 65535 \uhhhh; higher
// ones \Uhhhhhhhh (lower-case hex). The quote is ' unless the text holds ' and no ", then
// "; the enclosing quote inside the text gets a backslash. Log lines already stored on
// servers hold paths in this form. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vclient {

// The literal form of the UTF-8 text `text`; a byte that starts no valid UTF-8 sequence
// reads \xhh of its own value.
[[nodiscard]] std::string text_literal(std::string_view text);

// "{k1: v1, k2: v2}" with every key and value in literal form, in the given order.
[[nodiscard]] std::string text_map_literal(
    const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace vclient
