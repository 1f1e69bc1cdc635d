// The downloads of ConnectionManager: `get_file` (inflated on the fly into a temporary
// file that replaces the target only when complete) and `get_stream_file`.
#include <curl/curl.h>
#include <zlib.h>

#include <string_view>
#include <vector>

#include "vclient/lib/fileIo.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"

namespace vclient {
namespace {

// The inflating writer of one attempt: inflates each received chunk (gzip or zlib,
// detected from the header) into the file `file`.
class InflatingWriter {
 public:
  InflatingWriter(AtomicFileWriter& file, logging::Logger& logger) : file_(file), logger_(logger) {
    if (inflateInit2(&zs_, 32 + 15) != Z_OK) throw Error("connectionManager: cannot start inflating");
  }
  ~InflatingWriter() { inflateEnd(&zs_); }
  InflatingWriter(const InflatingWriter&) = delete;
  InflatingWriter& operator=(const InflatingWriter&) = delete;

  // libcurl's write callback. Every chunk counts as taken unless the file write fails.
  static size_t callback(char* data, size_t size, size_t count, void* self) {
    auto& w = *static_cast<InflatingWriter*>(self);
    const size_t n = size * count;
    try {
      w.take(data, n);
      return n;
    } catch (...) {
      w.error_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  // True once the compressed stream ended without an inflate error.
  [[nodiscard]] bool complete() const { return finished_ && error_text_.empty(); }
  [[nodiscard]] const std::exception_ptr& error() const { return error_; }

 private:
  void take(char* data, size_t n) {
    if (finished_) return;  // bytes after the end of the compressed stream are ignored
    if (!error_text_.empty()) {
      logger_.error("Error unzipping " + error_text_);
      return;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(n);
    do {
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      file_.write(std::string_view(reinterpret_cast<const char*>(out_.data()), out_.size() - zs_.avail_out));
      if (rc == Z_STREAM_END) {
        finished_ = true;
        return;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_text_ = zs_.msg ? zs_.msg : zError(rc);
        logger_.error("Error unzipping " + error_text_);
        return;
      }
      if (rc == Z_BUF_ERROR) return;  // no progress possible: wait for the next chunk
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
  }

  AtomicFileWriter& file_;
  logging::Logger& logger_;
  z_stream zs_{};
  std::vector<unsigned char> out_ = std::vector<unsigned char>(256 * 1024);
  bool finished_ = false;
  std::string error_text_;
  std::exception_ptr error_;
};

std::string with_query(std::string full_url, const Value& data) {
  if (data.is_object() && !data.empty()) full_url += "?" + net::form_encode(data);
  return full_url;
}

}  // namespace

void ConnectionManager::get_file(const std::string& url, const std::string& filename, const Value& data) {
  retry("get_file", options_.retry, [&] { get_file_once(url, filename, data); });
}

void ConnectionManager::get_file_once(const std::string& url, const std::string& filename, const Value& data) {
  CURL* h = handle_->easy.get();
  const std::string full_url = with_query(get_full_url(url), data);

  net::CurlList list;
  if (request_fails()) {
    list.reset(curl_slist_append(nullptr, "vserver-bug-active: 1"));
    if (!list) throw Error("connectionManager: out of memory");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");

  // 0600, beside the target; renamed over it only after a complete 200 body.
  AtomicFileWriter file(filename, 0600, ".download");
  InflatingWriter writer(file, logger);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &InflatingWriter::callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &writer);
  net::HeaderWatch watch;  // keeps no header text: only guards redirects
  long status = 0;
  {
    net::TransferScope scope(h);
    status = net::perform_transfer(h, handle_->error_buffer, watch, writer.error(), "GET", full_url);
  }
  if (status != 200) throw ServerApiException(status, "GET", net::mask_secrets(full_url));
  if (!writer.complete())
    throw Error("connectionManager: GET " + net::mask_secrets(full_url) +
                ": the body did not inflate completely; " + filename + " left unchanged");
  file.commit();
}

std::unique_ptr<ResponseStream> ConnectionManager::get_stream_file(const std::string& url, const Value& data) {
  return retry("get_stream_file", options_.retry, [&] { return get_stream_file_once(url, data); });
}

std::unique_ptr<ResponseStream> ConnectionManager::get_stream_file_once(const std::string& url,
                                                                        const Value& data) {
  const std::string full_url = with_query(get_full_url(url), data);
  ResponseStream::Settings settings;
  settings.connect_timeout = options_.stream_connect_timeout;
  settings.low_speed_limit = options_.stream_low_speed_limit;
  settings.low_speed_time = options_.stream_low_speed_time;
  settings.fault_header = request_fails();
  if (!stream_connections_) stream_connections_ = make_stream_connections();
  settings.connections = stream_connections_;
  auto stream = std::make_unique<ResponseStream>(full_url, settings);
  if (stream->status() < 200 || stream->status() > 299)
    throw ServerApiException(stream->status(), "GET", net::mask_secrets(full_url));
  return stream;
}

}  // namespace vclient
