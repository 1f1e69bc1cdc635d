#include "vclient/clock.hpp"
#include "vclient/logger/logging.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <typeinfo>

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

std::string format_asctime(double created) {
  const double whole = std::floor(created);
  const auto secs = static_cast<std::time_t>(whole);
  int millis = static_cast<int>((created - whole) * 1000.0);
  if (millis > 999) millis = 999;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    int status = 0;
    char* raw = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
    std::string type = (status == 0 && raw) ? raw : typeid(ex).name();
    std::free(raw);
    return type + ": " + ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Formatter::Formatter(std::string pattern) : pattern_(std::move(pattern)) {}

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(pattern_.size() + record.message.size() + 64);
  std::size_t i = 0;
  while (i < pattern_.size()) {
    if (pattern_[i] == '%' && i + 1 < pattern_.size() && pattern_[i + 1] == '(') {
      const auto close = pattern_.find(")s", i);
      if (close != std::string::npos) {
        const std::string key = pattern_.substr(i + 2, close - i - 2);
        bool known = true;
        if (key == "asctime") out += format_asctime(record.created);
        else if (key == "name") out += record.name;
        else if (key == "levelname") out += record.levelname;
        else if (key == "levelno") out += std::to_string(record.levelno);
        else if (key == "module") out += record.module;
        else if (key == "message") out += record.message;
        else known = false;
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    out += pattern_[i++];
  }
  if (!record.exc_text.empty()) {
    out += '\n';
    out += record.exc_text;
  }
  return out;
}

void Handler::setFormatter(Formatter formatter) {
  std::lock_guard g(formatter_mutex_);
  formatter_ = std::move(formatter);
}

std::string Handler::format(const LogRecord& record) const {
  std::lock_guard g(formatter_mutex_);
  return formatter_.format(record);
}

void Handler::handle(const LogRecord& record) {
  if (record.levelno < level()) return;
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
    for (const auto& handler : root().handlers()) handler->flush();
  } catch (...) {
    // A handler that cannot write says so on its next record.
  }
}

}  // namespace

HeldLines::HeldLines() {
  held_scopes().fetch_add(1);
  flusher_ = std::jthread([](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) &&
           !stop.stop_requested()) {
      flush_root_handlers();
    }
  });
}

HeldLines::~HeldLines() {
  flusher_.request_stop();
  flusher_.join();
  if (held_scopes().fetch_sub(1) != 1) return;
  flush_root_handlers();
}

bool lines_held() noexcept { return held_scopes().load() > 0; }

void Handler::handleError(const LogRecord& record, std::exception_ptr error) noexcept {
  try {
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
  std::string file = where.file_name();
  if (const auto slash = file.find_last_of("/\\"); slash != std::string::npos) {
    file.erase(0, slash + 1);
  }
  if (const auto dot = file.find('.'); dot != std::string::npos) file.erase(dot);
  record.module = std::move(file);
  record.message = message;
  record.exc_text = exc_text;
  for (const auto& handler : root().handlers()) handler->handle(record);
}

void Logger::exception(const std::string& m, std::source_location w) {
  log(ERROR, m, describe_exception(std::current_exception()), w);
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard g(handlers_mutex_);
  for (const auto& h : handlers_) {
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
  const std::string key = (name == "root") ? "" : name;
  std::lock_guard g(mutex);
  auto& slot = loggers[key];
  if (!slot) slot.reset(new Logger(key, key.empty() ? WARNING : NOTSET));
  return *slot;
}

Logger& root() {
  static Logger& the_root = getLogger("");
  return the_root;
}

}  // namespace vclient::logging
