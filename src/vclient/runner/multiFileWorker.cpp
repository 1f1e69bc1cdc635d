// The multi-file archive worker of a backup run.
#include <memory>
#include <string>
#include <vector>

#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/buffer/gzipWriter.hpp"
#include "vclient/lib/multiFileArchive.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/vserverApiChecks.hpp"
#include "vclient/runner/workers.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.backup_runner"); }

using Batch = std::vector<std::unique_ptr<VelmFileInfo>>;

// Threads that compress an archive's pieces beside the worker's own, while it closes the
// archive: three workers then keep about a dozen cores busy at most.
constexpr std::size_t kArchiveHelpers = 3;

// `first` and what waits in `q` after it, until the batch passes the archive limit or the
// queue is empty; never waits for more.
Batch take_batch(std::unique_ptr<VelmFileInfo> first, ItemQueue& q) {
  Batch batch;
  std::int64_t size = first->get_size();
  batch.push_back(std::move(first));
  do {
    auto more = q.try_get();
    if (!more) break;
    size += (*more)->get_size();
    batch.push_back(std::move(*more));
  } while (size <= kArchiveBatchLimit);
  return batch;
}

}  // namespace

void putmfull_worker(const WorkerEnv& env, ItemQueue& q) {
  log().info("start put multi full worker");
  WorkerApi worker(env);
  // Kept from one archive to the next, so that their memory is mapped and touched once.
  GzipWorkspace workspace(kArchiveHelpers);
  std::string body;
  while (auto first = q.get()) {
    const Batch batch = take_batch(std::move(*first), q);
    log().info("Making archive of " + std::to_string(batch.size()) + " files");
    StatCollector& stats = env.context.stat_collector();
    std::size_t members = 0;
    const auto stream = std::make_shared<MemoryStream>(std::move(body));
    stream->clear();
    auto archive = MultiFilesArchive::open("w:gz", stream, logging::system_now, &workspace);
    archive->scope([&](MultiFilesArchive& a) {
      for (const auto& item : batch) {
        log().info("Archiving file " + item->get_path());
        stats.incremente("NewFileSize", item->get_size());
        stats.incremente("NewFiles", 1);
        if (a.add_velm_file(*item)) {
          ++members;
        } else {
          q.task_done();  // not a member: the answer holds no status for it
        }
      }
    });
    log().info("Sending archive");
    // The archive's bytes move out of it: one copy fewer held while the body is sent.
    archive.reset();
    body = stream->take();
    const Value answer = worker.api().put_mfull(env.context.bid(), body, &stats);
    if (!answer.is_array() || answer.size() < 2 || !answer[0].is_array())
      net::answer_error(0, "PUT", "/mfull", "answer is not a list of statuses and a status");
    const Value& statuses = answer[0];
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] != "ok") log().critical("error with file " + std::to_string(i));
    }
    if (statuses.size() != members)
      log().warning("archive answer of " + std::to_string(statuses.size()) + " statuses for " +
                    std::to_string(members) + " files");
    for (std::size_t i = 0; i < members; ++i) q.task_done();
    if (answer[1] != "ok") log().critical("error when sending archive");
  }
}

}  // namespace vclient
