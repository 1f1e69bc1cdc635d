// The whole-file and segment workers of a backup run.
#include <memory>
#include <string>

#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/workers.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.backup_runner"); }

// Runs `upload` for `item`; a file that changed or cannot be read ends that item's upload
// with a log line, nothing else.
template <class Upload>
void upload_guarded(VelmFileInfo& item, Upload&& upload) {
  try {
    upload();
  } catch (const FileChangedError&) {
    // Not sent: the next backup sees its new metadata and sends it again.
    log().warning("file changed while reading: " + item.get_path());
  } catch (const IOError& e) {
    log().critical(std::string("error reading file ") + e.what());
  }
}

// The entries of a segment check answer that the server asks for.
Value segments_to_send(const Value& answer) {
  Value out = Value::array();
  for (const Value& seg : answer.at("segments")) {
    if (seg.at("res") == "send") out.push_back(seg);
  }
  return out;
}

}  // namespace

void putfull_worker(const WorkerEnv& env, ItemQueue& q) {
  log().info("start put full worker");
  WorkerApi worker(env);
  while (auto taken = q.get()) {
    VelmFileInfo& item = **taken;
    log().info("Sending full " + item.get_path());
    StatCollector& stats = env.context.stat_collector();
    upload_guarded(item, [&] {
      stats.incremente("NewFileSize", item.get_size());
      stats.incremente("NewFiles", 1);
      (void)worker.api().put_full(env.context.bid(), item, &stats, BodyCheck::digest);
    });
    q.task_done();
  }
}

void putfullseg_worker(const WorkerEnv& env, ItemQueue& q) {
  log().info("start put seg full worker");
  WorkerApi worker(env);
  while (auto taken = q.get()) {
    VelmFileInfo& item = **taken;
    log().info("Sending full seg " + item.get_path());
    StatCollector& stats = env.context.stat_collector();
    const std::string bid = env.context.bid();
    upload_guarded(item, [&] {
      stats.incremente("NewFileSize", item.get_size());
      Value answer = worker.api().check_seg_full(bid, item);
      const Value fid = answer.at("fid");
      Value to_send = segments_to_send(answer);
      stats.incremente(to_send.size() == answer.at("segments").size() ? "NewFiles" : "ChangedFiles",
                       1);
      int checks = 1;
      while (!to_send.empty()) {
        for (const Value& seg : to_send) (void)worker.api().put_seg(seg, fid, bid, item, &stats, BodyCheck::digest);
        answer = worker.api().check_seg_full(bid, item);
        if (++checks == kMaxBigfullCount) {
          log().critical("Can not send big file " + item.get_path() +
                         " (file is probably moving too much)");
          break;
        }
        to_send = segments_to_send(answer);
      }
    });
    q.task_done();
  }
}

}  // namespace vclient
