// GzipWriter: writes one gzip member (RFC 1952) to a sink as bytes come in.
//
// The header is ours and fixed: ID 1f 8b, CM 8, FLG 8 with the NUL-terminated name when
// a name is given (else FLG 0 and no name field), MTIME as given (little-endian), XFL 2,
// OS 255. The data is raw deflate at the given level with zlib's default window, memory
// level and strategy; `finish` ends it with CRC-32 and ISIZE. Used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "vclient/lib/buffer/byteStream.hpp"

namespace vclient {

class GzipWriter : public ByteSink {
 public:
  // Writes the header to `out` at once. `out` must outlive the writer.
  // Throws Error when the compressor cannot start; errors of `out` pass through.
  GzipWriter(ByteSink& out, const std::optional<std::string>& name, std::uint32_t mtime,
             int level = 9);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter() override;

  // Compresses `data` into the sink. Throws Error once finished.
  void write(std::string_view data) override;
  // Ends the deflate stream and writes the trailer. Throws Error when already finished.
  void finish();
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  void pump(int flush);

  ByteSink& out_;
  z_stream z_{};
  std::uint32_t crc_ = 0;
  std::uint32_t isize_ = 0;
  bool finished_ = false;
};

}  // namespace vclient
