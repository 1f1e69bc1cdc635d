// FileObj: a read-only byte range [start, end) of one regular file.
//
// The file is opened (non-blocking, regular files only) when the range is made and
// closed when the object is destroyed; there is no seek and no close: users read the
// range from its start to its end. Used by the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vclient/lib/buffer/byteStream.hpp"

namespace vclient {

// Opens `path` for reading raw bytes without ever blocking (a FIFO put in place of a
// file does not hang the caller) and returns the descriptor. Throws IOError when the
// open fails or when the entry is not a regular file (EISDIR for a directory, EINVAL
// for anything else).
[[nodiscard]] int open_regular_file(const std::string& path);

class FileObj : public ReadStream {
 public:
  // Opens `filename` and positions it at `start`. An `end` of 0 or below means the
  // file's size at this moment; any other `end` stays as passed, even beyond the file.
  // Throws IOError when the file cannot be opened or is not a regular file.
  explicit FileObj(const std::string& filename, std::int64_t start = 0, std::int64_t end = 0);
  FileObj(FileObj&& other) noexcept;
  FileObj& operator=(FileObj&& other) noexcept;
  FileObj(const FileObj&) = delete;
  FileObj& operator=(const FileObj&) = delete;
  ~FileObj() override;

  // Up to `size` bytes of what is left of the range; a `size` of 0, or one larger than
  // what is left, asks for the rest. The position advances by the granted count even
  // when the file ends sooner (then fewer bytes come back). Throws IOError on a failed
  // read.
  std::string read(std::size_t size = 0) override;
  // Like `read` with a `size` of at least 1, into `dst`; returns the count delivered.
  std::size_t read_into(char* dst, std::size_t size);
  // The file offset of the next byte (not relative to `start`).
  [[nodiscard]] std::int64_t tell() const noexcept { return pos_; }
  // `end` - `start`, whatever was read and whatever the file now holds.
  [[nodiscard]] std::int64_t len() const noexcept { return end_ - start_; }

 private:
  std::string filename_;
  int fd_ = -1;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t pos_ = 0;
};

}  // namespace vclient
