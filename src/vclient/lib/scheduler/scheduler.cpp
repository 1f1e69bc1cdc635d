/*
 * Turns the platform that `bos()` reports into a scheduler object behind the base type. The
 * arguments go to its constructor, so a synchronization that is asked for takes place there, and
 * its exception leaves the caller without a scheduler.
 */
#include "vclient/lib/scheduler/scheduler.hpp"

#include <utility>

#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/scheduler/linux/linuxScheduler.hpp"
#include "vclient/lib/scheduler/osx/osxScheduler.hpp"

namespace vclient {

std::unique_ptr<BaseScheduler> make_scheduler(ConfigManager* config, bool synchronize,
                                              SchedulerRoots roots) {
  const BackupOs& os = bos();
  if (os.isWin32())
    throw NotImplementedError("scheduler: no task scheduler on Windows in this build");
  std::unique_ptr<BaseScheduler> scheduler;
  if (os.isLinux()) {
    // `roots` is moved in one branch or the other, so neither sees an emptied value.
    scheduler = std::make_unique<LinuxScheduler>(config, synchronize, std::move(roots));
  } else if (os.isOsX()) {
    scheduler = std::make_unique<OsXScheduler>(config, synchronize, std::move(roots));
  } else {
    throw NotImplementedError("scheduler: no task scheduler for the platform \"" + os.os() + "\"");
  }
  return scheduler;
}

}  // namespace vclient
