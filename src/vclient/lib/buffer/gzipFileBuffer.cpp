/*
 * Compresses the input once into the spool; reads then serve the stored bytes from a movable
 * position.
 */
#include "vclient/lib/buffer/gzipFileBuffer.hpp"

#include <cmath>

#include "vclient/lib/buffer/gzipWriter.hpp"

namespace vclient {

GzipFileBuffer::GzipFileBuffer(ReadStream& infile, const logging::Clock& clock,
                               std::uint64_t max_memory)
    : spool_(max_memory) {
  // Converting through int64 wraps out-of-range times; a direct double-to-uint32 conversion would
  // be undefined.
  const auto mtime = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::floor(clock())));
  GzipWriter gz(spool_, std::string("buffer"), mtime, kUploadGzipLevel, kUploadGatherLimit);
  for (std::string block = infile.read(65536); !block.empty(); block = infile.read(65536))
    gz.write(block);
  // Writes the held input and the CRC and length trailer; the writer's destructor writes neither.
  gz.finish();
}

std::string GzipFileBuffer::read(std::size_t size) {
  std::string out = spool_.read_at(pos_, size);
  pos_ += out.size();
  return out;
}

}  // namespace vclient
