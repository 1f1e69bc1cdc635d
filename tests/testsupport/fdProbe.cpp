// Writes the descriptors this process holds open (except the one used for the listing
// itself) on standard output, one number per line, then exits.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 2;
  const int own = ::dirfd(dir);
  std::string out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    out += std::to_string(fd) + "\n";
  }
  ::closedir(dir);
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(1, p, left);
    if (n <= 0) return 3;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
