// The downloads of ConnectionManager: `get_file` (the body held in memory and inflated
// there at once when it is small enough, else inflated as it arrives, into a temporary
// file that replaces the target only when complete and accepted) and `get_stream_file`.
#include <curl/curl.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "vclient/cHandle.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/lib/spreadWork.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/transferHooks.hpp"
#include "vclient/net/urlTools.hpp"

namespace vclient {
namespace {

// The most compressed bytes an attempt holds in memory; a longer body is inflated as it
// arrives, so that a huge download never needs its size in memory.
constexpr std::size_t kBodyInMemory = 64u << 20;
// The most inflated bytes held in memory (a catalogue of 100,000 entries takes under
// 50 MB). The size comes from the body's gzip trailer, which the server writes: it is only a
// hint, and a larger one is not trusted with memory.
constexpr std::size_t kInflatedInMemory = 128u << 20;
// The slices in which a body held in memory goes through the streaming inflater, as libcurl
// would have handed them over.
constexpr std::size_t kStreamSlice = 16u << 10;

using Decompressor = CHandle<libdeflate_decompressor, ::libdeflate_free_decompressor>;

// The streaming inflater of one attempt: inflates each chunk taken (gzip or zlib, detected
// from the header) into the file `file`.
class InflatingWriter {
 public:
  InflatingWriter(AtomicFileWriter& file, logging::Logger& logger) : file_(file), logger_(logger) {
    if (inflateInit2(&zs_, 32 + 15) != Z_OK) throw Error("connectionManager: cannot start inflating");
  }
  ~InflatingWriter() { inflateEnd(&zs_); }
  InflatingWriter(const InflatingWriter&) = delete;
  InflatingWriter& operator=(const InflatingWriter&) = delete;

  // True once the compressed stream ended without an inflate error.
  [[nodiscard]] bool complete() const { return finished_ && error_text_.empty(); }

  // Inflates `n` bytes into the file. Throws IOError when the file cannot be written.
  void take(const char* data, size_t n) {
    if (finished_) return;  // bytes after the end of the compressed stream are ignored
    if (!error_text_.empty()) {
      logger_.error("Error unzipping " + error_text_);
      return;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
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

  // `take` over `data` in slices of kStreamSlice bytes.
  void take_all(std::string_view data) {
    for (std::size_t at = 0; at < data.size(); at += kStreamSlice)
      take(data.data() + at, std::min(kStreamSlice, data.size() - at));
  }

 private:
  AtomicFileWriter& file_;
  logging::Logger& logger_;
  z_stream zs_{};
  std::vector<unsigned char> out_ = std::vector<unsigned char>(256 * 1024);
  bool finished_ = false;
  std::string error_text_;
};

// Anonymous memory for an inflated content, mapped for it and unmapped with it. Not marked
// for huge pages: on a system that compacts memory for such regions, a fault there could
// stall for a tenth of a second and more.
class InflatedBuffer {
 public:
  // Nothing when the memory cannot be had. `populate`: its pages are made at once (which
  // costs about as long as meeting them one by one later: worth it on another thread).
  static std::optional<InflatedBuffer> make(std::size_t capacity, bool populate = false) {
    const std::size_t span = std::max<std::size_t>(capacity, 1);
    void* base = ::mmap(nullptr, span, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (base == MAP_FAILED) return std::nullopt;
    return InflatedBuffer(base, span, static_cast<char*>(base));
  }
  InflatedBuffer(InflatedBuffer&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), span_(other.span_), data_(other.data_), size_(other.size_) {}
  InflatedBuffer& operator=(InflatedBuffer&&) = delete;
  InflatedBuffer(const InflatedBuffer&) = delete;
  ~InflatedBuffer() {
    if (base_) ::munmap(base_, span_);
  }

  [[nodiscard]] char* data() noexcept { return data_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return span_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  // Sets the content's size and gives the whole pages past it back to the system.
  void set_size(std::size_t size) noexcept {
    size_ = size;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t kept = std::max<std::size_t>((size + page - 1) / page * page, page);
    if (kept < span_ && ::munmap(data_ + kept, span_ - kept) == 0) span_ = kept;
  }

 private:
  InflatedBuffer(void* base, std::size_t span, char* data) : base_(base), span_(span), data_(data) {}

  void* base_;
  std::size_t span_;
  char* data_;
  std::size_t size_ = 0;
};

// The content of `body` when it is one gzip member (bytes after it ignored) whose trailer
// announces at most kInflatedInMemory bytes and that inflates, checked, into that many.
// Nothing otherwise, including when the memory cannot be had: the caller then inflates
// the body as a stream, which reports the faults.
std::optional<InflatedBuffer> inflate_in_memory(std::string_view body, std::optional<InflatedBuffer> prepared) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  if (body.size() < 18 || p[0] != 0x1f || p[1] != 0x8b) return std::nullopt;
  const unsigned char* trailer = p + body.size() - 4;
  const std::uint32_t announced = trailer[0] | (std::uint32_t{trailer[1]} << 8) |
                                  (std::uint32_t{trailer[2]} << 16) | (std::uint32_t{trailer[3]} << 24);
  if (announced > kInflatedInMemory) return std::nullopt;
  const Decompressor decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return std::nullopt;
  if (prepared && prepared->capacity() < announced) prepared.reset();
  std::optional<InflatedBuffer> out = prepared ? std::move(prepared) : InflatedBuffer::make(announced);
  if (!out) return std::nullopt;
  std::size_t used = 0;
  std::size_t made = 0;
  // Never writes past `announced` bytes: a longer content fails with no room left.
  if (libdeflate_gzip_decompress_ex(decompressor.get(), body.data(), body.size(), out->data(), announced,
                                    &used, &made) != LIBDEFLATE_SUCCESS)
    return std::nullopt;
  out->set_size(made);
  return out;
}

// Whether `target` is a 0600 regular file of this user, under no other name, that holds
// exactly `content`. Any doubt (missing, unreadable, another kind or mode, hard links)
// answers no.
bool holds_exactly(const std::string& target, std::string_view content) {
  const int raw = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return false;
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid() || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) != content.size())
    return false;
  try {
    std::vector<char> block(std::min<std::size_t>(content.size() + 1, 1u << 20));
    for (std::size_t at = 0;;) {
      const std::size_t n = read_full(fd.get(), block.data(), block.size(), target);
      if (n == 0) return at == content.size();
      if (n > content.size() - at || std::memcmp(block.data(), content.data() + at, n) != 0) return false;
      at += n;
    }
  } catch (const IOError&) {
    return false;
  }
}

// libcurl's receiver of one attempt's body: holds it in memory up to kBodyInMemory bytes;
// past that, inflates what it held and the rest as a stream into the file.
class BodyReceiver {
 public:
  BodyReceiver(AtomicFileWriter& file, logging::Logger& logger) : file_(file), logger_(logger) {}

  // libcurl's write callback. Every chunk counts as taken unless the file write fails.
  static size_t callback(char* data, size_t size, size_t count, void* self) {
    auto& r = *static_cast<BodyReceiver*>(self);
    const size_t n = size * count;
    try {
      r.take(data, n);
      return n;
    } catch (...) {
      r.error_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  [[nodiscard]] const std::exception_ptr& error() const { return error_; }
  // The streaming inflater once the body outgrew memory; null while it is held.
  [[nodiscard]] InflatingWriter* streaming() { return inflater_ ? &*inflater_ : nullptr; }
  [[nodiscard]] std::string_view body() const { return body_; }

  // After a failed transfer: the body held so far goes through the streaming inflater all
  // the same, which logs what does not inflate as it does for a body that arrives. A failed
  // write of the file is left out: the transfer's own error is the one reported.
  void inflate_held_body() noexcept {
    if (inflater_) return;
    try {
      inflater_.emplace(file_, logger_);
      inflater_->take_all(body_);
    } catch (...) {
    }
    body_ = std::string();
  }

 private:
  void take(const char* data, size_t n) {
    if (!inflater_ && body_.size() + n <= kBodyInMemory) {
      body_.append(data, n);
      return;
    }
    if (!inflater_) {
      inflater_.emplace(file_, logger_);
      inflater_->take_all(body_);
      body_ = std::string();
    }
    inflater_->take(data, n);
  }

  AtomicFileWriter& file_;
  logging::Logger& logger_;
  std::string body_;
  std::optional<InflatingWriter> inflater_;
  std::exception_ptr error_;
};

// Memory for the content of a download held in memory, made on a thread of its own while
// the body arrives: as large as the target it will likely replace plus a little (a
// catalogue grows with each backup), when that fits what is held in memory. A download
// whose content does not fit, or that has no target yet, leaves it unused.
class PreparedBuffer {
 public:
  explicit PreparedBuffer(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > kInflatedInMemory) return;
    const std::size_t capacity = std::min(kInflatedInMemory, size + size / 32 + (1u << 20));
    try {
      thread_ = std::thread([this, capacity] {
        if (auto made = InflatedBuffer::make(capacity, true)) buffer_.emplace(std::move(*made));
      });
    } catch (const std::system_error&) {
      // No thread: the content's memory is made when it is needed, as without one.
    }
  }
  ~PreparedBuffer() {
    if (thread_.joinable()) thread_.join();
  }
  PreparedBuffer(const PreparedBuffer&) = delete;
  PreparedBuffer& operator=(const PreparedBuffer&) = delete;

  // The buffer, once made (nothing when none could be).
  std::optional<InflatedBuffer> take() {
    if (thread_.joinable()) thread_.join();
    return std::move(buffer_);
  }

 private:
  std::optional<InflatedBuffer> buffer_;
  std::thread thread_;
};

std::string with_query(std::string full_url, const Value& data) {
  if (data.is_object() && !data.empty()) full_url += "?" + net::form_encode(data);
  return full_url;
}

}  // namespace

// One attempt's download: the temporary file beside the target, and the inflated content
// when it is held in memory (the file is then still empty).
class ConnectionManager::Download {
 public:
  explicit Download(const std::string& filename) : file(filename, 0600, ".download") {}

  // Checks the content and makes it the target's (see `get_file`).
  void finish(const FileDownloadOptions& options);

  AtomicFileWriter file;  // 0600, renamed over the target only once accepted
  std::optional<InflatedBuffer> content;
};

void ConnectionManager::Download::finish(const FileDownloadOptions& options) {
  if (!content) {
    if (options.check) options.check(DownloadedBody{std::nullopt, file.temp_path()});
    file.commit();
    return;
  }
  const std::string_view bytes = content->view();
  // The same bytes as the target's: nothing to check or write; the unused temporary file
  // goes with `file`. A content that differs usually does so in its first block.
  if (options.keep_identical && holds_exactly(file.target(), bytes)) return;
  // The check reads the content in memory while it goes to disk: neither waits for the other.
  std::exception_ptr write_error;
  std::exception_ptr check_error;
  const auto step = [&](std::size_t i) {
    try {
      if (i == 1) return options.check(DownloadedBody{bytes, {}});
      file.write(bytes);
      if (::fsync(file.fd()) != 0) throw io_error("fsync", file.temp_path(), errno);
    } catch (...) {
      (i == 1 ? check_error : write_error) = std::current_exception();
    }
  };
  spread_work(options.check ? 2 : 1, step, SpreadOptions{1, 1});
  if (check_error) std::rethrow_exception(check_error);
  if (write_error) std::rethrow_exception(write_error);
  file.commit();
}

void ConnectionManager::get_file(const std::string& url, const std::string& filename, const Value& data,
                                 const FileDownloadOptions& options) {
  std::unique_ptr<Download> download =
      retry("get_file", options_.retry, [&] { return get_file_once(url, filename, data); });
  download->finish(options);
}

std::unique_ptr<ConnectionManager::Download> ConnectionManager::get_file_once(const std::string& url,
                                                                             const std::string& filename,
                                                                             const Value& data) {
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

  auto download = std::make_unique<Download>(filename);
  PreparedBuffer prepared(filename);
  BodyReceiver receiver(download->file, logger);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodyReceiver::callback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
  net::HeaderWatch watch;  // keeps no header text: only guards redirects
  long status = 0;
  try {
    {
      net::TransferScope scope(h);
      status = net::perform_transfer(h, handle_->error_buffer, watch, receiver.error(), "GET", full_url);
    }
    if (status != 200) throw ServerApiException(status, "GET", net::mask_secrets(full_url));
  } catch (...) {
    receiver.inflate_held_body();
    throw;
  }
  const auto incomplete = [&] {
    return Error("connectionManager: GET " + net::mask_secrets(full_url) +
                 ": the body did not inflate completely; " + filename + " left unchanged");
  };
  if (InflatingWriter* stream = receiver.streaming()) {
    if (!stream->complete()) throw incomplete();
    return download;
  }
  if (std::optional<InflatedBuffer> inflated = inflate_in_memory(receiver.body(), prepared.take())) {
    download->content.emplace(std::move(*inflated));
    return download;
  }
  // Not one gzip member that inflates at once: the streaming inflater takes it, and names
  // its faults as it does for a body that arrives.
  InflatingWriter writer(download->file, logger);
  writer.take_all(receiver.body());
  if (!writer.complete()) throw incomplete();
  return download;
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
