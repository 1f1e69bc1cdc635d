/*
 * Answers the directory walk's questions from the real file system through POSIX calls. Listings
 * take an entry's kind from `readdir`, while the later queries use `lstat`, `fstatat` or `stat`
 * and map the mode to the same enum. `list_open` passes its open stream on as an `OpenDir`, whose
 * `lstat_entry` then resolves names relative to that folder; `list` closes the stream on return.
 */
#include "vclient/fileIterator/walkFileSystem.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vclient/error.hpp"

namespace vclient {

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

EntryKind kind_of_dtype(unsigned char type) {
  switch (type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Dir;
    case DT_LNK: return EntryKind::Link;
    // Some file systems do not fill in the type; `Unknown` tells the caller to ask again instead
    // of passing the entry off as `Other`.
    case DT_UNKNOWN: return EntryKind::Unknown;
    default: return EntryKind::Other;
  }
}

// A listed folder, open; the stream is closed with it.
class OpenDir final : public ListedDir {
 public:
  explicit OpenDir(DIR* dir) : dir_(dir) {}
  ~OpenDir() override { ::closedir(dir_); }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;

  [[nodiscard]] DIR* stream() const { return dir_; }

  EntryKind lstat_entry(const std::string& name, std::optional<struct stat>& st) override {
    st.emplace();
    if (::fstatat(::dirfd(dir_), name.c_str(), &*st, AT_SYMLINK_NOFOLLOW) != 0) {
      st.reset();
      return EntryKind::Missing;
    }
    return kind_of_mode(st->st_mode);
  }

 private:
  DIR* dir_;
};

class RealWalkFileSystem final : public WalkFileSystem {
 public:
  std::vector<ListedEntry> list(const std::string& path) override {
    std::unique_ptr<ListedDir> dir;
    return list_open(path, dir);
  }

  std::vector<ListedEntry> list_open(const std::string& path,
                                     std::unique_ptr<ListedDir>& kept) override {
    // Cleared first so that a throw below leaves the caller with null.
    kept.reset();
    // O_NOFOLLOW: a directory swapped for a link after its parent was listed is refused
    // rather than followed out of the selection.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw io_error("opendir", path, errno);
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      // Saved before `close`, which may overwrite errno; a failed `fdopendir` leaves the
      // descriptor ours to close.
      const int err = errno;
      ::close(fd);
      throw io_error("opendir", path, err);
    }
    auto open_dir = std::make_unique<OpenDir>(stream);
    DIR* dir = open_dir->stream();
    std::vector<ListedEntry> entries;
    while (true) {
      // `readdir` returns null both at the end and on error, and only errno tells them apart, so
      // it must be 0 beforehand.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) throw io_error("readdir", path, errno);
        break;
      }
      const char* name = e->d_name;
      // Skips only "." and ".."; names such as ".git" or "..a" pass.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      entries.push_back(ListedEntry{name, kind_of_dtype(e->d_type)});
    }
    kept = std::move(open_dir);
    return entries;
  }

  EntryKind lstat_kind(const std::string& path) override {
    struct stat st;
    // Any lstat failure, such as a parent folder that may not be searched, gives `Missing`, not
    // only ENOENT.
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
    return kind_of_mode(st.st_mode);
  }

  EntryKind lstat_entry(const std::string& path, std::optional<struct stat>& st) override {
    st.emplace();
    if (::lstat(path.c_str(), &*st) != 0) {
      st.reset();
      return EntryKind::Missing;
    }
    return kind_of_mode(st->st_mode);
  }

  EntryKind stat_kind(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return EntryKind::Missing;
    return kind_of_mode(st.st_mode);
  }
};

}  // namespace

std::shared_ptr<WalkFileSystem> real_walk_file_system() {
  static const auto fs = std::make_shared<RealWalkFileSystem>();
  return fs;
}

}  // namespace vclient
