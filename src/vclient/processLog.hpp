// The process log: every program that uses the client library writes its records to
// "velm.log" in the data directory (rotated daily, 7 old files kept) and to the console.
//
// `attach_process_log` fixes the data directory (`update_data_dir`), sets the root logger
// to INFO and attaches a console handler on stderr (WARNING, or INFO when verbose) and
// then the file handler (INFO), both with the default record format. The programs call it
// once at start-up, after `init()`. Thread-safe; the handlers live for the whole process.
#pragma once

#include <memory>

#include "vclient/logger/logging.hpp"

namespace vclient {

class BackupOs;

struct ProcessLog {
  std::shared_ptr<logging::Handler> console;  // stderr
  std::shared_ptr<logging::Handler> file;     // "velm.log"
};

// Attaches the process log once per process (later calls return the same handlers) on
// the data directory of `bos()`. Throws IOError when "velm.log" cannot be opened for
// appending, Error from `update_data_dir`; nothing is attached then and a later call
// tries again.
const ProcessLog& attach_process_log(bool verbose = false);

// Attaches a new process log on the data directory of `os` (every call attaches again).
// Throws as above.
ProcessLog attach_process_log(BackupOs& os, bool verbose);

}  // namespace vclient
