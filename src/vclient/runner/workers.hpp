// The bodies of the worker threads of a backup run (the runner starts and joins them).
//
// Each queue worker takes items until its queue is closed and acknowledges every item it
// took exactly once, after the puts that the item causes on further queues; so the
// runner's final waits (metadata queue first) return exactly when every item has been
// handled, and never earlier. Each builds its own transfer client and server API
// (`WorkerApi`) and logs on "vclient.backup_runner". An error that a body does not handle
// leaves it; the runner's failure guard ends the process then.
#pragma once

#include <cstdint>

#include "vclient/runner/runContext.hpp"
#include "vclient/runner/workerEnv.hpp"
#include "vclient/value.hpp"

namespace vclient {

// Size classes of the metadata worker's routing.
inline constexpr std::int64_t kSmallFileLimit = 1048576;  // below: multi-file archive
inline constexpr std::int64_t kWholeFileLimit = 10485760;  // up to: whole file; above: segments
// An archive batch is closed once its size passes this.
inline constexpr std::int64_t kArchiveBatchLimit = 10485760;
// Segment checks made for one file at most.
inline constexpr int kMaxBigfullCount = 6;

// Sends the items of `q` to "/meta" in batches (whatever waits in the queue) and routes
// each item the server asks for by size onto `q_mfull`, `q_full` or `q_fullseg`. Answer
// entry i belongs to sent item i; entries beyond the items sent are ignored (warning).
// Throws ServerApiException for an answer that is not a list or an entry without a verdict.
void meta_worker(const WorkerEnv& env, ItemQueue& q, ItemQueue& q_full, ItemQueue& q_mfull,
                 ItemQueue& q_fullseg);

// Packs the items of `q` into archives of up to about 10 MiB and sends them to "/mfull".
// Every member added is acknowledged once the answer is in, whatever the length of its
// status list; an unreadable item at once. Throws ServerApiException for an answer that
// is not a list holding a status list and a status.
void putmfull_worker(const WorkerEnv& env, ItemQueue& q);

// Sends each item of `q` whole to "/full". A file that changed while it was read is not
// sent (warning "file changed while reading: <path>"); one that cannot be read is logged
// at CRITICAL ("error reading file ...").
void putfull_worker(const WorkerEnv& env, ItemQueue& q);

// Sends each item of `q` by the segments the server asks for, checking again after each
// pass, at most kMaxBigfullCount checks ("Can not send big file %s (file is probably
// moving too much)"). Read failures and changed files as `putfull_worker`.
void putfullseg_worker(const WorkerEnv& env, ItemQueue& q);

// The backup progress record sent to the server, its members in the order they travel.
// `max_total` is the job's expected item count (0: none); the percentage is capped at 100.
[[nodiscard]] Value progress_record(std::int64_t total, std::int64_t max_total,
                                    std::int64_t meta, std::int64_t putfull,
                                    std::int64_t putfullseg, std::int64_t putmfull);

// Every `interval` seconds until `stop` is raised, sends the progress record to
// "/update_backup". An I/O error of one report is logged at CRITICAL and the loop goes on.
void progression_worker(const WorkerEnv& env, StopSignal& stop, double interval);

}  // namespace vclient
