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

struct ResponseStream::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  net::HeaderWatch watch;
  std::string buffer;  // received body bytes not yet read, from `offset` on
  size_t offset = 0;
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
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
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
    } catch (...) {
      return 0;  // out of memory: the transfer ends with a write error
    }
    *s.max_buffered = std::max<uint64_t>(*s.max_buffered, s.available());
    return n;
  }
};

ResponseStream::ResponseStream(const std::string& full_url, const Settings& settings)
    : state_(std::make_unique<State>()) {
  init();
  State& s = *state_;
  s.url = full_url;
  s.max_buffered = &max_buffered_;
  s.multi = curl_multi_init();
  s.easy = curl_easy_init();
  if (!s.multi || !s.easy) throw Error("responseStream: cannot create a transfer handle");
  CURL* h = s.easy;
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
  if (settings.fault_header) s.headers = curl_slist_append(nullptr, "vserver-bug-active: True");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  s.watch.handle = h;
  s.watch.allowed_host = net::url_origin(full_url).host;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &net::HeaderWatch::callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s.watch);
  curl_multi_add_handle(s.multi, h);

  while (!s.watch.final_headers_done && !s.done) pump();
  net::throw_if_redirect_refused(s.watch);
  if (!s.watch.final_headers_done) fail_if_failed();
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
}

ResponseStream::~ResponseStream() = default;

void ResponseStream::pump() {
  State& s = *state_;
  int running = 0;
  curl_multi_perform(s.multi, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      s.done = true;
      s.result = msg->data.result;
    }
  }
  if (!s.done && !s.paused && running > 0) curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
}

void ResponseStream::fail_if_failed() const {
  const State& s = *state_;
  if (!s.done || s.result == CURLE_OK) return;
  const std::string detail = s.error_buffer[0] ? s.error_buffer : curl_easy_strerror(s.result);
  throw TransferError(s.result, net::mask_secrets("GET " + s.url + ": (" + std::to_string(s.result) + ", '" +
                                                  detail + "')"));
}

std::string ResponseStream::read(std::size_t size) {
  State& s = *state_;
  while (s.available() == 0 && !s.done) {
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    pump();
  }
  if (s.available() == 0) {
    net::throw_if_redirect_refused(s.watch);
    fail_if_failed();
    return {};
  }
  const size_t n = std::min(size, s.available());
  std::string out = s.buffer.substr(s.offset, n);
  s.offset += n;
  if (s.offset == s.buffer.size()) {
    s.buffer.clear();
    s.offset = 0;
  }
  return out;
}

}  // namespace vclient
