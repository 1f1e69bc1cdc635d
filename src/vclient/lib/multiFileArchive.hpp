// MultiFilesArchive: the multi-file archive, a gzip-compressed tar held in memory that
// carries many small files in one upload.
//
// Members "0", "1", ... hold the contents of the file items added by `add_velm_file`;
// the last member ".vfiles_meta" holds their item records as one JSON list, element i
// describing member "i". A file member and its record are added together or not at all.
// Writing modes "w:gz" (the program's) and "w"; reading modes "r", "r:", "r:*", "r:gz"
// read a tar, gzip-compressed or not. The archive owns its writer; its stream may be
// shared with the caller, and a gzip workspace that the caller keeps from one archive to
// the next may be lent to it. Used by one thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vclient/lib/buffer/byteStream.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/lib/tarFormat.hpp"
#include "vclient/logger/logging.hpp"

namespace vclient {

class GzipWorkspace;
class GzipWriter;
class VelmFileInfo;

class MultiFilesArchive {
 public:
  // Opens the archive over `stream` (null: a new in-memory stream), seeking it to 0.
  // Writing with "w:gz" writes the gzip header at once (MTIME from `clock`); reading
  // takes the tar held in the stream. "w:gz" compresses in `workspace` when given (it
  // must outlive the archive and serve no other writer meanwhile). Throws ValueError for
  // an unknown mode, Error for an archive that cannot be read.
  explicit MultiFilesArchive(std::shared_ptr<MemoryStream> stream = nullptr,
                             const std::string& mode = "w:gz",
                             const logging::Clock& clock = logging::system_now,
                             GzipWorkspace* workspace = nullptr);
  MultiFilesArchive(const MultiFilesArchive&) = delete;
  MultiFilesArchive& operator=(const MultiFilesArchive&) = delete;
  ~MultiFilesArchive();

  // A new archive built with the same values (note the order: mode, stream).
  [[nodiscard]] static std::unique_ptr<MultiFilesArchive> open(
      const std::string& mode = "w:gz", std::shared_ptr<MemoryStream> stream = nullptr,
      const logging::Clock& clock = logging::system_now, GzipWorkspace* workspace = nullptr);

  // The archive's scope: runs `body(*this)`, then closes the archive. An error that
  // ends `body` goes on after the close (an error of that close is then dropped).
  template <class Body>
  void scope(Body&& body) {
    try {
      body(*this);
    } catch (...) {
      close_quietly();
      throw;
    }
    close();
  }

  // The member records in archive order; while writing, those written so far.
  [[nodiscard]] std::vector<TarMember> getmembers() const;
  // The member names in archive order.
  [[nodiscard]] std::vector<std::string> getnames() const;
  // The content of a member of an archive opened for reading (the last of that name);
  // null for a member that is not a regular file. Throws KeyError for an unknown name,
  // Error when the archive is not opened for reading.
  [[nodiscard]] std::unique_ptr<StringBuffer> extractfile(const std::string& filename) const;
  [[nodiscard]] std::unique_ptr<StringBuffer> extractfile(const TarMember& member) const;

  // Adds the content of `velm_file` as member "n" (n = records added so far) and its
  // item record. Reads the item's recorded size first; when the file cannot be opened,
  // is no longer the file the record describes (FileChangedError), a read fails or the
  // file ends early, or hashing it for the item record fails so, logs "error reading
  // file <reason>" at CRITICAL on "vserverapi" and returns false. When those bytes no
  // longer give the item's SHA-1 (the file changed after it was hashed), logs a warning
  // and returns false. Either way the archive is unchanged. Other errors of the metadata
  // record or the item record (`get_size`, `tojson`) pass to the caller. Throws Error
  // once closed.
  bool add_velm_file(VelmFileInfo& velm_file);
  // With a stream: `_add_filestream`. Without: adds the file-system entry at
  // `filepath` (directories recursively) with its own type, permissions, owners, size
  // and time; a file or folder is read only when it is still the entry lstat saw.
  // Throws IOError for an entry that cannot be read (FileChangedError for one replaced
  // since its lstat), Error once closed.
  void add_regular_file(const std::string& filepath, StreamBuffer* filestream = nullptr);
  // Adds a member named `filepath` holding the whole stream (rewound first).
  // Throws Error once closed; errors of the stream pass through.
  void _add_filestream(const std::string& filepath, StreamBuffer& filestream);
  // The whole content of the stream (the complete archive once closed).
  [[nodiscard]] std::string tobuf();
  // Writing: adds ".vfiles_meta", ends the tar and the gzip member. Reading: nothing is
  // added. The stream stays open. Throws Error when already closed.
  void close();

  [[nodiscard]] bool closed() const noexcept { return closed_; }

 private:
  void check_writable() const;
  void write_member(const TarMember& member, std::string_view data);
  void write_raw(std::string_view bytes);
  void add_path(const std::string& path, const std::string& name);
  void read_archive();
  void close_quietly() noexcept;

  std::shared_ptr<MemoryStream> stream_;
  bool reading_ = false;
  std::unique_ptr<GzipWriter> gzip_;  // null for an uncompressed tar or when reading
  std::uint64_t tar_written_ = 0;
  bool closed_ = false;
  std::vector<std::string> metas_header_;  // item record texts, element i for member "i"
  std::vector<TarMember> members_;
  std::vector<std::string> contents_;  // reading: member data, by member index
  std::string file_data_;  // writing: the content of the file being added, its room kept
};

}  // namespace vclient
