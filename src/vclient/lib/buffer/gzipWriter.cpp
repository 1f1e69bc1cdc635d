#include "vclient/lib/buffer/gzipWriter.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <utility>
#include <vector>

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

  // Grows to at least `size` bytes, keeping the first `keep` bytes (the address changes). New
  // pages and a copy rather than mremap: the copy costs little beside compressing the bytes,
  // and tools that watch memory between threads follow mmap and munmap, not a moved mapping.
  void grow(std::size_t size, std::size_t keep) {
    Pages bigger(size);
    std::memcpy(bigger.data_, data_, keep);
    std::swap(data_, bigger.data_);
    std::swap(size_, bigger.size_);
  }

 private:
  std::size_t size_;
  char* data_ = nullptr;
};

using Compressor = CHandle<libdeflate_compressor, ::libdeflate_free_compressor>;

// Whether `in` looks like data that deflate cannot shrink (random or already compressed):
// a few slices spread over it, compressed at the fastest level, keep at least 97 % of
// their size. Costs a small fraction of compressing the whole.
bool incompressible(std::string_view in) {
  constexpr std::size_t kSlice = 16384;
  constexpr std::size_t kSlices = 4;
  if (in.size() < kSlices * kSlice) return false;
  const Compressor fast(libdeflate_alloc_compressor(1));
  if (!fast) return false;
  char out[kSlice + 1024];
  std::size_t kept = 0;
  for (std::size_t i = 0; i < kSlices; ++i) {
    const std::size_t at = (in.size() - kSlice) / (kSlices - 1) * i;
    const std::size_t n =
        libdeflate_deflate_compress(fast.get(), in.data() + at, kSlice, out, sizeof out);
    kept += n == 0 ? kSlice : n;
  }
  return kept * 100 >= kSlices * kSlice * 97;
}

enum class Final { no, yes };

// `in` as deflate stored blocks (RFC 1951, 3.2.4), the last one final when `final` says so.
void write_stored(ByteSink& out, std::string_view in, Final final = Final::yes) {
  constexpr std::size_t kMax = 65535;
  do {
    const std::size_t n = in.size() < kMax ? in.size() : kMax;
    const bool last = n == in.size() && final == Final::yes;
    const char header[5] = {static_cast<char>(last ? 1 : 0), static_cast<char>(n & 0xFF),
                            static_cast<char>(n >> 8), static_cast<char>(~n & 0xFF),
                            static_cast<char>((~n >> 8) & 0xFF)};
    out.write(std::string_view(header, sizeof header));
    out.write(in.substr(0, n));
    in.remove_prefix(n);
  } while (!in.empty());
}

// Whether a slice looks like random bytes by the spread of its byte values, every byte
// counted: 256 times the chance that two bytes are equal stays near 1 for random bytes
// (1.06 for 4096 bytes) and lies far above it for text, tables and code. Counting only
// some of the bytes would miss tables whose bytes repeat with the stride taken (32-bit
// counters, 16-bit samples, pixels): their one spread-out lane looks random alone.
bool looks_random(std::string_view slice) {
  // Four tables, so that consecutive counts do not wait for each other.
  std::uint32_t counts[4][256] = {};
  const auto* p = reinterpret_cast<const unsigned char*>(slice.data());
  const std::size_t n = slice.size() / 4 * 4;
  for (std::size_t i = 0; i < n; i += 4) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
    ++counts[3][p[i + 3]];
  }
  if (n == 0) return false;
  std::uint64_t pairs = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint64_t c = std::uint64_t{counts[0][b]} + counts[1][b] + counts[2][b] + counts[3][b];
    pairs += c * c;
  }
  return pairs * 256 < 2 * std::uint64_t{n} * n;
}

// Makes the complete deflate stream in `data[0, size)` one that more blocks may follow:
// clears the final-block bit of its last block and ends it with an empty stored block, as
// a sync flush does. Finds that block by inflating the stream block by block. `data` has
// room for 5 more bytes; returns the new size. Throws Error for a stream that does not
// inflate.
std::size_t make_open_ended(unsigned char* data, std::size_t size) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw Error("gzip: compressor: cannot start");
  unsigned char junk[65536];
  z.next_in = data;
  z.avail_in = static_cast<uInt>(size);
  std::size_t header_byte = 0;  // where the header of the block to come starts
  unsigned header_bit = 0;
  unsigned padding = 0;  // unused bits of the last byte
  for (;;) {
    z.next_out = junk;
    z.avail_out = sizeof junk;
    const int rc = inflate(&z, Z_BLOCK);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && z.avail_in == 0)) {
      inflateEnd(&z);
      throw Error("gzip: compressor: its output does not inflate");
    }
    if ((z.data_type & 128) == 0) continue;  // output full, the block goes on
    const auto unused = static_cast<unsigned>(z.data_type & 7);
    if (z.data_type & 64) {  // after the final block
      padding = unused;
      break;
    }
    const auto used = static_cast<std::size_t>(z.next_in - data);
    header_byte = unused != 0 ? used - 1 : used;
    header_bit = unused != 0 ? 8 - unused : 0;
  }
  inflateEnd(&z);
  data[header_byte] &= static_cast<unsigned char>(~(1u << header_bit));
  data[size - 1] &= static_cast<unsigned char>(0xFFu >> padding);
  // A stored block's header (three 0 bits) in the padding, or in one more byte; then
  // LEN 0 and NLEN 0xFFFF.
  if (padding < 3) data[size++] = 0;
  for (const unsigned char c : {0x00, 0x00, 0xFF, 0xFF}) data[size++] = c;
  return size;
}

// Deflates `in` in runs: stretches that look random (kRawRun bytes or more) as stored
// blocks, the rest by the whole-buffer compressor at `level`, all in one stream.
void deflate_in_runs(ByteSink& out, std::string_view in, int level) {
  constexpr std::size_t kSlice = 4096;
  constexpr std::size_t kRawRun = 2 * kSlice;
  struct Run {
    std::size_t begin, end;
    bool raw;
  };
  std::vector<Run> runs;
  const auto add = [&runs](std::size_t begin, std::size_t end, bool raw) {
    if (!runs.empty() && runs.back().raw == raw)
      runs.back().end = end;
    else
      runs.push_back({begin, end, raw});
  };
  std::size_t raw_begin = 0;
  std::size_t raw_end = 0;
  const auto close_raw = [&] {
    if (raw_end - raw_begin >= kRawRun) {
      add(raw_begin, raw_end, true);
    } else if (raw_end > raw_begin) {
      add(raw_begin, raw_end, false);
    }
  };
  for (std::size_t at = 0; at < in.size(); at += kSlice) {
    const std::size_t end = std::min(in.size(), at + kSlice);
    if (looks_random(in.substr(at, end - at))) {
      if (raw_end != at) raw_begin = at;
      raw_end = end;
      continue;
    }
    if (raw_end == at) close_raw();
    add(at, end, false);
  }
  if (raw_end == in.size()) close_raw();
  const Compressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw Error("gzip: compressor: cannot start");
  std::size_t longest = 0;
  for (const Run& run : runs) {
    if (!run.raw) longest = std::max(longest, run.end - run.begin);
  }
  Pages deflated(libdeflate_deflate_compress_bound(compressor.get(), longest) + 8);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string_view piece = in.substr(runs[i].begin, runs[i].end - runs[i].begin);
    const Final final = i + 1 == runs.size() ? Final::yes : Final::no;
    if (runs[i].raw) {
      write_stored(out, piece, final);
      continue;
    }
    std::size_t n = libdeflate_deflate_compress(compressor.get(), piece.data(), piece.size(),
                                                deflated.data(), deflated.size() - 8);
    if (n == 0) throw Error("gzip: compressor: output larger than its bound");
    if (final == Final::no)
      n = make_open_ended(reinterpret_cast<unsigned char*>(deflated.data()), n);
    out.write(std::string_view(deflated.data(), n));
  }
}

std::atomic<std::size_t>& gathered_total() {
  static std::atomic<std::size_t> total{0};
  return total;
}

}  // namespace

// The input held while gathering, and its share of the process's budget.
class GzipWriter::Gathered {
 public:
  Gathered() : pages_(kFirst) {}
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { gathered_total().fetch_sub(reserved_); }

  // Adds `data`; false (and nothing added) when `limit` or the budget would be passed.
  [[nodiscard]] bool append(std::string_view data, std::size_t limit) {
    const std::size_t len = len_ + data.size();
    if (len > limit || !reserve(len)) return false;
    if (len > pages_.size()) {
      std::size_t size = pages_.size();
      while (size < len) size *= 2;
      pages_.grow(size, len_);
    }
    std::memcpy(pages_.data() + len_, data.data(), data.size());
    len_ = len;
    return true;
  }
  [[nodiscard]] std::string_view view() const noexcept { return {pages_.data(), len_}; }

 private:
  static constexpr std::size_t kFirst = 256u << 10;
  static constexpr std::size_t kStep = 1u << 20;

  // Takes budget for holding `len` bytes, in steps of kStep.
  bool reserve(std::size_t len) {
    if (len <= kFirst + reserved_) return true;
    const std::size_t more = (len - kFirst - reserved_ + kStep - 1) / kStep * kStep;
    std::size_t total = gathered_total().load();
    do {
      if (total + more > kGatherBudget) return false;
    } while (!gathered_total().compare_exchange_weak(total, total + more));
    reserved_ += more;
    return true;
  }

  Pages pages_;
  std::size_t len_ = 0;
  std::size_t reserved_ = 0;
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
  if (gathered_ && gathered_->append(data, gather_limit_)) return;
  if (gathered_) {
    // Too long to hold: stream what was held, then the rest; stored blocks when what was
    // held does not compress.
    start_streaming();
    if (incompressible(gathered_->view())) deflateParams(&z_, 0, Z_DEFAULT_STRATEGY);
    stream(gathered_->view());
    gathered_.reset();
  }
  stream(data);
}

void GzipWriter::finish() {
  if (finished_) throw Error("gzip: writer: already finished");
  if (gathered_ && gathered_->view().empty()) {
    // zlib ends an empty stream in two bytes, the whole-buffer compressor in five.
    gathered_.reset();
    start_streaming();
  }
  if (gathered_ && incompressible(gathered_->view())) {
    // Stored as it is: deflate would spend its time to gain nothing.
    write_stored(out_, gathered_->view());
    gathered_.reset();
  } else if (gathered_) {
    // Files packed together (an archive) may mix text and random contents: the random
    // stretches are stored, not run through the compressor.
    deflate_in_runs(out_, gathered_->view(), level_);
    gathered_.reset();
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
