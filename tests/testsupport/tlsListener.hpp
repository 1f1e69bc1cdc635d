// Test helper: the TLS listener under the test servers (the scripted test backup server and
// the server stand-in). It listens on 127.0.0.1, accepts connections, completes the TLS
// handshake with a test certificate and hands each session to a callback on a thread of its
// own. `stop` ends the accept loop, shuts every live connection down and joins the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "testsupport/testCa.hpp"

typedef struct ssl_st SSL;

namespace vclient::testing {

class TlsListener {
 public:
  struct Callbacks {
    // Serves one session (handshake done); `number` counts connections from 1. The session
    // is shut down and freed after it returns; whatever it throws ends that connection.
    std::function<void(SSL* ssl, int number)> serve;
    // Called when a handshake fails; may be empty.
    std::function<void()> handshake_failed;
  };

  // Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error, its message
  // starting with `name`, when the certificate cannot be loaded or the port not bound.
  // `read_ahead_bytes` > 0: each session reads ahead up to that many bytes from its socket at
  // once (many TLS records per read, for servers that take large bodies).
  TlsListener(const std::string& name, const ServerCertificate& certificate, uint16_t port,
              Callbacks callbacks, std::size_t read_ahead_bytes = 0);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Idempotent; from any thread but a session's own.
  void stop();
  [[nodiscard]] int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vclient::testing
