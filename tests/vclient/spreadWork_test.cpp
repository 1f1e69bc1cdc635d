/*
 * Checks that spread_work calls the given function once for each index from 0 to n - 1, with
 * default and explicit options, and that an exception from a step reaches the caller.
 */
#include "vclient/lib/spreadWork.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace vclient {
namespace {

class SpreadWork : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SpreadWork, RunsEveryStepExactlyOnce) {
  const std::size_t n = GetParam();
  // Atomic, because steps may run on several threads at once.
  std::vector<std::atomic<int>> runs(n);
  spread_work(n, [&](std::size_t i) { ++runs[i]; });
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, SpreadWork, ::testing::Values(0, 1, 31, 32, 1000, 5000),
                         [](const auto& info) { return "Steps" + std::to_string(info.param); });

TEST(SpreadWorkFailure, RethrowsAStepsFailureOnlyOnceNoStepIsRunning) {
  std::atomic<int> running{0};
  try {
    spread_work(5000, [&](std::size_t i) {
      ++running;
      if (i == 700) {
        // Lowered before the throw as well, so a count above zero after the catch can only mean a
        // step is still running.
        --running;
        throw std::runtime_error("step 700 failed");
      }
      --running;
    });
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "step 700 failed");
  }
  EXPECT_EQ(running.load(), 0);
}

TEST(SpreadWorkOptions, StepsTakenOneAtATimeRunOnce) {
  // Eight steps taken one at a time: three helpers start, and each step still runs once.
  std::vector<std::atomic<int>> runs(8);
  spread_work(runs.size(), [&](std::size_t i) { ++runs[i]; }, SpreadOptions{.helpers = 3, .batch = 1});
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

}  // namespace
}  // namespace vclient
