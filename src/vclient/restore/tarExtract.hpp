// Unpacking of one restore stream: a gzip-compressed tar read front to back while it
// arrives, its regular files and folders written below an extraction root.
//
// A `TarExtractor` trusts nothing in the stream: a member outside the requested
// directory or with a ".." component is skipped, output paths are opened one component
// at a time from the extraction root without following any link, a file is written under
// a temporary name and renamed over its target only once complete, and owner, times and
// mode are applied on the open descriptor. Content is copied in blocks. Folder times and
// modes are applied once the stream's members below them are written.
// Threads: one object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>

#include "vclient/lib/buffer/byteStream.hpp"

namespace vclient {

class GuiChannel;

// The counters of one restoration: regular files written and the sum of their sizes.
struct RestoreCounters {
  std::int64_t total = 0;
  std::int64_t total_size = 0;
};

class TarExtractor {
 public:
  struct Options {
    // Where the lines for the user go (the process's standard output by default).
    std::ostream* out = nullptr;
    // The progress channel (the process's channel by default).
    GuiChannel* gui = nullptr;
    // Whether owners are applied; by default when the process runs as the superuser.
    std::optional<bool> apply_owner;
  };

  TarExtractor();
  explicit TarExtractor(Options options);
  TarExtractor(const TarExtractor&) = delete;
  TarExtractor& operator=(const TarExtractor&) = delete;

  // Unpacks `stream` below the folder `outdir` (made with its ancestors when missing),
  // keeping only members at or below the backup path `scope` ("/" keeps everything).
  // Adds each regular file written to `counters`. An error while the members are read
  // (truncated data, a name that is not UTF-8, a file that cannot be written, an
  // attribute that cannot be applied) ends this stream only: its text goes to the output
  // and INFO "tar empty <text>" to the log; so does an archive without any member.
  // Throws `Error` when the stream cannot be opened as a gzip tar (an empty body, data
  // that is not gzip, no tar header), the stream's own error when it fails before that,
  // and `IOError` when `outdir` cannot be made or opened.
  void extract(ReadStream& stream, const std::string& outdir, RestoreCounters& counters,
               const std::string& scope = "/");

 private:
  struct Run;
  friend struct Run;

  // The numeric id of a user or group name on this machine, cached; nothing when unknown.
  std::optional<uid_t> user_id(const std::string& name);
  std::optional<gid_t> group_id(const std::string& name);

  const Options options_;
  std::unordered_map<std::string, std::optional<uid_t>> users_;
  std::unordered_map<std::string, std::optional<gid_t>> groups_;
};

}  // namespace vclient
