// The content pipeline: one forward read of a content feeds every job of a list.
//
// `Pipeline::run` reads its input in blocks of at most `JOB_BLOCKSIZE` bytes and hands each
// non-empty block to every job in list order (a job gets a block only after every job before
// it took it); an empty read ends the input. With `gzipped` set the input is a zlib or gzip
// stream (told apart by its header; gzip members may follow one another, and zero bytes
// after the last one are padding, ignored as gzip's own reader does) and the jobs see
// the inflated bytes, again in blocks of `JOB_BLOCKSIZE` bytes, the last one shorter, so
// that they receive exactly what a plain run over the inflated content would give them.
//
// Input: any `InStream` (a forward byte reader; `IStreamReader` and `FdReader` adapt a
// std::istream and a file descriptor). The stream is not closed; it is left where the reads
// left it. The pipeline holds one input block (and one output block when inflating) for
// the run: memory does not grow with the content's size.
//
// Threads: a pipeline, its jobs and its input are used by one thread at a time; nothing in
// them is shared or locked. Several pipelines may run at once on their own jobs and inputs.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vclient/error.hpp"

namespace vclient {

// Size of one read of the pipeline's input (1 MiB).
inline constexpr std::size_t JOB_BLOCKSIZE = 1048576;

// A job of the pipeline: takes the blocks of one content, in order, and keeps its result.
class Job {
 public:
  virtual ~Job() = default;
  // Takes the next block of the content (never called with a block after a failure).
  virtual void update(std::string_view block) = 0;
};

// A forward byte reader: the pipeline's input.
class InStream {
 public:
  virtual ~InStream() = default;
  // Reads at most `size` bytes into `dst` and returns how many; 0 only at the end of the
  // input. Throws on a failed read (an `IOError` for operating-system failures).
  virtual std::size_t read(char* dst, std::size_t size) = 0;
};

// Reads a std::istream. Throws `ReadError` when the stream fails other than at its end.
class IStreamReader : public InStream {
 public:
  explicit IStreamReader(std::istream& in) : in_(in) {}
  std::size_t read(char* dst, std::size_t size) override;

 private:
  std::istream& in_;
};

// Reads an open file descriptor (not owned, not closed), filling each request unless the
// input ends. Throws `ReadError` (with errno) on a failed read. `name` only names the
// input in error messages.
class FdReader : public InStream {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  std::size_t read(char* dst, std::size_t size) override;

 private:
  int fd_;
  std::string name_;
};

// The input of a gzipped run is neither a zlib nor a gzip stream, is damaged, ends
// inside a compressed stream, or holds other bytes than zeros after its padding.
class InflateError : public Error {
 public:
  using Error::Error;
};

class Pipeline {
 public:
  // `jobs`: the jobs to feed, in order; not owned, they must outlive `run`.
  // Requires: no job is null (throws `ValueError`).
  Pipeline(std::vector<Job*> jobs, bool gzipped);

  // Reads `in_stream` to its end and feeds every job. Nothing is caught: a read error, an
  // `InflateError` or a job's error reaches the caller at once, and the jobs' results are
  // then incomplete.
  void run(InStream& in_stream);
  // Same over a std::istream.
  void run(std::istream& in_stream);

  [[nodiscard]] const std::vector<Job*>& jobs() const { return jobs_; }
  [[nodiscard]] bool gzipped() const { return gzipped_; }

 private:
  void feed(std::string_view block);
  void run_plain(InStream& in);
  void run_inflating(InStream& in);

  std::vector<Job*> jobs_;
  bool gzipped_;
};

}  // namespace vclient
