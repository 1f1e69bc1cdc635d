#include "vclient/config/configManager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "vclient/config/configPaths.hpp"
#include "vclient/config/yaml.hpp"

// Set by cmake/parts/config.cmake (the cache variable VCLIENT_DEFAULT_SERVER).
#ifndef VCLIENT_DEFAULT_SERVER
#error "VCLIENT_DEFAULT_SERVER is not defined"
#endif

namespace vclient {
namespace {

namespace fs = std::filesystem;

// An open file descriptor, closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; returns the errno of a failed close, else 0.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads the whole file at `path` into `out`; returns 0 or the errno of the failure.
int read_all(const std::string& path, std::string& out) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  out = std::move(data);
  return 0;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Replaces the file at `path` by `data`: a temporary file (mode 0600) in the same folder,
// written, synced and renamed over `path`, so readers see the old or the new file whole.
void replace_file(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp.XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) throw io_error("create", temp, errno);
  try {
    write_all(fd.get(), data, temp);
    if (::fsync(fd.get()) != 0) throw io_error("fsync", temp, errno);
    if (int err = fd.close()) throw io_error("close", temp, err);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw io_error("rename", temp, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

// An exclusive flock(2) on `path` (created 0600), held for the object's life.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) throw io_error("open", path, errno);
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw io_error("lock", path, errno);
    }
  }

 private:
  Fd fd_;
};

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

// `id` with every byte outside printable ASCII shown as "?", for error texts.
std::string shown(const std::string& id) {
  std::string s = id;
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return s;
}

}  // namespace

std::string default_server_address() { return VCLIENT_DEFAULT_SERVER; }

void check_job_id(const std::string& jobid) {
  if (jobid.empty()) throw ValueError("config: the job id is empty");
  if (jobid == kGlobalSection)
    throw ValueError("config: \"___\" is the global section, not a job id");
  for (std::size_t i = 0; i < jobid.size(); ++i) {
    const auto c = static_cast<unsigned char>(jobid[i]);
    const bool c1_control =
        c == 0xC2 && i + 1 < jobid.size() && static_cast<unsigned char>(jobid[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(jobid[i + 1]) <= 0x9F;
    if (c == '.' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F || c1_control)
      throw ValueError("config: job id \"" + shown(jobid) +
                       "\": must not contain \".\", \"/\", \"\\\", NUL or control characters");
  }
}

ConfigManager::ConfigManager(const std::string& jobid)
    : ConfigManager(jobid, config_conf_path()) {}

ConfigManager::ConfigManager(const std::string& jobid, const std::string& file,
                             std::optional<std::string> program_dir)
    : BaseClass("ConfigManager"), job(jobid), filename(file), program_dir_(std::move(program_dir)) {
  std::error_code ec;
  if (!fs::exists(filename, ec)) create_file(filename);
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
  std::string current;
  if (int err = read_all(filename, current)) throw io_error("copy", filename, err);
  Value merged = merged_with_file(current);
  const std::string text = yaml_dump(merged);
  replace_file(filename + ".bak", current);
  replace_file(filename, text);
  config_ = std::move(merged);
  base_ = config_;
  replaced_.clear();
}

Value ConfigManager::merged_with_file(const std::string& current_text) const {
  if (!base_) return config_;
  Value theirs = yaml_load(current_text);
  // An empty file holds nothing of another writer's to keep.
  if (theirs.is_null()) return config_;
  if (!theirs.is_object()) throw TypeError("config: " + filename + ": the top level is not a map");
  return merge_maps(*base_, config_, theirs, &replaced_);
}

std::string ConfigManager::as_string() const { return yaml_dump(config_); }

void ConfigManager::create_file(const std::string& path) const {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw io_error("create", path, errno);
  if (int err = fd.close()) throw io_error("close", path, err);
}

void ConfigManager::load(const std::string& path) {
  filename = absolute_path(path);
  std::string text;
  if (int err = read_all(path, text))
    throw ConfigNotFound("unopenable " + path + ": " + std::strerror(err));
  Value tree = yaml_load(text);
  if (tree.is_null()) tree = Value::object();
  if (!tree.is_object()) throw TypeError("config: " + path + ": the top level is not a map");
  config_ = std::move(tree);
  base_ = config_;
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
  const std::string dir = program_dir_ ? *program_dir_ : config_program_dir();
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
    if (int err = read_all(presets, text)) throw io_error("open", presets, err);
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
