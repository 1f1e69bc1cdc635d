#include "vclient/lib/buffer/gzipWriter.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include <libdeflate.h>

#include "vclient/cHandle.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Anonymous pages of at least `size` bytes. Mapped apart from the heap so that a body's
// buffers go back to the system when the body is done (a large heap block freed by one of
// many threads may stay in its arena); pages never written cost no memory.
class Pages {
 public:
  explicit Pages(std::size_t size) : size_(size == 0 ? 1 : size) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw Error(std::string("gzip: buffer: ") + std::strerror(errno));
    data_ = static_cast<char*>(p);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { ::munmap(data_, size_); }

  [[nodiscard]] char* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Grows to at least `size` bytes, keeping the content (the address may change).
  void grow(std::size_t size) {
    void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw Error(std::string("gzip: buffer: ") + std::strerror(errno));
    data_ = static_cast<char*>(p);
    size_ = size;
  }

 private:
  std::size_t size_;
  char* data_ = nullptr;
};

using Compressor = CHandle<libdeflate_compressor, ::libdeflate_free_compressor>;

}  // namespace

// The input held while gathering.
class GzipWriter::Gathered {
 public:
  Gathered() : pages_(kFirst) {}

  void append(std::string_view data) {
    if (len_ + data.size() > pages_.size()) {
      std::size_t size = pages_.size();
      while (size < len_ + data.size()) size *= 2;
      pages_.grow(size);
    }
    std::memcpy(pages_.data() + len_, data.data(), data.size());
    len_ += data.size();
  }
  [[nodiscard]] std::string_view view() const noexcept { return {pages_.data(), len_}; }

 private:
  static constexpr std::size_t kFirst = 256u << 10;
  Pages pages_;
  std::size_t len_ = 0;
};

GzipWriter::GzipWriter(ByteSink& out, const std::optional<std::string>& name, std::uint32_t mtime,
                       int level, std::size_t gather_limit)
    : out_(out), level_(level), gather_limit_(level >= 1 ? gather_limit : 0) {
  if (gather_limit_ > 0)
    gathered_ = std::make_unique<Gathered>();
  else
    start_streaming();
  std::string header = {'\x1f', '\x8b', '\x08', static_cast<char>(name ? 8 : 0)};
  put_le32(header, mtime);
  header += '\x02';
  header += '\xff';
  if (name) {
    header += *name;
    header += '\0';
  }
  out_.write(header);
}

GzipWriter::~GzipWriter() {
  if (streaming_) deflateEnd(&z_);
}

void GzipWriter::start_streaming() {
  if (deflateInit2(&z_, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("gzip: compressor: cannot start");
  streaming_ = true;
}

void GzipWriter::pump(int flush) {
  unsigned char buf[65536];
  int rc = Z_OK;
  do {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    rc = deflate(&z_, flush);
    if (rc == Z_STREAM_ERROR) throw Error("gzip: compressor: stream error");
    const std::size_t have = sizeof buf - z_.avail_out;
    if (have > 0) out_.write(std::string_view(reinterpret_cast<char*>(buf), have));
  } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

void GzipWriter::stream(std::string_view data) {
  // Feed in pieces that fit avail_in even for very large writes.
  std::size_t left = data.size();
  const char* p = data.data();
  while (left > 0) {
    const std::size_t n = left > (1u << 30) ? (1u << 30) : left;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    pump(Z_NO_FLUSH);
    p += n;
    left -= n;
  }
}

void GzipWriter::write(std::string_view data) {
  if (finished_) throw Error("gzip: writer: already finished");
  // An empty view's data may be null: nothing to add.
  if (data.empty()) return;
  crc_ = libdeflate_crc32(crc_, data.data(), data.size());
  isize_ += static_cast<std::uint32_t>(data.size());
  if (gathered_ && gathered_->view().size() + data.size() > gather_limit_) {
    // Too long to hold: stream what was held, then the rest.
    start_streaming();
    stream(gathered_->view());
    gathered_.reset();
  }
  if (gathered_)
    gathered_->append(data);
  else
    stream(data);
}

void GzipWriter::finish() {
  if (finished_) throw Error("gzip: writer: already finished");
  if (gathered_ && gathered_->view().empty()) {
    // zlib ends an empty stream in two bytes, the whole-buffer compressor in five.
    gathered_.reset();
    start_streaming();
  }
  if (gathered_) {
    const std::string_view in = gathered_->view();
    const Compressor compressor(libdeflate_alloc_compressor(level_));
    if (!compressor) throw Error("gzip: compressor: cannot start");
    Pages deflated(libdeflate_deflate_compress_bound(compressor.get(), in.size()));
    const std::size_t n = libdeflate_deflate_compress(compressor.get(), in.data(), in.size(),
                                                      deflated.data(), deflated.size());
    if (n == 0) throw Error("gzip: compressor: output larger than its bound");
    gathered_.reset();
    out_.write(std::string_view(deflated.data(), n));
  } else {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    pump(Z_FINISH);
  }
  finished_ = true;
  std::string trailer;
  put_le32(trailer, crc_);
  put_le32(trailer, isize_);
  out_.write(trailer);
}

}  // namespace vclient
