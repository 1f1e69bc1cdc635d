/*
 * Validates values taken from server answers, and prepares values that requests carry. The
 * predicates decide on the text alone and the throwing helpers turn a refusal into a
 * ServerApiException, so a caller can stop before building a URL, form or header line. The
 * functions keep no state between calls; the encoder and the masking work on local copies or
 * buffers.
 */
#include "vclient/net/vserverApiChecks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "vclient/config/configManager.hpp"
#include "vclient/net/connectionManager.hpp"

namespace vclient::net {

namespace {
constexpr const char* kMask = "********";
// A multiple of 3, so a full line encodes to 57 / 3 * 4 = 76 characters without padding; "=" can
// appear only at the end of the last line.
constexpr std::size_t kB64LineBytes = 57;  // 76 characters of Base64
}  // namespace

logging::Logger& api_logger() { return logging::getLogger("vserverapi"); }

void answer_error(long status, const std::string& method, const std::string& endpoint,
                  const std::string& what) {
  throw ServerApiException(status, method, endpoint, {}, what);
}

bool is_backup_id(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // Explicit ASCII ranges do not depend on the locale, and refuse "/", "&", line feeds and bytes
    // above 127.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

void require_backup_id(const std::string& bid, const std::string& method,
                       const std::string& endpoint) {
  if (!is_backup_id(bid))
    answer_error(0, method, endpoint, "bid: not a backup id (letters, digits, \"_\" and \"-\")");
}

bool is_sha1_hex(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::int64_t> integer_of(const Value& value) {
  if (value.is_number_integer()) {
    // A larger unsigned value, such as 9223372036854775808, would turn negative in the signed
    // conversion below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Parses the whole text, sign included, so that -9223372036854775808 fits; one more digit
  // overflows and gives nothing.
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string b64_lines(std::string_view bytes) {
  std::string out;
  // 76 characters plus the terminating NUL that EVP_EncodeBlock writes; `written` does not count
  // that NUL.
  unsigned char line[4 * kB64LineBytes / 3 + 1];
  for (std::size_t at = 0; at < bytes.size(); at += kB64LineBytes) {
    const std::size_t n = std::min(kB64LineBytes, bytes.size() - at);
    const int written = EVP_EncodeBlock(
        line, reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line), static_cast<std::size_t>(written));
    out += '\n';
  }
  return out;
}

std::string parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view head = path.substr(0, slash + 1);
  // A head made only of slashes is kept whole: "//a" gives "//", while "/a//b" gives "/a".
  if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

Value redacted_configuration(Value root) {
  if (!root.is_object()) return root;
  for (auto& [id, section] : root.items()) {
    if (!section.is_object()) continue;
    if (id == kGlobalSection) {
      const auto security = section.find("security");
      if (security == section.end()) continue;
      if (security->is_object()) {
        for (auto& [name, secret] : security->items()) secret = kMask;
      } else {
        *security = kMask;
      }
      continue;
    }
    // Only an existing `clientkey` is masked; a job without one does not gain the member.
    const auto params = section.find("params");
    if (params != section.end() && params->is_object() && params->contains("clientkey"))
      (*params)["clientkey"] = kMask;
  }
  return root;
}

}  // namespace vclient::net
