#include "vclient/files/fileObj.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "vclient/error.hpp"

namespace vclient {

int open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw io_error("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw io_error("fstat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) throw io_error("open", path, EISDIR);
    throw IOError("open: " + path + ": not a regular file", EINVAL);
  }
  // Regular files never block; drop the flag so reads behave plainly.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FileObj::FileObj(const std::string& filename, std::int64_t start, std::int64_t end)
    : filename_(filename), fd_(open_regular_file(filename)), start_(start), end_(end), pos_(start) {
  if (::lseek(fd_, start, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd_);
    throw io_error("seek", filename, err);
  }
  if (end_ <= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      const int err = errno;
      ::close(fd_);
      throw io_error("fstat", filename, err);
    }
    end_ = st.st_size;
  }
}

FileObj::FileObj(FileObj&& other) noexcept
    : filename_(std::move(other.filename_)),
      fd_(std::exchange(other.fd_, -1)),
      start_(other.start_),
      end_(other.end_),
      pos_(other.pos_) {}

FileObj& FileObj::operator=(FileObj&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    filename_ = std::move(other.filename_);
    fd_ = std::exchange(other.fd_, -1);
    start_ = other.start_;
    end_ = other.end_;
    pos_ = other.pos_;
  }
  return *this;
}

FileObj::~FileObj() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileObj::read_into(char* dst, std::size_t size) {
  const std::int64_t left = std::max<std::int64_t>(end_ - pos_, 0);
  const std::int64_t granted = std::min<std::int64_t>(static_cast<std::int64_t>(size), left);
  pos_ += granted;
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(granted)) {
    const ssize_t n = ::read(fd_, dst + got, static_cast<std::size_t>(granted) - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("read", filename_, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string FileObj::read(std::size_t size) {
  const std::int64_t left = std::max<std::int64_t>(end_ - pos_, 0);
  if (size == 0 || static_cast<std::int64_t>(size) > left) size = static_cast<std::size_t>(left);
  std::string out(size, '\0');
  if (size == 0) return out;
  out.resize(read_into(out.data(), size));
  return out;
}

}  // namespace vclient
