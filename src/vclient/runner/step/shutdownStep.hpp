// ShutdownStep: the last step of a backup whose job asks for it; turns the machine off at
// the end of the run through the platform adapter's `shutdown_computer` (whose command's
// outcome is ignored). Logs on "Shutdown". Used on the scanning thread only.
#pragma once

#include "vclient/runner/step/step.hpp"
#include "vclient/value.hpp"

namespace vclient::step {

// Whether the job setting `shutdown_after_backup` asks for a shutdown: true, a non-zero
// number, or one of the texts "1", "true", "yes", "on" in any case (blanks around them
// ignored). Everything else, the texts "0" and "false" among them, does not.
[[nodiscard]] bool shutdown_requested(const Value& setting) noexcept;

class ShutdownStep : public Step {
 public:
  [[nodiscard]] const char* name() const override { return "ShutdownStep"; }
  // Logs the WARNING "Shutting down computer" and runs the platform's shutdown command.
  void on_end(RunContext& context) override;
};

}  // namespace vclient::step
