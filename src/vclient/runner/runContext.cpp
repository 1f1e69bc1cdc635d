/*
 * Holds the entries of one run behind a single mutex. A writer or reader locks for its own call,
 * so two reads in a row may see different states, while the plug-in view is built, and its changes
 * applied, under one lock. Absence is a null pointer, an empty optional or a null queue, which
 * small helpers turn into the KeyError. Typed names and free-form entries stay disjoint because
 * the free-form accessors and the plug-in path all consult the same list of names.
 */
#include "vclient/runner/runContext.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "vclient/error.hpp"

namespace vclient {

namespace {

// Indexed by the numeric value of QueueKey, so both must keep the same order: putfullseg is 2 and
// gives "putfullseg_queue".
constexpr std::array<const char*, 4> kQueueNames = {"meta_queue", "putfull_queue",
                                                    "putfullseg_queue", "putmfull_queue"};

// Typed entries, in the order of the plug-ins' view.
constexpr std::array<std::string_view, 19> kTypedKeys = {"config",
                                                         "file_iterator",
                                                         "iter_decorator",
                                                         "job",
                                                         "uid",
                                                         "vkey",
                                                         "shutdown_after_backup",
                                                         "use_vss",
                                                         "vserverapi",
                                                         "stat_collector",
                                                         "db",
                                                         "progress",
                                                         "meta_queue",
                                                         "putfull_queue",
                                                         "putfullseg_queue",
                                                         "putmfull_queue",
                                                         "bid",
                                                         "total",
                                                         "total_size"};

// Called with the mutex held; the caller's lock_guard releases it as the exception unwinds.
[[noreturn]] void missing(std::string_view key) {
  throw KeyError("run context: " + std::string(key) + ": missing entry");
}

// For the entries kept as plain pointers, where null means never set. The reference outlives the
// lock, so using the object is not guarded by the context.
template <typename T>
T& deref(T* object, std::string_view key) {
  if (!object) missing(key);
  return *object;
}

// For the entries kept as optionals. The reference points into the context, so callers copy the
// value before their lock ends.
template <typename T>
const T& value_of(const std::optional<T>& entry, std::string_view key) {
  if (!entry) missing(key);
  return *entry;
}

std::size_t index_of(QueueKey key) { return static_cast<std::size_t>(key); }

}  // namespace

const char* queue_key_name(QueueKey key) { return kQueueNames.at(index_of(key)); }

// A typed entry left out of the list would pass for a free-form one: a plug-in's change to it
// would land in extra_ and then cover the real entry in the next view.
bool RunContext::is_typed_key(std::string_view key) {
  return std::find(kTypedKeys.begin(), kTypedKeys.end(), key) != kTypedKeys.end();
}

// ---- writers

void RunContext::set_config(ConfigManager& config) {
  std::lock_guard lock(mutex_);
  config_ = &config;
}
void RunContext::set_file_iterator(FileIterator& file_iterator) {
  std::lock_guard lock(mutex_);
  file_iterator_ = &file_iterator;
}
void RunContext::set_iter_decorator(IterDecorator decorator) {
  std::lock_guard lock(mutex_);
  iter_decorator_ = std::move(decorator);
}
void RunContext::set_job(std::string job) {
  std::lock_guard lock(mutex_);
  job_ = std::move(job);
}
void RunContext::set_uid(std::string uid) {
  std::lock_guard lock(mutex_);
  uid_ = std::move(uid);
}
void RunContext::set_vkey(std::string vkey) {
  std::lock_guard lock(mutex_);
  vkey_ = std::move(vkey);
}
void RunContext::set_shutdown_after_backup(Value value) {
  std::lock_guard lock(mutex_);
  shutdown_after_backup_ = std::move(value);
}
void RunContext::set_use_vss(Value value) {
  std::lock_guard lock(mutex_);
  use_vss_ = std::move(value);
}
void RunContext::set_vserverapi(VServerApi& api) {
  std::lock_guard lock(mutex_);
  vserverapi_ = &api;
}
void RunContext::set_stat_collector(StatCollector& collector) {
  std::lock_guard lock(mutex_);
  stat_collector_ = &collector;
}
void RunContext::set_db(Localdb& db) {
  std::lock_guard lock(mutex_);
  db_ = &db;
}
void RunContext::set_progress() {
  std::lock_guard lock(mutex_);
  progress_ = true;
}
void RunContext::set_queue(QueueKey key, std::shared_ptr<ItemQueue> queue) {
  std::lock_guard lock(mutex_);
  // Storing a null pointer makes the queue absent again for the readers.
  queues_.at(index_of(key)) = std::move(queue);
}
void RunContext::set_bid(std::string bid) {
  std::lock_guard lock(mutex_);
  bid_ = std::move(bid);
}
void RunContext::set_total(std::int64_t total) {
  std::lock_guard lock(mutex_);
  total_ = total;
}
void RunContext::set_total_size(std::int64_t total_size) {
  std::lock_guard lock(mutex_);
  total_size_ = total_size;
}

// ---- readers

ConfigManager& RunContext::config() const {
  std::lock_guard lock(mutex_);
  return deref(config_, "config");
}
FileIterator& RunContext::file_iterator() const {
  std::lock_guard lock(mutex_);
  return deref(file_iterator_, "file_iterator");
}
IterDecorator RunContext::iter_decorator() const {
  std::lock_guard lock(mutex_);
  // Present but empty is a valid state here: the caller gets an empty function and must test it
  // before calling.
  return value_of(iter_decorator_, "iter_decorator");
}
std::string RunContext::job() const {
  std::lock_guard lock(mutex_);
  return value_of(job_, "job");
}
std::string RunContext::uid() const {
  std::lock_guard lock(mutex_);
  return value_of(uid_, "uid");
}
std::string RunContext::vkey() const {
  std::lock_guard lock(mutex_);
  return value_of(vkey_, "vkey");
}
Value RunContext::shutdown_after_backup() const {
  std::lock_guard lock(mutex_);
  return value_of(shutdown_after_backup_, "shutdown_after_backup");
}
Value RunContext::use_vss() const {
  std::lock_guard lock(mutex_);
  return value_of(use_vss_, "use_vss");
}
VServerApi& RunContext::vserverapi() const {
  std::lock_guard lock(mutex_);
  return deref(vserverapi_, "vserverapi");
}
StatCollector& RunContext::stat_collector() const {
  std::lock_guard lock(mutex_);
  return deref(stat_collector_, "stat_collector");
}
Localdb& RunContext::db() const {
  std::lock_guard lock(mutex_);
  return deref(db_, "db");
}
std::shared_ptr<ItemQueue> RunContext::queue(QueueKey key) const {
  std::lock_guard lock(mutex_);
  // The copy shares ownership, so the queue stays valid for the caller even if the slot is
  // replaced later.
  auto queue = queues_.at(index_of(key));
  if (!queue) missing(queue_key_name(key));
  return queue;
}
std::string RunContext::bid() const {
  std::lock_guard lock(mutex_);
  return value_of(bid_, "bid");
}
std::int64_t RunContext::total() const {
  std::lock_guard lock(mutex_);
  return value_of(total_, "total");
}
std::int64_t RunContext::total_size() const {
  std::lock_guard lock(mutex_);
  return value_of(total_size_, "total_size");
}

StatCollector* RunContext::stat_collector_or_null() const {
  std::lock_guard lock(mutex_);
  return stat_collector_;
}
std::shared_ptr<ItemQueue> RunContext::queue_or_null(QueueKey key) const {
  std::lock_guard lock(mutex_);
  return queues_.at(index_of(key));
}
bool RunContext::has_progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// ---- free-form entries

Value RunContext::get(const std::string& key) const {
  // The names are constant, so this check needs no lock. Without it a typed name would be reported
  // as missing, since extra_ never holds one.
  if (is_typed_key(key)) throw ValueError("run context: " + key + ": read through its own reader");
  std::lock_guard lock(mutex_);
  const auto it = extra_.find(key);
  if (it == extra_.end()) missing(key);
  return *it;
}

Value RunContext::get_or_null(const std::string& key) const {
  if (is_typed_key(key)) throw ValueError("run context: " + key + ": read through its own reader");
  std::lock_guard lock(mutex_);
  const auto it = extra_.find(key);
  // A stored null and an absent entry look the same here; get() tells them apart by throwing for
  // the absent one.
  return it == extra_.end() ? Value() : *it;
}

void RunContext::set(const std::string& key, Value value) {
  if (is_typed_key(key)) throw ValueError("run context: " + key + ": set through its own writer");
  std::lock_guard lock(mutex_);
  extra_[key] = std::move(value);
}

// ---- the plug-ins' view

Value RunContext::plugin_view() const {
  // Held until the view is complete, so that its entries belong to one moment.
  std::lock_guard lock(mutex_);
  Value view = Value::object();
  if (config_) view["config"] = "ConfigManager";
  if (file_iterator_) view["file_iterator"] = "FileIterator";
  // The outer test is for presence, the inner one for an empty function, which shows as null
  // rather than being left out.
  if (iter_decorator_) view["iter_decorator"] = *iter_decorator_ ? Value("function") : Value();
  if (job_) view["job"] = *job_;
  if (uid_) view["uid"] = *uid_;
  if (vkey_) view["vkey"] = *vkey_;
  if (shutdown_after_backup_) view["shutdown_after_backup"] = *shutdown_after_backup_;
  if (use_vss_) view["use_vss"] = *use_vss_;
  if (vserverapi_) view["vserverapi"] = "VServerApi";
  if (stat_collector_) view["stat_collector"] = "StatCollector";
  if (db_) view["db"] = "Localdb";
  if (progress_) view["progress"] = true;
  for (const QueueKey key : kQueueKeys) {
    if (queues_.at(index_of(key))) view[queue_key_name(key)] = "WorkQueue";
  }
  if (bid_) view["bid"] = *bid_;
  if (total_) view["total"] = *total_;
  if (total_size_) view["total_size"] = *total_size_;
  // Cannot overwrite a typed entry, because both ways into extra_ turn typed names away.
  for (const auto& [key, value] : extra_.items()) view[key] = value;
  return view;
}

// Works in two passes: the first collects and checks the changes, the second stores them. An entry
// missing from `after` is not a removal; the context keeps its value.
void RunContext::apply_plugin_view(const Value& before, const Value& after) {
  if (!after.is_object()) throw TypeError("run context: plug-in view: not an object");
  // The pointers refer to values inside `after`, which outlives the call, so nothing is copied
  // before all checks have passed.
  std::vector<std::pair<std::string, const Value*>> changes;
  for (const auto& [key, value] : after.items()) {
    const auto old = before.is_object() ? before.find(key) : before.end();
    // The comparison is with the view handed out, not with the current entry. If the view said
    // total 10, the scan has since stored 20 and the plug-in returns 10, the entry is skipped and
    // 20 stays. When `before` is not an object, every entry counts as changed.
    if (before.is_object() && old != before.end() && *old == value) continue;
    const auto fits = [&] {
      if (key == "job" || key == "uid" || key == "vkey" || key == "bid") return value.is_string();
      if (key == "total" || key == "total_size") {
        // An unsigned value must also fit the signed type: 9223372036854775807 passes, while
        // 9223372036854775808 is refused instead of wrapping to a negative number. Fractions and
        // null are refused as well.
        return value.is_number_integer() &&
               (!value.is_number_unsigned() ||
                value.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      }
      // The two JSON entries take any value, as do free-form names. What remains is a typed name
      // standing for an object, a queue or the progress mark, and that is refused.
      return key == "shutdown_after_backup" || key == "use_vss" || !is_typed_key(key);
    };
    if (!fits()) {
      throw TypeError("run context: " + key + ": a plug-in cannot set this entry to a " +
                      value.type_name());
    }
    changes.emplace_back(key, &value);
  }
  // Taken after the checks, which read nothing but the arguments. One lock covers all the changes,
  // so another thread's plugin_view cannot show half of them.
  std::lock_guard lock(mutex_);
  // The last branch is reached by free-form names alone, so a new plain typed entry needs a branch
  // here as well as a rule in `fits`; otherwise it would end up in extra_.
  for (const auto& [key, value] : changes) {
    if (key == "job") job_ = value->get<std::string>();
    else if (key == "uid") uid_ = value->get<std::string>();
    else if (key == "vkey") vkey_ = value->get<std::string>();
    else if (key == "bid") bid_ = value->get<std::string>();
    else if (key == "total") total_ = value->get<std::int64_t>();
    else if (key == "total_size") total_size_ = value->get<std::int64_t>();
    else if (key == "shutdown_after_backup") shutdown_after_backup_ = *value;
    else if (key == "use_vss") use_vss_ = *value;
    else extra_[key] = *value;
  }
}

}  // namespace vclient
