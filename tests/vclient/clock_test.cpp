/*
 * Checks that one ScopedClock replacement reaches the logger, the platform adapter and direct
 * callers of clock(), and that leaving the scope brings the system clock back.
 */
#include "vclient/clock.hpp"

#include <gtest/gtest.h>

#include "vclient/lib/osServices.hpp"
#include "vclient/logger/logging.hpp"

namespace vclient {
namespace {

class FixedClock final : public Clock {
 public:
  double now() const override { return 1700000000.25; }
  double monotonic_now() const override { return 42.0; }
  void sleep_for(double seconds) const override { slept += seconds; }
  // Mutable because sleep_for is const; the requested seconds add up here without any real
  // waiting.
  mutable double slept = 0;
};

TEST(ProcessClock, OneReplacementServesLoggingThePlatformAdapterAndWaits) {
  FixedClock fake;
  {
    ScopedClock scoped(fake);
    EXPECT_EQ(logging::system_now(), 1700000000.25);
    EXPECT_EQ(SystemOsServices().now(), 1700000000.25);
    EXPECT_EQ(clock().monotonic_now(), 42.0);
    clock().sleep_for(3);
    EXPECT_EQ(fake.slept, 3.0);
  }
  EXPECT_EQ(&clock(), &system_clock());
  EXPECT_GT(logging::system_now(), 1.7e9);
}

}  // namespace
}  // namespace vclient
