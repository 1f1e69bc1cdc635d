// POSIX file I/O shared by the library: an owning file descriptor, complete reads and
// writes (EINTR and short transfers handled here, once), and the atomic replacement of a
// file (temporary file in the target's folder, fsync, rename, fsync of the folder).
//
// Every failure is an `IOError` whose message reads "<operation>: <path>: <cause>".
// The functions hold no state; a `UniqueFd` or an `AtomicFileWriter` belongs to one thread
// at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vclient {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives up ownership: the caller closes the returned descriptor.
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports a failed close: returns 0 or the errno of close(2).
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added. Throws IOError ("open: <path>: <cause>") on failure.
[[nodiscard]] UniqueFd open_fd(const std::string& path, int flags, mode_t mode = 0);

// Reads until `size` bytes are in `buffer` or the end of the file; returns the count read
// (less than `size` only at the end). Retries EINTR and short reads. Throws IOError
// ("read: <path>: <cause>"); `path` names the file in messages only.
[[nodiscard]] std::size_t read_full(int fd, char* buffer, std::size_t size,
                                    const std::string& path);

// Reads from the current offset to the end of the file. Throws IOError as read_full.
[[nodiscard]] std::string read_all(int fd, const std::string& path);

// Opens `path` read-only with `extra_flags` (O_NOFOLLOW, O_NONBLOCK ...) and reads it
// whole. Throws IOError for the open or the read.
[[nodiscard]] std::string read_file(const std::string& path, int extra_flags = 0);

// Writes all of `data`, retrying EINTR and short writes. Throws IOError
// ("write: <path>: <cause>").
void write_all(int fd, std::string_view data, const std::string& path);

// fsync(2) of a folder, so that a rename inside it is durable. Throws IOError.
void fsync_dir(const std::string& dir);

// Replaces a file atomically: the content goes to a new temporary file (O_EXCL, the mode
// given) in the target's folder, named "." + target name + `tag` + random suffix;
// `commit()` syncs it, renames it over the target and syncs the folder. Readers see the
// old file or the new one, whole. Destroyed without a commit (or after a failed one) it
// removes the temporary file and leaves the target as it was.
class AtomicFileWriter {
 public:
  // Throws IOError when the temporary file cannot be created.
  explicit AtomicFileWriter(std::string target, mode_t mode = 0600,
                            std::string_view tag = ".tmp");
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::string& temp_path() const noexcept { return temp_; }
  [[nodiscard]] const std::string& target() const noexcept { return target_; }

  // Appends `data` to the temporary file. Throws IOError.
  void write(std::string_view data);
  // Makes the new content the target's. Throws IOError: before the rename the target is
  // unchanged; a failed sync of the folder after the rename leaves the new content in
  // place, not yet known to be durable.
  void commit();

 private:
  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Writes `data` to `path` through an AtomicFileWriter. Throws IOError.
void write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace vclient
