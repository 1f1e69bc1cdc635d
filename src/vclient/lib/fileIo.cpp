/*
 * Moves whole buffers through raw POSIX descriptors and replaces files by rename. A whole-file
 * read goes from open_fd through read_all to read_full, which loops until the buffer is full or
 * the file ends. An atomic replacement constructs an AtomicFileWriter, writes through write_all
 * and then commits; committed_ tells the destructor whether the temporary name is still its to
 * remove.
 */
#include "vclient/lib/fileIo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "vclient/error.hpp"

namespace vclient {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // release() sets fd_ to -1 first, so even after a failed close the destructor does not close the
  // same number again, which may by then belong to another file.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

UniqueFd open_fd(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw io_error("open", path, errno);
  return UniqueFd(fd);
}

std::size_t read_full(int fd, char* buffer, std::size_t size, const std::string& path) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("read", path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string read_all(int fd, const std::string& path) {
  std::string data;
  char buffer[65536];
  while (true) {
    const std::size_t n = read_full(fd, buffer, sizeof buffer, path);
    data.append(buffer, n);
    // A short count means the end was reached; a file of exactly 65536 bytes takes a second round
    // that reads 0.
    if (n < sizeof buffer) return data;
  }
}

std::string read_file(const std::string& path, int extra_flags) {
  const UniqueFd fd = open_fd(path, O_RDONLY | extra_flags);
  return read_all(fd.get(), path);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fsync_dir(const std::string& dir) {
  const UniqueFd fd = open_fd(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  // EINVAL passes as success: fsync gives it for descriptors that do not support syncing.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) throw io_error("fsync", dir, errno);
}

namespace {

std::string parent_of(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string target, mode_t mode, std::string_view tag)
    : target_(std::move(target)) {
  const std::filesystem::path t(target_);
  std::string name = "." + t.filename().string();
  name.append(tag);
  name += "-";
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8] = {};
    if (::getentropy(random, sizeof random) != 0) throw io_error("getentropy", target_, errno);
    std::string suffix;
    // The subtraction leaves out the terminating NUL, so the divisor is 36: byte 200 gives index
    // 20, 'u'.
    for (unsigned char byte : random) suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
    temp_ = (t.parent_path() / (name + suffix)).string();
    const int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_.reset(fd);
      // The umask may have narrowed the mode; the caller's mode is what the file gets.
      if (::fchmod(fd, mode) != 0) {
        // Saved first because unlink may change errno. The unlink is done here since a throwing
        // constructor never runs the destructor.
        const int err = errno;
        ::unlink(temp_.c_str());
        throw io_error("chmod", temp_, err);
      }
      return;
    }
    // Only a name already taken is worth another random suffix.
    if (errno != EEXIST) throw io_error("create", temp_, errno);
  }
  throw io_error("create", temp_, EEXIST);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) {
    fd_.reset();
    ::unlink(temp_.c_str());
  }
}

void AtomicFileWriter::write(std::string_view data) { write_all(fd_.get(), data, temp_); }

void AtomicFileWriter::commit() {
  if (::fsync(fd_.get()) != 0) throw io_error("fsync", temp_, errno);
  // Closed before the rename, so an error reported only at close still leaves the target
  // untouched.
  if (const int err = fd_.close()) throw io_error("close", temp_, err);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw io_error("rename", target_, errno);
  // Set before the folder sync: if that throws, the temporary name is already gone and the
  // destructor must not unlink it.
  committed_ = true;
  fsync_dir(parent_of(target_));
}

void write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFileWriter writer(path, mode);
  writer.write(data);
  writer.commit();
}

}  // namespace vclient
