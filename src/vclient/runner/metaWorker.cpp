// The metadata worker of a backup run.
#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vclient/files/velmFileInfo.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/vserverApiChecks.hpp"
#include "vclient/runner/workers.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.backup_runner"); }

using Batch = std::vector<std::unique_ptr<VelmFileInfo>>;

// Fewer new items than this are made by the reading-ahead thread alone, without helpers.
constexpr std::size_t kAheadSpreadFrom = 32;

// A batch taken from the queue and the records of its items, in the order taken.
struct Pending {
  Batch batch;
  MetaRecords records;
  std::exception_ptr error;  // why reading ahead failed

  // Takes the items and makes their records, with `helpers` threads beside this one.
  void add(Batch more, std::size_t helpers) {
    std::vector<VelmFileInfo*> items;
    items.reserve(more.size());
    for (const auto& item : more) items.push_back(item.get());
    MetaRecords made = make_meta_records(items, helpers);
    batch.reserve(batch.size() + more.size());
    for (auto& item : more) batch.push_back(std::move(item));
    records.items.insert(records.items.end(), std::make_move_iterator(made.items.begin()),
                         std::make_move_iterator(made.items.end()));
  }
};

// `first`, then at most `limit` - 1 items waiting in `q`, in the order taken.
Batch take_waiting(std::unique_ptr<VelmFileInfo> first, ItemQueue& q, std::size_t limit) {
  Batch out;
  out.push_back(std::move(first));
  while (out.size() < limit) {
    auto more = q.try_get();
    if (!more) break;
    out.push_back(std::move(*more));
  }
  return out;
}

// While the request of the batch before waits for its answer (until `stop`), takes the items
// of `q` as they come, up to `q.capacity()` of them, and makes their records.
void read_ahead(ItemQueue& q, const std::stop_token& stop, Pending& out) noexcept {
  try {
    while (out.batch.size() < q.capacity()) {
      auto first = q.get(stop);  // nothing once stopped or closed
      if (!first) break;
      Batch more = take_waiting(std::move(*first), q, q.capacity() - out.batch.size());
      // Items trickling in (the walk is the slower side) are not worth starting threads.
      const std::size_t helpers = more.size() < kAheadSpreadFrom ? 0 : kMetaRecordHelpers;
      out.add(std::move(more), helpers);
    }
  } catch (...) {
    out.error = std::current_exception();
  }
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

// Sends the batch to "/meta", routes the items the server asks for and acknowledges every
// item of the batch on `q`. False when a target queue is closed (nothing acknowledged).
bool send_batch(const WorkerEnv& env, VServerApi& api, Pending& pending, ItemQueue& q,
                ItemQueue& q_full, ItemQueue& q_mfull, ItemQueue& q_fullseg) {
  Batch& batch = pending.batch;
  const MetaAnswer answer = api.post_meta_records(env.context.bid(), pending.records);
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
    if (!route(std::move(batch[owner]), q_full, q_mfull, q_fullseg)) return false;
  }
  // Every item of the batch once, after its puts: answered, left out or not covered.
  for (std::size_t i = 0; i < batch.size(); ++i) q.task_done();
  return true;
}

}  // namespace

// While a batch's request waits for its answer, another thread takes the items that come
// into the queue and makes their records (the SHA-1 of each file) for the next request.
// The requests still go one after the other in queue order, each item's log lines and
// errors come from this thread in batch order, and that thread is stopped and joined before
// the next request is sent (and before this function returns, whatever ends it).
void meta_worker(const WorkerEnv& env, ItemQueue& q, ItemQueue& q_full, ItemQueue& q_mfull,
                 ItemQueue& q_fullseg) {
  log().info("start meta worker");
  WorkerApi worker(env);
  Pending pending;
  for (;;) {
    if (pending.batch.empty()) {
      auto first = q.get();
      if (!first) return;
      Batch batch;
      batch.push_back(std::move(*first));
      while (auto more = q.try_get()) batch.push_back(std::move(*more));
      pending.add(std::move(batch), kMetaRecordHelpers);
    }
    log().info("checking  " + std::to_string(pending.batch.size()) + " metas");
    Pending next;
    {
      std::optional<std::jthread> ahead;  // declared after `next`: joined before it goes
      try {
        ahead.emplace([&next, &q](const std::stop_token& stop) { read_ahead(q, stop, next); });
      } catch (const std::system_error&) {
        // No thread to spare: the next batch is taken after this one's answer.
      }
      if (!send_batch(env, worker.api(), pending, q, q_full, q_mfull, q_fullseg)) return;
    }  // the reading ahead stops and is joined here
    if (q.closed()) return;  // what was taken ahead goes with the items the queue held
    if (next.error) std::rethrow_exception(next.error);
    pending = std::move(next);
  }
}

}  // namespace vclient
