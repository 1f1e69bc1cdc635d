// The progress worker of a backup run.
#include <string>

#include "vclient/config/configManager.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/step/calcStep.hpp"
#include "vclient/runner/workers.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.backup_runner"); }

// Reads 0 for a queue that was never set, so a record can be made before the queues exist. The
// shared pointer copied here keeps the queue alive while its size is read.
std::int64_t queue_length(const RunContext& context, QueueKey key) {
  const auto queue = context.queue_or_null(key);
  return queue ? static_cast<std::int64_t>(queue->size()) : 0;
}

}  // namespace

Value progress_record(std::int64_t total, std::int64_t max_total, std::int64_t meta,
                      std::int64_t putfull, std::int64_t putfullseg, std::int64_t putmfull) {
  // A maximum of 0 leaves the percentage at 0 whatever the total. A total past the maximum is held
  // at 100: 150 against 100 gives 100, not 150.
  std::int64_t percentage = 0;
  if (max_total != 0) {
    percentage = total > max_total ? 100 : step::progress_percentage(total, max_total);
  }
  Value record = Value::object();
  record["putfull_queue"] = putfull;
  record["max"] = max_total;
  record["putmfull_queue"] = putmfull;
  record["meta_queue"] = meta;
  record["percentage"] = percentage;
  record["total"] = total;
  record["putfullseg_queue"] = putfullseg;
  return record;
}

void progression_worker(const WorkerEnv& env, StopSignal& stop, double interval) {
  log().info("start progression worker");
  WorkerApi worker(env);
  RunContext& context = env.context;
  while (stop.wait_for(interval)) {
    // Read again on each round, so a change of the stored total shows in the next record.
    const std::int64_t max_total = step::stored_total(context.config().get("params.total", 0));
    // Each reading takes the context's lock on its own, so the figures are not one snapshot.
    // context.total() throws KeyError while no total is set, and this is outside the try block, so
    // it would end the worker.
    const Value record = progress_record(
        context.total(), max_total, queue_length(context, QueueKey::meta),
        queue_length(context, QueueKey::putfull), queue_length(context, QueueKey::putfullseg),
        queue_length(context, QueueKey::putmfull));
    try {
      (void)worker.api().update_backup(context.bid(), record);
    } catch (const IOError& e) {
      // A failed send costs one record; the loop goes on to the next interval.
      log().critical(std::string("error sending progression log ") + e.what());
    }
  }
}

}  // namespace vclient
