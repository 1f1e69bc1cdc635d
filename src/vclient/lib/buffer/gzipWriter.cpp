#include "vclient/lib/buffer/gzipWriter.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <libdeflate.h>

#include "vclient/cHandle.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/buffer/deflateBlocks.hpp"
#include "vclient/lib/spreadWork.hpp"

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
bool incompressible(std::string_view in, libdeflate_compressor* fast) {
  constexpr std::size_t kSlice = 16384;
  constexpr std::size_t kSlices = 4;
  if (in.size() < kSlices * kSlice) return false;
  char out[kSlice + 1024];
  std::size_t kept = 0;
  for (std::size_t i = 0; i < kSlices; ++i) {
    const std::size_t at = (in.size() - kSlice) / (kSlices - 1) * i;
    const std::size_t n =
        libdeflate_deflate_compress(fast, in.data() + at, kSlice, out, sizeof out);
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

// Compressors of one level, handed to the threads that compress the pieces of a body: a
// compressor is used by one thread at a time, and kept for the next piece and body.
class CompressorPool {
 public:
  explicit CompressorPool(int level) : level_(level) {}

  // A compressor of the pool's level, the caller's until given back. Throws Error when none
  // can be made.
  Compressor take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Compressor c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    Compressor c(libdeflate_alloc_compressor(level_));
    if (!c) throw Error("gzip: compressor: cannot start");
    return c;
  }
  void give_back(Compressor c) {
    const std::lock_guard lock(mutex_);
    idle_.push_back(std::move(c));
  }
  [[nodiscard]] int level() const noexcept { return level_; }

 private:
  const int level_;
  std::mutex mutex_;
  std::vector<Compressor> idle_;  // guarded by mutex_
};

// A compressor taken from a pool for one scope.
class PooledCompressor {
 public:
  explicit PooledCompressor(CompressorPool& pool) : pool_(pool), c_(pool.take()) {}
  PooledCompressor(const PooledCompressor&) = delete;
  PooledCompressor& operator=(const PooledCompressor&) = delete;
  ~PooledCompressor() { pool_.give_back(std::move(c_)); }
  [[nodiscard]] libdeflate_compressor* get() const noexcept { return c_.get(); }

 private:
  CompressorPool& pool_;
  Compressor c_;
};

// A stretch of a gathered body and how it goes into the deflate stream.
struct Piece {
  std::size_t begin, end;
  bool raw;              // stored as it is
  std::size_t slot = 0;  // compressed: where its output goes in the output buffer
  std::size_t size = 0;  // compressed: the length of its output
};

// The stretches of `in`: those that look random (kRawRun bytes or more) raw, the rest to
// compress, cut into pieces of at most `piece_limit` bytes. `random[i]` is the verdict of
// slice i.
std::vector<Piece> plan_pieces(std::size_t size, const std::vector<unsigned char>& random,
                               std::size_t piece_limit) {
  constexpr std::size_t kRawRun = 2 * kRandomSlice;
  std::vector<Piece> runs;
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
  for (std::size_t at = 0, i = 0; at < size; at += kRandomSlice, ++i) {
    const std::size_t end = std::min(size, at + kRandomSlice);
    if (random[i]) {
      if (raw_end != at) raw_begin = at;
      raw_end = end;
      continue;
    }
    if (raw_end == at) close_raw();
    add(at, end, false);
  }
  if (raw_end == size) close_raw();
  std::vector<Piece> pieces;
  for (const Piece& run : runs) {
    const std::size_t len = run.end - run.begin;
    const std::size_t parts = run.raw ? 1 : (len + piece_limit - 1) / piece_limit;
    for (std::size_t k = 0; k < parts; ++k)
      pieces.push_back({run.begin + len * k / parts, run.begin + len * (k + 1) / parts, run.raw});
  }
  return pieces;
}

// Deflates `in` in pieces: stretches that look random as stored blocks, the rest by the
// whole-buffer compressor, all in one stream, its last block final when `final` says so
// (else the stream ends on a byte boundary and more blocks may follow). The slices are
// judged and the pieces compressed on the caller's thread and `space.helpers` more.
template <class Space>
void deflate_in_pieces(ByteSink& out, std::string_view in, Space& space, Final final = Final::yes) {
  constexpr std::size_t kSlicesPerStep = 64;
  const std::size_t slices = (in.size() + kRandomSlice - 1) / kRandomSlice;
  std::vector<unsigned char> random(slices);
  const SpreadOptions options{space.helpers, 1};
  spread_work((slices + kSlicesPerStep - 1) / kSlicesPerStep,
              [&](std::size_t step) {
                const std::size_t last = std::min(slices, (step + 1) * kSlicesPerStep);
                for (std::size_t i = step * kSlicesPerStep; i < last; ++i)
                  random[i] = looks_random(in.substr(i * kRandomSlice, kRandomSlice)) ? 1 : 0;
              },
              options);
  // One piece per stretch on one thread: each cut costs a little size and a walk of the
  // piece's blocks.
  const std::size_t piece_limit = space.helpers > 0 ? kGzipPieceSize : in.size();
  std::vector<Piece> pieces = plan_pieces(in.size(), random, piece_limit);
  CompressorPool& pool = *space.compressors;
  std::size_t output_size = 0;
  {
    const PooledCompressor sizer(pool);
    for (Piece& piece : pieces) {
      if (piece.raw) continue;
      piece.slot = output_size;
      output_size += libdeflate_deflate_compress_bound(sizer.get(), piece.end - piece.begin) + 8;
    }
  }
  // Sized to what the pieces need, in steps so that rounds of about one size map it once.
  constexpr std::size_t kOutputStep = 64u << 10;
  if (!space.output || space.output->size() < output_size)
    space.output.emplace((output_size + kOutputStep - 1) / kOutputStep * kOutputStep);
  char* const output = space.output->data();
  const auto compress = [&](std::size_t i) {
    Piece& piece = pieces[i];
    if (piece.raw) return;
    const PooledCompressor compressor(pool);
    auto* slot = reinterpret_cast<unsigned char*>(output + piece.slot);
    const std::size_t room =
        libdeflate_deflate_compress_bound(compressor.get(), piece.end - piece.begin);
    std::size_t n = libdeflate_deflate_compress(compressor.get(), in.data() + piece.begin,
                                                piece.end - piece.begin, slot, room);
    if (n == 0) throw Error("gzip: compressor: output larger than its bound");
    if (i + 1 != pieces.size() || final == Final::no) n = make_open_ended(slot, n);
    piece.size = n;
  };
  spread_work(pieces.size(), compress, options);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (piece.raw) {
      write_stored(out, in.substr(piece.begin, piece.end - piece.begin),
                   i + 1 == pieces.size() ? final : Final::no);
    } else {
      out.write(std::string_view(output + piece.slot, piece.size));
    }
  }
}

}  // namespace

bool looks_random(std::string_view slice) {
  // Four tables, so that consecutive counts do not wait for each other. (Loading eight
  // bytes at a time and shifting them out, or stopping once the first half holds enough
  // equal pairs, measured slower.)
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
    const std::uint64_t c =
        std::uint64_t{counts[0][b]} + counts[1][b] + counts[2][b] + counts[3][b];
    pairs += c * c;
  }
  return pairs * 256 < 2 * std::uint64_t{n} * n;
}

namespace {

std::atomic<std::size_t>& gathered_total() {
  static std::atomic<std::size_t> total{0};
  return total;
}

}  // namespace

// What a workspace keeps from one body to the next.
struct GzipWorkspace::Space {
  std::optional<Pages> input;   // the gathered input
  std::optional<Pages> output;  // the compressed pieces
  std::optional<CompressorPool> compressors;
  std::size_t helpers = 0;
  bool in_use = false;
};

GzipWorkspace::GzipWorkspace(std::size_t helpers) : space_(std::make_unique<Space>()) {
  space_->helpers = helpers;
}

GzipWorkspace::~GzipWorkspace() = default;

std::size_t GzipWorkspace::helpers() const noexcept { return space_->helpers; }

// The input held while gathering, and its share of the process's budget.
class GzipWriter::Gathered {
 public:
  // `round`: the most input held at once when compressing in rounds, else 0.
  Gathered(GzipWorkspace::Space& space, std::size_t round) : space_(space) {
    if (!space_.input || space_.input->size() < round)
      space_.input.emplace(std::max(kFirst, round));
  }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() { gathered_total().fetch_sub(reserved_); }

  // Adds `data`; false (and nothing added) when `limit` or the budget would be passed.
  [[nodiscard]] bool append(std::string_view data, std::size_t limit) {
    const std::size_t len = len_ + data.size();
    if (len > limit || !reserve(len)) return false;
    Pages& pages = *space_.input;
    if (len > pages.size()) {
      std::size_t size = pages.size();
      while (size < len) size *= 2;
      pages.grow(size, len_);
    }
    std::memcpy(pages.data() + len_, data.data(), data.size());
    len_ = len;
    return true;
  }
  [[nodiscard]] std::string_view view() const noexcept { return {space_.input->data(), len_}; }
  // Drops the input held (once compressed); its share of the budget stays taken.
  void clear() noexcept { len_ = 0; }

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

  GzipWorkspace::Space& space_;
  std::size_t len_ = 0;
  std::size_t reserved_ = 0;
};

GzipWriter::GzipWriter(ByteSink& out, const std::optional<std::string>& name, std::uint32_t mtime,
                       int level, std::size_t gather_limit, GzipWorkspace* workspace)
    : out_(out), level_(level), gather_limit_(level >= 1 ? gather_limit : 0) {
  if (gather_limit_ > 0) {
    if (!workspace) {
      own_workspace_ = std::make_unique<GzipWorkspace>();
      workspace = own_workspace_.get();
    }
    GzipWorkspace::Space& space = *workspace->space_;
    if (space.in_use) throw Error("gzip: workspace: already used by another writer");
    if (space.compressors && space.compressors->level() != level_) space.compressors.reset();
    if (!space.compressors) space.compressors.emplace(level_);
    // With helpers, a body is compressed in rounds of a few pieces as it comes in, so
    // that only one round's input and output are held; without, in one pass at the end.
    round_ =
        space.helpers > 0 ? (space.helpers + 1) * kGzipRoundPiecesPerThread * kGzipPieceSize : 0;
    gathered_ = std::make_unique<Gathered>(space, round_);
    space.in_use = true;
    workspace_ = workspace;
  } else {
    start_streaming();
  }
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
  gathered_.reset();
  if (workspace_) workspace_->space_->in_use = false;
}

bool GzipWriter::is_incompressible(std::string_view in) const {
  CompressorPool& pool = *workspace_->space_->compressors;
  if (pool.level() == 1) {
    const PooledCompressor fast(pool);
    return incompressible(in, fast.get());
  }
  const Compressor fast(libdeflate_alloc_compressor(1));
  return fast && incompressible(in, fast.get());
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
  if (gathered_ && round_ > 0) {
    data = gather_in_rounds(data);
    if (data.empty()) return;
  } else if (gathered_ && gathered_->append(data, gather_limit_)) {
    return;
  }
  if (gathered_) {
    // Too long to hold: stream what was held, then the rest; stored blocks when what was
    // held does not compress.
    start_streaming();
    if (is_incompressible(gathered_->view())) deflateParams(&z_, 0, Z_DEFAULT_STRATEGY);
    stream(gathered_->view());
    gathered_.reset();
  }
  stream(data);
}

std::string_view GzipWriter::gather_in_rounds(std::string_view data) {
  if (data.size() > gather_limit_ - gathered_in_) return data;
  while (!data.empty()) {
    // A full round is compressed only once more input comes, so that `finish` always
    // has the last round to end the stream with.
    if (gathered_->view().size() == round_) compress_round();
    const std::size_t n = std::min(data.size(), round_ - gathered_->view().size());
    if (!gathered_->append(data.substr(0, n), round_)) break;
    gathered_in_ += n;
    data.remove_prefix(n);
  }
  return data;
}

void GzipWriter::compress_round() {
  // Random stretches are told by their slices and stored: the test of a few compressed
  // samples is left to the last round, where it spares a small body the slices.
  deflate_in_pieces(out_, gathered_->view(), *workspace_->space_, Final::no);
  gathered_->clear();
}

void GzipWriter::finish() {
  if (finished_) throw Error("gzip: writer: already finished");
  if (gathered_ && gathered_->view().empty()) {
    // zlib ends an empty stream in two bytes, the whole-buffer compressor in five.
    gathered_.reset();
    start_streaming();
  }
  if (gathered_ && is_incompressible(gathered_->view())) {
    // Stored as it is: deflate would spend its time to gain nothing.
    write_stored(out_, gathered_->view());
    gathered_.reset();
  } else if (gathered_) {
    // Files packed together (an archive) may mix text and random contents: the random
    // stretches are stored, not run through the compressor.
    deflate_in_pieces(out_, gathered_->view(), *workspace_->space_);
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
