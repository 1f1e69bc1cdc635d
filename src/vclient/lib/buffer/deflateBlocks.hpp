// The block layout of a raw deflate stream (RFC 1951), found without inflating it.
//
// Compressed pieces of one body are joined into a single deflate stream: each piece but the
// last must end with a block that is not final. `find_deflate_end` walks a complete stream
// block by block, decoding the Huffman codes only to skip them (no output is made, so it
// runs several times as fast as inflating), and `make_open_ended` turns such a stream into
// one that more blocks may follow. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vclient {

// Bit positions in a deflate stream, counted from bit 0 of its first byte.
struct DeflateEnd {
  std::uint64_t last_block_bit = 0;  // where the header of the final block starts
  std::uint64_t end_bit = 0;         // the first bit after the final block
};

// The start of the final block of the complete stream `stream` and its end. Throws Error
// "gzip: compressor: its output does not inflate" for a stream that ends before its final
// block, holds a reserved block type, a stored length that does not match its complement,
// a code set that is over-subscribed or a code that is not in its set.
[[nodiscard]] DeflateEnd find_deflate_end(std::string_view stream);

// Makes the complete stream in `data[0, size)` one that more blocks may follow: clears the
// final-block bit of its last block and ends it with an empty stored block, as a sync flush
// does. `data` has room for 5 more bytes; returns the new size. Throws like
// `find_deflate_end`, and for a stream followed by a whole unused byte.
std::size_t make_open_ended(unsigned char* data, std::size_t size);

}  // namespace vclient
