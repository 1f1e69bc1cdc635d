// The metadata worker of a backup run.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vclient/files/velmFileInfo.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/vserverApiChecks.hpp"
#include "vclient/runner/workers.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.backup_runner"); }

using Batch = std::vector<std::unique_ptr<VelmFileInfo>>;

// Everything waiting in `q` after `first`, in the order taken.
Batch take_batch(std::unique_ptr<VelmFileInfo> first, ItemQueue& q) {
  Batch batch;
  batch.push_back(std::move(first));
  while (auto more = q.try_get()) batch.push_back(std::move(*more));
  return batch;
}

bool wants_content(const Value& entry) {
  if (!entry.is_array() || entry.size() < 2)
    net::answer_error(0, "POST", "/meta", "answer entry without a verdict");
  const Value& verdict = entry[1];
  return verdict == "full" || verdict == "diff";
}

// Puts `item` on the queue of its size class; false when that queue is closed.
bool route(std::unique_ptr<VelmFileInfo> item, ItemQueue& q_full, ItemQueue& q_mfull,
           ItemQueue& q_fullseg) {
  const std::int64_t size = item->get_size();
  ItemQueue& target = size < kSmallFileLimit    ? q_mfull
                      : size <= kWholeFileLimit ? q_full
                                                : q_fullseg;
  return target.put(std::move(item));
}

}  // namespace

void meta_worker(const WorkerEnv& env, ItemQueue& q, ItemQueue& q_full, ItemQueue& q_mfull,
                 ItemQueue& q_fullseg) {
  log().info("start meta worker");
  WorkerApi worker(env);
  while (auto first = q.get()) {
    Batch batch = take_batch(std::move(*first), q);
    log().info("checking  " + std::to_string(batch.size()) + " metas");
    std::vector<VelmFileInfo*> items;
    for (const auto& item : batch) items.push_back(item.get());
    const MetaAnswer answer = worker.api().post_meta(env.context.bid(), items);
    if (!answer.answer.is_array())
      net::answer_error(0, "POST", "/meta", "answer is not a list");
    const std::size_t covered = std::min(answer.answer.size(), answer.sent.size());
    if (answer.answer.size() > answer.sent.size())
      log().warning("metadata answer of " + std::to_string(answer.answer.size()) +
                    " entries for " + std::to_string(answer.sent.size()) +
                    " items sent: the surplus is ignored");
    // The sent items are in batch order: find each one's owner walking forwards.
    std::size_t owner = 0;
    for (std::size_t i = 0; i < covered; ++i) {
      while (batch[owner].get() != answer.sent[i]) ++owner;
      if (!wants_content(answer.answer[i])) continue;
      if (!route(std::move(batch[owner]), q_full, q_mfull, q_fullseg)) return;
    }
    // Every item of the batch once, after its puts: answered, left out or not covered.
    for (std::size_t i = 0; i < batch.size(); ++i) q.task_done();
  }
}

}  // namespace vclient
