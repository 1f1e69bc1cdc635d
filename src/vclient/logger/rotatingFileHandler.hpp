// A file handler that rotates its file once a day.
//
// The first rotation falls one day after the file's last modification when the file
// exists at construction, else one day after construction. Before each record, once the
// clock has reached the rotation time, the file is closed and renamed to "<file>.<date>",
// the date being the local date (YYYY-MM-DD) of the start of the period that ended (an
// existing file of that name is replaced); all but the newest `backup_count` rotated files
// (suffix exactly YYYY-MM-DD) are deleted, other files are never touched; a fresh file is
// opened and the next rotation falls one day after the present time. Records are appended
// and flushed one by one (records below WARNING may be held up to a second while a
// `HeldLines` scope is open). The handler's lock serialises writers of one process.
#pragma once

#include <cstdio>
#include <string>

#include "vclient/logger/logging.hpp"

namespace vclient::logging {

class TimedRotatingFileHandler : public Handler {
 public:
  // Opens `path` for appending at once. Throws IOError when it cannot be opened.
  explicit TimedRotatingFileHandler(std::string path, int backup_count = 7,
                                    Clock clock = system_now);
  ~TimedRotatingFileHandler() override;

  [[nodiscard]] const std::string& path() const { return path_; }
  // The moment of the next rotation, in seconds since the epoch.
  [[nodiscard]] double rolloverAt() const { return rollover_at_; }

 protected:
  void emit(const LogRecord& record) override;
  void flush_held() override;

 private:
  static constexpr double kInterval = 86400.0;
  void open_file();
  void rollover(double now);

  const std::string path_;
  const int backup_count_;
  const Clock clock_;
  // Guarded by the handler's lock (emit only); set in the constructor.
  std::FILE* file_ = nullptr;
  double rollover_at_ = 0;
  double flushed_at_ = 0;  // when held records were last written out
  std::string line_;       // the line being written, its room kept from record to record
};

}  // namespace vclient::logging
