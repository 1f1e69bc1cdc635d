#include "vclient/restore/tarExtract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <iostream>
#include <random>
#include <span>
#include <vector>

#include "vclient/cHandle.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/lib/utils.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/utf8.hpp"

namespace vclient {
namespace {

// The size of the pieces taken from the stream (the transfer holds up to 1 MiB ahead).
constexpr std::size_t kReadSize = 256 * 1024;
// The size of the zero blocks written for the gaps of a sparse member.
constexpr std::size_t kBlockSize = 64 * 1024;
// The folder levels kept open between the members of a stream.
constexpr std::size_t kKeptFolders = 32;

using ArchiveReader = CHandle<archive, archive_read_free>;
using Components = std::vector<std::string>;

// A member refused because a link lies on its way in the destination tree.
class LinkRefused : public IOError {
 public:
  explicit LinkRefused(const std::string& path)
      : IOError("restore: " + path + ": a symbolic link on the way, not followed", ELOOP) {}
};

// The byte stream as libarchive reads it; the first error of the stream is kept.
struct Source {
  ReadStream& in;
  std::string chunk;
  std::uint64_t bytes = 0;
  std::exception_ptr error;
};

la_ssize_t read_source(archive*, void* data, const void** buffer) {
  auto* source = static_cast<Source*>(data);
  try {
    source->chunk = source->in.read(kReadSize);
    source->bytes += source->chunk.size();
    *buffer = source->chunk.data();
    return static_cast<la_ssize_t>(source->chunk.size());
  } catch (...) {
    source->error = std::current_exception();
    return -1;
  }
}

// The non-empty components of `path` other than ".".
Components components_of(std::string_view path) {
  Components out;
  for (const std::string_view part : paths::split_components(path)) {
    if (part != ".") out.emplace_back(part);
  }
  return out;
}

bool has_parent_component(const Components& parts) {
  for (const auto& part : parts) {
    if (part == "..") return true;
  }
  return false;
}

bool lies_within(const Components& parts, const Components& scope) {
  if (parts.size() < scope.size()) return false;
  for (std::size_t i = 0; i < scope.size(); ++i) {
    if (parts[i] != scope[i]) return false;
  }
  return true;
}

std::string joined(const Components& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Opens the folder `name` in `dir` without following a link; makes it first when it is
// missing and `make` is set. `shown` names it in errors.
UniqueFd open_folder_at(int dir, const std::string& name, bool make, const std::string& shown) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int err = errno;
    if (err == ENOENT && make && attempt == 0) {
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST)
        throw io_error("mkdir", shown, errno);
      continue;
    }
    struct stat st {};
    if (err == ELOOP ||
        (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode))) {
      throw LinkRefused(shown);
    }
    throw io_error("open", shown, err);
  }
}

// A temporary file in a folder, removed unless renamed over its target.
class TempFile {
 public:
  TempFile(int dir, const std::string& shown) : dir_(dir) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
      name_ = ".velm-restore-" + std::to_string(random() % 100000000000ULL);
      const int fd =
          ::openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        return;
      }
      if (errno != EEXIST) throw io_error("open", paths::join(paths::parent(shown), name_), errno);
    }
    throw IOError("open: " + shown + ": no free temporary name", EEXIST);
  }
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Closes the file and renames it to `target` in the same folder.
  void commit(const std::string& target, const std::string& shown) {
    if (const int err = fd_.close(); err != 0) throw io_error("close", shown, err);
    if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0)
      throw io_error("rename", shown, errno);
    name_.clear();
  }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

}  // namespace

// The state of one `extract` call.
struct TarExtractor::Run {
  // A folder member whose times and mode wait for the end of the stream.
  struct PendingFolder {
    Components parts;
    std::string shown;
    timespec mtime;
    mode_t mode;
  };

  TarExtractor& self;
  const std::string& outdir;
  RestoreCounters& counters;
  Components scope;
  Source source;
  ArchiveReader reader;
  UniqueFd root;
  std::vector<PendingFolder> pending;
  // The folders open below the root: open_dirs[i] is the folder of open_parts[0..i].
  Components open_parts;
  std::vector<UniqueFd> open_dirs;
  UniqueFd deep_dir;  // the folder below the kept ones that the last call opened
  std::ostream& out;
  GuiChannel& gui;
  bool apply_owner;
  logging::Logger& log = logging::root();

  void open() {
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    const int rc = archive_read_open(a, &source, nullptr, &read_source, nullptr);
    if (source.error) std::rethrow_exception(source.error);
    if (source.bytes == 0) throw Error("restore: stream: empty response body");
    if (rc != ARCHIVE_OK) throw reader_error();
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
      throw Error("restore: stream: not gzip data");
  }

  // The first member, or nothing for an archive without any. Throws for a stream that
  // holds no tar data.
  archive_entry* first_member() {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (source.error) std::rethrow_exception(source.error);
    if (rc == ARCHIVE_EOF) return nullptr;
    check(rc);
    return entry;
  }

  archive_entry* next_member() {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.get(), &entry);
    check(rc);
    return rc == ARCHIVE_EOF ? nullptr : entry;
  }

  // Throws the stream's own error, else the reader's for a status that is neither a
  // success nor a mere warning (a retry after a damaged header is an error here).
  void check(la_ssize_t rc) {
    if (source.error) std::rethrow_exception(source.error);
    if (rc < ARCHIVE_OK && rc != ARCHIVE_WARN) throw reader_error();
  }

  // Throws unless `n`, the result of a content read, is a byte count.
  void check_count(la_ssize_t n) {
    check(n);
    if (n < 0) throw reader_error();
  }

  Error reader_error() {
    const char* text = archive_error_string(reader.get());
    return Error(std::string("restore: stream: ") + (text ? text : "unreadable tar data"));
  }

  // Reports an error that ends the stream's extraction.
  void report(const std::exception& e) {
    out << e.what() << std::endl;
    log.info(std::string("tar empty ") + e.what());
  }

  void run() {
    open();
    try {
      archive_entry* entry = first_member();
      if (!entry) throw Error("restore: stream: the archive holds no member");
      for (; entry; entry = next_member()) member(entry);
    } catch (const std::exception& e) {
      report(e);
    }
    try {
      finish_folders();
    } catch (const std::exception& e) {
      report(e);
    }
  }

  void member(archive_entry* entry) {
    const mode_t type = archive_entry_filetype(entry);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (hard_link || (type != AE_IFREG && type != AE_IFDIR)) return;
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) throw Error("restore: stream: a member name cannot be read");
    std::string name(raw);
    if (!is_valid_utf8(name)) throw ValueError("restore: stream: a member name is not valid UTF-8");
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    const Components parts = components_of(name);
    if (has_parent_component(parts)) return log.info("skipped " + name + ": a \"..\" component");
    if (parts.empty() || !lies_within(parts, scope)) {
      return log.info("skipped " + name + ": outside the requested directory");
    }
    const std::string shown = bos().toOsFilename(paths::join(outdir, joined(parts, parts.size())));
    try {
      if (type == AE_IFREG) {
        file(entry, name, parts, shown);
      } else {
        folder(entry, parts, shown);
      }
    } catch (const LinkRefused& e) {
      out << e.what() << std::endl;
      log.info("skipped " + name + ": " + e.what());
    }
  }

  // The folder made of the first `count` components below the root, borrowed from the
  // stream's open folders: consecutive members of one folder open it once. A folder stays
  // the one opened first even if its name is replaced meanwhile, so no link planted later
  // is followed either.
  // Only the first kKeptFolders levels stay open, so a deep member does not take one
  // descriptor per level; the folders below them are opened again for each call (the
  // result stays valid until the next call).
  int open_folders(const Components& parts, std::size_t count, bool make) {
    std::size_t kept = 0;
    while (kept < count && kept < open_parts.size() && open_parts[kept] == parts[kept]) ++kept;
    open_parts.resize(kept);
    open_dirs.resize(kept);
    deep_dir.reset();
    for (std::size_t i = kept; i < count; ++i) {
      const std::string shown = bos().toOsFilename(paths::join(outdir, joined(parts, i + 1)));
      const int parent = i == 0 ? root.get() : deep_dir ? deep_dir.get() : open_dirs.back().get();
      UniqueFd dir = open_folder_at(parent, parts[i], make, shown);
      if (i < kKeptFolders) {
        open_dirs.push_back(std::move(dir));
        open_parts.push_back(parts[i]);
      } else {
        deep_dir = std::move(dir);
      }
    }
    if (count > kKeptFolders) return deep_dir.get();
    return count == 0 ? root.get() : open_dirs[count - 1].get();
  }

  void file(archive_entry* entry, const std::string& name, const Components& parts,
            const std::string& shown) {
    log.info("extracting " + name);
    const int dir = open_folders(parts, parts.size() - 1, true);
    gui.send_info("restore", "Extraction " + shown, false, 50, counters.total, counters.total_size,
                  octet(counters.total_size));
    TempFile temp(dir, shown);
    copy_content(temp.fd(), archive_entry_size(entry), shown);
    apply_owner_to(temp.fd(), entry, shown);
    apply_times(temp.fd(), mtime_of(entry), shown);
    apply_mode(temp.fd(), archive_entry_perm(entry), shown);
    temp.commit(parts.back(), shown);
    counters.total += 1;
    counters.total_size += archive_entry_size(entry);
  }

  // Copies the current member's content to `fd` in the blocks the reader holds, the gaps
  // of a sparse member (its last one included) written as zeros up to its declared `size`.
  // A piece that reaches past that size ends the stream before it is written.
  void copy_content(int fd, std::int64_t size, const std::string& shown) {
    std::int64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t length = 0;
      la_int64_t offset = 0;
      const int rc = archive_read_data_block(reader.get(), &block, &length, &offset);
      check(rc);
      if (rc == ARCHIVE_EOF) break;
      if (offset < written) {
        // As the reader's own copying read reports it.
        archive_set_error(reader.get(), EINVAL, "Encountered out-of-order sparse blocks");
        throw reader_error();
      }
      if (offset > size || static_cast<std::int64_t>(length) > size - offset)
        throw Error("restore: " + shown + ": a sparse piece lies past the member's size");
      if (offset > written) write_zeros(fd, offset - written, shown);
      write_all(fd, std::string_view(static_cast<const char*>(block), length), shown);
      written = offset + static_cast<std::int64_t>(length);
    }
    if (size > written) write_zeros(fd, size - written, shown);
  }

  static void write_zeros(int fd, std::int64_t count, const std::string& shown) {
    static const std::string zeros(kBlockSize, '\0');
    for (; count > 0; count -= static_cast<std::int64_t>(kBlockSize)) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(count, kBlockSize));
      write_all(fd, std::string_view(zeros.data(), n), shown);
    }
  }

  void folder(archive_entry* entry, const Components& parts, const std::string& shown) {
    const int parent = open_folders(parts, parts.size() - 1, true);
    // Made closed to others: its own mode waits for the end of the stream, and until then
    // the files written into it must not be reachable through a wider one.
    if (::mkdirat(parent, parts.back().c_str(), 0700) != 0 && errno != EEXIST) {
      out << "already exist: " << io_error("mkdir", shown, errno).what() << std::endl;
    }
    const int dir = open_folders(parts, parts.size(), false);
    apply_owner_to(dir, entry, shown);
    pending.push_back({parts, shown, mtime_of(entry), archive_entry_perm(entry)});
  }

  // Times and modes of the stream's folders, once their content is written.
  void finish_folders() {
    for (const PendingFolder& f : pending) {
      const int dir = open_folders(f.parts, f.parts.size(), false);
      apply_times(dir, f.mtime, f.shown);
      apply_mode(dir, f.mode, f.shown);
    }
  }

  static timespec mtime_of(archive_entry* entry) {
    return timespec{static_cast<time_t>(archive_entry_mtime(entry)),
                    archive_entry_mtime_nsec(entry)};
  }

  void apply_owner_to(int fd, archive_entry* entry, const std::string& shown) {
    if (!apply_owner) return;
    const char* uname = archive_entry_uname(entry);
    const char* gname = archive_entry_gname(entry);
    const std::optional<uid_t> named_user = uname && *uname ? self.user_id(uname) : std::nullopt;
    const std::optional<gid_t> named_group = gname && *gname ? self.group_id(gname) : std::nullopt;
    const uid_t uid = named_user.value_or(static_cast<uid_t>(archive_entry_uid(entry)));
    const gid_t gid = named_group.value_or(static_cast<gid_t>(archive_entry_gid(entry)));
    if (::fchown(fd, uid, gid) != 0) throw io_error("chown", shown, errno);
  }

  static void apply_times(int fd, const timespec& mtime, const std::string& shown) {
    const timespec times[2] = {mtime, mtime};
    if (::futimens(fd, times) != 0) throw io_error("utime", shown, errno);
  }

  static void apply_mode(int fd, mode_t mode, const std::string& shown) {
    if (::fchmod(fd, mode & 07777) != 0) throw io_error("chmod", shown, errno);
  }
};

TarExtractor::TarExtractor() : TarExtractor(Options{}) {}

TarExtractor::TarExtractor(Options options) : options_(options) {}

void TarExtractor::extract(ReadStream& stream, const std::string& outdir, RestoreCounters& counters,
                           const std::string& scope) {
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  if (ec) throw IOError("restore: " + outdir + ": " + ec.message(), ec.value());
  UniqueFd root = open_fd(outdir, O_RDONLY | O_DIRECTORY);
  ArchiveReader reader(archive_read_new());
  if (!reader) throw Error("restore: stream: cannot make a tar reader");
  Run run{*this,
          outdir,
          counters,
          components_of(scope),
          Source{stream, {}, 0, nullptr},
          std::move(reader),
          std::move(root),
          {},
          {},
          {},
          {},
          options_.out ? *options_.out : std::cout,
          options_.gui ? *options_.gui : gui_channel(),
          options_.apply_owner.value_or(::geteuid() == 0)};
  run.run();
}

std::optional<uid_t> TarExtractor::user_id(const std::string& name) {
  if (const auto it = users_.find(name); it != users_.end()) return it->second;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  std::optional<uid_t> id;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    id = found->pw_uid;
  users_.emplace(name, id);
  return id;
}

std::optional<gid_t> TarExtractor::group_id(const std::string& name) {
  if (const auto it = groups_.find(name); it != groups_.end()) return it->second;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  std::optional<gid_t> id;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    id = found->gr_gid;
  groups_.emplace(name, id);
  return id;
}

}  // namespace vclient
