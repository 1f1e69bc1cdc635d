/*
 * Turns a log call into text in the root logger's handlers. `Logger::log` drops a record below the
 * effective level, fills in the rest and passes it to a copy of the root's handler list; each
 * handler then filters again, takes its lock and emits. A `Formatter` splits its pattern into
 * pieces once, so that formatting a record only walks those pieces. Open `HeldLines` scopes are
 * counted in one shared atomic, which `lines_held` reports to handlers that may delay their
 * output.
 */
#include "vclient/clock.hpp"
#include "vclient/logger/logging.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "vclient/error.hpp"

namespace vclient::logging {

std::string levelName(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

double system_now() { return clock().now(); }

namespace {

// The calendar text "YYYY-MM-DD HH:MM:SS," of one second, kept by the thread that made it.
struct SecondText {
  std::time_t secs = -1;
  char text[32] = {};
  std::size_t size = 0;
};

}  // namespace

void append_asctime(std::string& out, double created) {
  // Rounding down, not towards zero, keeps the fraction from going negative for times before the
  // epoch: -0.25 gives second -1 and 750 milliseconds.
  const double whole = std::floor(created);
  const auto secs = static_cast<std::time_t>(whole);
  int millis = static_cast<int>((created - whole) * 1000.0);
  // A negative time very close to zero has a fraction that rounds to 1.0 and so gives 1000, which
  // would not fit the three digits below.
  if (millis > 999) millis = 999;
  // The local time changes offset only on a whole second, so one second's text serves every
  // record made within it.
  thread_local SecondText second;
  // The size marks an unfilled text, because -1 is itself a valid second and cannot serve as the
  // only sign.
  if (second.secs != secs || second.size == 0) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    const int n = std::snprintf(second.text, sizeof second.text, "%04d-%02d-%02d %02d:%02d:%02d,",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    // `snprintf` returns the length it wanted to write, which can exceed the buffer; the cap keeps
    // the append below inside the array.
    second.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof second.text - 1) : 0;
    second.secs = secs;
  }
  out.append(second.text, second.size);
  // Leading zeros are kept: 7 gives "007" and 45 gives "045".
  const char digits[3] = {static_cast<char>('0' + millis / 100),
                          static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
  out.append(digits, 3);
}

std::string format_asctime(double created) {
  std::string out;
  append_asctime(out, created);
  return out;
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return {};
  try {
    // Rethrowing is the way to reach the object behind an `exception_ptr`; the catch clauses then
    // tell a `std::exception` from anything else.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    int status = 0;
    char* raw = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
    // When demangling fails the raw type name is used, so the text still names a type.
    std::string type = (status == 0 && raw) ? raw : typeid(ex).name();
    // `__cxa_demangle` allocates with `malloc` and leaves the buffer to its caller; `type` already
    // holds a copy. Freeing null does nothing.
    std::free(raw);
    return type + ": " + ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Formatter::Formatter(std::string pattern) : pattern_(std::move(pattern)) {
  static constexpr std::pair<const char*, Field> kFields[] = {
      {"asctime", Field::asctime}, {"name", Field::name},     {"levelname", Field::levelname},
      {"levelno", Field::levelno}, {"module", Field::module}, {"message", Field::message}};
  // Plain text gathers here until a known field or the end of the pattern. "%(name)s: %(message)s"
  // becomes three pieces: name, the literal ": " and message.
  std::string literal;
  std::size_t i = 0;
  while (i < pattern_.size()) {
    if (pattern_[i] == '%' && i + 1 < pattern_.size() && pattern_[i + 1] == '(') {
      const auto close = pattern_.find(")s", i);
      if (close != std::string::npos) {
        // The key lies between "%(" and ")s". For "%(name)s" at position 0, `close` is 6, so the
        // key starts at 2, is 4 long, and reading goes on at 8.
        const std::string_view key(pattern_.data() + i + 2, close - i - 2);
        const auto known = std::find_if(std::begin(kFields), std::end(kFields),
                                        [&](const auto& entry) { return key == entry.first; });
        if (known != std::end(kFields)) {
          // The text before the field goes in first to keep the pattern's order, and the exchange
          // leaves `literal` empty for what follows.
          if (!literal.empty()) pieces_.push_back({Field::literal, std::exchange(literal, {})});
          pieces_.push_back({known->second, {}});
          i = close + 2;
          continue;
        }
      }
    }
    // An unknown field or one without its ")s" also ends here, so it appears unchanged in the
    // output.
    literal += pattern_[i++];
  }
  if (!literal.empty()) pieces_.push_back({Field::literal, std::move(literal)});
}

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  format_to(record, out);
  return out;
}

void Formatter::format_to(const LogRecord& record, std::string& out) const {
  // Only an estimate to save reallocations; the string still grows when the trace or a repeated
  // field needs more.
  out.reserve(out.size() + pattern_.size() + record.name.size() + record.message.size() + 40);
  for (const Piece& piece : pieces_) {
    switch (piece.field) {
      case Field::literal: out += piece.text; break;
      case Field::asctime: append_asctime(out, record.created); break;
      case Field::name: out += record.name; break;
      case Field::levelname: out += record.levelname; break;
      case Field::levelno: out += std::to_string(record.levelno); break;
      case Field::module: out += record.module; break;
      case Field::message: out += record.message; break;
    }
  }
  if (!record.exc_text.empty()) {
    out += '\n';
    out += record.exc_text;
  }
}

void Handler::setFormatter(Formatter formatter) {
  // This mutex is separate from `lock_` because `emit` runs with `lock_` held and formats from
  // there; locking the same mutex twice in one thread would not work.
  std::lock_guard g(formatter_mutex_);
  formatter_ = std::move(formatter);
}

std::string Handler::format(const LogRecord& record) const {
  std::lock_guard g(formatter_mutex_);
  return formatter_.format(record);
}

void Handler::format_to(const LogRecord& record, std::string& out) const {
  std::lock_guard g(formatter_mutex_);
  formatter_.format_to(record, out);
}

void Handler::handle(const LogRecord& record) {
  if (record.levelno < level()) return;
  // The error is kept and reported after the block, so `handleError` runs without the handler's
  // lock.
  std::exception_ptr failure;
  {
    std::lock_guard g(lock_);
    try {
      emit(record);
    } catch (const ExitRequest&) {
      throw;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) handleError(record, failure);
}

void Handler::flush() noexcept {
  std::lock_guard g(lock_);
  try {
    flush_held();
  } catch (...) {
  }
}

namespace {

std::atomic<int>& held_scopes() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace

namespace {

// Writes out what the root logger's handlers hold. Throws nothing.
void flush_root_handlers() noexcept {
  try {
    // `handlers()` returns a copy, so the list's mutex is free while the handlers write, and each
    // handler stays alive until the loop ends.
    for (const auto& handler : root().handlers()) handler->flush();
  } catch (...) {
    // A handler that cannot write says so on its next record.
  }
}

}  // namespace

HeldLines::HeldLines() {
  held_scopes().fetch_add(1);
  flusher_ = std::jthread([](const std::stop_token& stop) {
    // Nothing ever notifies this condition variable. It serves as a one-second sleep that the stop
    // token can cut short, which a plain sleep would not allow.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // With this predicate `wait_for` returns false both on timeout and on a stop, so only the
    // second test ends the loop.
    while (!wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) &&
           !stop.stop_requested()) {
      flush_root_handlers();
    }
  });
}

HeldLines::~HeldLines() {
  flusher_.request_stop();
  // Joining first means this scope's thread no longer flushes once the count below goes down.
  flusher_.join();
  // `fetch_sub` returns the count before the change. With two scopes open, the first to end sees 2
  // and leaves; the second sees 1 and does the final flush, after `lines_held` has already turned
  // false.
  if (held_scopes().fetch_sub(1) != 1) return;
  flush_root_handlers();
}

bool lines_held() noexcept { return held_scopes().load() > 0; }

void Handler::handleError(const LogRecord& record, std::exception_ptr error) noexcept {
  try {
    // Goes straight to stderr, since logging the error would send it back to the handler that just
    // failed.
    std::cerr << "--- Logging error --- " << describe_exception(error)
              << " (record from " << record.name << ")\n";
  } catch (...) {
  }
}

StreamHandler::StreamHandler(std::ostream& stream) : stream_(stream) {}
StreamHandler::StreamHandler() : stream_(std::cerr) {}

void StreamHandler::emit(const LogRecord& record) {
  stream_ << format(record) << '\n';
  stream_.flush();
}

Logger::Logger(std::string name, int level) : name_(std::move(name)), level_(level) {}

int Logger::getEffectiveLevel() const {
  const int own = level();
  if (own != NOTSET) return own;
  // For the root itself at NOTSET this yields 0, which lets through every level from 0 up.
  return root().level();
}

void Logger::log(int level, const std::string& message, const std::string& exc_text,
                 std::source_location where) {
  if (!isEnabledFor(level)) return;
  LogRecord record;
  record.name = name_.empty() ? "root" : name_;
  record.levelno = level;
  record.levelname = levelName(level);
  record.created = system_now();
  std::string_view file = where.file_name();
  // "src/vclient/logger/logging.cpp" is cut to "logging.cpp" here, then to "logging" below. A path
  // without a slash stays whole.
  if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // The cut is at the first dot, so "a.b.cpp" gives "a"; without a dot the whole name is kept.
  record.module = file.substr(0, file.find('.'));
  record.message = message;
  record.exc_text = exc_text;
  // The loop runs over a copy of the list, so handlers may be added or removed meanwhile. An
  // ExitRequest from one handler leaves the loop, and the handlers after it do not get the record.
  for (const auto& handler : root().handlers()) handler->handle(record);
}

void Logger::exception(const std::string& m, std::source_location w) {
  // Outside a catch block the current exception is null, its description is empty, and the record
  // is written without a trace.
  log(ERROR, m, describe_exception(std::current_exception()), w);
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard g(handlers_mutex_);
  for (const auto& h : handlers_) {
    // The same object added twice would write each record twice. The comparison is by pointer, so
    // two handlers with equal settings both stay.
    if (h == handler) return;
  }
  handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard g(handlers_mutex_);
  std::erase(handlers_, handler);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard g(handlers_mutex_);
  return handlers_;
}

Logger& getLogger(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>> loggers;
  // Both spellings of the root map to the empty key, so there is one root object.
  const std::string key = (name == "root") ? "" : name;
  std::lock_guard g(mutex);
  // The map holds pointers, so a returned reference stays valid while further loggers are added.
  auto& slot = loggers[key];
  if (!slot) slot.reset(new Logger(key, key.empty() ? WARNING : NOTSET));
  return *slot;
}

Logger& root() {
  // The reference is looked up once; later calls do not take the mutex in `getLogger`.
  static Logger& the_root = getLogger("");
  return the_root;
}

}  // namespace vclient::logging
