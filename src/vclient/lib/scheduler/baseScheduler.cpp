/*
 * Brings the scheduled tasks in line with the configured jobs through virtual steps; the step
 * bodies here do nothing, and a platform class overrides them. `synchronize` runs `add_task`,
 * `get_task_list` and `remove_task` in that order over the borrowed `config`, whose selected
 * section moves along the way. `task_time_text` is the gate that turns a configured hour or minute
 * into checked text.
 */
#include "vclient/lib/scheduler/baseScheduler.hpp"

#include <algorithm>
#include <utility>

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/osServices.hpp"

namespace vclient {

BaseScheduler::BaseScheduler(ConfigManager* config, SchedulerRoots roots)
    : config(config), roots_(std::move(roots)), logger_(logging::getLogger("Scheduler")) {}

ConfigManager& BaseScheduler::cfg() const {
  if (config == nullptr) throw Error("scheduler: no configuration to read the job from");
  return *config;
}

OsServices& BaseScheduler::services() const {
  static SystemOsServices machine;
  return roots_.services ? *roots_.services : machine;
}

void BaseScheduler::synchronize() {
  if (config == nullptr)
    throw Error("Can not synchronize Task Scheduler 2.0 without a config file");
  for (const auto& jobid : config->get_job_list()) add_task(jobid);
  // The list is complete before the first removal, so deleting a task cannot disturb a directory
  // walk.
  for (const auto& task : get_task_list()) {
    config->set_job(task);
    const auto jobs = config->get_job_list();
    // The existence test comes first: `params.active` is read only for a task whose job is still
    // configured.
    if (std::find(jobs.begin(), jobs.end(), task) == jobs.end() ||
        !truthy(config->get("params.active", true))) {
      remove_task(task);
    }
  }
}

void BaseScheduler::add_task(const std::string&) {}
void BaseScheduler::add_update_task() {}
void BaseScheduler::remove_task(const std::string&) {}
std::vector<std::string> BaseScheduler::get_task_list() { return {}; }

std::string task_time_text(const Value& value, int max, const char* what) {
  const auto refuse = [&]() -> std::string {
    const std::string shown =
        value.is_string() ? json_quote(value.get_ref<const std::string&>()) : value.dump();
    throw ValueError(std::string("scheduler: ") + what + ": " + shown +
                     ": not a whole number from 0 to " + std::to_string(max));
  };
  if (value.is_number_integer()) {
    const bool in_range = value.is_number_unsigned()
                              ? value.get<std::uint64_t>() <= std::uint64_t(max)
                              : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= max;
    return in_range ? std::to_string(value.get<std::int64_t>()) : refuse();
  }
  if (!value.is_string()) return refuse();
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return refuse();
  long number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return refuse();
    // The cap keeps a long digit string from overflowing and still exceeds a `max` below 1000:
    // "2300" runs 2, 23, 230, 1000 and is refused for 23.
    number = std::min<long>(number * 10 + (c - '0'), 1000);
  }
  return number <= max ? text : refuse();
}

}  // namespace vclient
