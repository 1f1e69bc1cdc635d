// Test helper for the runner tests: a runner over a chain of the test's own steps, and a
// fixture with a fake Linux platform, a configuration file and items over real files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/fakeOsServices.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/iterator.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/runner/base_runner.hpp"
#include "vclient/strings.hpp"

namespace vclient::testing {

// A BaseRunner whose chain is the given steps, with the plug-ins of `plugins_dir`.
class ChainRunner : public BaseRunner {
 public:
  ChainRunner(RunContext& context, std::vector<std::unique_ptr<step::Step>> chain,
              const std::filesystem::path& plugins_dir)
      : BaseRunner(context, std::make_unique<PluginManager>(plugins_dir), "ChainRunner") {
    steps_ = std::move(chain);
  }
};

class RunnerFixture : public ::testing::Test {
 protected:
  explicit RunnerFixture(const std::string& platform = "linux")
      : os_(make_os(platform, dir_)), adapter_(os_), use_(adapter_) {
    config_ = std::make_unique<ConfigManager>("job1", (dir_ / "velm.conf").string(), dir_.str());
    small_file_ = dir_.write("data/small.txt", "0123456789");
  }

  // The selection of the job with these include roots (and excluded paths), and its walk.
  FileIterator& walk(const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude = {}) {
    config_->set("files.include", Value(include));
    config_->set("files.exclude", Value(exclude));
    selection_ = std::make_unique<IterConfig>(*config_);
    walker_ = std::make_unique<FileIterator>(*selection_);
    return *walker_;
  }

  // A decorator giving `count` "File" items named /data/f1 ... over the real file `native`.
  static IterDecorator items(int count, const std::filesystem::path& native) {
    return [count, native](FileIterator&) -> ItemSource {
      auto next = std::make_shared<int>(0);
      return [count, native, next]() -> std::unique_ptr<VelmFileInfo> {
        if (*next >= count) return nullptr;
        ++*next;
        return std::make_unique<VelmFileInfo>("File", strprintf("/data/f%d", *next),
                                              native.string());
      };
    };
  }

  TempDir dir_;
  std::shared_ptr<FakeOsServices> os_;
  BackupOs adapter_;
  ScopedBos use_;
  std::unique_ptr<ConfigManager> config_;
  std::unique_ptr<IterConfig> selection_;
  std::unique_ptr<FileIterator> walker_;
  std::filesystem::path small_file_;

 private:
  static std::shared_ptr<FakeOsServices> make_os(const std::string& platform, const TempDir& dir) {
    auto os = std::make_shared<FakeOsServices>(platform);
    os->home = dir.str();
    return os;
  }
};

}  // namespace vclient::testing
