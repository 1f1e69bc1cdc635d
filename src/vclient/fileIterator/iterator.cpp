#include "vclient/fileIterator/iterator.hpp"

#include <cstring>

#include "vclient/error.hpp"
#include "vclient/fileIterator/selectionPaths.hpp"
#include "vclient/lib/paths.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/strings.hpp"

namespace vclient {

namespace {

logging::Logger& log() { return logging::getLogger("vclient.FileIterator"); }

std::string listing_error_text(const IOError& e) {
  return strprintf("IOError: [Errno %d] %s", e.error_number(), std::strerror(e.error_number()));
}

std::string decoding_error_text(const std::string& name, size_t position) {
  return strprintf("ValueError: name is not valid UTF-8 (byte 0x%02x at position %zu)",
                   static_cast<unsigned char>(name[position]), position);
}

// The record of a walk error (what `FileIterator::on_error` logs).
FileIterator::Report error_report(const std::string& top, const std::string& err,
                                  std::source_location where = std::source_location::current()) {
  return {logging::WARNING, strprintf("Error: %s : %s", top.c_str(), err.c_str()), where};
}

// The error callback of an item sequence: logs at once, or keeps the record in `held`.
FileIterator::OnError error_sink(const std::shared_ptr<std::vector<FileIterator::Report>>& held) {
  if (!held) {
    return [](const std::string& top, const std::string& err) {
      FileIterator::log_report(error_report(top, err));
    };
  }
  return [held](const std::string& top, const std::string& err) {
    held->push_back(error_report(top, err));
  };
}

std::string ascii_only(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

}  // namespace

// ---- DirWalk ----------------------------------------------------------------------------

FileIterator::DirWalk::DirWalk(const IterConfig& selection, std::shared_ptr<WalkFileSystem> fs,
                               PathPair top, OnError onerror)
    : selection_(&selection),
      fs_(std::move(fs)),
      top_(std::move(top)),
      onerror_(std::move(onerror)) {}

bool FileIterator::DirWalk::list_into(const PathPair& dir) {
  std::vector<ListedEntry> listed;
  listed_dir_.reset();
  try {
    listed = fs_->list_open(dir.native, listed_dir_);
  } catch (const IOError& e) {
    unlisted_.push_back(dir.display);
    if (onerror_) onerror_(dir.display, listing_error_text(e));
    return false;
  }
  DirTriple triple{dir, {}, {}};
  for (auto& entry : listed) {
    if (const size_t bad = selection::invalid_utf8_at(entry.name); bad != std::string::npos) {
      if (onerror_) {
        onerror_(paths::join(dir.display, ascii_only(entry.name)),
                 decoding_error_text(entry.name, bad));
      }
      continue;
    }
    bool is_dir = entry.kind == EntryKind::Dir;
    if (entry.kind == EntryKind::Unknown || entry.kind == EntryKind::Link) {
      is_dir = fs_->stat_kind(paths::join(dir.native, entry.name)) == EntryKind::Dir;
    }
    if (!is_dir) {
      triple.others.push_back(std::move(entry));
    } else if (!selection_->is_exclude(paths::join(dir.display, entry.name))) {
      triple.dirs.push_back(std::move(entry));
    }
  }
  stack_.push_back(Frame{std::move(triple), 0});
  return true;
}

const FileIterator::DirTriple* FileIterator::DirWalk::next() {
  if (!started_) {
    started_ = true;
    if (list_into(top_)) return &stack_.back().triple;
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.next_dir == frame.triple.dirs.size()) {
      stack_.pop_back();
      continue;
    }
    const ListedEntry& entry = frame.triple.dirs[frame.next_dir++];
    const PathPair child{paths::join(frame.triple.top.display, entry.name),
                         paths::join(frame.triple.top.native, entry.name)};
    // A link to a directory is listed in its parent's triple but never entered. An entry
    // that the listing reported as a directory is not a link (and the listing itself
    // refuses to follow one that replaced it since).
    const bool link =
        entry.kind == EntryKind::Link ||
        (entry.kind != EntryKind::Dir && fs_->lstat_kind(child.native) == EntryKind::Link);
    if (link) continue;
    if (list_into(child)) return &stack_.back().triple;
  }
  return nullptr;
}

// ---- Items ------------------------------------------------------------------------------

FileIterator::Items::Items(IterConfig& selection, std::shared_ptr<WalkFileSystem> fs)
    : selection_(&selection), fs_(std::move(fs)) {}

std::unique_ptr<VelmFileInfo> FileIterator::Items::next() {
  if (!started_) {
    started_ = true;
    roots_ = selection_->get_include();
  }
  while (true) {
    if (walk_) {
      if (auto item = next_in_triple()) return item;
      advance_walk();
    } else if (next_root_ == roots_.size()) {
      return nullptr;
    } else if (auto item = start_root(roots_[next_root_++])) {
      return item;
    }
  }
}

std::unique_ptr<VelmFileInfo> FileIterator::Items::next_in_triple() {
  if (triple_ == nullptr) return nullptr;
  const PathPair& top = triple_->top;
  if (dir_index_ < triple_->dirs.size()) {
    const std::string& name = triple_->dirs[dir_index_++].name;
    return std::make_unique<VelmFileInfo>("Dir", paths::join(top.display, name),
                                          paths::join(top.native, name));
  }
  while (other_index_ < triple_->others.size()) {
    const ListedEntry& entry = triple_->others[other_index_++];
    std::string display = paths::join(top.display, entry.name);
    if (selection_->is_exclude(display)) continue;
    std::string native = paths::join(top.native, entry.name);
    // Asked again now, not taken from the listing: an entry that vanished or became a
    // folder since gives nothing (a file that is not a link is a file, links followed).
    // That lstat is handed to the item, which makes its metadata record from it.
    // Relative to the folder as listed when it is kept open.
    std::optional<struct stat> st;
    const EntryKind kind =
        triple_dir_ ? triple_dir_->lstat_entry(entry.name, st) : fs_->lstat_entry(native, st);
    if (kind == EntryKind::Link || kind == EntryKind::File) {
      auto item = std::make_unique<VelmFileInfo>(kind == EntryKind::Link ? "Link" : "File",
                                                 std::move(display), std::move(native));
      if (st) item->set_lstat(*st);
      return item;
    }
  }
  return nullptr;
}

void FileIterator::Items::advance_walk() {
  // The current triple lives in the walk's stack; forget it before the walk moves on, so
  // that an error inside the walk never leaves it pointing at a popped frame.
  triple_ = nullptr;
  triple_dir_.reset();
  triple_ = walk_->next();
  triple_dir_ = walk_->take_listed_dir();
  dir_index_ = other_index_ = 0;
  for (const auto& path : walk_->take_unlisted()) {
    unlisted_.push_back(bos().toBackupFilename(path));
  }
  if (triple_ == nullptr) walk_.reset();
}

std::unique_ptr<VelmFileInfo> FileIterator::Items::start_root(const std::string& root) {
  std::string native = bos().toOsFilename(root);
  if (held_) {
    held_->push_back(Report{logging::DEBUG, native, std::source_location::current()});
  } else {
    log().debug(native);
  }
  switch (fs_->lstat_kind(native)) {
    case EntryKind::Link:
      return std::make_unique<VelmFileInfo>("Link", std::move(native));
    case EntryKind::File:
      return std::make_unique<VelmFileInfo>("File", std::move(native));
    case EntryKind::Dir:
      walk_.emplace(DirWalk(*selection_, fs_, PathPair{native, native}, error_sink(held_)));
      triple_ = nullptr;
      return std::make_unique<VelmFileInfo>("Dir", std::move(native));
    case EntryKind::Missing:
      unlisted_.push_back(root);  // missing, unmounted or unreadable: nothing seen below
      return nullptr;
    default:
      return nullptr;  // a root of another kind gives nothing
  }
}

void FileIterator::Items::hold_reports() {
  if (!held_) held_ = std::make_shared<std::vector<Report>>();
  // A walk already under way holds its records from now on too.
  if (walk_) walk_->onerror_ = error_sink(held_);
}

std::vector<FileIterator::Report> FileIterator::Items::take_reports() {
  if (!held_ || held_->empty()) return {};
  return std::exchange(*held_, {});
}

// ---- FileIterator -----------------------------------------------------------------------

void FileIterator::log_report(const Report& report) {
  log().log(report.level, report.message, {}, report.where);
}

FileIterator::FileIterator(IterConfig& iter_config, std::shared_ptr<WalkFileSystem> fs)
    : iter_config_(iter_config), fs_(std::move(fs)) {}

FileIterator::Items FileIterator::iter() const { return Items(iter_config_, fs_); }

void FileIterator::map_path(const IterConfig::PathMap& callback) {
  iter_config_.map_path(callback);
}

void FileIterator::on_error(const std::string& top, const std::string& err) const {
  log_report(error_report(top, err));
}

FileIterator::DirWalk FileIterator::walk(PathPair tops, OnError onerror) const {
  return DirWalk(iter_config_, fs_, std::move(tops), std::move(onerror));
}

}  // namespace vclient
