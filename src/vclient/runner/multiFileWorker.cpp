// The multi-file archive worker of a backup run.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// Threads that judge and compress an archive's pieces beside the worker's own while it
// closes the archive. Reading and checking the files stays on the worker's thread and
// bounds the gain: on the benchmark's small files one helper gives most of it, a third
// about a tenth more; two keep the three workers within nine busy cores.
constexpr std::size_t kArchiveHelpers = 2;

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

// An archive's "/mfull" request, made on a thread of its own so that the worker builds its
// next archive meanwhile. One request at a time per worker: the next one starts only once
// this one's answer is taken. The thread ends with the request; it is joined when the
// answer is taken, at the latest when this object ends.
class SentArchive {
 public:
  // Sends `body` (which must outlive this object) for the `members` it holds.
  SentArchive(WorkerApi& worker, std::string bid, const std::string& body, StatCollector& stats,
              std::size_t members)
      : members_(members), thread_([this, &worker, bid = std::move(bid), &body, &stats] {
          try {
            answer_ = worker.api().put_mfull(bid, body, &stats);
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  SentArchive(const SentArchive&) = delete;
  SentArchive& operator=(const SentArchive&) = delete;
  ~SentArchive() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the answer and acknowledges the members in `q`; logs a member's status that
  // is not "ok", a status list of another length, a failed archive. Rethrows what the
  // request threw; throws ServerApiException for an answer that is not a list holding a
  // status list and a status.
  void settle(ItemQueue& q) {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
    if (!answer_.is_array() || answer_.size() < 2 || !answer_[0].is_array())
      net::answer_error(0, "PUT", "/mfull", "answer is not a list of statuses and a status");
    const Value& statuses = answer_[0];
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] != "ok") log().critical("error with file " + std::to_string(i));
    }
    if (statuses.size() != members_)
      log().warning("archive answer of " + std::to_string(statuses.size()) + " statuses for " +
                    std::to_string(members_) + " files");
    for (std::size_t i = 0; i < members_; ++i) q.task_done();
    if (answer_[1] != "ok") log().critical("error when sending archive");
  }

 private:
  const std::size_t members_;
  Value answer_;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the members above are made
};

}  // namespace

void putmfull_worker(const WorkerEnv& env, ItemQueue& q) {
  log().info("start put multi full worker");
  WorkerApi worker(env);
  // Kept from one archive to the next, so that their memory is mapped and touched once:
  // the archive being built and the one whose answer is awaited.
  GzipWorkspace workspace(kArchiveHelpers);
  std::string bodies[2];
  std::size_t building = 0;
  std::unique_ptr<SentArchive> sent;  // its answer not yet taken
  for (;;) {
    // The next archive is built while an answer is awaited only from items already
    // waiting: the sent members are acknowledged before the worker waits for more.
    std::optional<std::unique_ptr<VelmFileInfo>> first;
    if (sent) first = q.try_get();
    if (!first) {
      if (sent) std::exchange(sent, nullptr)->settle(q);
      first = q.get();
      if (!first) break;
    }
    const Batch batch = take_batch(std::move(*first), q);
    log().info("Making archive of " + std::to_string(batch.size()) + " files");
    StatCollector& stats = env.context.stat_collector();
    std::size_t members = 0;
    const auto stream = std::make_shared<MemoryStream>(std::move(bodies[building]));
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
    // The archive's bytes move out of it: one copy fewer held while the body is sent.
    archive.reset();
    bodies[building] = stream->take();
    if (sent) std::exchange(sent, nullptr)->settle(q);
    log().info("Sending archive");
    sent =
        std::make_unique<SentArchive>(worker, env.context.bid(), bodies[building], stats, members);
    building ^= 1;
  }
}

}  // namespace vclient
