// GzipFileBuffer: the gzip upload body over a file's content (a whole file or a range).
//
// The whole input is compressed at construction (kUploadGzipLevel, gathered up to
// kUploadGatherLimit; member name "buffer", MTIME the construction time) into a spool that
// stays in memory up to 5242880 compressed bytes and then moves to an anonymous temporary
// file; a retried transfer resends the same bytes without compressing again. Built, streamed and released by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vclient/lib/buffer/spool.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/logger/logging.hpp"

namespace vclient {

class GzipFileBuffer : public StreamBuffer {
 public:
  // Reads `infile` to its end in 65536-byte reads (it is not closed) and compresses it.
  // `clock` gives the header's MTIME; `max_memory` bounds the in-memory spool.
  // Throws IOError when reading `infile` or making the temporary file fails.
  explicit GzipFileBuffer(ReadStream& infile, const logging::Clock& clock = logging::system_now,
                          std::uint64_t max_memory = kSpoolMaxMemory);

  std::string read(std::size_t size) override;
  void rewind() override { pos_ = 0; }
  // The length of the gzip stream in bytes.
  [[nodiscard]] std::uint64_t len() const override { return spool_.size(); }
  // Whether the body lives in the temporary file.
  [[nodiscard]] bool spilled() const noexcept { return spool_.spilled(); }

 private:
  Spool spool_;
  std::uint64_t pos_ = 0;
};

}  // namespace vclient
