/*
 * Keeps one process-wide pointer to the clock in force, starting at the system clock, which
 * ScopedClock swaps and later puts back.
 */
#include "vclient/clock.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace vclient {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  double monotonic_now() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep_for(double seconds) const override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

// A function-local static is built on first use, so code running during static initialisation can
// already ask for the time.
std::atomic<const Clock*>& current() {
  static std::atomic<const Clock*> clock{&system_clock()};
  return clock;
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

const Clock& clock() { return *current().load(std::memory_order_acquire); }

// The exchange installs the replacement and fetches the old pointer in one step. Nested objects
// must end in reverse order, or a stale clock is restored.
ScopedClock::ScopedClock(const Clock& replacement)
    : previous_(current().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { current().store(previous_, std::memory_order_release); }

}  // namespace vclient
