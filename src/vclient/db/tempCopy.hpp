// Temporary copies of a catalogue file: a fresh "vsync*.db" file (mode 0600, created
// exclusively) holding the bytes of another one. Plain functions; any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vclient {

// Makes a fresh "vsync*.db" file in `dir` holding the bytes of `source` and returns its path.
// Throws `IOError` ("localdb: temporary copy: ...") when it cannot; no partial copy is left.
[[nodiscard]] std::string make_temporary_copy(const std::filesystem::path& source, const std::filesystem::path& dir);

// The temporary copies one owner makes on a thread of its own, which any other thread may have
// to remove at once (right before the process ends without unwinding). Any thread.
class TemporaryCopies {
 public:
  // `make_temporary_copy`, the copy listed until `remove`. Throws `IOError` once `remove_all`
  // ran: no copy is made then.
  [[nodiscard]] std::string make(const std::filesystem::path& source, const std::filesystem::path& dir);
  // Deletes the copy `name` and takes it off the list.
  void remove(const std::string& name) noexcept;
  // Deletes every listed copy (a copy being made is deleted once made) and makes no more.
  void remove_all() noexcept;

 private:
  std::mutex mutex_;  // held while a copy is made
  std::vector<std::string> names_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
};

}  // namespace vclient
