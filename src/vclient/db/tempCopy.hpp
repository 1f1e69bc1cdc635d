// Temporary copies of a catalogue file: a fresh "vsync*.db" file (mode 0600, created
// exclusively) holding the bytes of another one. Plain functions; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace vclient {

// Makes a fresh "vsync*.db" file in `dir` holding the bytes of `source` and returns its path.
// Throws `IOError` ("localdb: temporary copy: ...") when it cannot; no partial copy is left.
[[nodiscard]] std::string make_temporary_copy(const std::filesystem::path& source, const std::filesystem::path& dir);

}  // namespace vclient
