// VolumeSnapshots: the platform's volume-snapshot service, which freezes whole drives so
// that a backup reads a consistent copy of them.
//
// `snapshot` takes one snapshot per drive key ("c:\") and answers, in the same order, the
// native prefix under which each drive's frozen copy is found (no trailing backslash);
// `release` frees every snapshot this process took. The service exists on Windows only:
// `system_volume_snapshots()` gives one whose operations throw NotImplementedError on
// this system. Implementations say their own thread rules; the caller uses one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vclient {

class VolumeSnapshots {
 public:
  VolumeSnapshots() = default;
  VolumeSnapshots(const VolumeSnapshots&) = delete;
  VolumeSnapshots& operator=(const VolumeSnapshots&) = delete;
  virtual ~VolumeSnapshots() = default;

  // One snapshot prefix per drive key, entry i for key i. Throws on failure.
  [[nodiscard]] virtual std::vector<std::string> snapshot(
      const std::vector<std::string>& drive_keys) = 0;
  // Frees every snapshot taken. Throws on failure.
  virtual void release() = 0;
};

// The machine's service.
[[nodiscard]] std::unique_ptr<VolumeSnapshots> system_volume_snapshots();

}  // namespace vclient
