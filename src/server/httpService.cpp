/*
 * Puts httplib in front of a `Router`. Catch-all handlers copy each httplib request into an
 * `HttpRequest`, call `dispatch` and copy the answer back, so matching paths is left to the
 * router. A connection occupies one detached thread of `ThreadPerConnection`, which means that
 * `dispatch` and the access log can run on several threads at once. `bind` has to succeed before
 * `listen`, which blocks while the server runs.
 */
#include "server/httpService.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "vclient/error.hpp"
#include "vclient/strings.hpp"

namespace vclient::server {
namespace {

// One detached thread per connection; `shutdown` waits until every one has ended.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      // Counted before the thread exists, so `shutdown` cannot see zero while a connection is
      // about to start.
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // A connection's failure ends that connection only.
      }
      std::lock_guard lock(mutex_);
      // Notified with the mutex still held, so the waiter in `shutdown` cannot return, and let the
      // queue be destroyed, before this thread is done with its members.
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mutex_
};

std::string access_line(const httplib::Request& req, const httplib::Response& res) {
  std::time_t now = std::time(nullptr);
  // The reentrant form, as several connection threads may build log lines at once and `localtime`
  // shares one static buffer.
  std::tm local{};
  ::localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y %H:%M:%S", &local);
  return strprintf("%s - - [%s] \"%s %s %s\" %d %zu", req.remote_addr.c_str(), when,
                   req.method.c_str(), req.target.c_str(), req.version.c_str(), res.status,
                   res.body.size());
}

}  // namespace

HttpService::HttpService(const Router& router, AccessLog access_log)
    : router_(router), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new ThreadPerConnection; };
  // SO_REUSEADDR only: a port that another socket holds stays taken.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_logger([log = std::move(access_log)](const httplib::Request& req,
                                                    const httplib::Response& res) {
    if (log) log(access_line(req, res));
  });
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method;
    // The target stays undecoded and keeps its query; the router splits it before decoding.
    request.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // The transport adds these for its own use; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    HttpResponse response = router_.dispatch(request);
    res.status = response.status;
    for (const auto& [name, value] : response.headers) res.set_header(name, value);
    // A response with a follow-up goes out through a content provider, because the provider's
    // releaser runs after the write. Its `bool` (whether sending succeeded) is ignored, so `done`
    // runs after a failed write too. The shared pointer keeps the body alive until then.
    if (response.after_sent) {
      auto body = std::make_shared<std::string>(std::move(response.body));
      res.set_content_provider(
          body->size(), response.content_type,
          [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            sink.write(body->data() + offset, length);
            return true;
          },
          [done = std::move(response.after_sent)](bool) { done(); });
    } else {
      res.set_content(response.body, response.content_type.c_str());
    }
  };
  // Not `.`, which in this regex grammar does not match the line breaks that a decoded path may
  // hold.
  const std::string any = R"([\s\S]*)";
  // httplib sends HEAD requests through the GET handlers too.
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Patch(any, handle);
  server_->Delete(any, handle);
  server_->Options(any, handle);
}

// Defined here, where `httplib::Server` is complete: `unique_ptr` needs the full type to delete
// it.
HttpService::~HttpService() = default;

void HttpService::bind(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw IOError("cannot listen on " + host + ": no free port", 0);
    return;
  }
  if (!server_->bind_to_port(host, port)) {
    throw IOError(strprintf("cannot listen on %s:%d: address in use or unavailable",
                            host.c_str(), port),
                  0);
  }
  port_ = port;
}

void HttpService::listen() {
  if (!server_->listen_after_bind()) {
    // A stop before the loop started also ends here; only a running server that fails is an error.
    if (server_->is_running()) throw IOError("the web server failed", 0);
  }
}

void HttpService::stop() { server_->stop(); }

}  // namespace vclient::server
