// Spool: an append-only byte store kept in memory up to a bound, then in an anonymous
// temporary file.
//
// It stays in memory while it holds at most `max_memory` bytes; the write that takes it
// past that moves everything to a file created in the system's temporary directory and
// unlinked at once, so its space is freed when the spool goes. Owns the descriptor.
// Used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vclient/lib/buffer/byteStream.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient {

inline constexpr std::uint64_t kSpoolMaxMemory = 5242880;

class Spool : public ByteSink {
 public:
  // `temp_dir` empty means the system's temporary directory (TMPDIR, else /tmp).
  explicit Spool(std::uint64_t max_memory = kSpoolMaxMemory, std::string temp_dir = {});
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool() override = default;

  // Appends `data`. Throws IOError when the temporary file cannot be made or written.
  void write(std::string_view data) override;
  // Up to `size` bytes from offset `pos`. Throws IOError when the file read fails.
  [[nodiscard]] std::string read_at(std::uint64_t pos, std::size_t size) const;
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Whether the content has moved to the temporary file.
  [[nodiscard]] bool spilled() const noexcept { return fd_.valid(); }

 private:
  void spill();

  const std::uint64_t max_memory_;
  const std::string temp_dir_;
  std::string memory_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace vclient
