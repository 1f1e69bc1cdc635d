// What the worker threads of a backup run share: the run context and the way each worker
// makes its own transfer client, and the signal that ends the periodic progress worker.
//
// Every worker builds its own `ConnectionManager` and `VServerApi` over the run's
// configuration and uses them on its thread alone. The queue workers end when their queue
// is closed; the progress worker when its `StopSignal` is raised. Safe from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "vclient/net/connectionManager.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/runner/runContext.hpp"

namespace vclient {

// Makes a worker's transfer client over the run's configuration.
using ConnectionFactory =
    std::function<std::unique_ptr<ConnectionManager>(const ConfigManager& config)>;

struct WorkerEnv {
  RunContext& context;
  ConnectionFactory make_connection;  // empty: a ConnectionManager with its usual settings
};

// A worker's own transfer client and the server API over it.
class WorkerApi {
 public:
  // Throws what building the transfer client throws.
  explicit WorkerApi(const WorkerEnv& env);
  WorkerApi(const WorkerApi&) = delete;
  WorkerApi& operator=(const WorkerApi&) = delete;
  [[nodiscard]] VServerApi& api() { return *api_; }

 private:
  std::unique_ptr<ConnectionManager> connection_;
  std::unique_ptr<VServerApi> api_;
};

// A stop flag with a timed wait on the process's clock (`clock()`), so a test's fake clock
// decides when an interval has passed. Once raised it stays raised.
class StopSignal {
 public:
  // Waits until `seconds` have passed on `clock().monotonic_now()` (true) or the signal is
  // raised (false, at once when it already is).
  [[nodiscard]] bool wait_for(double seconds);
  void raise();
  [[nodiscard]] bool raised() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;  // guarded by mutex_
};

}  // namespace vclient
