/*
 * Builds the console and file handlers with one shared format and attaches them to the root
 * logger; the data directory is updated first because the log file's path is taken from it.
 */
#include "vclient/processLog.hpp"

#include <mutex>

#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/rotatingFileHandler.hpp"

namespace vclient {

ProcessLog attach_process_log(BackupOs& os, bool verbose) {
  os.update_data_dir();
  auto& root = logging::root();
  root.setLevel(logging::INFO);

  // The file is opened first, so that a failure leaves the root logger's handlers as they were.
  auto file = std::make_shared<logging::TimedRotatingFileHandler>(
      os.joinPath(os.getDataDir(), "velm.log"), 7);
  file->setLevel(logging::INFO);
  auto console = std::make_shared<logging::StreamHandler>();
  console->setLevel(verbose ? logging::INFO : logging::WARNING);

  const logging::Formatter formatter(logging::kDefaultFormat);
  console->setFormatter(formatter);
  file->setFormatter(formatter);
  root.addHandler(console);
  root.addHandler(file);
  return {console, file};
}

const ProcessLog& attach_process_log(bool verbose) {
  static std::once_flag once;
  static ProcessLog log;
  // call_once leaves the flag unset when the lambda throws, which is what lets a later call try
  // again. After a success, the verbose argument of later calls has no effect.
  std::call_once(once, [verbose] { log = attach_process_log(bos(), verbose); });
  return log;
}

}  // namespace vclient
