// Test support: the independent steps of one request of the server stand-in, run on a few
// threads.
//
// `spread_work(n, step)` runs step(0) … step(n - 1) on the calling thread and on at most
// `kSpreadHelpers` threads of its own, started for the call and joined before it returns,
// so that a request never holds more than 1 + kSpreadHelpers threads and none outlives it.
// Steps run in no set order and must not depend on each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vclient::testing {

inline constexpr std::size_t kSpreadHelpers = 3;

// Runs step(i) for every i in [0, n). Rethrows the first exception a step threw, once every
// thread is joined; the steps not started by then are skipped.
template <typename Step>
void spread_work(std::size_t n, Step&& step) {
  constexpr std::size_t kBatch = 16;  // steps taken at a time by a thread
  const std::size_t helpers = std::min(kSpreadHelpers, n / (2 * kBatch));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;  // guarded by error_mutex
  const auto run = [&] {
    try {
      for (std::size_t from; !failed.load(std::memory_order_relaxed) && (from = next.fetch_add(kBatch)) < n;) {
        for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) step(i);
      }
    } catch (...) {
      std::lock_guard g(error_mutex);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  try {
    for (std::size_t h = 0; h < helpers; ++h) threads.emplace_back(run);
  } catch (...) {
    // No thread to spare: those started and this one do the work.
  }
  run();
  for (std::thread& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace vclient::testing
