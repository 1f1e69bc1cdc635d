// The byte-exact JSON text writer.
//
// Texts that are stored and compared byte for byte, or sent to peers (metadata records,
// item records, archive metadata, progress datagrams, request bodies), are written here:
// one line, separators ", " and ": ", ASCII only (every character outside U+0020..U+007E
// as a lower-case \uXXXX escape, surrogate pairs above U+FFFF, the two-character escapes
// for " \ \b \f \n \r \t), floats in the shortest round-trip form with ".0" for whole
// numbers and an exponent below 1e-4 and from 1e16 up ("1e-05", "1e+16"). Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "vclient/value.hpp"

namespace vclient {

// Writes `v` as one line of JSON text, map members in their insertion order.
// Throws ValueError for NaN or an infinity (they are not JSON) and for a text that is
// not valid UTF-8.
[[nodiscard]] std::string json_dumps(const Value& v);

// Writes one text as a quoted JSON string with the escapes above.
// Throws ValueError when `text` is not valid UTF-8.
[[nodiscard]] std::string json_quote(std::string_view text);

// The shortest text that reads back as `x`, with ".0" for whole numbers: 100.0, 0.1,
// 1e+16, 1e-05, -0.0. Throws ValueError for NaN or an infinity.
[[nodiscard]] std::string float_repr(double x);

}  // namespace vclient
