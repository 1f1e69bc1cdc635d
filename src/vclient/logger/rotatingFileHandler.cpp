/*
 * Appends formatted records to one file and moves that file aside once its time is up. `emit`
 * drives it all: it rotates if due, reopens the file if an earlier open failed, writes the line
 * into the stdio buffer, then decides whether to flush. The file, the rotation time and the flush
 * time are shared by these steps and rely on the lock that the base class holds around `emit` and
 * `flush_held`.
 */
#include "vclient/logger/rotatingFileHandler.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <vector>

#include "vclient/error.hpp"

namespace vclient::logging {
namespace fs = std::filesystem;

namespace {

std::string local_date(double when) {
  const auto secs = static_cast<std::time_t>(std::floor(when));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday);
  return buf;
}

bool is_date_suffix(const std::string& s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = (i == 4 || i == 7);
    // Only the shape is checked: "2024-99-99" passes, while "2024-1-5" fails on its length.
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

TimedRotatingFileHandler::TimedRotatingFileHandler(std::string path, int backup_count,
                                                   Clock clock)
    : path_(std::move(path)), backup_count_(backup_count), clock_(std::move(clock)) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // Counting from the last modification keeps a restart from putting off the rotation. A file
    // untouched for two days gets a time already past, so the first record rotates it.
    rollover_at_ = static_cast<double>(st.st_mtime) + kInterval;
  } else {
    rollover_at_ = clock_() + kInterval;
  }
  open_file();
}

TimedRotatingFileHandler::~TimedRotatingFileHandler() {
  if (file_) std::fclose(file_);
}

void TimedRotatingFileHandler::open_file() {
  file_ = std::fopen(path_.c_str(), "ae");  // close-on-exec
  if (!file_) throw io_error("log: open", path_, errno);
  (void)std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);  // room for held records
}

void TimedRotatingFileHandler::rollover(double now) {
  if (file_) {
    // Closing writes buffered records into the old file before it is renamed. The null pointer
    // keeps the destructor from closing it again if the open below throws.
    std::fclose(file_);
    file_ = nullptr;
  }
  const std::string target = path_ + "." + local_date(rollover_at_ - kInterval);
  std::error_code ec;
  fs::remove(target, ec);
  // Errors from the file system are ignored here. If the rename fails, the open below goes on
  // appending to the same file.
  fs::rename(path_, target, ec);

  // Keep the newest rotated files; the date suffix sorts in time order.
  const fs::path base(path_);
  const std::string prefix = base.filename().string() + ".";
  std::vector<fs::path> rotated;
  for (const auto& entry : fs::directory_iterator(base.parent_path().empty() ? "." : base.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        is_date_suffix(name.substr(prefix.size()))) {
      rotated.push_back(entry.path());
    }
  }
  std::sort(rotated.begin(), rotated.end());
  // A count of zero or less keeps every rotated file. With 9 files and a count of 7, the excess is
  // 2 and the first two, the oldest, go.
  if (backup_count_ > 0 && rotated.size() > static_cast<std::size_t>(backup_count_)) {
    const std::size_t excess = rotated.size() - static_cast<std::size_t>(backup_count_);
    for (std::size_t i = 0; i < excess; ++i) fs::remove(rotated[i], ec);
  }
  // The next rotation is fixed before the new file is opened: should the open fail, the
  // next record retries the open, never a second rotation over the file just renamed.
  rollover_at_ = now + kInterval;
  open_file();
}

void TimedRotatingFileHandler::emit(const LogRecord& record) {
  const double now = clock_();
  if (now >= rollover_at_) rollover(now);
  // The file is null here only when the open in an earlier rotation threw.
  if (!file_) open_file();
  line_.clear();
  format_to(record, line_);
  line_ += '\n';
  if (std::fwrite(line_.data(), 1, line_.size(), file_) != line_.size())
    throw io_error("log: write", path_, errno);
  // A held record stays in the stdio buffer. With the last flush at 100.0, an INFO record at 100.4
  // waits and one at 101.0 goes out with everything before it; a WARNING never waits.
  if (record.levelno < WARNING && lines_held() && now < flushed_at_ + 1.0) return;
  flushed_at_ = now;
  if (std::fflush(file_) != 0) throw io_error("log: write", path_, errno);
}

void TimedRotatingFileHandler::flush_held() {
  // The file may be null after a failed reopen; then there is nothing to write.
  if (file_ && std::fflush(file_) != 0) throw io_error("log: write", path_, errno);
}

}  // namespace vclient::logging
