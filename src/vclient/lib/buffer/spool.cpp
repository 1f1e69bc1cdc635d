#include "vclient/lib/buffer/spool.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "vclient/error.hpp"

namespace vclient {

Spool::Spool(std::uint64_t max_memory, std::string temp_dir)
    : max_memory_(max_memory), temp_dir_(std::move(temp_dir)) {}

void Spool::spill() {
  std::string dir = temp_dir_;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec || dir.empty()) dir = "/tmp";
  }
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) {
    // File systems without O_TMPFILE: a named file removed at once.
    std::string pattern = dir + "/vclient-spool-XXXXXX";
    fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) throw io_error("mkstemp", pattern, errno);
    ::unlink(pattern.c_str());
  }
  write_all(fd.get(), memory_, dir);
  fd_ = std::move(fd);
  std::string().swap(memory_);
}

void Spool::write(std::string_view data) {
  if (!fd_ && size_ + data.size() <= max_memory_) {
    memory_.append(data);
    size_ += data.size();
    return;
  }
  // Past the bound: what is held moves to the file first, so a large write is never
  // copied into memory on its way there.
  if (!fd_) spill();
  write_all(fd_.get(), data, "spool");
  size_ += data.size();
}

std::string Spool::read_at(std::uint64_t pos, std::size_t size) const {
  if (pos >= size_) return {};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - pos));
  if (!fd_) return memory_.substr(static_cast<std::size_t>(pos), n);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw io_error("read", "spool", errno);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace vclient
