// VelmFileInfo: the file item, one file, directory or symbolic link met by the walk.
//
// It answers what the steps, the server API and the multi-file archive need to know about
// its entry: the metadata record (lstat values as a JSON text with a fixed key order,
// compared byte for byte with the job catalogue), the backup path and its Base64 form,
// the SHA-1 and the segment records of the content, readability, and byte-range streams
// (`FileObj`). Costly answers are computed once and cached; the caches only fill.
// The content is read only from the file whose metadata was taken: every reader checks
// the opened file against the lstat of `get_meta` and fails with FileChangedError when
// another file stands at the path; the SHA-1 and the segment records also fail so when
// the file's size or modification time moved, so they always describe the recorded length.
// An item is used by one thread at a time (handed on through the run's queues); nothing
// in it is locked.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vclient/files/fileObj.hpp"
#include "vclient/value.hpp"

namespace vclient {

class Job;

class VelmFileInfo {
 public:
  // `file_type` is the walk's item type: "File", "Dir" or "Link". `native_path` is where
  // the entry is examined and read; null/empty means `utf8_path`.
  // Throws TypeError "Velm File accept only unicode" when `utf8_path` is not valid UTF-8.
  VelmFileInfo(std::string file_type, std::string utf8_path,
               std::optional<std::string> native_path = std::nullopt);

  // "VelmFile(<type>, \"<path>\")", nothing escaped.
  [[nodiscard]] std::string str() const;

  // The backup path of `path`, converted at the first call and kept.
  [[nodiscard]] const std::string& getbpath();
  // Base64 (standard alphabet, padded, no line breaks) of the backup path's bytes.
  [[nodiscard]] std::string get_b64_path();
  // The metadata record text, made once. Throws like `get_meta`.
  [[nodiscard]] const std::string& get_meta_str();
  // The item record {"path", "meta", "type", "sha"} (hashes a file not yet hashed).
  // Throws like `get_meta` and `get_sha`.
  [[nodiscard]] Value todict();
  // The item record's text.
  [[nodiscard]] std::string tojson();
  // "st_size" of the metadata record. Throws like `get_meta`.
  [[nodiscard]] std::int64_t get_size();
  [[nodiscard]] const std::string& get_path() const noexcept { return path_; }
  [[nodiscard]] const std::string& get_type() const noexcept { return type_; }
  // The metadata record: lstat of `native_path` (links not followed), keys in the fixed
  // order st_ctime, st_mtime (files), uid, link_dest (links), acl, gid, st_size, mode,
  // typ. Cached once made. Throws IOError when lstat or readlink fails (nothing cached),
  // ValueError when a link's target is not valid UTF-8.
  [[nodiscard]] const Value& get_meta();
  // Gives the lstat of `native_path` just taken by the caller (the walk): the metadata
  // record, when not yet made, is made from it instead of another lstat.
  void set_lstat(const struct stat& st) { lstat_ = st; }
  // Whether a "File" item opens for reading (a regular file, opened without blocking, and
  // the recorded one when the metadata record is taken); true for other types without
  // touching the file system. Cached; never throws.
  [[nodiscard]] bool is_readable();
  // Where the content is read: `native_path`.
  [[nodiscard]] const std::string& get_backup_stream_filename() const noexcept {
    return native_path_;
  }
  // A range [start, end) of the content; an `end` of 0 or below means the file's size
  // when opened. Takes the metadata record first when not yet taken (throws like
  // `get_meta`). Throws FileChangedError when the file at the path is not the recorded
  // one, IOError when it cannot be opened or is not a regular file.
  [[nodiscard]] FileObj get_stream(std::int64_t start = 0, std::int64_t end = -1);
  // SHA-1 of the content (40 lower-case hex digits) for a "File" item, "" otherwise.
  // Cached. Takes the metadata record first when not yet taken (throws like `get_meta`).
  // Throws FileChangedError when the file is not the recorded one or its size or
  // modification time differ from the record after the read, IOError when the content
  // cannot be read (the cache is kept either way).
  [[nodiscard]] const std::string& get_sha();
  // The segment records [{"start", "end", "sha"}, ...] of a "File" item, in offset order
  // (and the SHA-1 of the same read replaces the cached one); null for other types.
  // Throws like `get_sha`; the caches are then kept.
  [[nodiscard]] const Value& get_fingerprints();

  // The job catalogue's file id, set by the change check; no operation here reads it.
  std::optional<std::int64_t> fid;
  // Replaces `path` (the snapshot step does so before the change check). The backup path
  // already cached is kept.
  void set_path(std::string path) { path_ = std::move(path); }

 private:
  std::string type_;
  std::string path_;
  std::string native_path_;
  std::optional<std::string> bpath_;
  std::optional<Value> meta_;
  std::optional<FileStamp> stamp_;  // set with meta_: the lstat the content is read against
  std::optional<struct stat> lstat_;  // given by the walk, used by get_meta until it succeeds
  std::optional<std::string> meta_str_;
  std::int64_t size_ = 0;  // "st_size" of meta_, once made
  std::optional<std::string> sha_;
  Value fingerprints_;  // null until computed
  std::optional<bool> readable_;

  // Runs one pipeline pass over the whole content with `jobs`, and checks the file
  // against the record afterwards.
  void hash_content(std::vector<Job*> jobs);
};

std::ostream& operator<<(std::ostream& os, const VelmFileInfo& item);

}  // namespace vclient
