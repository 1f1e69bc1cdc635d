#include "vclient/files/pipeline/pipeline.hpp"

#include <zlib.h>

#include <cerrno>
#include <memory>

#include "vclient/lib/fileIo.hpp"

namespace vclient {

namespace {

// Block buffers are filled before they are read; no need to zero them.
std::unique_ptr<char[]> new_block() { return std::unique_ptr<char[]>(new char[JOB_BLOCKSIZE]); }

// The reading block of a run, kept by its thread for the next run. A block of this size is
// mapped from the system and unmapped when freed; doing that for every small file cost more
// than hashing it (the unmapping interrupts every core that runs one of the process's
// threads).
class ReadBlock {
 public:
  ReadBlock() : block_(spare_ ? std::move(spare_) : new_block()) {}
  ~ReadBlock() {
    if (!spare_) spare_ = std::move(block_);
  }
  ReadBlock(const ReadBlock&) = delete;
  ReadBlock& operator=(const ReadBlock&) = delete;

  [[nodiscard]] char* get() const { return block_.get(); }

 private:
  static thread_local std::unique_ptr<char[]> spare_;
  std::unique_ptr<char[]> block_;
};

thread_local std::unique_ptr<char[]> ReadBlock::spare_;

// zlib's inflater for one run: window bits 15, plus 32 to accept a zlib or a gzip header.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, 15 + 32) != Z_OK) throw InflateError("pipeline: inflate: cannot start");
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates `input`, writing into `out` (capacity JOB_BLOCKSIZE, `fill` bytes used) and
  // calling `full()` each time it is full.
  template <class Full>
  void push(std::string_view input, char* out, std::size_t& fill, Full&& full) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      if (ended_) {
        if (z_.avail_in == 0) return;
        // No member starts with a zero byte: zeros after a member are padding (a stream
        // written to a tape or a block device), ignored to the end of the input.
        if (!padding_ && *z_.next_in == 0) padding_ = true;
        if (padding_) {
          skip_zeros();
          if (z_.avail_in == 0) return;
          throw InflateError("pipeline: inflate: data after the zero padding of the stream");
        }
        // Another gzip member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) throw InflateError("pipeline: inflate: cannot restart");
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out + fill);
      z_.avail_out = static_cast<uInt>(JOB_BLOCKSIZE - fill);
      const int ret = inflate(&z_, Z_NO_FLUSH);
      fill = JOB_BLOCKSIZE - z_.avail_out;
      const bool out_full = z_.avail_out == 0;
      if (ret == Z_STREAM_END) {
        ended_ = true;
      } else if (ret != Z_OK && !(ret == Z_BUF_ERROR && z_.avail_in == 0)) {
        throw InflateError(std::string("pipeline: inflate: ") +
                           (z_.msg != nullptr ? z_.msg : "damaged stream"));
      }
      started_ = true;
      if (out_full) {
        full();
        fill = 0;
        continue;
      }
      if (z_.avail_in == 0 && !ended_) return;
    }
  }

  // Requires the compressed stream to have ended (an input of no bytes at all holds none).
  void finish() const {
    if (started_ && !ended_) throw InflateError("pipeline: inflate: input ends inside the stream");
  }

 private:
  void skip_zeros() {
    while (z_.avail_in > 0 && *z_.next_in == 0) {
      ++z_.next_in;
      --z_.avail_in;
    }
  }

  z_stream z_{};
  bool ended_ = false;
  bool started_ = false;
  bool padding_ = false;  // zero bytes follow the last member
};

// One read of at most a block; a reader that claims more than it was given room for
// would have written past the buffer.
std::size_t read_block(InStream& in, char* block) {
  const std::size_t got = in.read(block, JOB_BLOCKSIZE);
  if (got > JOB_BLOCKSIZE) throw Error("pipeline: read: the input gave more bytes than asked");
  return got;
}

}  // namespace

std::size_t IStreamReader::read(char* dst, std::size_t size) {
  if (size == 0 || in_.eof()) return 0;
  in_.read(dst, static_cast<std::streamsize>(size));
  const auto got = static_cast<std::size_t>(in_.gcount());
  if (in_.bad() || (in_.fail() && !in_.eof())) throw ReadError("pipeline: read: stream failed", EIO);
  return got;
}

std::size_t FdReader::read(char* dst, std::size_t size) {
  try {
    return read_full(fd_, dst, size, name_);
  } catch (const ReadError&) {
    throw;
  } catch (const IOError& e) {
    throw ReadError(e.what(), e.error_number());
  }
}

Pipeline::Pipeline(std::vector<Job*> jobs, bool gzipped) : jobs_(std::move(jobs)), gzipped_(gzipped) {
  for (const Job* job : jobs_) {
    if (job == nullptr) throw ValueError("pipeline: a job is null");
  }
}

void Pipeline::run(std::istream& in_stream) {
  IStreamReader reader(in_stream);
  run(reader);
}

void Pipeline::run(InStream& in_stream) {
  if (gzipped_) {
    run_inflating(in_stream);
  } else {
    run_plain(in_stream);
  }
}

void Pipeline::feed(std::string_view block) {
  for (Job* job : jobs_) job->update(block);
}

void Pipeline::run_plain(InStream& in) {
  const ReadBlock block;
  while (const std::size_t got = read_block(in, block.get())) {
    feed({block.get(), got});
  }
}

void Pipeline::run_inflating(InStream& in) {
  const auto input = new_block();
  const auto output = new_block();
  std::size_t fill = 0;
  Inflater inflater;
  auto deliver_full = [&] { feed({output.get(), JOB_BLOCKSIZE}); };
  while (const std::size_t got = read_block(in, input.get())) {
    inflater.push({input.get(), got}, output.get(), fill, deliver_full);
  }
  inflater.finish();
  if (fill > 0) feed({output.get(), fill});
}

}  // namespace vclient
