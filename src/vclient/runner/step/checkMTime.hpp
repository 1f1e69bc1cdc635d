// CheckMTime: the change check of a backup run.
//
// For every item of the walk it looks the item's backup path up in the run's catalogue
// copy, marks what it finds (the entry, or for a new item its parent folder's entry, with
// their ancestors) as seen, and puts changed and new readable items on the metadata queue
// (a copy of the item; the runner keeps its own). An unchanged item ends the chain. An item
// whose entry vanished since the walk listed it is skipped with a warning naming it and
// marks nothing, so it is reported deleted. Logs on "file check". Used on the scanning
// thread only; the catalogue is that thread's alone.
#pragma once

#include "vclient/runner/step/step.hpp"

namespace vclient {

class Localdb;

namespace step {

class CheckMTime : public Step {
 public:
  // Keeps `db` (it must outlive the step).
  explicit CheckMTime(Localdb& db) : db_(db) {}

  [[nodiscard]] const char* name() const override { return "CheckMTime"; }

  // STOP for an unchanged, unreadable or vanished item; CONTINUE once a changed or new item
  // is on the metadata queue (waiting while it is full). Throws KeyError without
  // `meta_queue`, and what the catalogue and its lazy loading throw.
  int on_file(VelmFileInfo& vfile_info, RunContext& context) override;

 private:
  Localdb& db_;
};

}  // namespace step
}  // namespace vclient
