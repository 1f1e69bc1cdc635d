// The task scheduler of the running platform, chosen through the platform adapter.
#pragma once

#include <memory>

#include "vclient/lib/scheduler/baseScheduler.hpp"

namespace vclient {

// The scheduler of the platform `bos()` reports: `LinuxScheduler` or `OsXScheduler`, with
// `config` set, after a `synchronize` when asked. Throws NotImplementedError on Windows and
// on any other platform (this build has no task scheduler there), and what `synchronize`
// throws.
[[nodiscard]] std::unique_ptr<BaseScheduler> make_scheduler(ConfigManager* config = nullptr,
                                                            bool synchronize = false,
                                                            SchedulerRoots roots = {});

}  // namespace vclient
