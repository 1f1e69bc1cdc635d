#include "vclient/lib/buffer/deflateBlocks.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "vclient/error.hpp"

namespace vclient {
namespace {

[[noreturn]] void broken() { throw Error("gzip: compressor: its output does not inflate"); }

constexpr int kMaxBits = 15;
constexpr int kTableBits = 10;

// Bits of the stream, least significant first as deflate packs them.
class BitReader {
 public:
  explicit BitReader(std::string_view s)
      : data_(reinterpret_cast<const unsigned char*>(s.data())), size_(s.size()) {}

  // At least 56 bits from `pos` on; bits past the end read as 0.
  [[nodiscard]] std::uint64_t peek() const noexcept {
    const std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
    if (byte + 8 <= size_) return load(byte) >> (pos_ & 7);
    std::uint64_t v = 0;
    for (std::size_t i = size_; i-- > byte;) v = v << 8 | data_[i];
    return v >> (pos_ & 7);
  }
  // Whether the 8 bytes from the bit at `pos` on lie within the stream.
  [[nodiscard]] bool whole_word_at(std::uint64_t pos) const noexcept {
    return (pos >> 3) + 8 <= size_;
  }
  // The 8 bytes from `byte` on, the first one lowest. Requires: whole_word_at(byte * 8).
  [[nodiscard]] std::uint64_t load(std::size_t byte) const noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, data_ + byte, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }
  void set_pos(std::uint64_t pos) {
    pos_ = pos;
    if (pos_ > std::uint64_t{size_} * 8) broken();
  }
  // The next `n` bits (n <= 32) as a number.
  std::uint32_t take(int n) {
    const auto v = static_cast<std::uint32_t>(peek() & ((std::uint64_t{1} << n) - 1));
    skip(static_cast<unsigned>(n));
    return v;
  }
  void skip(std::uint64_t n) {
    pos_ += n;
    if (pos_ > std::uint64_t{size_} * 8) broken();
  }
  void align() { skip((8 - (pos_ & 7)) & 7); }
  [[nodiscard]] std::uint64_t pos() const noexcept { return pos_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::uint64_t pos_ = 0;
};

// A canonical Huffman code: a table for the codes of up to kTableBits bits, and the counts
// and sorted symbols for the longer ones.
class Huffman {
 public:
  // `lengths[s]`: the code length of symbol s, 0 for none. Throws for an over-subscribed set.
  Huffman(const std::uint8_t* lengths, int n) {
    table_.fill(0);
    count_.fill(0);
    for (int s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = left * 2 - count_[len];
      if (left < 0) broken();
    }
    std::array<int, kMaxBits + 2> offs{};
    for (int len = 1; len <= kMaxBits; ++len) offs[len + 1] = offs[len] + count_[len];
    for (int s = 0; s < n; ++s) {
      if (lengths[s] != 0) symbol_[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    // The codes in canonical order, bits reversed into the order they are read.
    unsigned code = 0;
    int index = 0;
    for (int len = 1; len <= kTableBits; ++len) {
      for (int i = 0; i < count_[len]; ++i, ++code, ++index) {
        unsigned rev = 0;
        for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        const auto entry = static_cast<std::uint16_t>(len << 9 | symbol_[index]);
        for (unsigned at = rev; at < (1u << kTableBits); at += 1u << len) table_[at] = entry;
      }
      code <<= 1;
    }
  }

  // The table entry of the code that `bits` start with: its length << 9 | its symbol, or 0
  // for a code longer than the table holds (then `decode` finds it).
  [[nodiscard]] std::uint16_t entry(std::uint64_t bits) const noexcept {
    return table_[bits & ((1u << kTableBits) - 1)];
  }

  // The next symbol of `in`. Throws for bits that are no code of the set.
  int decode(BitReader& in) const {
    const std::uint64_t bits = in.peek();
    if (const std::uint16_t entry = table_[bits & ((1u << kTableBits) - 1)]) {
      in.skip(entry >> 9);
      return entry & 511;
    }
    // A longer code: bit by bit, as the canonical order gives it.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      const int count = count_[len];
      if (code - count < first) {
        in.skip(static_cast<unsigned>(len));
        return symbol_[index + (code - first)];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    broken();
  }

 private:
  std::array<std::uint16_t, 1u << kTableBits> table_;  // length << 9 | symbol; 0: longer
  std::array<int, kMaxBits + 1> count_;
  std::array<std::uint16_t, 288> symbol_{};
};

constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Skips symbols of a Huffman-coded block while eight bytes remain and the codes are in the
// tables: one load serves several literals, or a length-distance pair (at most 48 bits).
// True when the end-of-block code was skipped; false where a symbol needs `decode`.
bool skip_codes_fast(BitReader& in, const Huffman& lit, const Huffman& dist) {
  std::uint64_t pos = in.pos();
  while (in.whole_word_at(pos)) {
    std::uint64_t bits = in.load(static_cast<std::size_t>(pos >> 3)) >> (pos & 7);
    unsigned avail = 56;
    while (avail >= kTableBits) {
      const std::uint16_t l = lit.entry(bits);
      if (l == 0) {
        in.set_pos(pos);
        return false;
      }
      const unsigned llen = l >> 9;
      const unsigned sym = l & 511;
      if (sym < 256) {
        bits >>= llen;
        avail -= llen;
        pos += llen;
        continue;
      }
      if (sym == 256) {
        in.set_pos(pos + llen);
        return true;
      }
      if (sym > 285) broken();
      const unsigned lextra = kLengthExtra[sym - 257];
      if (avail < llen + lextra + kTableBits + 13) break;  // this pair again after a load
      const std::uint16_t d = dist.entry(bits >> (llen + lextra));
      if (d == 0) {
        in.set_pos(pos);
        return false;
      }
      if ((d & 511) > 29) broken();
      const unsigned n = llen + lextra + (d >> 9) + kDistanceExtra[d & 511];
      bits >>= n;
      avail -= n;
      pos += n;
    }
  }
  in.set_pos(pos);
  return false;
}

// Skips the symbols of a Huffman-coded block up to its end-of-block code.
void skip_codes(BitReader& in, const Huffman& lit, const Huffman& dist) {
  for (;;) {
    if (skip_codes_fast(in, lit, dist)) return;
    // Near the end of the stream, or a code longer than the tables: one symbol.
    const int sym = lit.decode(in);
    if (sym < 256) continue;
    if (sym == 256) return;
    if (sym > 285) broken();
    in.skip(kLengthExtra[sym - 257]);
    const int d = dist.decode(in);
    if (d > 29) broken();
    in.skip(kDistanceExtra[d]);
  }
}

void skip_fixed_block(BitReader& in) {
  static const auto codes = [] {
    std::uint8_t lengths[288 + 30];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    std::memset(lengths + 288, 5, 30);
    return std::array<Huffman, 2>{Huffman(lengths, 288), Huffman(lengths + 288, 30)};
  }();
  skip_codes(in, codes[0], codes[1]);
}

void skip_dynamic_block(BitReader& in) {
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  const int nlen = static_cast<int>(in.take(5)) + 257;
  const int ndist = static_cast<int>(in.take(5)) + 1;
  const int ncode = static_cast<int>(in.take(4)) + 4;
  if (nlen > 286 || ndist > 30) broken();
  std::uint8_t lengths[286 + 30] = {};
  for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  const Huffman code_lengths(lengths, 19);
  std::memset(lengths, 0, 19);
  for (int i = 0; i < nlen + ndist;) {
    const int sym = code_lengths.decode(in);
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    int repeat = 0;
    if (sym == 16) {
      if (i == 0) broken();
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.take(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.take(3));
    } else {
      repeat = 11 + static_cast<int>(in.take(7));
    }
    if (i + repeat > nlen + ndist) broken();
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (lengths[256] == 0) broken();  // no end-of-block code
  skip_codes(in, Huffman(lengths, nlen), Huffman(lengths + nlen, ndist));
}

}  // namespace

DeflateEnd find_deflate_end(std::string_view stream) {
  BitReader in(stream);
  for (;;) {
    const std::uint64_t start = in.pos();
    const std::uint32_t header = in.take(3);
    switch (header >> 1) {
      case 0: {
        in.align();
        const std::uint32_t len = in.take(16);
        if (in.take(16) != (~len & 0xFFFF)) broken();
        in.skip(std::uint64_t{len} * 8);
        break;
      }
      case 1: skip_fixed_block(in); break;
      case 2: skip_dynamic_block(in); break;
      default: broken();
    }
    if (header & 1) return {start, in.pos()};
  }
}

std::size_t make_open_ended(unsigned char* data, std::size_t size) {
  const DeflateEnd end =
      find_deflate_end(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::uint64_t padding = std::uint64_t{size} * 8 - end.end_bit;
  if (padding >= 8) broken();
  data[end.last_block_bit >> 3] &= static_cast<unsigned char>(~(1u << (end.last_block_bit & 7)));
  data[size - 1] &= static_cast<unsigned char>(0xFFu >> padding);
  // A stored block's header (three 0 bits) in the padding, or in one more byte; then LEN 0
  // and NLEN 0xFFFF.
  if (padding < 3) data[size++] = 0;
  for (const unsigned char c : {0x00, 0x00, 0xFF, 0xFF}) data[size++] = c;
  return size;
}

}  // namespace vclient
