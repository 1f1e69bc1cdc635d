// The tar stream layout that multi-file archives are written in: 512-byte header blocks
// in the POSIX ustar layout with the GNU magic and version, names longer than 100 bytes
// kept whole through a GNU long-name member, data padded to 512 bytes, and the end of
// two NUL blocks padded to a record of 10240 bytes. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace vclient {

inline constexpr std::uint64_t kTarBlockSize = 512;
inline constexpr std::uint64_t kTarRecordSize = 10240;

// One member of a tar stream, as written or read.
struct TarMember {
  std::string name;
  std::uint64_t size = 0;   // length of the member's data
  std::uint32_t mode = 0644;  // permission bits
  std::int64_t mtime = 0;
  char type = '0';          // '0' file, '2' symbolic link, '5' directory, '6' FIFO ...
  std::string linkname;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string uname;
  std::string gname;
  std::uint32_t devmajor = 0;
  std::uint32_t devminor = 0;

  [[nodiscard]] bool isfile() const noexcept { return type == '0' || type == '\0'; }
  bool operator==(const TarMember&) const = default;
};

// The header block of `m`, preceded by GNU long-name (and long-link) members when its
// name (link name) does not fit the 100-byte field. Numbers that do not fit their octal
// field are written in the GNU base-256 form.
[[nodiscard]] std::string tar_header(const TarMember& m);
// The NUL bytes that pad `size` bytes of data to a whole block.
[[nodiscard]] std::string tar_padding(std::uint64_t size);
// The end of a tar stream that has `written` bytes so far: two NUL blocks and the NUL
// bytes up to the next whole record.
[[nodiscard]] std::string tar_end(std::uint64_t written);

}  // namespace vclient
