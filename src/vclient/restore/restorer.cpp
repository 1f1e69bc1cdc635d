/*
 * Turns a catalogue path or file id into directories unpacked from the server's restore streams.
 * restore() only resolves ids; restore_fid() does the work for each, with a catalogue of its own.
 * One set of counters is passed by reference down to the extractor, so it adds up over the whole
 * walk before it goes out with the stop.
 */
#include "vclient/restore/restorer.hpp"

#include <utility>
#include <vector>

#include "vclient/config/configManager.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/vserverApi.hpp"

namespace vclient {
namespace {

// The text form of a backup id: a number in decimal, a text as it stands.
std::string bid_text(const Value& bid) {
  // Texts are taken out directly because dump() would add quotes: 12 and "12" both give 12. Null
  // counts as 0, the latest state.
  if (bid.is_string()) return bid.get<std::string>();
  if (bid.is_null()) return "0";
  return bid.dump();
}

std::int64_t fid_of(const Value& row) {
  const Value& fid = row.at("fid");
  if (!fid.is_number_integer()) throw TypeError("restore: catalogue: a file id is not an integer");
  return fid.get<std::int64_t>();
}

std::string path_of(const Value& row) {
  const auto it = row.find("path");
  if (it == row.end() || !it->is_string())
    throw TypeError("restore: catalogue: an entry has no backup path");
  return it->get<std::string>();
}

bool is_virtual(const Value& row) {
  const auto it = row.find("virtual");
  // Compared as a double, so 1 and 1.0 both count, while a JSON true is not a number and does not.
  return it != row.end() && it->is_number() && it->get<double>() == 1;
}

}  // namespace

std::string resolve_destination(const std::string& dest, const std::string& inplace_root) {
  // Matched before normalising, so a directory really called INPLACE can be given as "./INPLACE".
  if (dest == "INPLACE") return inplace_root;
  if (dest.empty()) return ".";
  return paths::lexical_normal(dest, false);
}

Restorer::Restorer(const ConfigManager& config, VServerApi& api, CatalogueOpener open_catalogue)
    : Restorer(config, api, std::move(open_catalogue), Options{}) {}

// The extractor is built from the options_ member, as the parameter has been moved from by then.
// options_ must therefore stay declared before extractor_ in the class.
Restorer::Restorer(const ConfigManager& config, VServerApi& api, CatalogueOpener open_catalogue,
                   Options options)
    : config_(config),
      api_(api),
      open_catalogue_(std::move(open_catalogue)),
      options_(std::move(options)),
      extractor_(options_.extract) {}

std::unique_ptr<Localdb> Restorer::catalogue() {
  auto db = open_catalogue_ ? open_catalogue_() : nullptr;
  if (!db) throw Error("restore: catalogue: the job has no job catalogue");
  return db;
}

GuiChannel& Restorer::gui() { return options_.extract.gui ? *options_.extract.gui : gui_channel(); }

void Restorer::restore(const std::string& path, const Value& bid, const std::string& dest,
                       bool recursive) {
  std::vector<std::int64_t> fids;
  {
    // The inner block closes this catalogue before restore_fid opens its own. All ids are
    // collected first, so a bad row throws before any restoration starts.
    const auto db = catalogue();
    if (path == "/") {
      for (const Row& row : db->getRootDir()) fids.push_back(fid_of(row));
    } else {
      const auto row = db->find(path);
      if (!row) throw Error("restore: catalogue: " + path + ": no such entry");
      fids.push_back(fid_of(*row));
    }
  }
  for (const std::int64_t fid : fids) restore_fid(fid, bid, dest, recursive);
}

RestoreCounters Restorer::restore_fid(std::int64_t fid, const Value& bid, const std::string& dest,
                                      bool recursive) {
  logging::Logger& log = logging::root();
  log.info("Restore bid " + bid_text(bid));
  const std::string root = resolve_destination(dest, options_.inplace_root);
  gui().send_info("restore", "Préparation restauration");
  log.info("prepare restore");
  const auto db = catalogue();
  RestoreCounters counters;
  const auto entry = db->getFidInfo(fid);
  if (!entry) throw Error("restore: catalogue: file id " + std::to_string(fid) + ": no such entry");
  const Value started = api_.start_restoration(path_of(*entry));

  // Directories still to visit, used as a stack. If 1 has children 2 and 3, the order is 1, 3,
  // everything below 3, then 2.
  std::vector<std::int64_t> work{fid};
  while (!work.empty()) {
    const std::int64_t current = work.back();
    work.pop_back();
    // A directory that does not qualify ends its branch: its children are not looked up.
    if (!restore_directory(*db, current, bid, recursive, root, counters) || !recursive) continue;
    for (const Row& child : db->get_child_directories(current)) work.push_back(fid_of(child));
  }

  gui().send_info("restore", "Restauration ok", true, 100);
  const bool has_id = started.is_array() && started.size() > 2 && started[2].is_object() &&
                      started[2].contains("restoration_id");
  if (!has_id) throw Error("restore: start_restoration: the answer holds no restoration_id");
  api_.stop_restoration(started[2]["restoration_id"],
                        Value{{"total", counters.total}, {"total_size", counters.total_size}});
  log.warning("restore ok");
  return counters;
}

bool Restorer::restore_directory(Localdb& db, std::int64_t fid, const Value& bid, bool recursive,
                                 const std::string& root, RestoreCounters& counters) {
  const auto row = db.getFidInfo(fid);
  if (!row) throw Error("restore: catalogue: file id " + std::to_string(fid) + ": no such entry");
  // A virtual entry is requested even when the catalogue counts it as deleted at this backup.
  if (db.is_deleted(fid, bid) && !is_virtual(*row)) return false;
  logging::root().warning("restoring directory " + std::to_string(fid));
  const auto stream =
      api_.tar_m_restore(config_.get("params.clientid"), config_.get("params.clientkey"), fid,
                         bid_text(bid), recursive, 1, root);
  // The directory's own backup path is the scope, so members elsewhere in the stream are skipped.
  extract_stream(*stream, root, counters, path_of(*row));
  return true;
}

void Restorer::extract_stream(ReadStream& stream, const std::string& outdir,
                              RestoreCounters& counters, const std::string& scope) {
  extractor_.extract(stream, outdir, counters, scope);
}

}  // namespace vclient
