/*
 * Builds the banner from what uname answers at that moment; when uname fails, the platform reads
 * "unknown" and the machine part stays empty.
 */
#include "vclient/version.hpp"

#include <sys/utsname.h>

#include <algorithm>

namespace vclient {
namespace {

std::string without_blanks(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; }, '_');
  return s;
}

}  // namespace

std::string version_banner(const std::string& version, const std::string& platform,
                           const std::string& machine) {
  return "Vclient " + version + " (" + without_blanks(platform) + without_blanks(machine) + ")";
}

std::string get_full_version() {
  struct utsname u {};
  std::string platform = "unknown";
  std::string machine;
  if (::uname(&u) == 0) {
    machine = u.machine;
    // The width is the program's own pointer size, so 8 bytes give "64bit". The machine name
    // appears twice in the banner: here, and again when version_banner appends it.
    platform = std::string(u.sysname) + "-" + u.release + "-" + u.machine + "-" +
               std::to_string(sizeof(void*) * 8) + "bit";
  }
  return version_banner(VERSION, platform, machine);
}

}  // namespace vclient
