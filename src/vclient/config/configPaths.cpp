/*
 * Filesystem errors land in an error code, so a failed lookup yields a relative path instead of an
 * exception.
 */
#include "vclient/config/configPaths.hpp"

#include <filesystem>
#include <system_error>

namespace vclient {

std::string config_conf_path() {
  std::error_code ec;
  return (std::filesystem::current_path(ec) / "velm.conf").string();
}

std::string config_program_dir() {
  std::error_code ec;
  // On failure the result is ".".
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace vclient
