// The package root: one include reaches every shared name of the client library.
#include "vclient/vclient.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace vclient {
namespace {

TEST(PackageRoot, ReachesTheUpdaterTheSchedulerAndTheBackupRunner) {
  static_assert(std::is_class_v<Updater>);
  static_assert(std::is_base_of_v<BaseRunner, BackupRunner>);
  static_assert(std::is_same_v<decltype(make_scheduler(nullptr)), std::unique_ptr<BaseScheduler>>);
}

}  // namespace
}  // namespace vclient
