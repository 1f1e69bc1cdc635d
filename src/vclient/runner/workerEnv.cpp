/*
 * Gives each worker its own transfer client with the server API on top, and implements a sticky
 * stop flag whose timed wait measures its deadline on the process clock, not by the condition
 * variable's timeout.
 */
#include "vclient/runner/workerEnv.hpp"

#include <algorithm>
#include <chrono>

#include "vclient/clock.hpp"
#include "vclient/config/configManager.hpp"

namespace vclient {

WorkerApi::WorkerApi(const WorkerEnv& env) {
  const ConfigManager& config = env.context.config();
  connection_ = env.make_connection ? env.make_connection(config)
                                    : std::make_unique<ConnectionManager>(config);
  // The API is built over *connection_, so the connection must exist first; reverse member order
  // then destroys the API before it.
  api_ = std::make_unique<VServerApi>(config, *connection_);
}

bool StopSignal::wait_for(double seconds) {
  const double deadline = clock().monotonic_now() + seconds;
  std::unique_lock lock(mutex_);
  while (!raised_) {
    const double left = deadline - clock().monotonic_now();
    if (left <= 0) return true;
    // A fake clock may stand still: wake at least every minute to look at it again.
    changed_.wait_for(lock, std::chrono::duration<double>(std::min(left, 60.0)));
  }
  return false;
}

void StopSignal::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

}  // namespace vclient
