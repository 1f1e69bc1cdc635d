// The display texts of the statistics view.
#include "server/statsRoutes.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

namespace vclient::server {
namespace {

// Runs the test body with the machine's local time zone set to UTC.
class StatsTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from `getenv` may become invalid once `setenv` runs.
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  // Empty when TZ was not set at all, in which case TearDown removes the variable again instead of
  // setting it.
  std::optional<std::string> saved_;
};

// Dates are texts of seconds since 1970; a null end and duration stand for a backup that is still
// running.
Value row(Value start, Value end, Value elapsed, Value source, Value sent) {
  return Value{{"start_date", start}, {"end_date", end}, {"elapsed_time", elapsed},
               {"source_files", 1}, {"source_file_size", source}, {"send_tar_file_size", sent}};
}

TEST_F(StatsTextTest, RowsGetRatioSizeDurationAndDateTexts) {
  struct Case {
    const char* name;
    Value in;
    const char* ratio;
    const char* duration;
    const char* start;
    const char* end;
  };
  // The ratio is sent size by source size: 250 of 1000 gives "25.00". A source of 0 gives "100.00"
  // without dividing. Hours appear only when needed and do not roll over into days: 3725 seconds
  // are "01h 02m 05s", 90000 are "25h 00m 00s".
  for (const Case& c : {
           Case{"quarter sent", row("1500000000", "1500000060", 60, 1000, 250), "25.00", "01m 00s",
                "14/07/2017 02:40", "14/07/2017 02:41"},
           Case{"two of three", row("0", "3725", 3725, 3, 2), "66.67", "01h 02m 05s", "01/01/1970 00:00",
                "01/01/1970 01:02"},
           Case{"nothing scanned", row("1500000000", "1500000000", 0, 0, 999), "100.00", "00m 00s",
                "14/07/2017 02:40", "14/07/2017 02:40"},
           Case{"long backup", row("1500000000", "1500090000", 90000, 10, 10), "100.00", "25h 00m 00s",
                "14/07/2017 02:40", "15/07/2017 03:40"},
           Case{"still running", row("1500000000", nullptr, nullptr, 10, 5), "50.00", "",
                "14/07/2017 02:40", ""},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Value> stats{c.in};
    humanize_stats(stats);
    EXPECT_EQ(stats[0]["ratio"], c.ratio);
    EXPECT_EQ(stats[0]["formatted_elapsed_time"], c.duration);
    EXPECT_EQ(stats[0]["start_date"], c.start);
    EXPECT_EQ(stats[0]["end_date"], c.end);
  }
}

TEST_F(StatsTextTest, SizesUseTheDecimalUnitsAndKeepTheNumbers) {
  std::vector<Value> stats{row("1", "2", 1, 1234567, 999)};
  humanize_stats(stats);
  // 1234567 divided by 1000000 is 1.23, shown with one decimal; 999 stays below the first step of
  // 1000.
  EXPECT_EQ(stats[0]["formatted_source_file_size"], "1.2 Mo");
  EXPECT_EQ(stats[0]["formatted_send_tar_file_size"], "999.0 octets");
  EXPECT_EQ(stats[0]["source_file_size"], 1234567);
  EXPECT_EQ(stats[0]["elapsed_time"], 1);
}

TEST_F(StatsTextTest, DateThatIsNotANumberIsAnError) {
  std::vector<Value> stats{row("yesterday", "2", 1, 1, 1)};
  // One bad date fails the whole call; the row is not skipped.
  EXPECT_THROW(humanize_stats(stats), ValueError);
}

}  // namespace
}  // namespace vclient::server
