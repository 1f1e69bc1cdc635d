/*
 * Supplies a VolumeSnapshots object for a system without that service: obtaining it succeeds and
 * both operations throw NotImplementedError, so a caller meets the absence at its first operation,
 * not when it gets the object.
 */
#include "vclient/lib/volumeSnapshot.hpp"

#include "vclient/error.hpp"

namespace vclient {

namespace {

// This system has no volume-snapshot service.
class UnavailableVolumeSnapshots : public VolumeSnapshots {
 public:
  std::vector<std::string> snapshot(const std::vector<std::string>&) override {
    throw NotImplementedError("volume snapshot: snapshot: not available on this system");
  }
  void release() override {
    throw NotImplementedError("volume snapshot: release: not available on this system");
  }
};

}  // namespace

std::unique_ptr<VolumeSnapshots> system_volume_snapshots() {
  return std::make_unique<UnavailableVolumeSnapshots>();
}

}  // namespace vclient
