// The one clock and sleeper of the process: wall-clock time, monotonic time and waiting.
//
// Code that reads the time or waits asks `clock()`; a test installs a fake for its whole
// process with `ScopedClock`, so log records, timers, retry back-off and periodic work run
// on one fake time without sleeping. The clock in force is read and replaced atomically;
// the clock objects themselves are safe to use from any thread.
#pragma once

namespace vclient {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, with fraction.
  [[nodiscard]] virtual double now() const = 0;
  // Seconds on a clock that never goes back (unrelated to the epoch).
  [[nodiscard]] virtual double monotonic_now() const = 0;
  // Waits `seconds` (nothing for zero or less).
  virtual void sleep_for(double seconds) const = 0;
};

// The operating system's clocks and a real sleep.
[[nodiscard]] const Clock& system_clock();

// The clock in force: the system clock unless a ScopedClock replaced it.
[[nodiscard]] const Clock& clock();

// Puts `replacement` in force for the object's life, then restores the previous clock.
// `replacement` must outlive the ScopedClock. Meant for tests and benchmarks.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& replacement);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

}  // namespace vclient
