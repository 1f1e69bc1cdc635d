// Independent steps of one task, run on a few threads.
//
// `spread_work(n, step)` runs step(0) … step(n - 1) on the calling thread and on at most
// `options.helpers` threads of its own, started for the call and joined before it returns,
// so that a task never holds more than 1 + options.helpers threads and none outlives it.
// Steps run in no set order and must not depend on each other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vclient {

struct SpreadOptions {
  std::size_t helpers = 3;  // threads started beside the calling one, at most
  std::size_t batch = 16;   // steps taken at a time by a thread
};

// Runs step(i) for every i in [0, n). A helper is started for every two batches of steps
// beyond the first, up to `options.helpers`. Rethrows the first exception a step threw, once
// every thread is joined; the steps not started by then are skipped.
template <typename Step>
void spread_work(std::size_t n, Step&& step, SpreadOptions options = {}) {
  const std::size_t kBatch = std::max<std::size_t>(1, options.batch);
  const std::size_t helpers = std::min(options.helpers, n / (2 * kBatch));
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

}  // namespace vclient
