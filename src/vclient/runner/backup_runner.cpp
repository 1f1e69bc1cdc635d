#include "vclient/runner/backup_runner.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include "vclient/db/localdb.hpp"
#include "vclient/fileIterator/iterator.hpp"
#include "vclient/fileIterator/readAhead.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/runner/step/checkMTime.hpp"
#include "vclient/runner/step/shutdownStep.hpp"
#include "vclient/runner/step/snapvssStep.hpp"
#include "vclient/runner/step/startStopBackup.hpp"
#include "vclient/runner/workers.hpp"
#include "vclient/version.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.backup_runner"); }

// Capacities of the work queues, in the order they are created.
constexpr std::pair<QueueKey, std::size_t> kQueues[] = {{QueueKey::meta, 500},
                                                       {QueueKey::putfull, 500},
                                                       {QueueKey::putfullseg, 500},
                                                       {QueueKey::putmfull, 5000}};
// The order of the final waits: metadata first, whose worker fills the other three.
constexpr QueueKey kJoinOrder[] = {QueueKey::meta, QueueKey::putfull, QueueKey::putmfull,
                                   QueueKey::putfullseg};

std::unique_ptr<PluginManager> take_plugins(BackupRunner::Options& options) {
  return options.plugins ? std::move(options.plugins) : std::make_unique<PluginManager>();
}

std::string what_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Deletes the run's catalogue copy and the files the engine may keep beside it.
void remove_copy(const std::string& dbfile) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(dbfile + suffix, ignored);
  }
}

// Stops the catalogue's folder read-ahead when the run leaves its walk, however it leaves.
class FolderReadAheadStop {
 public:
  explicit FolderReadAheadStop(Localdb& db) : db_(db) {}
  ~FolderReadAheadStop() { db_.stop_folder_read_ahead(); }
  FolderReadAheadStop(const FolderReadAheadStop&) = delete;
  FolderReadAheadStop& operator=(const FolderReadAheadStop&) = delete;

 private:
  Localdb& db_;
};

// Announces to `folders` the catalogue folder of each item the walk finds, once per run of
// items in one folder (called on the walk's thread, whose time the walk waits for: an item
// whose path has the folder part of the previous one is passed without building its name).
ReadAheadItems::OnFound announce_folders(std::shared_ptr<FolderReadAhead> folders) {
  if (!folders) return nullptr;
  return [folders = std::move(folders), last_dir = std::string(), last = std::string()](
             const VelmFileInfo& item) mutable {
    const std::string& path = item.get_path();
    const std::size_t cut = path.find_last_of("/\\");
    if (cut != std::string::npos && cut > 0 && cut == last_dir.size() && path.compare(0, cut, last_dir) == 0)
      return;
    if (cut != std::string::npos) {
      last_dir.assign(path, 0, cut);
    } else {
      last_dir.clear();
    }
    std::string folder = paths::parent(bos().toBackupFilename(path));
    if (folder == last) return;
    last = folder;
    folders->announce(std::move(folder));
  };
}

}  // namespace

BackupRunner::BackupRunner(RunContext& context) : BackupRunner(context, Options{}) {}

BackupRunner::BackupRunner(RunContext& context, Options options)
    : BaseRunner(context, take_plugins(options), "BackupRunner"),
      options_(std::move(options)),
      db_(context.db()),
      vserverapi_(context.vserverapi()) {
  context_.set_progress();
  auto calc = std::make_unique<step::CalcStep>("backup", options_.gui);
  if (options_.gui) {
    options_.gui(step::GuiProgress{"backup", "Initialisation", false, 0, 0, 0, ""});
  } else {
    send_info("backup", "Initialisation");
  }
  steps_.push_back(std::make_unique<step::StartStopBackup>(context_, options_.gui,
                                                           [this] { return unseen_; }));
  if (bos().isWin32() && truthy(context_.use_vss()))
    steps_.push_back(std::make_unique<step::SnapvssStep>());
  steps_.push_back(std::move(calc));
  steps_.push_back(std::make_unique<step::CheckMTime>(db_));
  if (step::shutdown_requested(context_.shutdown_after_backup()))
    steps_.push_back(std::make_unique<step::ShutdownStep>());
}

BackupRunner::~BackupRunner() { stop_workers(); }

void BackupRunner::on_end(RunContext& /*context*/) { BaseRunner::on_end(context_); }

void BackupRunner::run() {
  try {
    run_unguarded();
  } catch (const ExitRequest&) {
    stop_workers();
    throw;
  } catch (...) {
    fail("backup run", std::current_exception(), 1);
    stop_workers();  // reached only when the process did not end (tests)
    throw ExitRequest{1};
  }
}

void BackupRunner::run_unguarded() {
  const auto stop_if_failed = [this] {
    if (!failed_) return;
    std::lock_guard lock(failure_mutex_);
    throw ExitRequest{failure_status_};
  };
  log().warning("start backup " + get_full_version());
  // Blocks of 1 MiB and more (file contents, archives, bodies) come from their own pages and
  // go back to the system when freed. Left to itself the allocator raises that bound as
  // large blocks are freed, and the workers' arenas then keep hundreds of MiB they no
  // longer use.
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  for (const auto& [key, capacity] : kQueues)
    context_.set_queue(key, std::make_shared<ItemQueue>(capacity));
  const IterDecorator decorator = context_.iter_decorator();
  // The catalogue rows of the folders the walk reaches are read on a thread of their own too
  // (its copy of the catalogue is made while the run starts).
  const FolderReadAheadStop stop_folders(db_);
  std::shared_ptr<FolderReadAhead> folders;
  if (!decorator) folders = db_.start_folder_read_ahead();
  on_start(context_);
  // One INFO line per item and per upload: written out in blocks, not one by one.
  const logging::HeldLines held_lines;
  FileIterator& walker = context_.file_iterator();
  start_thread();
  ItemSource decorated;
  // The walk's own items are found on a thread of their own while this one checks earlier
  // ones; that thread is stopped and joined right after the loop, or by the unwinding of
  // a failure inside it.
  std::optional<ReadAheadItems> walk;
  if (decorator) {
    decorated = decorator(walker);
  } else {
    walk.emplace(walker.iter(), ReadAheadItems::kDefaultCapacity, announce_folders(std::move(folders)));
  }
  while (auto item = walk ? walk->next() : (decorated ? decorated() : nullptr)) {
    if (failed_) break;
    log().info("handle " + item->str());
    try {
      (void)item->get_meta();
    } catch (const IOError& e) {
      log().warning("file vanished during the backup, skipped " + item->get_path() + ": " +
                    e.what());
      continue;
    } catch (const ValueError& e) {
      // A record that cannot be written (a link whose target is not UTF-8): anyone who can
      // write in a backed-up folder could make one, so it costs that item, not the run.
      log().warning("skipped " + item->get_path() + ": " + e.what());
      continue;
    }
    on_file(*item, context_);
    if (walk) walk->give_back(std::move(item));
  }
  if (walk) unseen_ = walk->unlisted();
  walk.reset();
  db_.stop_folder_read_ahead();
  stop_if_failed();
  for (const QueueKey key : kJoinOrder) context_.queue(key)->join();
  stop_if_failed();
  log().warning("end backup join workers");
  stop_workers();
  stop_if_failed();
  on_end(context_);
  log().warning("end backup");
}

void BackupRunner::start_thread() {
  const WorkerEnv env{context_, options_.make_connection};
  ItemQueue& meta = *context_.queue(QueueKey::meta);
  ItemQueue& full = *context_.queue(QueueKey::putfull);
  ItemQueue& seg = *context_.queue(QueueKey::putfullseg);
  ItemQueue& mfull = *context_.queue(QueueKey::putmfull);
  // `name` is the thread's name in the system's process tables (at most 15 bytes).
  const auto start = [this](const char* where, const char* name, std::function<void()> body) {
    workers_.emplace_back([this, where, name, body = std::move(body)] {
      (void)::pthread_setname_np(::pthread_self(), name);
      guarded(where, body);
    });
  };
  for (int i = 0; i < 3; ++i)
    start("put full worker", "velm-full", [env, &full] { putfull_worker(env, full); });
  for (int i = 0; i < 5; ++i)
    start("put seg full worker", "velm-segment", [env, &seg] { putfullseg_worker(env, seg); });
  for (int i = 0; i < 3; ++i)
    start("put multi full worker", "velm-archive", [env, &mfull] { putmfull_worker(env, mfull); });
  start("meta worker", "velm-meta",
        [env, &meta, &full, &mfull, &seg] { meta_worker(env, meta, full, mfull, seg); });
  const double interval = options_.progress_interval;
  start("progression worker", "velm-progress",
        [this, env, interval] { progression_worker(env, progress_stop_, interval); });
}

void BackupRunner::close_queues() {
  for (const auto& [key, capacity] : kQueues) {
    if (auto queue = context_.queue_or_null(key)) queue->close();
  }
}

void BackupRunner::stop_workers() {
  progress_stop_.raise();
  close_queues();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void BackupRunner::guarded(const char* where, const std::function<void()>& body) {
  try {
    body();
  } catch (const ExitRequest& request) {
    fail(where, nullptr, request.status);
  } catch (...) {
    fail(where, std::current_exception(), 1);
  }
}

void BackupRunner::fail(const char* where, std::exception_ptr error, int status) {
  {
    std::lock_guard lock(failure_mutex_);
    if (failure_status_ != 0) return;  // the first failure decides
    failure_status_ = status;
  }
  if (error) {
    const std::string trace = logging::describe_exception(error);
    std::cerr << "Traceback (" << where << "):\n" << trace << std::endl;
    log().log(logging::CRITICAL, what_of(error), trace);
  } else {
    log().warning(std::string("exit requested in the ") + where + ", status " +
                  std::to_string(status));
  }
  // The folder read-ahead's copy too, which may be on disk for a moment before it is open.
  db_.remove_temporary_copies();
  remove_copy(db_.dbfile());
  // The process ends without unwinding: what the log handlers hold back is written now,
  // with the lines other workers wrote since the record above.
  for (const auto& handler : logging::root().handlers()) handler->flush();
  if (options_.exit_process) {
    options_.exit_process(status);
  } else {
    std::_Exit(status);
  }
  // The process goes on (tests): stop the run.
  failed_ = true;
  progress_stop_.raise();
  close_queues();
}

}  // namespace vclient
