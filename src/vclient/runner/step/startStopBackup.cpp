/*
 * Opens a backup on the server and closes it again, with the report of deleted entries in between.
 * The id received at the start goes into the run context, and the requests at the end read it from
 * there. At the end, the catalogue must be completed and the unseen places marked before the
 * deleted entries are queried, since that query relies on the seen marks.
 */
#include "vclient/runner/step/startStopBackup.hpp"

#include <memory>
#include <utility>

#include "vclient/config/configManager.hpp"
#include "vclient/config/server.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/logger/handlers.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/runner/runContext.hpp"

namespace vclient::step {

namespace {

constexpr std::size_t kDeletedBatch = 1000;

logging::Logger& root_log() { return logging::root(); }

// Texts are returned without the quotes that `dump` would add, and null becomes an empty text.
std::string text_of(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

StartStopBackup::StartStopBackup(RunContext& context, GuiSink gui, UnseenPaths unseen)
    : config_(context.config()),
      vserverapi_(context.vserverapi()),
      gui_(std::move(gui)),
      unseen_(std::move(unseen)) {}

void StartStopBackup::send(const std::string& label) const {
  if (gui_) {
    gui_(GuiProgress{"backup", label, false, 0, 0, 0, ""});
  } else {
    send_info("backup", label);
  }
}

void StartStopBackup::on_start(RunContext& context) {
  const Value answer = vserverapi_.start_backup();
  const Value& bid = answer.at(2).at("bid");
  if (!bid.is_string()) throw TypeError("start backup: bid: not a text");
  context.set_bid(bid.get<std::string>());
  context.stat_collector().startChrono("TimeBackup");
  for (const auto& handler : logging::root().handlers()) {
    auto remote = std::dynamic_pointer_cast<HTTPSHandler>(handler);
    // Handlers of other kinds, such as local ones, keep their target.
    if (!remote) continue;
    const std::string uid = text_of(config_.get("params.clientid"));
    remote->setUrl(text_of(get_server(config_)), "/log?uid=" + uid + "&bid=" + context.bid());
  }
}

void StartStopBackup::keep_unseen(Localdb& db) const {
  if (!unseen_) return;
  for (const std::string& top : unseen_()) {
    if (const auto fid = db.get_fid_if_exists(top)) db.check(*fid);
    const std::string prefix = top.ends_with('/') ? top : top + "/";
    // Comparing a leading substring treats % and _ in paths literally, unlike LIKE. The slash
    // added to the prefix keeps siblings out: for /data, the row /data/x matches and /database/x
    // does not. The place itself does not match either, which is why it is marked separately
    // above.
    SqliteStatement mark = db.con().prepare(
        "UPDATE f SET checked = 1 WHERE virtual = 0 AND checked = 0 AND "
        "substr(path, 1, length(?1)) = ?1");
    mark.bind_text(1, prefix);
    // The update is carried out by stepping the statement until it reports no further row.
    while (mark.step()) {
    }
    root_log().warning("not reporting deleted what could not be read below " + top);
  }
}

void StartStopBackup::on_end(RunContext& context) {
  StatCollector& stats = context.stat_collector();
  stats.stopChrono("TimeBackup");
  send("Send deleted");
  Localdb& db = context.db();
  db.commit();
  vserverapi_.complete_unloaded(db);
  // Runs after the unloaded folders are completed, so that rows added by that are marked too.
  keep_unseen(db);
  db.commit();
  root_log().warning("send deleted");
  const std::string bid = context.bid();
  int batch_number = 1;
  // Fetched batch by batch, so 2500 deleted entries go out as 1000, 1000 and 500 instead of in one
  // request.
  auto batches = db.get_deleted(kDeletedBatch);
  while (auto batch = batches.next()) {
    Value rows = Value::array();
    for (const Row& row : *batch) rows.push_back(row);
    vserverapi_.deleted(bid, rows);
    send("Send deleted " + std::to_string(batch_number));
    root_log().debug("sent " + std::to_string(batch->size()) + " deleted");
    ++batch_number;
  }
  root_log().warning("send stats");
  vserverapi_.send_stats(bid, stats);
  root_log().warning("stop backup");
  // Sent last, and an exception from any call above leaves the method before it, so a backup with
  // an incomplete report is not closed here.
  vserverapi_.stop_backup(bid);
}

}  // namespace vclient::step
