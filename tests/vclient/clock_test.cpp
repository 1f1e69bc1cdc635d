#include "vclient/clock.hpp"

#include <gtest/gtest.h>

#include "vclient/lib/osServices.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

class FixedClock final : public Clock {
 public:
  double now() const override { return 1700000000.25; }
  double monotonic_now() const override { return 42.0; }
  void sleep_for(double seconds) const override { slept += seconds; }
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

TEST(AsciiCase, LowersAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-TYPE: \xC3\x89t\xC3\xA9 Z@[`"), "content-type: \xC3\x89t\xC3\xA9 z@[`");
  EXPECT_TRUE(iequals("Vserver-Key", "vSERVER-key"));
  EXPECT_FALSE(iequals("key", "keys"));
  EXPECT_FALSE(iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_TRUE(istarts_with("HTTP/1.1 200", "http/"));
  EXPECT_FALSE(istarts_with("HT", "http"));
}

}  // namespace
}  // namespace vclient
