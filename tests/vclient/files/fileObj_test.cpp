// Content is read only from the file whose metadata was taken, and a file that moves while
// it is hashed is reported as changed.
#include "vclient/files/fileObj.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/tempDir.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/buffer/gzipFileBuffer.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kPublic = "public content of the walked file";
const std::string kSecret = "root-only secret of another file";

// One way a local user swaps what stands at the walked path after its lstat.
struct Swap {
  const char* name;
  void (*apply)(const TempDir& dir);
};

// GoogleTest finds this overload by argument lookup and prints the swap's name for the parameter.
void PrintTo(const Swap& swap, std::ostream* os) { *os << swap.name; }

// The walked file is <dir>/pub/f; <dir>/secret and <dir>/other/f belong to someone else.
const Swap kSwaps[] = {
    {"FinalComponentBecomesALink",
     [](const TempDir& dir) {
       fs::remove(dir / "pub/f");
       fs::create_symlink(dir / "secret", dir / "pub/f");
     }},
    {"ParentFolderBecomesALinkToAFolderWithTheSameName",
     [](const TempDir& dir) {
       // The last component is still a regular file after this swap, so refusing to follow a link
       // at the end of the path would not notice it.
       fs::rename(dir / "pub", dir / "pub_old");
       fs::create_directory_symlink(dir / "other", dir / "pub");
     }},
    {"FileBecomesAHardLinkToAnotherFile",
     [](const TempDir& dir) {
       // A hard link is an ordinary directory entry with no link to refuse; what differs from the
       // recorded file is its identity and metadata, such as the inode.
       fs::remove(dir / "pub/f");
       fs::create_hard_link(dir / "secret", dir / "pub/f");
     }},
};

// One reader of an item's content; gives what it read (a digest or the bytes).
struct Reader {
  // Also used in SCOPED_TRACE, so a failure tells which way of reading let the other file through.
  const char* name;
  std::function<std::string(VelmFileInfo&)> read;
};

// An empty string from read marks the end of the stream, so the loop needs no size.
std::string drain(ReadStream& in) {
  std::string out;
  for (std::string s = in.read(4096); !s.empty(); s = in.read(4096)) out += s;
  return out;
}

// MovedFileTest picks the first two entries by index, so sha and fingerprints must stay in front
// when readers are added.
const Reader kReaders[] = {
    {"sha", [](VelmFileInfo& f) { return f.get_sha(); }},
    {"fingerprints", [](VelmFileInfo& f) { return f.get_fingerprints().dump(); }},
    {"whole_stream", [](VelmFileInfo& f) {
       FileObj in = f.get_stream();
       return drain(in);
     }},
    {"segment_upload_body", [](VelmFileInfo& f) {
       // The range starts and ends inside the 33 bytes of kPublic, so this covers a partial read,
       // here through the compressing buffer.
       FileObj in = f.get_stream(5, 20);
       GzipFileBuffer body(in);
       return drain(body);
     }},
};

class SwappedPathTest : public ::testing::TestWithParam<Swap> {
 protected:
  void SetUp() override {
    dir.write("pub/f", kPublic);
    dir.write("other/f", kSecret);
    dir.write("secret", kSecret);
  }
  [[nodiscard]] std::string path() const { return (dir / "pub/f").string(); }
  TempDir dir;
};

TEST_P(SwappedPathTest, EveryContentReaderFailsAsChangedAndNeverReadsTheOtherFile) {
  std::vector<VelmFileInfo> items;
  // Four readers give five items: one each, so that nothing stored by one read can serve the next,
  // and a last one for is_readable. get_meta_str runs before the swap so that the items hold the
  // metadata of the original file.
  for (std::size_t i = 0; i < std::size(kReaders) + 1; ++i) {
    items.emplace_back("File", path());
    (void)items.back().get_meta_str();
  }
  GetParam().apply(dir);
  for (std::size_t i = 0; i < std::size(kReaders); ++i) {
    SCOPED_TRACE(kReaders[i].name);
    // A plain EXPECT_THROW could neither show which bytes were read nor check that the message
    // names the path and says "changed".
    try {
      const std::string got = kReaders[i].read(items[i]);
      ADD_FAILURE() << "read through the swapped path: " << got;
    } catch (const FileChangedError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(path()), std::string::npos) << what;
      EXPECT_NE(what.find("changed"), std::string::npos) << what;
    }
  }
  // This query answers false for a swapped file and does not throw.
  EXPECT_FALSE(items.back().is_readable());
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Swaps, SwappedPathTest, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a file that moves between its record and the end of the read

class MovedFileTest : public ::testing::Test {
 protected:
  // Sets access and modification time alike. ASSERT_EQ needs a function returning void, and on
  // failure it leaves only this helper, not the test that called it.
  static void set_mtime(const fs::path& p, time_t sec, long nsec) {
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  TempDir dir;
  // The initializer writes through dir, so dir must be declared first.
  fs::path p = dir.write("f", "0123456789");
};

TEST_F(MovedFileTest, HashingFailsAsChangedWhenTheFileMovedAfterItsRecord) {
  struct Move {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const Move moves[] = {
      {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"shrunk", [](const fs::path& f) { fs::resize_file(f, 4); }},
      {"same_size_new_mtime", [](const fs::path& f) { set_mtime(f, 1600000000, 5); }},
  };
  for (const auto& move : moves) {
    for (const auto& reader : {kReaders[0], kReaders[1]}) {  // the SHA-1 and the segments
      SCOPED_TRACE(std::string(move.name) + " " + reader.name);
      // Each pass rewrites the ten bytes and sets a fixed time, so the previous move cannot leak
      // into this one.
      dir.write("f", "0123456789");
      set_mtime(p, 1700000000, 0);
      VelmFileInfo item("File", p.string());
      // Asking for the size also makes sure the item has its record before the file moves.
      ASSERT_EQ(item.get_size(), 10);
      move.apply(p);
      EXPECT_THROW((void)reader.read(item), FileChangedError);
    }
  }
}

// The stamp is taken before the open and the file grows between two reads. After 4 of 10 bytes the
// second read gives the remaining 6 and none of the 19 appended ones, so only the closing
// check_unchanged reveals the growth.
TEST_F(MovedFileTest, GrowthDuringTheReadIsSeenAfterTheLastRead) {
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  FileObj in(p.string(), FileStamp::of(st));
  EXPECT_EQ(in.read(4), "0123");
  { std::ofstream(p, std::ios::app) << "appended while read"; }
  EXPECT_EQ(in.read(), "456789");  // the range stays the size at the open
  EXPECT_THROW(in.check_unchanged(), FileChangedError);
}

TEST_F(MovedFileTest, UnmovedFileAndRangesWithoutRecordPassTheCheck) {
  struct stat st {};
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  FileObj checked(p.string(), FileStamp::of(st));
  EXPECT_EQ(checked.read(), "0123456789");
  EXPECT_NO_THROW(checked.check_unchanged());

  // Opened without a stamp there is nothing to compare with, so the check passes although the file
  // grew.
  FileObj plain(p.string());
  { std::ofstream(p, std::ios::app) << "x"; }
  EXPECT_NO_THROW(plain.check_unchanged());
}

TEST_F(MovedFileTest, CacheIsNotFilledByAFailedHash) {
  VelmFileInfo item("File", p.string());
  (void)item.get_meta_str();
  { std::ofstream(p, std::ios::app) << "more"; }
  EXPECT_THROW((void)item.get_sha(), FileChangedError);
  // The second call must fail as well; a digest stored by the failed first call would be returned
  // here.
  EXPECT_THROW((void)item.get_sha(), FileChangedError);
  EXPECT_THROW((void)item.get_fingerprints(), FileChangedError);
}

}  // namespace
}  // namespace vclient
