/*
 * Decides per item whether a backup has to process it, by comparing its metadata text with the one
 * stored in the catalogue. Marking entries as seen happens along the way, and entries left
 * unmarked are later reported deleted. The order therefore matters: metadata is read first, the
 * catalogue is marked next, and readability is tested last.
 */
#include "vclient/runner/step/checkMTime.hpp"

#include <memory>
#include <string>

#include "vclient/db/localdb.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/runContext.hpp"

namespace vclient::step {

namespace {

logging::Logger& check_log() { return logging::getLogger("file check"); }

}  // namespace

int CheckMTime::on_file(VelmFileInfo& vfile, RunContext& context) {
  const std::string bpath = bos().toBackupFilename(vfile.get_path());
  const std::string* meta = nullptr;
  try {
    meta = &vfile.get_meta_str();
  } catch (const IOError& e) {
    // Gone (or swapped) since its folder was listed: not seen, so reported deleted.
    check_log().warning("file vanished during the backup, skipped " + vfile.get_path() + ": " +
                        e.what());
    return STOP;
  }
  if (const auto row = db_.find(bpath)) {
    const std::int64_t fid = (*row)["fid"].get<std::int64_t>();
    // Set before the item is copied to the queue, so that the copy carries it.
    vfile.fid = fid;
    // Asked first: the line is built for every unchanged file otherwise.
    if (check_log().isEnabledFor(logging::DEBUG)) check_log().debug("checking " + vfile.get_path());
    db_.check(fid);
    const Value& stored = (*row)["meta"];
    const bool same_meta = stored.is_string() && stored.get_ref<const std::string&>() == *meta;
    // Equal metadata ends the chain just for a row whose `virtual` is 0; any other row is queued
    // again even if the texts match.
    const bool real = (*row)["virtual"].is_number_integer() && (*row)["virtual"].get<std::int64_t>() == 0;
    if (same_meta && real) return STOP;
  } else if (const auto parent = db_.getFid(paths::parent(bpath))) {
    db_.check((*parent)["fid"].get<std::int64_t>());
  }
  // The entry is already marked at this point, so a known file that became unreadable is skipped
  // without being reported deleted.
  if (!vfile.is_readable()) {
    check_log().warning("file not readable " + vfile.get_path());
    return STOP;
  }
  (void)context.queue(QueueKey::meta)->put(std::make_unique<VelmFileInfo>(vfile));
  return CONTINUE;
}

}  // namespace vclient::step
