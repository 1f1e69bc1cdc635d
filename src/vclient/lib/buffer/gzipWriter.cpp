#include "vclient/lib/buffer/gzipWriter.hpp"

#include "vclient/error.hpp"

namespace vclient {
namespace {

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

GzipWriter::GzipWriter(ByteSink& out, const std::optional<std::string>& name, std::uint32_t mtime,
                       int level)
    : out_(out) {
  if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Error("gzip: compressor: cannot start");
  crc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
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

GzipWriter::~GzipWriter() { deflateEnd(&z_); }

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

void GzipWriter::write(std::string_view data) {
  if (finished_) throw Error("gzip: writer: already finished");
  // zlib reads a null buffer as "start a new CRC": an empty view (whose data may be
  // null) must leave the running value alone.
  if (data.empty()) return;
  crc_ = static_cast<std::uint32_t>(
      crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  isize_ += static_cast<std::uint32_t>(data.size());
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

void GzipWriter::finish() {
  if (finished_) throw Error("gzip: writer: already finished");
  z_.next_in = nullptr;
  z_.avail_in = 0;
  pump(Z_FINISH);
  finished_ = true;
  std::string trailer;
  put_le32(trailer, crc_);
  put_le32(trailer, isize_);
  out_.write(trailer);
}

}  // namespace vclient
