// StatCollector: the named counters and accumulated timers of one backup run, and the
// statistics record built from them.
//
// One collector serves every thread of a run (the scanning thread, the upload workers, the
// start-and-stop step); every operation is serialised by the collector's own lock. The
// clock is injectable (seconds since the epoch, with fraction).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "vclient/lib/number.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/value.hpp"

namespace vclient {

class StatCollector {
 public:
  explicit StatCollector(logging::Clock clock = logging::system_now);
  StatCollector(const StatCollector&) = delete;
  StatCollector& operator=(const StatCollector&) = delete;

  // Adds `pas` to the counter, creating it with the value `pas` when it is new.
  void incremente(const std::string& nomCpt, Number pas = 1);
  // Starts a timer: a known timer restarts from now and keeps its total; a new one starts
  // from now with a total of 0.0.
  void startChrono(const std::string& nomChrono);
  // Adds the time since the start to the timer's total and marks it stopped. Stopping a
  // stopped timer changes nothing. Throws KeyError when the timer has no start or no total.
  void stopChrono(const std::string& nomChrono);
  void initCpt(const std::string& nomCpt, Number val = 0);
  // Sets the timer's total.
  void initTps(const std::string& nomCpt, double val = 0.0);
  // Sets the timer's start (0.0: stopped).
  void initChrono(const std::string& nomChrono, double val = 0.0);

  // The counter's value. Throws KeyError for a counter never set.
  [[nodiscard]] Number getCptValue(const std::string& nomCpt) const;
  // The timer's total in seconds, not rounded. Throws KeyError for a timer without a total.
  [[nodiscard]] double getTpsValue(const std::string& nomChrono) const;
  // Snapshots of the counters and of the timer totals.
  [[nodiscard]] std::map<std::string, Number> getDictCpt() const;
  [[nodiscard]] std::map<std::string, double> getDictTps() const;

  // The statistics record: the eleven base keys at 0, overridden by the counters of the
  // same name, then by the timer totals rounded to whole seconds (halves away from zero);
  // every other counter and timer under its own name. The collector is not changed.
  [[nodiscard]] Value getDict() const;

 private:
  const logging::Clock clock_;

  mutable std::mutex mutex_;
  std::map<std::string, Number> dictCpt_;     // guarded by mutex_
  std::map<std::string, double> dictChrono_;  // guarded by mutex_; 0.0 once stopped
  std::map<std::string, double> dictTps_;     // guarded by mutex_
};

// The JSON form of a number: a whole number stays whole.
[[nodiscard]] Value to_value(Number n);

}  // namespace vclient
