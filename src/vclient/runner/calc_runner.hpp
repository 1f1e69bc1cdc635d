// CalcRunner: the runner of a volume calculation, a BaseRunner whose step chain is one
// CalcStep with the operation "calc". The kernel reads `total` and `total_size` from the
// run context after `run`. One run, on the calling thread.
#pragma once

#include <memory>

#include "vclient/runner/base_runner.hpp"
#include "vclient/runner/step/calcStep.hpp"

namespace vclient {

class CalcRunner : public BaseRunner {
 public:
  // Sets the context's `progress` and builds the chain. `gui` receives the calculation's
  // GUI progress messages (by default the process's channel); `plugins`, when given,
  // replaces the scan of the data directory's plug-ins.
  explicit CalcRunner(RunContext& context, step::GuiSink gui = {},
                      std::unique_ptr<PluginManager> plugins = nullptr);
};

}  // namespace vclient
