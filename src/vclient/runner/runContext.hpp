// RunContext: the entries that one run (a volume calculation or a backup) shares between
// the kernel, the runner, its steps, its worker threads and the plug-ins.
//
// Every entry the system knows has a typed slot; an entry never set is absent, and reading
// an absent entry throws KeyError naming it ("run context: bid: missing entry"), except
// through the `*_or_null` readers. Free-form entries (what plug-ins add) are JSON values.
// The context refers to the kernel's objects (configuration, walk, server API, statistics,
// catalogue) without owning them: they must outlive the run. It shares ownership of the
// work queues. Plug-ins see the context as one JSON object (`plugin_view`) and what they
// change comes back through `apply_plugin_view`.
// Threads: every entry is guarded by one mutex, so the progress worker may read `total`
// while the scanning thread writes it; the objects reached through the context keep their
// own thread rules.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vclient/files/velmFileInfo.hpp"
#include "vclient/runner/workQueue.hpp"
#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;
class FileIterator;
class Localdb;
class StatCollector;
class VServerApi;

// A sequence of items: each call gives the next item, nullptr after the last.
using ItemSource = std::function<std::unique_ptr<VelmFileInfo>()>;
// Wraps the walk: called once with the run's FileIterator, gives the items to process.
using IterDecorator = std::function<ItemSource(FileIterator&)>;
// The work queue of a backup run.
using ItemQueue = WorkQueue<std::unique_ptr<VelmFileInfo>>;

// The four work queues of a backup run, in the order of the progress line.
enum class QueueKey { meta, putfull, putfullseg, putmfull };
inline constexpr std::array<QueueKey, 4> kQueueKeys = {QueueKey::meta, QueueKey::putfull,
                                                       QueueKey::putfullseg, QueueKey::putmfull};
// "meta_queue", "putfull_queue", "putfullseg_queue", "putmfull_queue".
[[nodiscard]] const char* queue_key_name(QueueKey key);

class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // ---- entries written by the kernel
  void set_config(ConfigManager& config);
  void set_file_iterator(FileIterator& file_iterator);
  // An empty function is the entry's null value: the walk's own items are processed.
  void set_iter_decorator(IterDecorator decorator);
  void set_job(std::string job);
  void set_uid(std::string uid);
  void set_vkey(std::string vkey);
  void set_shutdown_after_backup(Value value);
  void set_use_vss(Value value);
  void set_vserverapi(VServerApi& api);
  void set_stat_collector(StatCollector& collector);
  void set_db(Localdb& db);

  // ---- entries written by the run
  // Present means true; only presence is ever tested.
  void set_progress();
  void set_queue(QueueKey key, std::shared_ptr<ItemQueue> queue);
  void set_bid(std::string bid);
  void set_total(std::int64_t total);
  void set_total_size(std::int64_t total_size);

  // ---- readers; each throws KeyError naming the entry when it is absent
  [[nodiscard]] ConfigManager& config() const;
  [[nodiscard]] FileIterator& file_iterator() const;
  [[nodiscard]] IterDecorator iter_decorator() const;
  [[nodiscard]] std::string job() const;
  [[nodiscard]] std::string uid() const;
  [[nodiscard]] std::string vkey() const;
  [[nodiscard]] Value shutdown_after_backup() const;
  [[nodiscard]] Value use_vss() const;
  [[nodiscard]] VServerApi& vserverapi() const;
  [[nodiscard]] StatCollector& stat_collector() const;
  [[nodiscard]] Localdb& db() const;
  [[nodiscard]] std::shared_ptr<ItemQueue> queue(QueueKey key) const;
  [[nodiscard]] std::string bid() const;
  [[nodiscard]] std::int64_t total() const;
  [[nodiscard]] std::int64_t total_size() const;

  // ---- readers with the default null
  [[nodiscard]] StatCollector* stat_collector_or_null() const;
  [[nodiscard]] std::shared_ptr<ItemQueue> queue_or_null(QueueKey key) const;
  [[nodiscard]] bool has_progress() const;

  // ---- free-form entries (names other than the typed ones)
  // Throws KeyError when absent, ValueError when `key` names a typed entry.
  [[nodiscard]] Value get(const std::string& key) const;
  // Null when absent.
  [[nodiscard]] Value get_or_null(const std::string& key) const;
  // Throws ValueError when `key` names a typed entry.
  void set(const std::string& key, Value value);

  // ---- the plug-ins' view
  // One JSON object with every present entry, typed ones first in their fixed order, then
  // the free-form ones: plain entries by value, objects as the text of their kind
  // ("ConfigManager", "WorkQueue" ...), an iter_decorator as "function" (null when empty).
  [[nodiscard]] Value plugin_view() const;
  // Takes back what a plug-in changed in a view made by `plugin_view`: every entry of
  // `after` that is new or differs from `before`. A free-form entry is set as it is, a
  // plain typed entry when its value fits (texts for job, uid, vkey and bid, whole numbers
  // of the 64-bit signed range for total and total_size). Throws TypeError, before
  // anything is applied, for a value that does not fit and for a change of an object
  // entry (config, db, queues ...).
  void apply_plugin_view(const Value& before, const Value& after);

 private:
  // Whether `key` names a typed entry.
  [[nodiscard]] static bool is_typed_key(std::string_view key);

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  ConfigManager* config_ = nullptr;
  FileIterator* file_iterator_ = nullptr;
  std::optional<IterDecorator> iter_decorator_;
  std::optional<std::string> job_, uid_, vkey_, bid_;
  std::optional<Value> shutdown_after_backup_, use_vss_;
  VServerApi* vserverapi_ = nullptr;
  StatCollector* stat_collector_ = nullptr;
  Localdb* db_ = nullptr;
  bool progress_ = false;
  std::array<std::shared_ptr<ItemQueue>, kQueueKeys.size()> queues_;
  std::optional<std::int64_t> total_, total_size_;
  Value extra_ = Value::object();
};

}  // namespace vclient
