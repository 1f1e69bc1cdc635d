// The runner framework in one include: the run context, the steps and the runners.
#pragma once

#include "vclient/runner/backup_runner.hpp"
#include "vclient/runner/base_runner.hpp"
#include "vclient/runner/calc_runner.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/step/calcStep.hpp"
#include "vclient/runner/step/shutdownStep.hpp"
#include "vclient/runner/step/snapvssStep.hpp"
#include "vclient/runner/step/step.hpp"
