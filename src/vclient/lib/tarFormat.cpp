/*
 * Builds the bytes that surround a member's data in a tar stream; the data itself is the caller's
 * to write. For each member the order is `tar_header`, the data, then `tar_padding` of its size,
 * and `tar_end` closes the stream from the count written so far. Long names travel as extra
 * members made from the same header block.
 */
#include "vclient/lib/tarFormat.hpp"

#include <algorithm>
#include <cstring>

namespace vclient {
namespace {

// Fills `width` bytes at `field`: octal digits zero-filled to width-1 and a NUL, or the
// GNU base-256 form when the value does not fit.
void put_number(char* field, std::size_t width, std::int64_t value) {
  const std::size_t digits = width - 1;
  // Width 8 leaves 7 digits of 3 bits, so values below 2^21 = 2097152 fit; width 12 takes values
  // below 2^33.
  const bool fits = value >= 0 && (digits >= 21 || static_cast<std::uint64_t>(value) <
                                                       (std::uint64_t{1} << (3 * digits)));
  if (fits) {
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = digits; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[digits] = '\0';
    return;
  }
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(v & 0xFF);
    // Shifting in ones keeps the sign of a negative value in fields wider than eight bytes.
    v = value < 0 ? (v >> 8) | (std::uint64_t{0xFF} << 56) : v >> 8;
  }
  field[0] = static_cast<char>(value < 0 ? 0xFF : 0x80);
}

void put_text(char* field, std::size_t width, const std::string& text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::string header_block(const TarMember& m) {
  std::string b(kTarBlockSize, '\0');
  char* h = b.data();
  put_text(h + 0, 100, m.name);
  put_number(h + 100, 8, m.mode);
  put_number(h + 108, 8, m.uid);
  put_number(h + 116, 8, m.gid);
  put_number(h + 124, 12, static_cast<std::int64_t>(m.size));
  put_number(h + 136, 12, m.mtime);
  h[156] = m.type;
  put_text(h + 157, 100, m.linkname);
  std::memcpy(h + 257, "ustar  ", 8);  // GNU magic "ustar " and version " \0"
  put_text(h + 265, 32, m.uname);
  put_text(h + 297, 32, m.gname);
  put_number(h + 329, 8, m.devmajor);
  put_number(h + 337, 8, m.devminor);
  // The checksum counts its own field as eight blanks, so they go in before the sum. The largest
  // sum, 512 * 255 = 130560, fits six octal digits.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  put_number(h + 148, 7, sum);  // six digits and a NUL ...
  h[155] = ' ';                 // ... then a blank
  return b;
}

// A GNU long-name ('L') or long-link ('K') member carrying `text` whole.
std::string long_member(const std::string& text, char type) {
  TarMember l;
  l.name = "././@LongLink";
  l.mode = 0;
  l.type = type;
  l.size = text.size() + 1;
  std::string out = header_block(l);
  out += text;
  out += '\0';
  out += tar_padding(l.size);
  return out;
}

}  // namespace

std::string tar_header(const TarMember& m) {
  std::string out;
  // The long members must precede the header they belong to, which itself keeps the first 100
  // bytes.
  if (m.linkname.size() > 100) out += long_member(m.linkname, 'K');
  if (m.name.size() > 100) out += long_member(m.name, 'L');
  out += header_block(m);
  return out;
}

std::string tar_padding(std::uint64_t size) {
  const std::uint64_t rest = size % kTarBlockSize;
  return std::string(rest == 0 ? 0 : kTarBlockSize - rest, '\0');
}

std::string tar_end(std::uint64_t written) {
  // With 9728 bytes written, `total` is 10752 and `rest` 512: 1024 + 9728 NULs follow, making
  // 20480, two records.
  const std::uint64_t total = written + 2 * kTarBlockSize;
  const std::uint64_t rest = total % kTarRecordSize;
  return std::string(2 * kTarBlockSize + (rest == 0 ? 0 : kTarRecordSize - rest), '\0');
}

}  // namespace vclient
