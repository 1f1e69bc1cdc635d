// CalcStep: counts the items of a run and the bytes they hold.
//
// It is the only step of a volume calculation and one step of every backup. It keeps the
// run context's running `total` and `total_size`, feeds "SourceFiles" and "SourceFileSize"
// of the run's statistics (when the context has a collector), warns on "Calc" about files
// over 1 GiB, and, when the context holds `progress`, sends a GUI progress message every
// 100 items and writes a progress line every 1000. At the end it sends the final message
// and stores the totals as `params.total` and `params.total_size` of the job through the
// configuration store's merging save, so keys that another writer saved during the run
// stay. The GUI channel is injectable. Used on the scanning thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "vclient/lib/number.hpp"
#include "vclient/runner/step/step.hpp"
#include "vclient/value.hpp"

namespace vclient {

class StatCollector;

namespace step {

// One GUI progress message, as `send_info` takes it.
struct GuiProgress {
  std::string operation;
  std::string label;
  bool end = false;
  Number percentage;
  Number total;
  Number total_size;
  std::string bytes_human;
};
using GuiSink = std::function<void(const GuiProgress&)>;

// Items above this size (1 GiB) get the "big file" warning.
inline constexpr std::int64_t kBigFileSize = 1073741824;

// The expected item count stored as `params.total`: a whole number, a real (cut toward
// zero) or a decimal text. Throws TypeError for anything else.
[[nodiscard]] std::int64_t stored_total(const Value& value);

// The percentage of `count` items of an expected `expected`: 0 when `expected` is 0, else
// count / expected * 100 in double precision, cut toward zero and not capped.
[[nodiscard]] std::int64_t progress_percentage(std::int64_t count, std::int64_t expected);

class CalcStep : public Step {
 public:
  // `operation` names the run in every GUI message ("backup" or "calc"); `gui` receives
  // them (by default the process's GUI progress channel).
  explicit CalcStep(std::string operation = "backup", GuiSink gui = {});

  [[nodiscard]] const char* name() const override { return "CalcStep"; }

  // Resets the counts, reads `params.total` (default 0) and the statistics collector, sets
  // the context's totals to 0. Throws KeyError without `config`, TypeError for a stored
  // total that is not a number.
  void on_start(RunContext& context) override;
  // Counts the item (its size from its metadata record) and reports; returns CONTINUE.
  // Throws what reading the item's metadata throws.
  int on_file(VelmFileInfo& vfile_info, RunContext& context) override;
  // Sends the final GUI message (with `progress`), then stores and saves the totals.
  // Throws what the configuration store's `set` and `save` throw.
  void on_end(RunContext& context) override;

  // Writes the WARNING "progress %d/%d %.2f %% [Meta:%d,Full:%d,Seg:%d,MFull:%d]".
  void send_progress_log(std::int64_t percentage, RunContext& context);

  [[nodiscard]] std::int64_t get_size() const { return total_size_; }
  [[nodiscard]] std::int64_t get_files() const { return total_; }
  [[nodiscard]] const std::string& operation() const { return operation_; }

 private:
  void send(GuiProgress message) const;

  const std::string operation_;
  const GuiSink gui_;
  std::int64_t total_ = 0;
  std::int64_t total_size_ = 0;
  std::int64_t max_ = 0;
  StatCollector* stat_collector_ = nullptr;
};

}  // namespace step
}  // namespace vclient
