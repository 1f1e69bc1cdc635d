/*
 * Marks progress on the shared context before building the single calculation step, and makes a
 * default plug-in manager when the caller hands over none.
 */
#include "vclient/runner/calc_runner.hpp"

#include <utility>

namespace vclient {

CalcRunner::CalcRunner(RunContext& context, step::GuiSink gui,
                       std::unique_ptr<PluginManager> plugins)
    : BaseRunner(context, plugins ? std::move(plugins) : std::make_unique<PluginManager>(),
                 "CalcRunner") {
  context_.set_progress();
  steps_.push_back(std::make_unique<step::CalcStep>("calc", std::move(gui)));
}

}  // namespace vclient
