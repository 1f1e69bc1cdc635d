// HTTPSHandler: the remote log handler. Posts every record at or above its level to the
// backup server's log endpoint over verified HTTPS, one URL-encoded form per record.
//
// The server's name is resolved once per `setUrl` and pinned, so every post connects to
// that address while TLS still checks the certificate against the name. One post costs the
// logging thread at most 2 seconds; a failed post goes to `handleError` and is dropped.
// Posts are serialised by the handler's lock (taken by `handle`), so a thread that logs
// while another posts waits. `setUrl` may run while a post is under way: the post finishes
// on the former target.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vclient/logger/logging.hpp"
#include "vclient/value.hpp"

namespace vclient {

class HTTPSHandler : public logging::Handler {
 public:
  // Resolves a host name to one IPv4 address in dotted form; throws Error when it cannot.
  using Resolver = std::function<std::string(const std::string& hostname)>;

  struct Options {
    Resolver resolver;             // empty: the system's resolver (first IPv4 address)
    std::function<long()> tz_dec;  // empty: the platform adapter's time-zone offset
  };

  // Aims the handler (see setUrl); no level threshold. Throws what setUrl throws.
  HTTPSHandler(const std::string& host, const std::string& url, const std::string& method = "GET");
  HTTPSHandler(const std::string& host, const std::string& url, const std::string& method,
               Options options);
  ~HTTPSHandler() override;

  // Aims the handler at `host` (a host name or IPv4 address, optionally with a scheme and
  // "://" before it and ":" and a port after it; port 4443 when none is valid) and the path
  // and query `url` (used unchanged). Posts always use HTTPS; `method` is kept in upper case
  // and changes nothing. Throws ValueError for an address without a host name or with a port
  // that is no number, Error when the name does not resolve; the handler then keeps its
  // former target.
  void setUrl(const std::string& host, const std::string& url, const std::string& method = "GET");

  // The fields sent for `record`, in order: tz_dec, name, created, module, message (reduced
  // to ASCII), levelname. A derived handler may return other fields; a list value is sent
  // as one pair per element.
  [[nodiscard]] virtual Value mapLogRecord(const logging::LogRecord& record) const;

  // "address:port" where posts connect.
  [[nodiscard]] std::string host() const;
  // The host name named in the request URL and checked against the certificate.
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string method() const;

 protected:
  // Posts one record; throws Error when the post fails (a status that is no success is no
  // failure). Never logs.
  void emit(const logging::LogRecord& record) override;

 private:
  struct Target;
  [[nodiscard]] std::shared_ptr<const Target> target() const;

  const Options options_;

  mutable std::mutex target_mutex_;
  std::shared_ptr<const Target> target_;  // guarded by target_mutex_
};

// The text of a record's creation time: "%.12g", with ".0" appended when that leaves a
// whole number ("1700000000.0", "1700000000.25").
[[nodiscard]] std::string format_created(double created);

// `text` with every character outside ASCII (each byte of an invalid sequence) as one "?".
[[nodiscard]] std::string reduce_to_ascii(std::string_view text);

// The URL-encoded form of `fields` (an object): key=value pairs joined by "&"; letters,
// digits, "_", "." and "-" as they are, a blank as "+", every other byte as "%XX".
[[nodiscard]] std::string log_form_encode(const Value& fields);

}  // namespace vclient
