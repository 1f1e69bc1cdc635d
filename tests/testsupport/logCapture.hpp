// Test helper: collects the log records that reach the root logger while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vclient/logger/logging.hpp"

namespace vclient::testing {

class CapturingHandler : public logging::Handler {
 public:
  [[nodiscard]] std::vector<logging::LogRecord> records() const {
    std::lock_guard g(mutex_);
    return records_;
  }
  // "LEVEL name: message" lines, handy for exact comparisons.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.levelname + " " + r.name + ": " + r.message);
    return out;
  }
  void clear() {
    std::lock_guard g(mutex_);
    records_.clear();
  }

 protected:
  void emit(const logging::LogRecord& record) override {
    std::lock_guard g(mutex_);
    records_.push_back(record);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
};

// Attaches a CapturingHandler to the root logger (root level DEBUG) for its lifetime and
// restores the root's level afterwards.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<CapturingHandler>()), saved_(logging::root().level()) {
    logging::root().setLevel(logging::DEBUG);
    logging::root().addHandler(handler_);
  }
  ~LogCapture() {
    logging::root().removeHandler(handler_);
    logging::root().setLevel(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<logging::LogRecord> records() const { return handler_->records(); }
  [[nodiscard]] std::vector<std::string> lines() const { return handler_->lines(); }
  void clear() { handler_->clear(); }

 private:
  std::shared_ptr<CapturingHandler> handler_;
  int saved_;
};

}  // namespace vclient::testing
