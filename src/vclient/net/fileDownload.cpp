// The downloads of ConnectionManager: `get_file` (inflated on the fly into a temporary
// file that replaces the target only when complete) and `get_stream_file`.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "vclient/net/connectionManager.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"

namespace vclient {
namespace {

// The inflating writer of one attempt: inflates each received chunk (gzip or zlib,
// detected from the header) into the file descriptor `fd`.
class InflatingWriter {
 public:
  InflatingWriter(int fd, logging::Logger& logger) : fd_(fd), logger_(logger) {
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
      write_all(out_.size() - zs_.avail_out);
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

  void write_all(size_t n) {
    const unsigned char* p = out_.data();
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw io_error("write", "download", errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  int fd_;
  logging::Logger& logger_;
  z_stream zs_{};
  std::vector<unsigned char> out_ = std::vector<unsigned char>(256 * 1024);
  bool finished_ = false;
  std::string error_text_;
  std::exception_ptr error_;
};

// A 0600 temporary file beside the target; removed unless committed.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : target_(target) {
    const std::filesystem::path t(target);
    path_ = (t.parent_path() / ("." + t.filename().string() + ".download-XXXXXX")).string();
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) throw io_error("open", path_, errno);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  [[nodiscard]] int fd() const { return fd_; }

  // Flushes the file to disk and renames it over the target.
  void commit() {
    if (::fsync(fd_) != 0) throw io_error("fsync", path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw io_error("close", path_, errno);
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw io_error("rename", target_, errno);
    committed_ = true;
  }

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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
  CURL* h = static_cast<CURL*>(curl_obj_);
  const std::string full_url = with_query(get_full_url(url), data);

  std::unique_ptr<curl_slist, SlistFree> list;
  if (request_fails()) list.reset(curl_slist_append(nullptr, "vserver-bug-active: 1"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POST, 0L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");

  TemporaryFile file(filename);
  InflatingWriter writer(file.fd(), logger);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &InflatingWriter::callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &writer);
  net::HeaderWatch watch;  // keeps no header text: only guards redirects
  watch.handle = h;
  watch.allowed_host = net::url_origin(full_url).host;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &net::HeaderWatch::callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);

  error_buffer_[0] = 0;
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);

  if (writer.error()) std::rethrow_exception(writer.error());
  net::throw_if_redirect_refused(watch);
  if (rc != CURLE_OK) throw_transfer_error(rc, "GET", full_url);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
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
  auto stream = std::make_unique<ResponseStream>(full_url, settings);
  if (stream->status() < 200 || stream->status() > 299)
    throw ServerApiException(stream->status(), "GET", net::mask_secrets(full_url));
  return stream;
}

}  // namespace vclient
