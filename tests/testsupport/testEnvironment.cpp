// Every test process gets a home folder of its own, removed at exit, so that code reaching
// the process-wide platform adapter (the user's data folder) never writes to the real
// home of whoever runs the tests.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vclient-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv("HOME", path_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("VELM_ALT_DATADIR");
  }
  ~PrivateHome() {
    // Forked children run exit handlers too; only the process that made it removes it.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const PrivateHome private_home;

}  // namespace
