/*
 * Supplies the do-nothing hooks, so a step overrides just those it needs.
 */
#include "vclient/runner/step/step.hpp"

namespace vclient::step {

void Step::on_start(RunContext&) {}

int Step::on_file(VelmFileInfo&, RunContext&) { return CONTINUE; }

void Step::on_end(RunContext&) {}

}  // namespace vclient::step
