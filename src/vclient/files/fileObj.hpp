// FileObj: a read-only byte range [start, end) of one regular file, and the one way this
// library opens a file's content.
//
// The backup often runs as root over folders that other users can write, so content is
// read only through a descriptor opened without following a final link and without
// blocking, whose identity (device, inode, type) equals what lstat recorded when the
// file's metadata was taken (`FileStamp`). A file replaced since then (by a link, or
// through a parent folder swapped for a link) is refused as changed.
//
// The file is opened when the range is made and closed when the object is destroyed;
// there is no seek and no close: users read the range from its start to its end. Used by
// the thread that made it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vclient/error.hpp"
#include "vclient/lib/buffer/byteStream.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient {

// The file met at a path is not (or no longer) the one whose metadata was taken: another
// file stands there, or its size or modification time moved while it was read. The message
// reads "<operation>: <path>: file changed ...".
class FileChangedError : public ReadError {
 public:
  explicit FileChangedError(const std::string& message) : ReadError(message, 0) {}
};

// What lstat recorded of a file: its identity and the state its content is read against.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // the file-type bits of st_mode
  off_t size = 0;
  struct timespec mtime {};

  [[nodiscard]] static FileStamp of(const struct stat& st) noexcept;
};

// Opens the content of `path` for reading raw bytes: O_NOFOLLOW (a final link is never
// followed), O_NONBLOCK (a FIFO put in place of a file does not hang the caller), then
// fstat. Throws FileChangedError when `recorded` is given and the path is now a link or
// the descriptor's device, inode or type differ from it; IOError when the open fails or
// when the entry is not a regular file (EISDIR for a directory, EINVAL for anything else).
[[nodiscard]] UniqueFd open_content(const std::string& path,
                                    const std::optional<FileStamp>& recorded = std::nullopt);

// Throws FileChangedError unless the open file `fd` still has the recorded size and
// modification time; IOError when fstat fails. `path` names the file in messages only.
void check_unchanged(int fd, const std::string& path, const FileStamp& recorded);

class FileObj : public ReadStream {
 public:
  // Opens `filename` (through `open_content`, checked against `recorded` when given) and
  // positions it at `start`. An `end` of 0 or below means the file's size at this moment;
  // any other `end` stays as passed, even beyond the file.
  // Throws like `open_content`, or IOError when the seek fails.
  explicit FileObj(const std::string& filename, std::int64_t start = 0, std::int64_t end = 0);
  FileObj(const std::string& filename, const FileStamp& recorded, std::int64_t start = 0,
          std::int64_t end = 0);
  FileObj(FileObj&& other) noexcept = default;
  FileObj& operator=(FileObj&& other) noexcept = default;
  FileObj(const FileObj&) = delete;
  FileObj& operator=(const FileObj&) = delete;
  ~FileObj() override = default;

  // Up to `size` bytes of what is left of the range; a `size` of 0, or one larger than
  // what is left, asks for the rest. The position advances by the granted count even
  // when the file ends sooner (then fewer bytes come back). Throws IOError on a failed
  // read.
  std::string read(std::size_t size = 0) override;
  // Like `read` with a `size` of at least 1, into `dst`; returns the count delivered.
  std::size_t read_into(char* dst, std::size_t size);
  // The file offset of the next byte (not relative to `start`).
  [[nodiscard]] std::int64_t tell() const noexcept { return pos_; }
  // `end` - `start`, whatever was read and whatever the file now holds.
  [[nodiscard]] std::int64_t len() const noexcept { return end_ - start_; }
  // For a range opened against a record: throws FileChangedError when the file's size or
  // modification time no longer are the recorded ones (call it after the last read).
  // Without a record it checks nothing.
  void check_unchanged() const;

 private:
  FileObj(const std::string& filename, const std::optional<FileStamp>& recorded,
          std::int64_t start, std::int64_t end);

  std::string filename_;
  std::optional<FileStamp> recorded_;
  UniqueFd fd_;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
  std::int64_t pos_ = 0;
};

}  // namespace vclient
