/*
 * Answers the requests of a file tree that is opened level by level, giving each entry its
 * selection state. The query path decides between the root node, the Windows drives and the
 * children of one folder. For a folder, ListingCache supplies the names, path_factory turns each
 * into a node using a Selection built for that request, and sorted orders the nodes without regard
 * to case. Only the listings outlive a request; they are shared between threads under a mutex and
 * checked against the folder's current state on each use.
 */
#include "server/selectionTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "vclient/clock.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/selectionPaths.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/strings.hpp"
#include "vclient/utf8.hpp"

namespace vclient::server {
namespace {

logging::Logger& log() { return logging::getLogger("server"); }

// The selection of the default job, read once per request.
class Selection {
 public:
  explicit Selection(const RouteSettings& settings)
      : store_(get_config(settings)), iter_(std::make_unique<IterConfig>(*store_)) {}

  [[nodiscard]] bool selected(const std::string& id) const { return iter_->is_include(id); }
  [[nodiscard]] bool excluded(const std::string& id) const { return iter_->is_exclude(id); }

  // True when the entry is not included but an include root lies below it, or when it is
  // included (and not excluded) with an excluded path below it.
  [[nodiscard]] bool partial(const std::string& id, bool selected, bool excluded) const {
    // With "/home/a/docs" included, "/home" is not selected itself but is partial, because an
    // include root lies below it.
    if (!selected) return any_strictly_below(iter_->get_include(), id);
    return !excluded && any_strictly_below(iter_->get_exclude(), id);
  }

 private:
  static bool any_strictly_below(const std::vector<std::string>& list, const std::string& id) {
    // The id is brought to the form of the list entries before comparing. The entry itself is left
    // out, since a folder that is its own include root is not partly selected.
    const std::string root = selection::entry_form(id);
    return std::any_of(list.begin(), list.end(), [&](const std::string& path) {
      return path != root && selection::lies_under(path, root);
    });
  }

  // The order of these two members matters: iter_ is built from *store_, so store_ must be
  // constructed first and destroyed last.
  std::unique_ptr<ConfigManager> store_;
  std::unique_ptr<IterConfig> iter_;
};

Value path_factory(const Selection& selection, const std::string& abspath,
                   const std::string& label) {
  // Two forms of the path are used here: the selection is asked with the backup form, which is
  // also the node's id, while the icon and "openable" are read from disk with the native path.
  const std::string id = bos().toBackupFilename(abspath);
  const bool selected = selection.selected(id);
  const bool excluded = selection.excluded(id);
  return Value{{"text", label},
               {"icon", icon_type(abspath)},
               {"value", {{"id", id}}},
               {"state",
                {{"selected", selected},
                 {"excluded", excluded},
                 {"partial", selection.partial(id, selected, excluded)},
                 {"openable", !is_leaf(abspath)},
                 {"checkable", abspath != "/"}}}};
}

// Writes one to four bytes; U+00E9 becomes C3 A9. Surrogates and values above 10FFFF are not
// filtered here, so the caller must keep them out.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The lower-case mapping of each character of UTF-8 `text`, as UTF-8.
std::string lower_text(const std::string& text) {
  // Created once and kept for the life of the process, so the mapping does not depend on the
  // process locale. If the system has no such locale the handle is null, and only A to Z are
  // lowered.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(text, pos, cp);
    if (len == 0) {  // not text: the byte as it is
      out.push_back(text[pos++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
    } else if (utf8 != static_cast<locale_t>(0)) {
      const wint_t lower = ::towlower_l(static_cast<wint_t>(cp), utf8);
      // A mapping outside the valid range would not be text: keep the character.
      if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) {
        out.append(text, pos, len);
      } else {
        append_utf8(out, static_cast<char32_t>(lower));
      }
    } else {
      out.append(text, pos, len);
    }
    pos += len;
  }
  return out;
}

std::string node_id(const Value& node) { return node.at("value").at("id").get<std::string>(); }

Value sorted(std::vector<Value> nodes) {
  std::vector<std::pair<std::string, Value>> keyed;
  keyed.reserve(nodes.size());
  // The key is computed once per node instead of at each comparison. std::move is only a cast, so
  // node_id still reads the intact node before emplace_back moves it.
  for (Value& node : nodes) keyed.emplace_back(lower_text(node_id(node)), std::move(node));
  // Stable, so ids that differ only in case keep the order they came in. With names already sorted
  // by byte, "A", "a", "b" is the result on every request.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::array();
  for (auto& [key, node] : keyed) out.push_back(std::move(node));
  return out;
}

std::int64_t nanoseconds(const timespec& time) {
  // Widened before the multiplication, which would overflow a 32-bit time_t. 1.5 seconds gives
  // 1500000000.
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The names of the open folder `fd` (taken over), sorted; nothing on a read error.
std::optional<std::vector<std::string>> read_names(UniqueFd fd, const std::string& path) {
  // fdopendir owns the descriptor only when it succeeds. It is therefore released after the test;
  // on failure `fd` still closes it.
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return std::nullopt;
  (void)fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<std::string> names;
  std::size_t skipped = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the work on the previous name may have changed it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) {
      ++skipped;
      continue;
    }
    names.push_back(name);
  }
  // A partial listing is dropped as a whole, so it can never reach the cache.
  if (errno != 0) return std::nullopt;
  if (skipped) {
    log().warning(strprintf("treenode: %s: %zu names that are not UTF-8 text left out",
                            path.c_str(), skipped));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> ListingCache::names(const std::string& native_dir) {
  // The folder itself, never a link to one: a trailing "/" would have the link followed.
  // A NUL would end the path early and list the folder before it.
  if (native_dir.find('\0') != std::string::npos) return std::nullopt;
  // "/a/b//" becomes "/a/b", while "/" stays, as the last character is never removed.
  std::string folder = native_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder is opened even when its listing is cached. The state and the names then come from
  // the same descriptor, even if the path is replaced in between.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  // Both times are taken before the names are read. A change during the read leaves the older
  // times in the entry, so the next call sees a difference and reads again.
  const std::int64_t mtime = nanoseconds(st.st_mtim);
  const std::int64_t ctime = nanoseconds(st.st_ctim);
  {
    // The lock covers the lookup but not the reading of the folder, so a slow disk does not hold
    // up other requests. Two threads may read the same folder at once; the later insert wins.
    std::lock_guard lock(mutex_);
    const auto it = listings_.find(native_dir);
    if (it != listings_.end() && it->second.mtime_ns == mtime && it->second.ctime_ns == ctime &&
        it->second.device == st.st_dev && it->second.inode == st.st_ino && !it->second.racy)
      return it->second.names;
    ++reads_;
  }
  auto names = read_names(std::move(fd), native_dir);
  if (!names) return std::nullopt;
  // A folder changed a moment ago may change again within the same timestamp, which the comparison
  // above could not notice. Such a listing is stored but never served from the cache. A
  // modification time in the future gives a negative age and counts as racy too.
  const bool racy = clock().now() - static_cast<double>(mtime) / 1e9 < kRacyWindow;
  std::lock_guard lock(mutex_);
  listings_.insert_or_assign(native_dir,
                             Listing{mtime, ctime, st.st_dev, st.st_ino, racy, *names});
  return names;
}

std::int64_t ListingCache::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

ListingCache& listing_cache() {
  static ListingCache cache;
  return cache;
}

bool is_leaf(const std::string& abspath) {
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder is a leaf and cannot be opened in the
  // tree. An entry that cannot be examined counts as a folder.
  if (::lstat(abspath.c_str(), &st) != 0) return false;
  return S_ISLNK(st.st_mode) || S_ISREG(st.st_mode);
}

std::string icon_type(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return "folder";
  return is_leaf(absolute.string()) ? "file" : "folder";
}

int alphabetic_sort(const Value& a, const Value& b) {
  const std::string x = lower_text(node_id(a));
  const std::string y = lower_text(node_id(b));
  // Returns 0 for ids that differ only in case, so equality here does not mean the same entry.
  return x > y ? 1 : (x == y ? 0 : -1);
}

Value treenode_root(const RouteSettings& settings) {
  const Selection selection(settings);
  return Value::array({path_factory(selection, "/", "/")});
}

Value treenode_disk_win(const RouteSettings& settings) {
  const Selection selection(settings);
  std::vector<Value> nodes;
  for (const std::string& letter : bos().getInitialDirectory()) {
    if (letter.empty()) continue;  // not a drive (the answer on other platforms)
    // toupper is undefined for negative values, hence the cast to unsigned char. The letter "c"
    // gives the label "C:" and the path "/c".
    const std::string label(1,
                            static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))));
    Value node = path_factory(selection, "/" + letter, label + ":");
    // path_factory refuses the check box only for "/", so a drive has to be switched off here.
    node["state"]["checkable"] = false;
    nodes.push_back(std::move(node));
  }
  Value out = sorted(std::move(nodes));
  for (Value& node : out) node["icon"] = "disk";
  return out;
}

Value treenode(const RouteSettings& settings, const std::string& rootid, ListingCache& cache) {
  if (!rootid.starts_with("/")) return Value::array();
  std::string native = bos().toOsFilename(rootid + "/");
  const auto names = cache.names(native);
  // A folder that is missing, unreadable or a link gives an empty list, not an error.
  if (!names) return Value::array();
  const char separator = bos().isWin32() ? '\\' : '/';
  // The names are appended directly to this text, so it must end in a separator whatever the
  // conversion returned.
  if (native.empty() || (native.back() != separator && native.back() != '/'))
    native.push_back(separator);
  // Built only after the listing succeeded, so a path that cannot be listed does not read the
  // configuration.
  const Selection selection(settings);
  std::vector<Value> nodes;
  nodes.reserve(names->size());
  for (const std::string& name : *names)
    nodes.push_back(path_factory(selection, native + name, name));
  return sorted(std::move(nodes));
}

void add_selection_tree_route(Router& router, const RouteSettings& settings) {
  const RouteSettings* s = &settings;
  router.add({"GET"}, "/treenode/", [s](RequestContext& request) {
    // A missing path and an empty one are treated alike and give the root node. "/" lists the
    // drives on Windows and the root folder elsewhere.
    const std::string path = request.query("path").value_or("");
    if (path.empty()) return json_response(treenode_root(*s));
    if (bos().isWin32() && path == "/") return json_response(treenode_disk_win(*s));
    return json_response(treenode(*s, path));
  });
}

}  // namespace vclient::server
