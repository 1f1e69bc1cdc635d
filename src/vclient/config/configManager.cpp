#include "vclient/config/configManager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "vclient/clock.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"

// Set by cmake/parts/config.cmake (the cache variable VCLIENT_DEFAULT_SERVER).
#ifndef VCLIENT_DEFAULT_SERVER
#error "VCLIENT_DEFAULT_SERVER is not defined"
#endif

namespace vclient {
namespace {

namespace fs = std::filesystem;

// A cause of our own beside the errno values: the path names something other than a
// regular file (a FIFO, a device, a socket).
constexpr int kNotRegular = -1;

std::string cause_of(int err) {
  return err == kNotRegular ? std::string("not a regular file") : std::strerror(err);
}

// Reads the regular file at `path` into `out`; returns 0, an errno or kNotRegular.
// O_NONBLOCK: a FIFO put there makes an error, not a wait for a writer.
int read_regular(const std::string& path, std::string& out) {
  try {
    const UniqueFd fd = open_fd(path, O_RDONLY | O_NONBLOCK);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    out = read_all(fd.get(), path);
    return 0;
  } catch (const IOError& e) {
    return e.error_number();
  }
}

// An exclusive flock(2) on `path` (created 0600, never through a link), held for the
// object's life. The file also keeps the SHA-1 of the configuration text that this
// program wrote last (see ConfigManager::save); it is read and written under the lock only.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path)
      : path_(path), fd_(open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600)) {
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) throw io_error("stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw IOError("lock: " + path + ": " + cause_of(kNotRegular), 0);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw io_error("lock", path, errno);
    }
  }

  // The recorded digest ("" when none).
  [[nodiscard]] std::string recorded_digest() const {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw io_error("seek", path_, errno);
    std::string text(64, '\0');
    text.resize(read_full(fd_.get(), text.data(), text.size(), path_));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  void record_digest(const std::string& digest) {
    if (::ftruncate(fd_.get(), 0) != 0) throw io_error("truncate", path_, errno);
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw io_error("seek", path_, errno);
    write_all(fd_.get(), digest + "\n", path_);
  }

 private:
  const std::string path_;
  UniqueFd fd_;
};

// `path` itself, or the file that a symbolic link at `path` leads to, so that a save
// replaces the target in its own folder and the link stays. Throws IOError for a link
// that leads nowhere.
std::string link_target(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path target = fs::canonical(path, ec);
  if (ec) throw io_error("copy", path, ec.value());
  return target.string();
}

// Keeps `text` (the unreadable content of `path`) in a new file "<path>.<local time>"
// (a counter added when that exists); returns its name. Throws IOError.
std::string keep_aside(const std::string& path, std::string_view text) {
  const auto now = static_cast<std::time_t>(clock().now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  for (int n = 0;; ++n) {
    const std::string aside = path + "." + stamp + (n ? "-" + std::to_string(n) : "");
    UniqueFd fd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST && n < 1000) continue;
      throw io_error("create", aside, errno);
    }
    write_all(fd.get(), text, aside);
    if (::fsync(fd.get()) != 0) throw io_error("fsync", aside, errno);
    if (const int err = fd.close()) throw io_error("close", aside, err);
    return aside;
  }
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Splits `path` at every ".".
std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = path.find('.');
    parts.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    path.remove_prefix(dot + 1);
  }
}

TypeError not_a_map(const std::string& key, std::string_view name) {
  return TypeError("config: " + key + ": " + std::string(name) + " is not a map");
}

bool same(const Value* a, const Value* b) { return (!a && !b) || (a && b && *a == *b); }

const Value* entry(const Value& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

Value merge_maps(const Value& base, const Value& ours, const Value& theirs,
                 const std::set<std::string>* replaced);

// One entry of the three-way merge; null pointer result = the entry is absent.
// `whole`: our change replaced the entry as a whole (no merging below it).
std::optional<Value> merge_entry(const Value* b, const Value* o, const Value* t, bool whole) {
  if (!whole && b && o && t && b->is_object() && o->is_object() && t->is_object())
    return merge_maps(*b, *o, *t, nullptr);
  const Value* pick = (!whole && same(b, o)) ? t : o;
  if (!pick) return std::nullopt;
  return *pick;
}

// Unchanged by us: theirs; otherwise ours. A key missing on one side was deleted there.
Value merge_maps(const Value& base, const Value& ours, const Value& theirs,
                 const std::set<std::string>* replaced) {
  Value out = Value::object();
  const auto take = [&](const std::string& key) {
    const bool whole = replaced && replaced->count(key) > 0;
    if (auto v = merge_entry(entry(base, key), entry(ours, key), entry(theirs, key), whole))
      out[key] = std::move(*v);
  };
  for (auto it = ours.begin(); it != ours.end(); ++it) take(it.key());
  for (auto it = theirs.begin(); it != theirs.end(); ++it)
    if (!ours.contains(it.key())) take(it.key());
  return out;
}

// `theirs` with every entry of `base` that it lacks put back, at every level of maps that
// both hold: a file that another program wrote (or a truncated one) adds and changes keys,
// it does not delete them. A key of a map or a list left with no value (a file cut just
// after "key:") lacks the entries below it: the map or list is put back too.
Value with_missing_from(Value theirs, const Value& base) {
  for (auto it = base.begin(); it != base.end(); ++it) {
    auto t = theirs.find(it.key());
    if (t == theirs.end() || (t->is_null() && it->is_structured())) {
      theirs[it.key()] = it.value();
    } else if (t->is_object() && it->is_object()) {
      *t = with_missing_from(std::move(*t), *it);
    }
  }
  return theirs;
}

// `id` with every byte outside printable ASCII shown as "?", for error texts.
std::string shown(const std::string& id) {
  std::string s = id;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return s;
}

}  // namespace

std::string default_server_address() { return VCLIENT_DEFAULT_SERVER; }

ConfigManager::ConfigManager(const std::string& jobid)
    : ConfigManager(jobid, bos().getConfPath()) {}

ConfigManager::ConfigManager(const std::string& jobid, const std::string& file,
                             std::optional<std::string> program_dir)
    : BaseClass("ConfigManager"), job(jobid), filename(file), program_dir_(std::move(program_dir)) {
  std::error_code ec;
  if (!fs::exists(filename, ec)) {
    // Like create_file, but a file that another process created meanwhile is kept.
    try {
      (void)open_fd(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
    } catch (const IOError& e) {
      if (e.error_number() != EEXIST) throw;
    }
  }
  load(filename);
  if (!config_.contains(kGlobalSection)) {
    config_[kGlobalSection] = Value::object({{"default_server", default_server_address()}});
    save();
  }
  if (!job_exists(job)) add_job(job);
}

void ConfigManager::save() {
  if (filename.empty()) return;
  ExclusiveLock lock(filename + ".lock");
  const std::string target = link_target(filename);
  std::string current;
  if (const int err = read_regular(target, current))
    throw IOError("copy: " + filename + ": " + cause_of(err), err);
  const bool ours = lock.recorded_digest() == sha1_hex(current);
  Value merged = merged_with_file(target, current, ours);
  const std::string text = yaml_dump(merged);
  write_file_atomic(filename + ".bak", current);
  write_file_atomic(target, text);
  config_ = std::move(merged);
  base_ = config_;
  loaded_from_ = filename;
  replaced_.clear();
  // Lost (a failure here, a crash), the record only makes the next save keep keys that
  // the file lacks.
  lock.record_digest(sha1_hex(text));
}

Value ConfigManager::merged_with_file(const std::string& path, const std::string& current_text,
                                      bool written_here) const {
  // After load_dict, or once the file name changed, the file is not where the tree came from.
  if (!base_ || loaded_from_ != filename) return config_;
  Value theirs;
  std::string unreadable;
  try {
    theirs = yaml_load(current_text);
    if (!theirs.is_null() && !theirs.is_object()) unreadable = "the top level is not a map";
  } catch (const YamlError& e) {
    unreadable = e.what();
  }
  if (!unreadable.empty()) {
    const std::string aside = keep_aside(path, current_text);
    logger.error("config: " + path + ": cannot be read (" + unreadable + "); kept as " + aside +
                 ", the configuration in memory replaces it");
    return config_;
  }
  // An empty file holds nothing of another writer's to keep.
  if (theirs.is_null()) return config_;
  if (!written_here) theirs = with_missing_from(std::move(theirs), *base_);
  return merge_maps(*base_, config_, theirs, &replaced_);
}

std::string ConfigManager::as_string() const { return yaml_dump(config_); }

void ConfigManager::create_file(const std::string& path) const {
  UniqueFd fd;
  try {
    fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0600);
  } catch (const IOError& e) {
    throw io_error("create", path, e.error_number());
  }
  if (const int err = fd.close()) throw io_error("close", path, err);
}

void ConfigManager::load(const std::string& path) {
  filename = absolute_path(path);
  std::string text;
  if (const int err = read_regular(path, text))
    throw ConfigNotFound("unopenable " + path + ": " + cause_of(err));
  Value tree = yaml_load(text);
  if (tree.is_null()) tree = Value::object();
  if (!tree.is_object()) throw TypeError("config: " + path + ": the top level is not a map");
  config_ = std::move(tree);
  base_ = config_;
  loaded_from_ = filename;
  replaced_.clear();
}

void ConfigManager::load_dict(Value tree) {
  if (!tree.is_object()) throw TypeError("config: load_dict needs a map");
  config_ = std::move(tree);
  base_.reset();
  replaced_.clear();
}

void ConfigManager::reload() {
  if (!filename.empty()) load(filename);
}

Value ConfigManager::get(const std::string& dotted_key, const Value& default_value) const {
  const std::string path = job + "." + dotted_key;
  const auto parts = split_dots(path);
  const Value* node = &config_;
  std::string_view previous = job;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!node->is_object()) throw not_a_map(dotted_key, i == 0 ? "the configuration" : previous);
    auto it = node->find(std::string(parts[i]));
    if (it == node->end()) {
      if (!default_value.is_null()) return default_value;
      throw ConfigNotFound(dotted_key + " missing in " + filename);
    }
    node = &*it;
    previous = parts[i];
  }
  return *node;
}

std::string ConfigManager::get_job_section() const {
  const Value* section = entry(config_, job);
  if (!section) throw KeyError("config: no section " + job);
  return yaml_dump(*section, YamlStyle::kMixed);
}

void ConfigManager::set(const std::string& dotted_key, Value value) {
  const std::string path = job + "." + dotted_key;
  const auto parts = split_dots(path);
  Value* node = &config_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!node->is_object()) throw not_a_map(dotted_key, i == 0 ? "the configuration" : parts[i - 1]);
    auto it = node->find(std::string(parts[i]));
    if (it == node->end())
      throw KeyError("config: " + dotted_key + ": no entry " + std::string(parts[i]));
    node = &*it;
  }
  if (!node->is_object()) throw not_a_map(dotted_key, parts[parts.size() - 2]);
  (*node)[std::string(parts.back())] = std::move(value);
}

std::string ConfigManager::presets_path() const {
  const std::string dir = program_dir_ ? *program_dir_ : bos().getCurrentDir();
  return (fs::path(dir) / "config.json").string();
}

void ConfigManager::add_job(const std::string& jobid, const std::string& label) {
  const std::string id = jobid.empty() ? job : jobid;
  check_job_id(id);
  Value files = Value::object();
  files["exclude"] = Value::array();
  files["include"] = Value::array();
  files["excludepattern"] = Value::array();
  files["use_vss"] = 0;
  Value section = Value::object();
  section["files"] = std::move(files);
  section["label"] = label.empty() ? id : label;
  section["params"] = Value::object({{"clientkey", nullptr}, {"clientid", nullptr}, {"server", nullptr}});
  section["scheduler"] = Value::object({{"hour", 0}, {"min", 0}});
  section["shutdown_after_backup"] = nullptr;
  config_[id] = std::move(section);
  replaced_.insert(id);

  const std::string presets = presets_path();
  std::error_code ec;
  if (fs::exists(presets, ec)) {
    std::string text;
    if (const int err = read_regular(presets, text))
      throw IOError("open: " + presets + ": " + cause_of(err), err);
    Value data;
    try {
      data = Value::parse(text);
    } catch (const nlohmann::json::exception& e) {
      throw ValueError("config: " + presets + ": " + e.what());
    }
    if (!data.is_object()) throw TypeError("config: " + presets + ": not a JSON object");
    Value& target = config_[id]["files"];
    for (const char* key : {"include", "exclude", "excludepattern", "use_vss"})
      if (data.contains(key)) target[key] = data[key];
  }
  save();
}

void ConfigManager::del_job(const std::string& jobid) {
  if (jobid == kGlobalSection) throw ValueError("config: the global section \"___\" cannot be deleted");
  if (!config_.contains(jobid)) throw KeyError("config: no section " + shown(jobid));
  config_.erase(jobid);
  replaced_.insert(jobid);
  save();
}

std::vector<std::string> ConfigManager::get_job_list() const {
  std::vector<std::string> ids;
  for (auto it = config_.begin(); it != config_.end(); ++it)
    if (it.key() != kGlobalSection) ids.push_back(it.key());
  return ids;
}

void ConfigManager::rename_job(const std::string& label, const std::string& jobid) {
  const std::string id = jobid.empty() ? job : jobid;
  auto it = config_.find(id);
  if (it == config_.end()) throw KeyError("config: no section " + shown(id));
  if (!it->is_object()) throw not_a_map("label", id);
  (*it)["label"] = label;
  save();
}

bool ConfigManager::job_exists(const std::string& id) const { return config_.contains(id); }

}  // namespace vclient
