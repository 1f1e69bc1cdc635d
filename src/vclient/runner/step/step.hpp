// Step: the base of every member of a run's step chain, and the two step results.
//
// The runner calls `on_start` of every step once before the first item, `on_file` for every
// item that reaches the step, and `on_end` once after the last item, all on the scanning
// thread. A step keeps its per-run state in its own fields.
#pragma once

namespace vclient {

class RunContext;
class VelmFileInfo;

namespace step {

// Step results: only STOP ends the chain for an item; every other value lets it go on.
inline constexpr int CONTINUE = 0;
inline constexpr int STOP = 1;

class Step {
 public:
  Step() = default;
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
  virtual ~Step() = default;

  // The step's class name, as the runner's "ending step %s" line writes it.
  [[nodiscard]] virtual const char* name() const { return "Step"; }

  // Once per run, before the first item. The base does nothing.
  virtual void on_start(RunContext& context);
  // Once for each item that reaches this step; the step result. The base returns CONTINUE.
  virtual int on_file(VelmFileInfo& vfile_info, RunContext& context);
  // Once per run, after the last item. The base does nothing.
  virtual void on_end(RunContext& context);
};

}  // namespace step
}  // namespace vclient
