/*
 * Exercises whole-file and whole-stream transfers, the text of their errors, and replacement of a
 * file through a temporary one. The transfer test runs a socket pair with a writer thread; the
 * others work in a temporary folder of their own. The atomic writer is followed through its
 * stages: data goes to the temporary file, commit puts that in the target's place, and destruction
 * without a successful commit removes it. Folder listings after each writer's scope show that no
 * temporary file stays behind.
 */
#include "vclient/lib/fileIo.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so the names are sorted to compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileIo, ReadAllAndWriteAllMoveEveryByteThroughShortTransfers) {
  // A socket pair with a small buffer forces short writes and short reads.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd reader(pair[0]), writer(pair[1]);
  int small = 4096;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The values repeat every 251 bytes, a prime, so a lost or swapped block of a power-of-two size
  // shifts the pattern and shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  // Sending needs a thread of its own: the data far exceeds the socket's buffer, so a blocking
  // write here would wait for a reader that never starts.
  std::thread sender([&] {
    write_all(writer.get(), data, "socket");
    // Closing the write end gives the reader its end of file; while it stayed open, `read_all`
    // would wait for more and the join would never be reached.
    writer.reset();
  });
  const std::string got = read_all(reader.get(), "socket");
  sender.join();
  EXPECT_EQ(got, data);
}

TEST(FileIo, ErrorsNameTheOperationAndThePath) {
  TempDir dir;
  try {
    (void)read_file((dir / "missing").string());
    FAIL() << "no error";
  } catch (const IOError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    // A match of `rfind` at position 0 means "starts with"; the rest of the message is left open.
    EXPECT_EQ(std::string(e.what()).rfind("open: " + (dir / "missing").string() + ": ", 0), 0u)
        << e.what();
  }
  const auto link = dir / "link";
  fs::create_symlink(dir.write("target", "x"), link);
  EXPECT_THROW((void)read_file(link.string(), O_NOFOLLOW), IOError);
}

TEST(FileIo, AtomicWriterReplacesTheTargetWholeWithTheModeGiven) {
  TempDir dir;
  const auto target = dir.write("config.yml", "old");
  {
    AtomicFileWriter writer(target.string(), 0600);
    writer.write("new ");
    writer.write("content");
    // Before the commit, readers still see the old file.
    EXPECT_EQ(read_file(target.string()), "old");
    // The temporary file lies beside the target because a rename cannot cross file systems.
    EXPECT_EQ(fs::path(writer.temp_path()).parent_path(), dir.path());
    writer.commit();
  }
  EXPECT_EQ(read_file(target.string()), "new content");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, leaving permissions and the special mode bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.yml"});
}

TEST(FileIo, AtomicWriterWithoutCommitOrWithAFailedCommitLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const auto target = dir.write("data", "kept");
  {
    AtomicFileWriter writer(target.string());
    writer.write("lost");
  }
  EXPECT_EQ(read_file(target.string()), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data"});

  // A folder in the target's place makes the rename fail.
  const auto blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  {
    AtomicFileWriter writer(blocked.string());
    writer.write("x");
    EXPECT_THROW(writer.commit(), IOError);
  }
  // Listed after the writer's scope, so its destructor has already cleaned up after the failed
  // commit.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "data"}));
}

TEST(FileIo, AtomicWriterInAMissingFolderThrows) {
  TempDir dir;
  EXPECT_THROW(write_file_atomic((dir / "no" / "file").string(), "x"), IOError);
}

}  // namespace
}  // namespace vclient
