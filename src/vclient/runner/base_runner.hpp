// BaseRunner: the skeleton of a run (a volume calculation or a backup) of one job.
//
// It owns the plug-in manager and the step chain and refers to the run context, which the
// kernel owns and reads after the run. `run` walks the item source once: the plug-ins'
// hooks, then the steps in chain order, at the start, for every item and at the end. A
// step ends the chain for an item with step::STOP; plug-ins always see every item. Nothing
// here catches an error: the first one ends the run and reaches the caller of `run`
// (the later hooks and steps of that point, the remaining items and the end do not run).
// Logs "handle %s" and "ending step %s" on "vclient.runner". One runner serves one run, on
// the thread that calls `run`; plug-in hooks and steps run on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vclient/baseClass.hpp"
#include "vclient/lib/plugin/pluginManager.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/step/step.hpp"

namespace vclient {

class BaseRunner : public BaseClass {
 public:
  // Keeps `context` (it must outlive the runner) and scans the data directory's plug-ins
  // (none when the folder is missing). `class_name` names the object's logger; a concrete
  // runner passes its own and then fills the step chain.
  explicit BaseRunner(RunContext& context, const std::string& class_name = "BaseRunner");
  // The same with the given plug-in manager.
  BaseRunner(RunContext& context, std::unique_ptr<PluginManager> plugins,
             const std::string& class_name = "BaseRunner");
  BaseRunner(const BaseRunner&) = delete;
  BaseRunner& operator=(const BaseRunner&) = delete;

  // The plug-ins' `on_start_backup`, then every step's `on_start`. Throws what they throw
  // (PluginError, TypeError for a run-context entry a plug-in set to an unfit value ...).
  virtual void on_start(RunContext& context);
  // The plug-ins' `on_stop_backup`, then for every step the WARNING "ending step <name>"
  // and its `on_end`. Throws what they throw.
  virtual void on_end(RunContext& context);
  // The plug-ins' `on_file`, then the steps' `on_file` until one answers STOP.
  // Throws what they throw.
  virtual void on_file(VelmFileInfo& vfile, RunContext& context);
  // `on_start`, then every item of the run's item source (the `iter_decorator`'s answer
  // for the `file_iterator`, or the walk itself when it is null) with the INFO line
  // "handle <item>" and `on_file`, then `on_end`. Throws KeyError (after `on_start`) when
  // the context lacks `file_iterator` or `iter_decorator`, and whatever a hook, a step or
  // the item source throws.
  virtual void run();

  [[nodiscard]] const std::vector<std::unique_ptr<step::Step>>& steps() const { return steps_; }
  [[nodiscard]] RunContext& context() const { return context_; }

 protected:
  // Calls `hook` with the plug-ins' view of `context`, then takes back what they changed.
  // Nothing at all when there is no plug-in.
  void with_plugin_view(RunContext& context, const std::function<void(Value&)>& hook);

  const std::unique_ptr<PluginManager> plugins_;
  RunContext& context_;
  // Set by the concrete runner's constructor; not changed during a run.
  std::vector<std::unique_ptr<step::Step>> steps_;
};

}  // namespace vclient
