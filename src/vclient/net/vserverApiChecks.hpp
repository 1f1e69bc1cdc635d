// Checks of what the backup server sends back before a later request carries it (backup
// ids, file ids, segment digests), the answer errors of the server API, and the Base64
// form of a path with its line feeds. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vclient/logger/logging.hpp"
#include "vclient/value.hpp"

namespace vclient::net {

// The server API's log channel, "vserverapi".
[[nodiscard]] logging::Logger& api_logger();

// Throws ServerApiException(status, method, endpoint) whose response text is `what`.
[[noreturn]] void answer_error(long status, const std::string& method, const std::string& endpoint,
                               const std::string& what);

// True for a non-empty text of ASCII letters, digits, "_" and "-".
[[nodiscard]] bool is_backup_id(std::string_view text);
// Throws ServerApiException (status 0: nothing was sent) when `bid` is not a backup id.
void require_backup_id(const std::string& bid, const std::string& method,
                       const std::string& endpoint);
// True for 40 hexadecimal digits.
[[nodiscard]] bool is_sha1_hex(std::string_view text);
// The integer that `value` holds: a JSON integer, or a text of decimal digits with an
// optional "-" sign that fits 64 bits; nothing for anything else.
[[nodiscard]] std::optional<std::int64_t> integer_of(const Value& value);

// Standard padded Base64 of `bytes` cut into lines of 76 characters (57 input bytes), each
// line, the last one included, ended by a line feed; "" for no bytes.
[[nodiscard]] std::string b64_lines(std::string_view bytes);

// The folder part of a backup path, as a path's directory name: "/a/b" for "/a/b/c", "/" for
// "/a", "" for "a"; trailing "/" of the folder part removed unless it is all "/".
[[nodiscard]] std::string parent_dir(std::string_view path);

// The configuration tree with the value of every member of the global section's
// `security` map and every job's `params.clientkey` replaced by "********".
[[nodiscard]] Value redacted_configuration(Value root);

}  // namespace vclient::net
