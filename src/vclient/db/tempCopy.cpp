#include "vclient/db/tempCopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient {

namespace {

// Copies `in`, read from its first byte, to `out` in the kernel (no pages through this
// process). False when the file systems do not allow it, it failed part way, or it copied
// another count of bytes than the file held (some file systems answer 0 at once for files
// they cannot copy); the files' offsets are then anywhere.
bool kernel_copy(int in, int out) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return false;
  off_t copied = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n == 0) return copied == st.st_size;
    if (n > 0) copied += n;
    else if (errno != EINTR) return false;
  }
}

}  // namespace

std::string make_temporary_copy(const std::filesystem::path& source, const std::filesystem::path& dir) {
  std::string name = (dir / "vsyncXXXXXX.db").string();
  UniqueFd out(::mkostemps(name.data(), 3, O_CLOEXEC));
  if (!out) throw io_error("localdb: create temporary copy", name, errno);
  try {
    const UniqueFd in = open_fd(source.string(), O_RDONLY);
    if (!kernel_copy(in.get(), out.get())) {
      // Nothing or part copied: read and write it here, from the first byte.
      if (::lseek(in.get(), 0, SEEK_SET) != 0) throw io_error("lseek", source.string(), errno);
      if (::lseek(out.get(), 0, SEEK_SET) != 0 || ::ftruncate(out.get(), 0) != 0)
        throw io_error("truncate", name, errno);
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const std::size_t n = read_full(in.get(), buffer.data(), buffer.size(), source.string());
        write_all(out.get(), std::string_view(buffer.data(), n), name);
        if (n < buffer.size()) break;
      }
    }
    if (const int error_number = out.close(); error_number != 0) throw io_error("close", name, error_number);
  } catch (...) {
    out.reset();
    ::unlink(name.c_str());
    try {
      throw;
    } catch (const IOError& e) {
      throw IOError(std::string("localdb: temporary copy: ") + e.what(), e.error_number());
    }
  }
  return name;
}

std::string TemporaryCopies::make(const std::filesystem::path& source, const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  if (closed_) throw IOError("localdb: temporary copy: " + source.string() + ": the run is ending", ECANCELED);
  names_.reserve(names_.size() + 1);
  names_.push_back(make_temporary_copy(source, dir));
  return names_.back();
}

void TemporaryCopies::remove(const std::string& name) noexcept {
  std::lock_guard lock(mutex_);
  ::unlink(name.c_str());
  std::erase(names_, name);
}

void TemporaryCopies::remove_all() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const std::string& name : names_) ::unlink(name.c_str());
  names_.clear();
}

}  // namespace vclient
