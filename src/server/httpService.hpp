// The HTTP transport of the local web service: listens on one address, hands every request to
// a `Router` and writes its answer. Each connection is served on a thread of its own, so a
// long request (a registration) never holds up the others.
//
// `stop` may be called from a request's thread (the shutdown route calls it once its answer
// is written): the accept loop then ends and `listen` returns once the connection threads
// still running have finished. Threads: `bind` and `listen` on one thread; `stop` and the
// router from any.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/router.hpp"

namespace httplib {
class Server;
}

namespace vclient::server {

class HttpService {
 public:
  // Receives one line per answered request (client, request line, status, size).
  using AccessLog = std::function<void(const std::string& line)>;

  // `router` must outlive the service.
  HttpService(const Router& router, AccessLog access_log);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Binds `host`:`port` (0: any free port) without sharing the port with another socket.
  // Throws IOError when the address cannot be bound (a port already taken included).
  void bind(const std::string& host, int port);
  // The bound port. Requires: `bind` succeeded.
  [[nodiscard]] int port() const { return port_; }
  // Serves until `stop`. Throws IOError when the server fails.
  void listen();
  // Ends a running accept loop; safe from any thread once `listen` runs (a stop that comes
  // before the loop has started is lost: the shutdown route calls it from inside the loop).
  void stop();

 private:
  const Router& router_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
};

}  // namespace vclient::server
