// The response of one completed request to the backup server, and the case-insensitive
// header map.
//
// `VResponse` is built by the transfer client right after a transfer whose status it
// accepts. It takes one snapshot of the transfer information at construction and keeps no
// transfer handle afterwards, so status and URL describe this transfer even when the
// handle has done others since. It owns the body and the raw header text; the header map
// and the redirect history are parsed from that text at their first read. Used by the
// thread that made the request; no locks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vclient/value.hpp"

namespace vclient {

using HeaderPair = std::pair<std::string, std::string>;

// A map from header name to value whose keys are stored with ASCII letters lower-cased;
// every lookup lower-cases its key the same way. Keeps insertion order. Lookups and stores
// take constant time on average (a removal is linear).
class CaseInsensitiveDict {
 public:
  CaseInsensitiveDict() = default;
  // From pairs: of several pairs with the same key the last counts, then every key is
  // stored lower-cased (keys differing only in letter case collapse; the later one wins).
  explicit CaseInsensitiveDict(const std::vector<HeaderPair>& pairs);

  // Stores `value` under the lower-cased `key`, replacing any value there.
  void set(std::string_view key, std::string value);
  // The value under the lower-cased `key`. Throws KeyError naming the lower-cased key.
  [[nodiscard]] const std::string& at(std::string_view key) const;
  // Removes the entry of the lower-cased `key`. Throws KeyError when there is none.
  void erase(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;
  [[nodiscard]] bool has_key(std::string_view key) const { return contains(key); }
  // The value under `key`, or nullopt.
  [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
  // The stored pairs with each key capitalised per "-"-separated piece ("Content-Type").
  [[nodiscard]] std::vector<HeaderPair> iteritems() const;

  [[nodiscard]] size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] auto begin() const { return items_.begin(); }
  [[nodiscard]] auto end() const { return items_.end(); }

 private:
  [[nodiscard]] const std::string* find(const std::string& lowered) const;
  std::vector<HeaderPair> items_;                  // lower-cased key, value
  std::unordered_map<std::string, size_t> index_;  // lower-cased key -> position in items_
};

// The status line of one answer: "HTTP/1.1", "200", "OK" (code stays three digits as text).
struct StatusEntry {
  std::string version;
  std::string code;
  std::string message;
  bool operator==(const StatusEntry&) const = default;
};

// One answer's header lines, parsed: its status entry (absent when the status line did
// not match the status-line pattern) and its header pairs in order.
struct ParsedHeaderBlock {
  std::optional<StatusEntry> status;
  std::vector<HeaderPair> pairs;
  bool operator==(const ParsedHeaderBlock&) const = default;
};

// One entry of the transfer-information table: the snapshot key and the libcurl item
// (a CURLINFO value).
struct CurlInfoEntry {
  const char* key;
  int item;
};
// The 31 transfer-information items of a snapshot.
[[nodiscard]] const std::vector<CurlInfoEntry>& curl_info_map();

// The status-line pattern: version (from "HTTP/", shortest), three-digit code, message.
inline constexpr const char* HTTP_GENERAL_RESPONSE_HEADER =
    R"((HTTP\/.*?)\s+(\d{3})\s+(.*))";

// The first match of HTTP_GENERAL_RESPONSE_HEADER anywhere in `line`; nullopt when none.
[[nodiscard]] std::optional<StatusEntry> match_status_line(std::string_view line);

class VResponse {
 public:
  // Reads one information item; throws vclient::Error with libcurl's text when refused.
  using InfoReader = std::function<Value(const CurlInfoEntry&)>;

  // Snapshots the transfer information, each item read by `reader`, and takes over the two
  // buffers. `url` is the path the caller requested. An item that the reader refuses logs
  // a warning and is left out; construction itself does not fail. (The transfer client
  // builds its responses with a reader over the handle that just completed the transfer.)
  VResponse(std::string url, const InfoReader& reader, std::string body_output,
            std::string headers_output, Value request = nullptr);

  // "<VResponse: 200 >".
  [[nodiscard]] std::string to_string();

  // The transfer-information snapshot: key of curl_info_map() -> value.
  [[nodiscard]] const Value& response_info() const { return response_info_; }
  [[nodiscard]] const Value& request() const { return request_; }
  // The path the caller requested (not the full URL).
  [[nodiscard]] const std::string& request_url() const { return request_url_; }
  // The effective URL after followed redirects; "" when the snapshot has none.
  [[nodiscard]] const std::string& url();
  // The status of the final answer. Throws KeyError when the snapshot has no "HTTP_CODE".
  [[nodiscard]] long status_code();
  // True for status 200 (201 gives false).
  [[nodiscard]] bool is_ok() { return status_code() == 200; }
  // The body bytes as received (no content decoding).
  [[nodiscard]] const std::string& content();
  // The body parsed as JSON; null when it is not JSON (empty, invalid UTF-8 ...). A number
  // beyond the range of a double reads as an infinity of its sign. Throws ValueError for
  // any other failure of the reader.
  [[nodiscard]] Value json();
  // Bytes sent in the request body ("SIZE_UPLOAD"); nullopt when the snapshot has none.
  [[nodiscard]] std::optional<double> size_upload() const { return size_upload_; }

  // The header map of the final answer (parsed at first read; an empty map counts as
  // not parsed and is parsed again). Throws ValueError for a malformed header text.
  [[nodiscard]] CaseInsensitiveDict& headers();
  // The redirect targets named by "Location" lines, else the effective URL alone.
  // Throws like headers().
  [[nodiscard]] const std::vector<std::string>& history();
  // Every answer's parsed header block, in arrival order (filled by the parse).
  [[nodiscard]] const std::vector<ParsedHeaderBlock>& headers_history() const { return headers_history_; }

  // The header text split into blocks, one per answer, each a list of its non-empty lines.
  // Throws ValueError when a non-empty text does not start with a status line.
  [[nodiscard]] static std::vector<std::vector<std::string>> split_headers_blocks(std::string_view raw);

 private:
  void take_snapshot(const InfoReader& reader);
  void parse_headers_raw();
  ParsedHeaderBlock parse_header_block(const std::vector<std::string>& block);

  std::string request_url_;
  std::string url_;
  Value request_;
  std::optional<CaseInsensitiveDict> headers_;
  std::string body_output_;
  std::string headers_output_;
  long status_code_ = 0;
  std::vector<std::string> history_;
  std::vector<ParsedHeaderBlock> headers_history_;
  std::optional<double> size_upload_ = 0.0;
  Value response_info_ = Value::object();
};

}  // namespace vclient
