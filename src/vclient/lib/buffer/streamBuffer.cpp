/*
 * Reads and writes byte strings held in memory, each call starting at a position that it then
 * advances by the bytes moved.
 */
#include "vclient/lib/buffer/streamBuffer.hpp"

#include <algorithm>

namespace vclient {

std::string MemoryStream::read(std::size_t size) {
  if (pos_ >= data_.size()) return {};
  const std::size_t n = std::min<std::uint64_t>(size, data_.size() - pos_);
  std::string out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

void MemoryStream::write(std::string_view data) {
  // The zero fill also keeps the subtraction below from wrapping.
  if (pos_ > data_.size()) data_.resize(pos_, '\0');
  // With 10 bytes held and the position at 8, writing 5 replaces 2 and appends 3.
  const std::size_t overlap = std::min<std::uint64_t>(data.size(), data_.size() - pos_);
  data_.replace(pos_, overlap, data.substr(0, overlap));
  data_.append(data.substr(overlap));
  pos_ += data.size();
}

std::string StringBuffer::read(std::size_t size) {
  if (pos_ >= data_.size()) return {};
  const std::size_t n = std::min(size, data_.size() - pos_);
  std::string out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

}  // namespace vclient
