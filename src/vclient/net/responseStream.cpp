#include "vclient/net/responseStream.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "vclient/error.hpp"
#include "vclient/init.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"

namespace vclient {
namespace {
constexpr size_t kHighWater = 1 << 20;  // pause the transfer beyond this many buffered bytes
}  // namespace

class StreamConnections {
 public:
  StreamConnections() : share_(curl_share_init()) {
    if (!share_) throw Error("responseStream: cannot create a connection cache");
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  [[nodiscard]] CURLSH* get() const { return share_.get(); }

 private:
  CHandle<CURLSH, curl_share_cleanup> share_;
};

std::shared_ptr<StreamConnections> make_stream_connections() {
  init_transfer();
  return std::make_shared<StreamConnections>();
}

struct ResponseStream::State {
  // Freed in reverse order: the easy handle (taken out of the multi handle by the
  // destructor's body) goes before its header list and the multi handle, and all of them
  // before the shared connections they may use.
  std::shared_ptr<StreamConnections> connections;
  net::CurlMulti multi;
  net::CurlList headers;
  net::CurlEasy easy;
  bool added = false;  // easy is in multi
  std::string url;
  net::HeaderWatch watch;
  std::string buffer;  // received body bytes not yet read, from `offset` on
  size_t offset = 0;
  uint64_t received = 0;  // body bytes taken so far
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char error_buffer[CURL_ERROR_SIZE] = {};
  uint64_t* max_buffered = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Also runs when the constructor of the stream fails part-way.
  ~State() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }

  [[nodiscard]] size_t available() const { return buffer.size() - offset; }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& s = *static_cast<State*>(self);
    const size_t n = size * count;
    if (s.available() >= kHighWater) {
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this chunk and offers it again later
    }
    try {
      if (s.offset > 0 && s.offset >= s.buffer.size() / 2) {
        s.buffer.erase(0, s.offset);
        s.offset = 0;
      }
      s.buffer.append(data, n);
      s.received += n;
    } catch (...) {
      return 0;  // out of memory: the transfer ends with a write error
    }
    *s.max_buffered = std::max<uint64_t>(*s.max_buffered, s.available());
    return n;
  }
};

ResponseStream::ResponseStream(const std::string& full_url, const Settings& settings)
    : state_(std::make_unique<State>()) {
  init_transfer();
  State& s = *state_;
  s.url = full_url;
  s.max_buffered = &max_buffered_;
  s.multi.reset(curl_multi_init());
  s.easy.reset(curl_easy_init());
  if (!s.multi || !s.easy) throw Error("responseStream: cannot create a transfer handle");
  CURL* h = s.easy.get();
  net::apply_common_options(h);
  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings.low_speed_time);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.error_buffer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  if (settings.connections) {
    s.connections = settings.connections;
    curl_easy_setopt(h, CURLOPT_SHARE, s.connections->get());
  }
  if (settings.fault_header) {
    s.headers.reset(curl_slist_append(nullptr, "vserver-bug-active: True"));
    if (!s.headers) throw Error("responseStream: out of memory");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  s.watch.handle = h;
  s.watch.allowed_host = net::url_origin(full_url).host;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &net::HeaderWatch::callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s.watch);
  if (curl_multi_add_handle(s.multi.get(), h) != CURLM_OK) throw Error("responseStream: cannot start the transfer");
  s.added = true;

  while (!s.watch.final_headers_done && !s.done) pump();
  if (!s.watch.final_headers_done) fail_if_failed();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
}

ResponseStream::~ResponseStream() = default;

void ResponseStream::pump() {
  State& s = *state_;
  const uint64_t received_before = s.received;
  int running = 0;
  curl_multi_perform(s.multi.get(), &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(s.multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      s.done = true;
      s.result = msg->data.result;
    }
  }
  // Waits only when this round brought no body bytes: while the body flows, the next
  // round reads what arrived meanwhile without a wait of its own.
  if (!s.done && !s.paused && running > 0 && s.received == received_before)
    curl_multi_poll(s.multi.get(), nullptr, 0, 1000, nullptr);
}

void ResponseStream::fail_if_failed() const {
  const State& s = *state_;
  net::check_transfer(s.done ? s.result : CURLE_OK, s.error_buffer, s.watch, nullptr, "GET", s.url);
}

std::string ResponseStream::read(std::size_t size) {
  State& s = *state_;
  std::string out;
  while (out.size() < size) {
    if (s.available() == 0) {
      if (s.done) break;
      if (s.paused) {
        s.paused = false;
        curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
      }
      pump();
      continue;
    }
    const size_t n = std::min(size - out.size(), s.available());
    out.append(s.buffer, s.offset, n);
    s.offset += n;
    if (s.offset == s.buffer.size()) {
      s.buffer.clear();
      s.offset = 0;
    }
  }
  // Bytes in hand come first; a failure shows at the next read.
  if (out.empty() && size > 0) fail_if_failed();
  return out;
}

}  // namespace vclient
