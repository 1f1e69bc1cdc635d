/*
 * Opens a regular file and reads a byte range of it, noticing when it is no longer the file
 * examined earlier. `open_content` compares device, inode and type with the recorded stamp;
 * `check_unchanged` compares size and modification time as they stand when it is called, so it
 * belongs after the reads it vouches for. A `FileObj` ties these together: it opens on
 * construction, and its reads move `pos_` from `start_` towards `end_`.
 */
#include "vclient/files/fileObj.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace vclient {
namespace {

struct stat fstat_of(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw io_error("fstat", path, errno);
  return st;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) noexcept {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.type = st.st_mode & S_IFMT;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

UniqueFd open_content(const std::string& path, const std::optional<FileStamp>& recorded) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which is then turned away
  // below as not regular. O_NOFOLLOW concerns only the last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // ELOOP under O_NOFOLLOW: a link stands where the recorded file was.
    if (err == ELOOP && recorded) {
      throw FileChangedError("open: " + path + ": file changed since it was examined (now a link)");
    }
    throw io_error("open", path, err);
  }
  UniqueFd owned(fd);
  // Asks the descriptor, not the path, so a rename after the open cannot change the answer.
  const struct stat st = fstat_of(fd, path);
  if (recorded && (st.st_dev != recorded->dev || st.st_ino != recorded->ino ||
                   (st.st_mode & S_IFMT) != recorded->type)) {
    throw FileChangedError("open: " + path +
                           ": file changed since it was examined (another file is there now)");
  }
  if (S_ISDIR(st.st_mode)) throw io_error("open", path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw IOError("open: " + path + ": not a regular file", EINVAL);
  // Regular files never block; drop the flag so reads behave plainly.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

void check_unchanged(int fd, const std::string& path, const FileStamp& recorded) {
  const struct stat st = fstat_of(fd, path);
  if (st.st_size != recorded.size || st.st_mtim.tv_sec != recorded.mtime.tv_sec ||
      st.st_mtim.tv_nsec != recorded.mtime.tv_nsec) {
    throw FileChangedError("read: " + path +
                           ": file changed while it was read (size or modification time moved)");
  }
}

FileObj::FileObj(const std::string& filename, std::int64_t start, std::int64_t end)
    : FileObj(filename, std::nullopt, start, end) {}

FileObj::FileObj(const std::string& filename, const FileStamp& recorded, std::int64_t start,
                 std::int64_t end)
    : FileObj(filename, std::optional<FileStamp>(recorded), start, end) {}

FileObj::FileObj(const std::string& filename, const std::optional<FileStamp>& recorded,
                 std::int64_t start, std::int64_t end)
    : filename_(filename),
      recorded_(recorded),
      fd_(open_content(filename, recorded)),
      start_(start),
      end_(end),
      pos_(start) {
  if (::lseek(fd_.get(), start, SEEK_SET) < 0) throw io_error("seek", filename, errno);
  // An `end` of 0 or less means the size at this moment; bytes appended later are not read.
  if (end_ <= 0) end_ = fstat_of(fd_.get(), filename).st_size;
}

std::size_t FileObj::read_into(char* dst, std::size_t size) {
  // With start 10 and end 30, two reads of 15 are granted 15 and 5 bytes, and a third gets 0.
  const std::int64_t left = std::max<std::int64_t>(end_ - pos_, 0);
  const std::int64_t granted = std::min<std::int64_t>(static_cast<std::int64_t>(size), left);
  pos_ += granted;
  return read_full(fd_.get(), dst, static_cast<std::size_t>(granted), filename_);
}

std::string FileObj::read(std::size_t size) {
  const std::int64_t left = std::max<std::int64_t>(end_ - pos_, 0);
  // A size of 0 asks for all that is left, so the string can be as large as the rest of the range.
  if (size == 0 || static_cast<std::int64_t>(size) > left) size = static_cast<std::size_t>(left);
  std::string out(size, '\0');
  if (size == 0) return out;
  out.resize(read_into(out.data(), size));
  return out;
}

void FileObj::check_unchanged() const {
  // Without a recorded stamp there is nothing to compare, and the call does nothing.
  if (recorded_) vclient::check_unchanged(fd_.get(), filename_, *recorded_);
}

}  // namespace vclient
