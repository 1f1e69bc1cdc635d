/*
 * Turns a job or the daily update into a launchd property list and hands it to `launchctl`.
 * `add_task` and `add_update_task` fill a template into `plist_stream` and set `plist_path`;
 * `register_task` then writes the list and swaps the loaded task for the new one. Those two
 * members are the only link between the steps, so both must be set before `register_task` runs,
 * and `run_launchctl` acts on whatever path is current. `get_task_list` recovers job ids from file
 * names alone, so the prefix and suffix used there must agree with `daemon_path` and with the
 * ".backup" that `add_task` appends.
 */
#include "vclient/lib/scheduler/osx/osxScheduler.hpp"

#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/lib/osServices.hpp"

namespace vclient {

// The standard document type declaration of a property list (format version 1.0).
#define VCLIENT_PLIST_DOCTYPE                               \
  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" " \
  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">"

// Fields in braces are replaced by `fill`, at every place they occur; a field missing from the
// list given to `fill` would stay in the file as literal text. With only Hour and Minute in
// StartCalendarInterval, launchd starts the job every day at that time.
const char* const OsXScheduler::DEFINITION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "    " VCLIENT_PLIST_DOCTYPE
    "\n"
    "    <plist version=\"1.0\">\n"
    "      <dict>\n"
    "        <key>Label</key>\n"
    "        <string>velm4.{jobid}.backup</string>\n"
    "        <key>ProgramArguments</key>\n"
    "        <array>\n"
    "          <string>{working_directory}/velm.exe</string>\n"
    "          <string>backup</string>\n"
    "          <string>--jobid</string>\n"
    "          <string>{jobid}</string>\n"
    "          <string>--confdir</string>\n"
    "          <string>{confdir}</string>\n"
    "        </array>\n"
    "        <key>WorkingDirectory</key>\n"
    "        <string>{working_directory}</string>\n"
    "        <key>StartCalendarInterval</key>\n"
    "        <dict>\n"
    "          <key>Hour</key>\n"
    "          <integer>{hour}</integer>\n"
    "          <key>Minute</key>\n"
    "          <integer>{minute}</integer>\n"
    "        </dict>\n"
    "        <key>StandardErrorPath</key>\n"
    "        <string>/var/log/velm.err</string>\n"
    "        <key>StandardOutPath</key>\n"
    "        <string>/var/log/velm.out</string>\n"
    "      </dict>\n"
    "    </plist>";

// It takes just the working directory, hour and minute: the label is fixed, so there is a single
// update task per machine.
const char* const OsXScheduler::UPDATE_DEFINITION =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "        " VCLIENT_PLIST_DOCTYPE
    "\n"
    "        <plist version=\"1.0\">\n"
    "          <dict>\n"
    "            <key>Label</key>\n"
    "            <string>velm4.update</string>\n"
    "            <key>ProgramArguments</key>\n"
    "            <array>\n"
    "              <string>{working_directory}/velm.exe</string>\n"
    "              <string>upgrade</string>\n"
    "            </array>\n"
    "            <key>StartCalendarInterval</key>\n"
    "            <dict>\n"
    "              <key>Hour</key>\n"
    "              <integer>{hour}</integer>\n"
    "              <key>Minute</key>\n"
    "              <integer>{minute}</integer>\n"
    "            </dict>\n"
    "            <key>StandardErrorPath</key>\n"
    "            <string>/var/log/velm.err</string>\n"
    "            <key>StandardOutPath</key>\n"
    "            <string>/var/log/velm.out</string>\n"
    "          </dict>\n"
    "        </plist>";

#undef VCLIENT_PLIST_DOCTYPE

namespace {

constexpr std::string_view kPrefix = "velm.";
// The leading "." is part of the suffix, so "velm.update.plist" does not match and `synchronize`
// never sees the update task as a job.
constexpr std::string_view kBackupSuffix = ".backup.plist";

// `templ` with each "{name}" of `fields` replaced by its value, in one pass: a value is
// never read as a field.
std::string fill(std::string_view templ,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  // Each round copies the text up to the next "{" and then consumes either a whole field or that
  // one brace, so the loop always ends. Values go straight to `out`: a job id containing "{hour}"
  // stays as written instead of being filled in.
  std::string out;
  while (!templ.empty()) {
    const std::size_t open = templ.find('{');
    out.append(templ.substr(0, open));
    if (open == std::string_view::npos) break;
    templ.remove_prefix(open);
    bool filled = false;
    for (const auto& [name, value] : fields) {
      if (templ.starts_with("{" + name + "}")) {
        out += value;
        // The 2 counts the braces: "{hour}" takes 4 + 2 characters.
        templ.remove_prefix(name.size() + 2);
        filled = true;
        break;
      }
    }
    if (!filled) {
      out += '{';
      templ.remove_prefix(1);
    }
  }
  return out;
}

int random_minute() {
  std::random_device device;
  return std::uniform_int_distribution<int>(0, 59)(device);
}

}  // namespace

// Enough for text between tags, the one place where the templates put values; quotes are not
// escaped, so the result does not suit an attribute. Going character by character, it never
// escapes its own output: "a&lt" becomes "a&amp;lt".
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

OsXScheduler::OsXScheduler(ConfigManager* config, bool synchronize, SchedulerRoots roots)
    : BaseScheduler(config, std::move(roots)) {
  if (synchronize) this->synchronize();
}

// `name` carries the kind of task: "7.backup" gives "velm.7.backup.plist", and "update" gives
// "velm.update.plist".
std::string OsXScheduler::daemon_path(const std::string& name) const {
  return roots_.launch_daemons_dir + "/" + std::string(kPrefix) + name + ".plist";
}

void OsXScheduler::add_task(const std::string& jobid) {
  ConfigManager& config = cfg();
  config.set_job(jobid);
  check_job_id(jobid);
  const std::string program_dir = bos().getCurrentDir();
  const std::string data_dir = bos().getDataDir();
  const Value hour = config.get("scheduler.hour");
  const Value minute = config.get("scheduler.min");
  // Both times are checked before the members change, so a refused value throws with the
  // previously prepared task untouched. Unlike on Linux, the error is not turned into a warning
  // here.
  const std::string hour_text = task_time_text(hour, 23, "hour");
  const std::string minute_text = task_time_text(minute, 59, "minute");
  plist_stream = fill(DEFINITION, {{"jobid", xml_escape(jobid)},
                                   {"working_directory", xml_escape(program_dir)},
                                   {"confdir", xml_escape(data_dir)},
                                   {"hour", hour_text},
                                   {"minute", minute_text}});
  plist_path = daemon_path(jobid + ".backup");
  register_task();
}

void OsXScheduler::add_update_task() {
  const int minute = roots_.update_minute ? roots_.update_minute() : random_minute();
  // This guards the caller-supplied function; the random draw already stays within 0 to 59.
  if (minute < 0 || minute > 59) {
    throw ValueError("scheduler: update minute: " + std::to_string(minute) + ": not from 0 to 59");
  }
  plist_stream = fill(UPDATE_DEFINITION, {{"working_directory", xml_escape(bos().getCurrentDir())},
                                          {"hour", "10"},
                                          {"minute", std::to_string(minute)}});
  plist_path = daemon_path("update");
  register_task();
}

void OsXScheduler::register_task() {
  if (plist_path.empty() || plist_stream.empty()) {
    throw Error("scheduler: no task prepared to register");
  }
  // The new list is complete on disk before the old task is unloaded.
  AtomicFileWriter writer(plist_path, 0644, ".new");
  writer.write(plist_stream);
  // Unloading has to come before the commit, because `launchctl` reads the list at `plist_path`
  // and must still find the old one there. On a first registration there is nothing to unload, and
  // that failure is ignored.
  run_launchctl("unload");
  try {
    writer.commit();
  } catch (const IOError&) {
    run_launchctl("load");  // the old list is still in place: load it again
    throw;
  }
  run_launchctl("load");
  logger_.info("job scheduled");
}

// Swallowing the exception matters to `register_task`: a failed unload must not stop the new list
// from being put in place, and a failed reload must not hide the commit error being rethrown.
void OsXScheduler::run_launchctl(const char* verb) {
  try {
    (void)services().runAndWait({roots_.launchctl, verb, plist_path}, false);
  } catch (const std::exception&) {
    // A missing or failing launchctl changes nothing here: the list is written anyway.
  }
}

std::vector<std::string> OsXScheduler::get_task_list() {
  std::vector<std::string> tasks;
  std::error_code ec;
  std::filesystem::directory_iterator it(roots_.launch_daemons_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test also covers overlap: "velm.backup.plist" passes both pattern tests by
    // sharing a ".", but has 17 characters against 5 + 13, and the subtraction below would wrap
    // around. At exactly 18 the id would be empty.
    if (!name.starts_with(kPrefix) || !name.ends_with(kBackupSuffix) ||
        name.size() <= kPrefix.size() + kBackupSuffix.size()) {
      continue;
    }
    // "velm.7.backup.plist" has 19 characters, which leaves 19 - 5 - 13 = 1 for the id "7".
    const std::string jobid =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kBackupSuffix.size());
    try {
      check_job_id(jobid);
    } catch (const ValueError&) {
      continue;
    }
    tasks.push_back(jobid);
  }
  return tasks;
}

}  // namespace vclient
