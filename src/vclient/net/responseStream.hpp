// The open body of a streamed download (the restore stream): read in order, as it arrives.
//
// A `ResponseStream` owns a libcurl handle of its own, driven only while the reader asks
// for bytes: at most about 1 MiB is held in memory; beyond that the transfer is paused
// until the reader catches up. Built by `ConnectionManager::get_stream_file` once the final
// answer's status and headers have arrived. Streams made with the same `StreamConnections`
// reuse its open connections and TLS sessions: a stream read to its end leaves its
// connection there for the next one. Used by one thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vclient/lib/buffer/byteStream.hpp"

namespace vclient {

// The connections and TLS sessions kept between the streams of one transfer client. Shared
// by the streams made with it (each holds it while it lives); all of them must be used by
// one thread.
class StreamConnections;

// Throws Error when libcurl cannot make the shared state.
[[nodiscard]] std::shared_ptr<StreamConnections> make_stream_connections();

class ResponseStream : public ReadStream {
 public:
  struct Settings {
    long connect_timeout = 30;   // seconds
    long low_speed_limit = 1;    // bytes per second ...
    long low_speed_time = 300;   // ... below that for this many seconds fails the transfer
    bool fault_header = false;   // send "vserver-bug-active: True"
    // Where the connection comes from and goes back to; null: a connection of its own.
    std::shared_ptr<StreamConnections> connections;
  };

  // Starts a GET of `full_url` and waits for the final answer's status and headers.
  // Throws TransferError / RedirectRefused when the transfer fails before that.
  ResponseStream(const std::string& full_url, const Settings& settings);
  ~ResponseStream() override;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Exactly `size` bytes of the body (waiting for them), fewer only at its end or when the
  // transfer breaks with bytes in hand; empty once the body is done. Throws TransferError
  // or RedirectRefused when the transfer broke and no byte is left (time-out, connection
  // cut short).
  std::string read(std::size_t size) override;

  // The status of the final answer (after followed redirects).
  [[nodiscard]] long status() const { return status_; }
  // The most body bytes held in memory at one time so far.
  [[nodiscard]] std::uint64_t max_buffered() const { return max_buffered_; }

  struct State;

 private:
  // One round of the transfer: lets libcurl work, then, when that brought no body bytes,
  // waits up to a second for the socket.
  void pump();
  void fail_if_failed() const;

  std::unique_ptr<State> state_;
  long status_ = 0;
  std::uint64_t max_buffered_ = 0;
};

}  // namespace vclient
