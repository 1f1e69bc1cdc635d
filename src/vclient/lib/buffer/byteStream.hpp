// The small byte-stream interfaces that upload bodies, file ranges and archives share.
//
// `ReadStream` is anything read forwards in pieces (a file range, an upload body);
// `ByteSink` is anything that takes bytes in order (a spool, a compressor, a memory
// stream); `MemoryStream` is an in-memory, seekable, growable byte stream. None of them
// is locked: each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vclient {

// A stream read forwards.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Returns up to `size` bytes from the current position; fewer only at the end, empty
  // bytes at the end (and for a `size` of 0 unless the stream says otherwise).
  // Throws IOError when the underlying read fails.
  virtual std::string read(std::size_t size) = 0;
};

// A destination of bytes, written in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends `data`. Throws IOError when the bytes cannot be stored.
  virtual void write(std::string_view data) = 0;
};

// An in-memory byte stream: writes go at the position (overwriting, then growing), reads
// come from the position. Starts empty at position 0 unless given a content.
class MemoryStream : public ReadStream, public ByteSink {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string content) : data_(std::move(content)) {}

  std::string read(std::size_t size) override;
  void write(std::string_view data) override;
  // Moves the position; a position beyond the end is allowed (a later write fills the gap
  // with NUL bytes).
  void seek(std::uint64_t pos) noexcept { pos_ = pos; }
  [[nodiscard]] std::uint64_t tell() const noexcept { return pos_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return data_.size(); }
  // The whole content, whatever the position.
  [[nodiscard]] const std::string& getvalue() const noexcept { return data_; }
  // Empties the stream, back at position 0; the room its content took is kept.
  void clear() noexcept {
    data_.clear();
    pos_ = 0;
  }
  // Moves the whole content out, leaving the stream empty at position 0.
  [[nodiscard]] std::string take() noexcept {
    pos_ = 0;
    return std::exchange(data_, std::string());
  }

 private:
  std::string data_;
  std::uint64_t pos_ = 0;
};

}  // namespace vclient
