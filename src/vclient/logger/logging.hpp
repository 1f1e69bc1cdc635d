// The process's log facility.
//
// Named loggers (`getLogger("vserverapi")`) hand their records to the one root logger,
// which holds the list of handlers (add, remove, iterate). A logger without a level of its
// own takes the root's, so a root at INFO drops DEBUG records before any handler sees
// them. Each handler has a level threshold, a formatter, a lock that `handle` takes
// around `emit`, and the error hook `handleError`. Loggers live for the whole process;
// every operation is safe from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <source_location>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vclient::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG" ... "CRITICAL", "NOTSET", or "Level N" for other numbers.
[[nodiscard]] std::string levelName(int level);

// Seconds since the epoch, with fraction. Injectable wherever time matters.
using Clock = std::function<double()>;
[[nodiscard]] double system_now();

// One log record.
struct LogRecord {
  std::string name;       // logger name
  int levelno = INFO;
  std::string levelname;  // "WARNING" ...
  double created = 0;     // seconds since the epoch, with fraction
  std::string module;     // the issuing source file's name without folder and extension
  std::string message;    // the message text
  std::string exc_text;   // the error trace, empty when the record carries none
};

// The local time stamp "YYYY-MM-DD HH:MM:SS,mmm" of `created`.
[[nodiscard]] std::string format_asctime(double created);
// Appends the time stamp of `created` to `out`. The calendar text is kept per thread for the
// second it was made for, so records of the same second format only their milliseconds.
void append_asctime(std::string& out, double created);

// A text describing the exception `e` ("<type>: <what>"), used as a record's trace.
[[nodiscard]] std::string describe_exception(std::exception_ptr e);

inline constexpr const char* kDefaultFormat =
    "%(asctime)s - %(name)s - %(levelname)s - %(message)s";

// Replaces %(asctime)s, %(name)s, %(levelname)s, %(levelno)s, %(module)s and
// %(message)s in its pattern; the trace, when the record has one, follows on a new line.
class Formatter {
 public:
  explicit Formatter(std::string pattern = "%(message)s");
  [[nodiscard]] std::string format(const LogRecord& record) const;
  // Appends what `format` returns to `out`.
  void format_to(const LogRecord& record, std::string& out) const;

 private:
  enum class Field { literal, asctime, name, levelname, levelno, module, message };
  struct Piece {
    Field field;
    std::string text;  // for `literal`
  };

  std::string pattern_;
  std::vector<Piece> pieces_;  // the pattern, read once
};

// Base of every handler. `handle` filters by level, takes the handler's lock, and calls
// `emit`; an exception from `emit` goes to `handleError` and goes no further.
class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  void setLevel(int level) { level_.store(level); }
  [[nodiscard]] int level() const { return level_.load(); }
  void setFormatter(Formatter formatter);
  [[nodiscard]] std::string format(const LogRecord& record) const;
  // Appends the formatted record to `out`.
  void format_to(const LogRecord& record, std::string& out) const;

  // Emits `record` when its level reaches the handler's level. An error from `emit` goes
  // to `handleError`; only an ExitRequest passes through.
  void handle(const LogRecord& record);

  // Called with the error of a failed `emit`. The default writes one line on stderr.
  virtual void handleError(const LogRecord& record, std::exception_ptr error) noexcept;

  // Writes out what the handler holds back (see `HeldLines`), under the handler's lock.
  // Errors are dropped: the next record reports them.
  void flush() noexcept;

 protected:
  // Writes one record. Called with the handler's lock held.
  virtual void emit(const LogRecord& record) = 0;
  // Writes out held records. Called with the handler's lock held. The default does nothing.
  virtual void flush_held() {}

 private:
  std::atomic<int> level_{NOTSET};
  mutable std::mutex formatter_mutex_;
  Formatter formatter_;   // guarded by formatter_mutex_
  std::mutex lock_;       // held around emit
};

// Writes each formatted record and a newline to a stream (stderr by default).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::ostream& stream);
  StreamHandler();

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::ostream& stream_;
};

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // NOTSET means "take the root's level".
  void setLevel(int level) { level_.store(level); }
  [[nodiscard]] int level() const { return level_.load(); }
  [[nodiscard]] int getEffectiveLevel() const;
  [[nodiscard]] bool isEnabledFor(int level) const { return level >= getEffectiveLevel(); }

  // Builds a record and hands it to the root's handlers when the level is enabled.
  // `exc_text` is the error trace, empty for none.
  void log(int level, const std::string& message, const std::string& exc_text = {},
           std::source_location where = std::source_location::current());
  void debug(const std::string& m, std::source_location w = std::source_location::current()) {
    log(DEBUG, m, {}, w);
  }
  void info(const std::string& m, std::source_location w = std::source_location::current()) {
    log(INFO, m, {}, w);
  }
  void warning(const std::string& m, std::source_location w = std::source_location::current()) {
    log(WARNING, m, {}, w);
  }
  void error(const std::string& m, std::source_location w = std::source_location::current()) {
    log(ERROR, m, {}, w);
  }
  void critical(const std::string& m, std::source_location w = std::source_location::current()) {
    log(CRITICAL, m, {}, w);
  }
  // ERROR with the trace of the exception being handled (call it inside a catch block).
  void exception(const std::string& m, std::source_location w = std::source_location::current());

  // Handler list; meaningful on the root logger, which every record reaches.
  void addHandler(std::shared_ptr<Handler> handler);
  void removeHandler(const std::shared_ptr<Handler>& handler);
  [[nodiscard]] std::vector<std::shared_ptr<Handler>> handlers() const;

 private:
  friend Logger& getLogger(const std::string& name);
  explicit Logger(std::string name, int level);

  const std::string name_;
  std::atomic<int> level_;
  mutable std::mutex handlers_mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;  // guarded by handlers_mutex_
};

// The logger named `name`, made on first use; "" and "root" give the root logger
// (level WARNING until someone sets it).
Logger& getLogger(const std::string& name);
Logger& root();

// While at least one `HeldLines` lives (a backup's walk holds one: it logs a line per
// item), file handlers may hold records below WARNING for up to a second instead of
// writing each at once. A record at WARNING or above writes out everything held before it;
// each scope's own thread writes out the root logger's handlers every second, so a quiet
// stretch leaves nothing waiting; the end of the last scope writes them out too. Any thread.
class HeldLines {
 public:
  HeldLines();
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

 private:
  std::jthread flusher_;
};

// Whether a `HeldLines` scope is open.
[[nodiscard]] bool lines_held() noexcept;

}  // namespace vclient::logging
