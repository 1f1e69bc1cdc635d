// FileIterator: the directory walk of a job's selection, yielding file items.
//
// `iter()` gives a lazy sequence of new `VelmFileInfo` items: each include root in the
// selection's order ("Link" for a link, never followed; "File"; "Dir", then the walk
// below it), depth first and pre-order, where every directory first gives the items of
// its subdirectories (links to directories included, never entered), then those of its
// files and links, and only then the contents of its first subdirectory. Entries the
// selection excludes give nothing; an excluded directory is not entered. A file or link
// is looked at again when its item is due: one that vanished or changed kind since its
// folder was listed gives nothing and no report. A directory is listed only when the
// walk reaches it; memory holds the listings of the directories on the current path
// only. Listing failures and names that are not valid UTF-8 are reported through
// `on_error` ("Error: %s : %s" at warning level on "vclient.FileIterator") and skipped.
// The walker shares the selection with its owner and never changes it (but for
// `map_path`). A walker and its sequences are used by one thread; no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/walkFileSystem.hpp"
#include "vclient/files/velmFileInfo.hpp"

namespace vclient {

class FileIterator {
 public:
  // Called with a display path and the error's text.
  using OnError = std::function<void(const std::string& top, const std::string& err)>;

  // A record of the walk for "vclient.FileIterator", held back to be logged later (see
  // `Items::hold_reports`); `where` is the place that made it.
  struct Report {
    int level;
    std::string message;
    std::source_location where;
  };
  // Logs `report` on "vclient.FileIterator" now.
  static void log_report(const Report& report);

  // A directory as the walk carries it: the path shown in items, exclusion tests and
  // reports, and the path used for file-system calls (the same text in this system).
  struct PathPair {
    std::string display;
    std::string native;
  };

  // One directory of the walk: its path pair, its subdirectories (directories and links
  // to directories the selection does not exclude) and its other entries, in listing
  // order. An entry's kind is what the listing or the directory test learnt of it.
  struct DirTriple {
    PathPair top;
    std::vector<ListedEntry> dirs;
    std::vector<ListedEntry> others;
  };

  class Items;

  // The lazy, top-down sequence of directory triples below one directory.
  class DirWalk {
   public:
    // The next triple, or nullptr at the end; valid until the next call.
    // Throws what the selection's exclusion test throws.
    const DirTriple* next();
    // The display paths of the directories that failed to list since the last call.
    [[nodiscard]] std::vector<std::string> take_unlisted() { return std::exchange(unlisted_, {}); }
    // The folder of the triple `next` returned last, kept open (null when the file system
    // keeps none); taking it leaves null.
    [[nodiscard]] std::unique_ptr<ListedDir> take_listed_dir() { return std::move(listed_dir_); }

   private:
    friend class FileIterator;
    friend class Items;
    DirWalk(const IterConfig& selection, std::shared_ptr<WalkFileSystem> fs, PathPair top,
            OnError onerror);
    bool list_into(const PathPair& dir);

    struct Frame {
      DirTriple triple;
      size_t next_dir = 0;
    };
    const IterConfig* selection_;
    std::shared_ptr<WalkFileSystem> fs_;
    PathPair top_;
    OnError onerror_;
    bool started_ = false;
    std::vector<Frame> stack_;
    std::vector<std::string> unlisted_;  // display paths of directories that failed to list
    std::unique_ptr<ListedDir> listed_dir_;  // the folder listed last, while not taken
  };

  // The lazy item sequence of one walk over the whole selection.
  class Items {
   public:
    // The next item (a new object owned by the caller), or nullptr at the end.
    // Throws what converting a root, the exclusion test or building an item throws.
    std::unique_ptr<VelmFileInfo> next();

    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    Items(Items&&) noexcept = default;
    Items& operator=(Items&&) noexcept = default;

    // Backup paths of the include roots that were missing and the directories that could
    // not be listed, met so far, in walk order: below them this walk saw nothing.
    [[nodiscard]] const std::vector<std::string>& unlisted() const { return unlisted_; }

    // From now on the sequence keeps its records (listing failures, names that are not
    // text, the roots at debug level) instead of logging them, for `take_reports`: a
    // walk run ahead on another thread hands them on with the items they came before.
    void hold_reports();
    // The records kept since the last call, in the order they were made.
    [[nodiscard]] std::vector<Report> take_reports();

    // Input iteration: `for (auto& item : walker.iter())`; each item is a unique_ptr.
    class iterator {
     public:
      using value_type = std::unique_ptr<VelmFileInfo>;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      explicit iterator(Items* items) : items_(items) { ++*this; }
      value_type& operator*() { return current_; }
      iterator& operator++() {
        current_ = items_->next();
        if (!current_) items_ = nullptr;
        return *this;
      }
      void operator++(int) { ++*this; }
      bool operator==(const iterator& other) const { return items_ == other.items_; }

     private:
      Items* items_ = nullptr;
      value_type current_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

   private:
    friend class FileIterator;
    Items(IterConfig& selection, std::shared_ptr<WalkFileSystem> fs);
    // The next item of the current directory triple, or nullptr when it has no more.
    std::unique_ptr<VelmFileInfo> next_in_triple();
    // Takes the walk's next triple (and its listing failures); ends the walk after the last.
    void advance_walk();
    // The item of an include root (nullptr when it gives none); starts the walk of a folder.
    std::unique_ptr<VelmFileInfo> start_root(const std::string& root);

    IterConfig* selection_;
    std::shared_ptr<WalkFileSystem> fs_;
    bool started_ = false;
    std::vector<std::string> roots_;
    size_t next_root_ = 0;
    std::optional<DirWalk> walk_;
    const DirTriple* triple_ = nullptr;
    std::unique_ptr<ListedDir> triple_dir_;  // the open folder of triple_, if any
    size_t dir_index_ = 0;
    size_t other_index_ = 0;
    std::vector<std::string> unlisted_;
    // Where records go while held; null: logged at once. Shared with the walk's error
    // callback, which must stay valid when the sequence moves.
    std::shared_ptr<std::vector<Report>> held_;
  };

  // Keeps the selection (not copied; it must outlive the walker and its sequences) and
  // the file system to walk. Reads nothing. Sequences do not refer to the walker.
  explicit FileIterator(IterConfig& iter_config,
                        std::shared_ptr<WalkFileSystem> fs = real_walk_file_system());

  // A new, independent item sequence; nothing is read before its first item is asked for.
  [[nodiscard]] Items iter() const;
  // A new item sequence, the same as `iter()`.
  [[nodiscard]] Items next() const { return iter(); }
  // Hands `callback` to the selection's `map_path`: sequences whose first item is asked
  // for afterwards walk the mapped roots.
  void map_path(const IterConfig::PathMap& callback);
  // Logs "Error: <top> : <err>" at warning level on "vclient.FileIterator".
  void on_error(const std::string& top, const std::string& err) const;
  // The lazy sequence of directory triples for the tree below `tops`; `onerror`, when set,
  // hears of every directory that cannot be listed and every name that is not text.
  [[nodiscard]] DirWalk walk(PathPair tops, OnError onerror = {}) const;

  [[nodiscard]] IterConfig& iter_config() const { return iter_config_; }

 private:
  IterConfig& iter_config_;
  std::shared_ptr<WalkFileSystem> fs_;
};

}  // namespace vclient
