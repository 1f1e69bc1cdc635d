// SnapvssStep: lets a Windows backup read frozen copies of its drives.
//
// At the start of the run it takes one snapshot of every drive that holds an include root
// (the platform's `VolumeSnapshots`), and rebases the selection's include roots and
// excluded paths onto the snapshots, so that the walk reads the frozen copies. Every
// walked item is then shown under its live path again (`on_file`), with the drive letter
// in lower case ("c:\Data\a.txt"), the form that catalogues already stored on servers
// hold. At the end it releases the snapshots. Paths go through the platform adapter's
// Windows conversions. Logs on "Snapvss"; the console line about a drive without a
// snapshot goes to an injectable line writer (standard output by default). Used on the
// scanning thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vclient/lib/volumeSnapshot.hpp"
#include "vclient/runner/step/step.hpp"

namespace vclient::step {

// The drive key of a native path: its first three characters ("C:\" for C:\Data), lower-
// cased; shorter paths give all their characters.
[[nodiscard]] std::string drive_key(const std::string& native_path);

class SnapvssStep : public Step {
 public:
  using LineWriter = std::function<void(const std::string&)>;

  // `snapshots` is the platform's service (by default the machine's); `print_line`
  // receives the console lines (by default standard output).
  explicit SnapvssStep(std::shared_ptr<VolumeSnapshots> snapshots = system_volume_snapshots(),
                       LineWriter print_line = {});

  [[nodiscard]] const char* name() const override { return "SnapvssStep"; }

  // Logs the WARNING "using vss", takes one snapshot per distinct drive key of the include
  // roots (`files.include`, in order of first appearance; also when there is none), maps
  // key i to answer i, then `updateIterator`. Throws ConfigNotFound without
  // `files.include`, TypeError when it is not a list of texts, ValueError when the answer
  // has fewer prefixes than drive keys (nothing rebased then), and what the service throws.
  void on_start(RunContext& context) override;
  // The native path of the backup path `path` inside its drive's snapshot; a path on a
  // drive without a snapshot answers its native path and writes the line
  // "drive not found in vss <map>".
  [[nodiscard]] std::string rebase_callback(const std::string& path) const;
  // Rebases the include roots and excluded paths of the context's `file_iterator`.
  void updateIterator(RunContext& context);
  // Replaces every "<prefix>\" of the item's path by its drive key; returns CONTINUE.
  int on_file(VelmFileInfo& vfile_info, RunContext& context) override;
  // Releases the snapshots. Throws what the service throws.
  void on_end(RunContext& context) override;

  // Drive key to snapshot prefix, in order of first appearance.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& vss_prefix() const {
    return vss_prefix_;
  }

 private:
  const std::shared_ptr<VolumeSnapshots> snapshots_;
  const LineWriter print_line_;
  std::vector<std::pair<std::string, std::string>> vss_prefix_;
};

}  // namespace vclient::step
