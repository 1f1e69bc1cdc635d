// Upload bodies: what the transfer client streams as a request body.
//
// `StreamBuffer` is the abstract body: `read(size)` pulls the next bytes, `rewind()`
// starts again from the first byte, `len()` gives the body's total length. A body gives
// the same bytes after every `rewind`, so a retried request resends it unchanged.
// `StringBuffer` is a body over a byte string held in memory (JSON texts, archives);
// `GzipFileBuffer` (gzipFileBuffer.hpp) is the gzip body over a file's content.
// A body is built, streamed and released by one thread; nothing in it is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vclient/lib/buffer/byteStream.hpp"

namespace vclient {

class StreamBuffer : public ReadStream {
 public:
  StreamBuffer() = default;
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;
  ~StreamBuffer() override = default;

  // Up to `size` bytes from the current position, advancing it; fewer only at the end,
  // empty bytes once the body is used up. Throws IOError when the body's storage fails.
  std::string read(std::size_t size) override = 0;
  // Goes back to the first byte.
  virtual void rewind() = 0;
  // The number of bytes the body gives from its first byte to its end.
  [[nodiscard]] virtual std::uint64_t len() const = 0;
};

// A body over a byte string; its length is the string's length in bytes.
class StringBuffer : public StreamBuffer {
 public:
  explicit StringBuffer(std::string string) : data_(std::move(string)) {}

  std::string read(std::size_t size) override;
  void rewind() override { pos_ = 0; }
  [[nodiscard]] std::uint64_t len() const override { return data_.size(); }

 private:
  const std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace vclient
