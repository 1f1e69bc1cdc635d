// GzipWriter: writes one gzip member (RFC 1952) to a sink as bytes come in.
//
// The header is ours and fixed: ID 1f 8b, CM 8, FLG 8 with the NUL-terminated name when
// a name is given (else FLG 0 and no name field), MTIME as given (little-endian), XFL 2,
// OS 255. The data is raw deflate at the given level; `finish` ends it with CRC-32 and
// ISIZE. Two ways to deflate, same format: streaming (zlib, default window, memory level
// and strategy: memory stays small whatever the length), or gathering (the input is held
// up to a bound and compressed in one pass at `finish` by a whole-buffer compressor, several
// times faster; an input that outgrows the bound switches to streaming). A gathered input
// that a quick test finds incompressible (random or already compressed bytes) is written
// as stored blocks instead; in one that mixes kinds (files packed together), stretches
// whose bytes look random are stored and the pieces between them compressed, still as
// one deflate stream. A writer given a `GzipWorkspace` gathers in the workspace's kept
// buffers and compresses in pieces of kGzipPieceSize on the workspace's helper threads,
// the pieces joined into that one stream; with helpers it does so in rounds of a few pieces
// per thread as the input comes in, so that it holds one round, not the whole body. Used
// by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "vclient/lib/buffer/byteStream.hpp"

namespace vclient {

// The level of upload bodies. Compressing is most of a first backup's client time: on
// text, the whole-buffer compressor's level 1 runs about six times as fast as level 6 for
// about an eighth more bytes (and zlib's level 1, the fallback past the gather bounds,
// about seven times as fast as its level 6).
inline constexpr int kUploadGzipLevel = 1;
// The most input an upload body gathers before it switches to streaming.
inline constexpr std::size_t kUploadGatherLimit = 16u << 20;
// The most input all gathering writers of the process hold at once, beyond the first
// 256 KiB of each: it keeps a run's memory in check however many workers compress large
// bodies together. A writer that would pass it streams instead.
inline constexpr std::size_t kGatherBudget = 64u << 20;

// The slices that a gathered body is judged by, random or not.
inline constexpr std::size_t kRandomSlice = 4096;
// The most input of one compressed piece of a body whose compression is spread over threads:
// large enough that a cut costs little size, small enough to keep a few threads busy.
inline constexpr std::size_t kGzipPieceSize = 512u << 10;
// The pieces per thread of a round, when a body is compressed in rounds as it comes in: three
// keep the threads of a round evenly busy and start them a third as often as one, while a
// round's input and output stay a few MiB per writer.
inline constexpr std::size_t kGzipRoundPiecesPerThread = 3;

// Whether `slice` looks like random bytes by the spread of its byte values, the bytes past
// its last whole four not counted: 256 times the chance that two counted bytes are equal
// stays near 1 for random bytes (1.06 for 4096 bytes) and lies far above it for text,
// tables and code; below 2 it is random. Counting only some of the bytes would miss tables
// whose bytes repeat with the stride taken (32-bit counters, 16-bit samples, pixels): their
// one spread-out lane looks random alone. False for fewer than four bytes.
[[nodiscard]] bool looks_random(std::string_view slice);

// GzipWorkspace: what the gathering writers of one thread use one after another. The
// gathered input, the compressed pieces and the compressors stay from one body to the
// next, so a body costs no fresh pages to fault in, clear and unmap; they are held until
// the workspace ends (only the bytes a writer holds count against kGatherBudget). With
// helpers, a body is compressed in rounds of (helpers + 1) × kGzipRoundPiecesPerThread
// pieces, each spread over that many threads beside the caller's, started and joined within the writer's call: `write`
// compresses each full round once more input comes, `finish` the last. Without, `finish`
// compresses the whole body. One writer at a time, on one thread.
class GzipWorkspace {
 public:
  explicit GzipWorkspace(std::size_t helpers = 0);
  GzipWorkspace(const GzipWorkspace&) = delete;
  GzipWorkspace& operator=(const GzipWorkspace&) = delete;
  ~GzipWorkspace();

  [[nodiscard]] std::size_t helpers() const noexcept;

  struct Space;

 private:
  friend class GzipWriter;
  std::unique_ptr<Space> space_;
};

class GzipWriter : public ByteSink {
 public:
  // Writes the header to `out` at once. `out` must outlive the writer. `level`: 0..9.
  // `gather_limit` 0 streams from the first byte; otherwise inputs up to that many bytes
  // are gathered and compressed at `finish`, in `workspace` when given (it must outlive the
  // writer). Requires: no other writer alive uses `workspace`.
  // Throws Error when the compressor cannot start or the workspace is in use; errors of
  // `out` pass through.
  GzipWriter(ByteSink& out, const std::optional<std::string>& name, std::uint32_t mtime,
             int level = 9, std::size_t gather_limit = 0, GzipWorkspace* workspace = nullptr);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override;

  // Compresses `data` into the sink (or holds it while gathering). Throws Error once
  // finished.
  void write(std::string_view data) override;
  // Ends the deflate stream and writes the trailer. Throws Error when already finished.
  void finish();
  [[nodiscard]] bool finished() const noexcept { return finished_; }

  class Gathered;

 private:
  void start_streaming();
  void stream(std::string_view data);
  void pump(int flush);
  [[nodiscard]] bool is_incompressible(std::string_view in) const;
  // Gathers `data` in rounds, compressing each full round; returns what is left to stream
  // (the gather bound or the budget passed).
  std::string_view gather_in_rounds(std::string_view data);
  // Compresses the round held as blocks that more blocks follow.
  void compress_round();

  ByteSink& out_;
  const int level_;
  const std::size_t gather_limit_;
  std::unique_ptr<GzipWorkspace> own_workspace_;  // gathering without the caller's workspace
  GzipWorkspace* workspace_ = nullptr;  // set when gathering: the caller's or own_workspace_
  std::unique_ptr<Gathered> gathered_;  // set while gathering
  std::size_t round_ = 0;               // gathering in rounds of this much input; 0: at once
  std::size_t gathered_in_ = 0;         // the input taken while gathering in rounds
  bool streaming_ = false;
  z_stream z_{};
  std::uint32_t crc_ = 0;
  std::uint32_t isize_ = 0;
  bool finished_ = false;
};

}  // namespace vclient
