/*
 * Feeds archives built in memory to TarExtractor and checks what lands under the destination, what
 * is counted and what is logged. The ReadStream classes hand over the bytes, so a test decides
 * where a stream breaks and what happens meanwhile. Three outcomes are told apart: a member is
 * skipped and the rest goes on, the stream ends early with a "tar empty" log line and keeps the
 * files before it, or input that is no gzip tar throws Error. Options, counters and log live in
 * the fixture and are shared by the extractions of one test.
 */
#include "vclient/restore/tarExtract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/randomBytes.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/strings.hpp"

namespace vclient::testing {
namespace {

namespace fs = std::filesystem;

constexpr time_t kTime = 1600000000;

struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  mode_t perm = 0644;
  time_t mtime = kTime;
  std::string link;  // symbolic link target, or hard link name when `hard`
  bool hard = false;
  la_int64_t uid = 0;
  la_int64_t gid = 0;
  std::string uname;

  // Callable on temporaries alone, so it can be chained inside a member list, as in
  // file(...).owned(4321, 4322). It moves the member out instead of copying its content.
  Member owned(la_int64_t u, la_int64_t g, std::string user = "") && {
    uid = u;
    gid = g;
    uname = std::move(user);
    return std::move(*this);
  }
};

Member file(std::string name, std::string content, mode_t perm = 0644, time_t mtime = kTime) {
  Member m;
  m.name = std::move(name);
  m.content = std::move(content);
  m.perm = perm;
  m.mtime = mtime;
  return m;
}
Member folder(std::string name, mode_t perm = 0755, time_t mtime = kTime) {
  Member m;
  m.name = std::move(name);
  m.type = AE_IFDIR;
  m.perm = perm;
  m.mtime = mtime;
  return m;
}
// Used for links, pipes and devices; `link` matters for symbolic links and stays empty for the
// rest.
Member special(std::string name, mode_t type, std::string link = "") {
  Member m;
  m.name = std::move(name);
  m.type = type;
  m.link = std::move(link);
  return m;
}
// Tar marks a hard link by its link name rather than by a file type of its own, so the type stays
// regular and `hard` tells tar_of() to write neither size nor content.
Member hard_link(std::string name, std::string target) {
  Member m = special(std::move(name), AE_IFREG, std::move(target));
  m.hard = true;
  return m;
}

// A tar of `members` (GNU format, raw name bytes), gzip-compressed when `gzip` is set.
std::string tar_of(const std::vector<Member>& members, bool gzip) {
  std::string out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  if (gzip) archive_write_add_filter_gzip(a.get());
  archive_write_set_format_gnutar(a.get());
  // With a last block of 1 byte, the output is not padded to a full record, so the length of the
  // result follows the real data and cuts can be placed by it.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // Must report the number of bytes taken; a smaller number would count as a short write.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Member& m : members) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_copy_pathname(e.get(), m.name.c_str());
    archive_entry_set_filetype(e.get(), m.type);
    archive_entry_set_perm(e.get(), m.perm);
    archive_entry_set_mtime(e.get(), m.mtime, 0);
    archive_entry_set_uid(e.get(), m.uid);
    archive_entry_set_gid(e.get(), m.gid);
    // Without a user name the header carries just the number, which lets a test choose whether the
    // extractor has a name to go by.
    if (!m.uname.empty()) archive_entry_copy_uname(e.get(), m.uname.c_str());
    if (m.type == AE_IFLNK) archive_entry_copy_symlink(e.get(), m.link.c_str());
    if (m.hard) archive_entry_copy_hardlink(e.get(), m.link.c_str());
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e.get(), makedev(1, 3));
    // The size must be known before the header is written, since tar puts it in front of the data.
    if (m.type == AE_IFREG && !m.hard)
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()));
    // Requires ARCHIVE_OK, so even a warning from the writer fails the test instead of quietly
    // changing the archive under test.
    EXPECT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK) << archive_error_string(a.get());
    if (!m.content.empty() && !m.hard)
      archive_write_data(a.get(), m.content.data(), m.content.size());
  }
  // Closing writes the end of the archive and flushes the compressor into `out`. Leaving this to
  // the deleter would be too late, as `out` is returned first.
  archive_write_close(a.get());
  return out;
}

// A gzip tar of `members`, as a server would send it.
std::string tar_gz(const std::vector<Member>& members) { return tar_of(members, true); }

std::string gzip_of(const std::string& data) {
  // compressBound allows for the smaller zlib wrapper; the extra 64 bytes leave room for the gzip
  // header and trailer, so a single deflate call with Z_FINISH can complete.
  std::string out(compressBound(data.size()) + 64, '\0');
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An uncompressed tar of one old-style GNU sparse member: `data` is stored as it stands and
// `map` lists its (offset, length) pieces in the given order, whatever that order is.
std::string gnu_sparse_tar(const std::string& name, const std::vector<std::pair<int, int>>& map,
                           const std::string& data, int real_size) {
  std::string header(512, '\0');
  const auto octal = [&header](std::size_t at, std::size_t width, long value) {
    // Writes width - 1 zero-padded octal digits and leaves the last byte of the field as NUL: 0644
    // in 8 bytes becomes "0000644" and a NUL.
    const std::string text = strprintf("%0*lo", static_cast<int>(width - 1), value);
    header.replace(at, width - 1, text);
  };
  header.replace(0, name.size(), name);
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  // This field holds the number of bytes stored in the archive; the size of the file once its gaps
  // are filled goes into the separate field at 483.
  octal(124, 12, static_cast<long>(data.size()));
  octal(136, 12, kTime);
  header[156] = 'S';
  // The length is given explicitly because the magic ends in a NUL that the string constructor
  // would otherwise drop.
  header.replace(257, 8, std::string("ustar  \0", 8));
  // An old-style header has room for four pieces of 24 bytes, an offset and a length of 12 each;
  // further pieces are not written.
  for (std::size_t i = 0; i < map.size() && i < 4; ++i) {
    octal(386 + 24 * i, 12, map[i].first);
    octal(386 + 24 * i + 12, 12, map[i].second);
  }
  octal(483, 12, real_size);
  // The checksum is defined as the byte sum with its own field read as spaces, so the field is
  // blanked first and filled in last, after the other fields are final.
  header.replace(148, 8, "        ");
  long sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  octal(148, 7, sum);
  std::string out = header + data;
  // Rounds up to whole 512-byte blocks and adds the two zero blocks that end a tar: with 8 data
  // bytes, 520 becomes 1024, then 2048.
  out.resize((out.size() + 511) / 512 * 512 + 1024, '\0');
  return out;
}

// A stream that gives its bytes in small pieces, then fails like a connection cut short.
class CutStream : public ReadStream {
 public:
  // `cut` must not exceed the length of `bytes`, since read() counts its position up to the cut
  // and not to the end of the data.
  CutStream(std::string bytes, std::size_t cut) : bytes_(std::move(bytes)), cut_(cut) {}
  std::string read(std::size_t size) override {
    if (pos_ >= cut_) throw IOError("transfer: connection cut short", ECONNRESET);
    // Hands out at most 4096 bytes and stops exactly at the cut, so the failure comes on a read of
    // its own after the last good bytes were delivered.
    const std::size_t n = std::min({size, cut_ - pos_, std::size_t{4096}});
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string bytes_;
  std::size_t cut_;
  std::size_t pos_ = 0;
};

// A cut stream that runs `at_cut` once, just before the read that fails.
class HookedCutStream : public ReadStream {
 public:
  HookedCutStream(std::string bytes, std::size_t cut, std::function<void()> at_cut)
      : inner_(std::move(bytes), cut), left_(cut), at_cut_(std::move(at_cut)) {}
  std::string read(std::size_t size) override {
    // left_ reaches 0 when the inner stream has given its last byte, so the next read is the one
    // that throws. The hook is cleared before it runs, and a repeated read does not run it again.
    if (left_ == 0 && at_cut_) std::exchange(at_cut_, nullptr)();
    std::string out = inner_.read(size);
    left_ -= out.size();
    return out;
  }

 private:
  CutStream inner_;
  std::size_t left_;
  std::function<void()> at_cut_;
};

// Every entry below `root`, relative, folders ending in "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(e.path(), root).string();
    // is_directory() follows links, so the second test is needed to keep a link to a folder from
    // being listed as a folder.
    if (e.is_directory() && !e.is_symlink()) name += "/";
    out.insert(name);
  }
  return out;
}

class TarExtractTest : public ::testing::Test {
 protected:
  TarExtractTest() {
    gui.setPort(9);  // the discard port: progress goes nowhere
    options.out = &out;
    options.gui = &gui;
  }

  // The scope "/" covers the whole archive. Counters and log are not reset here, so several
  // extractions in one test add up unless the test clears them.
  void extract(const std::string& bytes, const std::string& scope = "/") {
    MemoryStream stream(bytes);
    TarExtractor(options).extract(stream, dest().string(), counters, scope);
  }
  fs::path dest() const { return dir / "out"; }
  std::vector<std::string> info_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : log.records()) lines.push_back(r.message);
    return lines;
  }
  // Looks for a part of a message in everything logged so far in the test, not just in the last
  // extraction.
  bool logged(const std::string& text) const {
    for (const auto& line : info_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  GuiChannel gui;
  std::ostringstream out;
  TarExtractor::Options options;
  RestoreCounters counters;
  LogCapture log;
};

TEST_F(TarExtractTest, OnlyFilesAndFoldersInsideTheRequestedDirectoryAreWritten) {
  // The scope is compared by whole path components, so "database" is not inside "/data". Names
  // with ".." are skipped even where they would resolve to a place in the destination, while "."
  // and doubled slashes are just tidied: data/./sub//end.txt becomes data/sub/end.txt.
  extract(
      tar_gz({special("lnk", AE_IFLNK, "/etc/passwd"), folder("data"), file("data/ok.txt", "ok"),
              file("/data/abs.txt", "absolute"), file("other/x.txt", "outside"),
              file("database/x.txt", "prefix only"), file("data/../x.txt", "up"),
              file("../x.txt", "up"), hard_link("data/hard", "data/ok.txt"),
              special("data/fifo", AE_IFIFO), special("data/null", AE_IFCHR),
              special("data/lnk", AE_IFLNK, "/etc"), file("data/./sub//end.txt", "end")}),
      "/data");
  // Lists the parent of the destination, so a file that climbed out through ".." would show up
  // here too.
  EXPECT_EQ(tree(dir.path()),
            (std::set<std::string>{"out/", "out/data/", "out/data/ok.txt", "out/data/abs.txt",
                                   "out/data/sub/", "out/data/sub/end.txt"}));
  EXPECT_EQ(read_file(dest() / "data/abs.txt"), "absolute");
  // The files written are ok.txt (2 bytes), abs.txt (8) and end.txt (3); folders, links, the pipe
  // and the device add nothing.
  EXPECT_EQ(counters.total, 3);
  EXPECT_EQ(counters.total_size, 2 + 8 + 3);
  for (const char* name : {"other/x.txt", "database/x.txt", "data/../x.txt", "../x.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(logged(std::string("skipped ") + name));
  }
  EXPECT_FALSE(logged("tar empty"));
}

TEST_F(TarExtractTest, LinkPlantedOnTheWayIsNotFollowedAndOnlyThatMemberIsSkipped) {
  TempDir victim;
  const fs::perms victim_perms = fs::status(victim.path()).permissions();
  fs::create_directories(dest() / "data");
  fs::create_directory_symlink(victim.path(), dest() / "data/sub");
  // A folder member whose name is taken by a link must not pass its mode on to the link's target,
  // which is why the victim's permissions are compared as well as its content.
  fs::create_symlink(victim.path(), dest() / "data/linkdir");
  extract(tar_gz({file("data/sub/planted.txt", "x"), folder("data/linkdir", 0700),
                  file("data/after.txt", "after")}));
  EXPECT_TRUE(fs::is_empty(victim.path()));
  EXPECT_EQ(fs::status(victim.path()).permissions(), victim_perms);
  EXPECT_EQ(read_file(dest() / "data/after.txt"), "after");
  EXPECT_TRUE(fs::is_symlink(dest() / "data/sub"));
  EXPECT_NE(out.str().find("not followed"), std::string::npos);
  EXPECT_TRUE(logged("skipped data/sub/planted.txt"));
  EXPECT_TRUE(logged("skipped data/linkdir"));
  EXPECT_EQ(counters.total, 1);
}

TEST_F(TarExtractTest, CutStreamLeavesTheExistingFileByteIdenticalAndNoTemporaryFile) {
  const std::string old_content(300000, 'o');
  fs::create_directories(dest() / "data");
  std::ofstream(dest() / "data/big.bin", std::ios::binary) << old_content;
  const std::string bytes =
      tar_gz({file("data/first.txt", "first"), file("data/big.bin", std::string(2 << 20, 'n'))});
  // first.txt is tiny and comes first, so half of the compressed bytes ends inside big.bin, after
  // the first file is complete.
  CutStream stream(bytes, bytes.size() / 2);
  TarExtractor(options).extract(stream, dest().string(), counters);
  EXPECT_EQ(read_file(dest() / "data/big.bin"), old_content);
  // The exact listing also shows that the partly written data left no temporary file behind.
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"data/", "data/first.txt", "data/big.bin"}));
  EXPECT_EQ(counters.total, 1);
  EXPECT_TRUE(logged("tar empty transfer: connection cut short"));
  EXPECT_NE(out.str().find("transfer: connection cut short"), std::string::npos);
}

TEST_F(TarExtractTest, CutStreamLeavesNothingUnderTheNameOfANewFile) {
  const std::string bytes =
      tar_gz({file("data/first.txt", "first"), file("data/big.bin", std::string(2 << 20, 'n'))});
  CutStream stream(bytes, bytes.size() / 2);
  TarExtractor(options).extract(stream, dest().string(), counters);
  // Same cut as in the test before, but with no earlier file: a partial big.bin must not appear
  // under its final name.
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"data/", "data/first.txt"}));
  EXPECT_EQ(counters.total, 1);
  EXPECT_TRUE(logged("tar empty transfer: connection cut short"));
}

TEST_F(TarExtractTest, CutStreamKeepsAFileAnotherProcessSavedOverTheNewOne) {
  // Random content keeps the compressed stream near 2 MiB, so by the cut the member is well under
  // way and the data folder exists, which the hook needs for its own file.
  const std::string bytes = tar_gz({file("data/big.bin", random_bytes(2 << 20, 5))});
  const fs::path target = dest() / "data/big.bin";
  // While the member is written, another process saves its own file under the same name
  // (written aside, then renamed over); the stream breaks after that.
  HookedCutStream stream(bytes, bytes.size() / 2, [&] {
    std::ofstream(dest() / "data/saved.tmp", std::ios::binary) << "saved meanwhile";
    fs::rename(dest() / "data/saved.tmp", target);
  });
  TarExtractor(options).extract(stream, dest().string(), counters);
  // Cleaning up after the failure must not remove whatever now stands under the member's name,
  // because it belongs to someone else.
  EXPECT_EQ(read_file(target), "saved meanwhile");
  EXPECT_EQ(counters.total, 0);
  EXPECT_TRUE(logged("tar empty transfer: connection cut short"));
}

TEST_F(TarExtractTest, ArchiveWithoutMembersEndsOnlyThisStream) {
  // A well-formed archive with no members is logged and swallowed, unlike the input of the next
  // test, which throws.
  EXPECT_NO_THROW(extract(tar_gz({})));
  EXPECT_TRUE(logged("tar empty restore: stream: the archive holds no member"));
  EXPECT_EQ(counters.total, 0);
}

TEST_F(TarExtractTest, StreamThatIsNoGzipTarEndsTheRestore) {
  const struct {
    const char* name;
    // The last row unpacks without error but its content is no tar, so a sound gzip layer alone is
    // not enough.
    std::string bytes;
  } rows[] = {{"empty body", ""},
              {"plain text", "not a gzip stream at all, just text"},
              {"gzip of text", gzip_of(std::string(2000, 'x'))}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(extract(row.bytes), Error);
  }
  EXPECT_EQ(counters.total, 0);
}

TEST_F(TarExtractTest, NameThatIsNotUtf8EndsTheStreamAfterTheFilesBeforeIt) {
  extract(tar_gz(
      {file("data/one.txt", "1"), file("data/bad\xff\xfe.txt", "2"), file("data/three.txt", "3")}));
  // The bad name does not just skip its own member: three.txt comes later in the stream and is not
  // written either.
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"data/", "data/one.txt"}));
  EXPECT_EQ(counters.total, 1);
  EXPECT_TRUE(logged("tar empty restore: stream: a member name is not valid UTF-8"));
}

TEST_F(TarExtractTest, ModesTimesAndOwnersAreAppliedAndFolderTimesSurviveTheirContent) {
  options.apply_owner = true;
  const time_t old_time = 86400;
  const time_t future = 4102444800;  // 2100-01-01
  // Folder d comes first and gets four entries afterwards, each of which changes its time, so its
  // own time has to be in force after its content is written. The member "named" carries uid 999
  // with the name "root", and the name wins: the file ends up with uid 0. Setting these owners
  // needs root privileges.
  extract(tar_gz({folder("d", 0750, old_time).owned(4321, 4322),
                  file("d/suid", "s", 04755, future).owned(4321, 4322),
                  file("d/private", "p", 0600, old_time),
                  file("d/named", "n").owned(999, 0, "root"), folder("d/e", 0700, future)}));
  const auto stat_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  };
  const struct {
    const char* name;
    mode_t mode;
    time_t mtime;
    uid_t uid;
  } rows[] = {{"d", 0750, old_time, 4321},
              {"d/suid", 04755, future, 4321},
              {"d/private", 0600, old_time, 0},
              {"d/named", 0644, 1600000000, 0},
              {"d/e", 0700, future, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const struct stat st = stat_of(dest() / row.name);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, row.mtime);
    // The access time is set to the modification time too. Nothing here reads the files before
    // this check, since reading can move it.
    EXPECT_EQ(st.st_atim.tv_sec, row.mtime);
    EXPECT_EQ(st.st_uid, row.uid);
  }
  EXPECT_EQ(stat_of(dest() / "d").st_gid, 4322u);
}

TEST_F(TarExtractTest, ExistingFileIsReplacedMissingParentsAreMadeAndUtf8NamesKept) {
  fs::create_directories(dest() / "a");
  // The old content is longer than the new one, so a file overwritten in place without truncation
  // would keep a tail and fail the comparison.
  std::ofstream(dest() / "a/f.txt", std::ios::binary) << "a much longer old content";
  extract(tar_gz(
      {file("a/f.txt", "new"), file("x/y/z/g.txt", "deep"), file("été/naïve ☃.txt", "utf")}));
  EXPECT_EQ(read_file(dest() / "a/f.txt"), "new");
  EXPECT_EQ(read_file(dest() / "x/y/z/g.txt"), "deep");
  EXPECT_EQ(read_file(dest() / "été/naïve ☃.txt"), "utf");
  EXPECT_EQ(counters.total_size, 10);
}

TEST_F(TarExtractTest, MembersAlternatingBetweenFoldersLandInTheirOwnFolders) {
  // Moves back and forth between folders, deeper ones and the root, so a folder remembered from
  // the previous member must not be used for a member that lives elsewhere.
  extract(tar_gz({file("a/b/one", "1"), file("a/c/two", "2"), file("a/b/three", "3"),
                  file("a/b/d/four", "4"), file("x/five", "5"), file("a/six", "6"),
                  file("seven", "7")}));
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"a/", "a/b/", "a/b/one", "a/b/three", "a/b/d/",
                                                 "a/b/d/four", "a/c/", "a/c/two", "a/six", "x/",
                                                 "x/five", "seven"}));
  EXPECT_EQ(read_file(dest() / "a/b/three"), "3");
  EXPECT_EQ(read_file(dest() / "a/six"), "6");
  EXPECT_EQ(counters.total, 7);
}

TEST_F(TarExtractTest, MemberDeeperThanTheDescriptorLimitIsStillWritten) {
  std::string deep;
  // 300 nested folders against a limit of 128 open descriptors: holding one descriptor per level
  // would run out on the way down.
  for (int i = 0; i < 300; ++i) deep += "d/";
  const std::string bytes =
      tar_gz({file(deep + "one", "1"), folder(deep + "sub", 0750), file(deep + "sub/two", "2")});
  struct Limit {
    rlimit saved{};
    Limit() {
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      // Lowers the soft limit alone, which lets the destructor put the saved value back; min keeps
      // a limit that is already lower.
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
      ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~Limit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  };
  {
    // The limit covers just the extraction; the archive is built before it and the checks run
    // after it is lifted.
    const Limit limit;
    extract(bytes);
  }
  EXPECT_EQ(read_file(dest() / (deep + "one")), "1");
  EXPECT_EQ(read_file(dest() / (deep + "sub/two")), "2");
  EXPECT_EQ(fs::status(dest() / (deep + "sub")).permissions(), static_cast<fs::perms>(0750));
  EXPECT_EQ(counters.total, 2);
  EXPECT_FALSE(logged("tar empty"));
}

TEST_F(TarExtractTest, FileWhereAFolderStandsEndsTheStreamAndKeepsEarlierFilesCounted) {
  // A file cannot be renamed over a folder, so the third member fails at its last step. The two
  // before it stay counted with 1 + 2 = 3 bytes, and the ones after it are not reached.
  fs::create_directories(dest() / "d/three");
  extract(tar_gz({file("d/one", "1"), file("d/two", "22"), file("d/three", "333"),
                  file("d/four", "4444"), file("d/five", "55555")}));
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"d/", "d/one", "d/two", "d/three/"}));
  EXPECT_EQ(counters.total, 2);
  EXPECT_EQ(counters.total_size, 3);
  EXPECT_TRUE(logged("tar empty rename: "));
}

TEST_F(TarExtractTest, SparseMemberWithPiecesOutOfOrderEndsTheStreamWithTheReadersError) {
  // The second piece starts at 0, behind the first at 100, and the reader refuses this. The parent
  // folder has been made by then, but no file appears in it.
  extract(gzip_of(gnu_sparse_tar("d/sparse", {{100, 4}, {0, 4}}, "AAAABBBB", 104)));
  EXPECT_TRUE(logged("tar empty restore: stream: Encountered out-of-order sparse blocks"));
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"d/"}));
  EXPECT_EQ(counters.total, 0);
}

TEST_F(TarExtractTest, SparseMemberFillsItsDeclaredSizeAndNoPieceGoesPastIt) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> map;
    int real_size;
    std::string expected;  // empty: the member is refused
  } rows[] = {
      {"gaps within the size", {{0, 4}, {100, 4}}, 200,
       "AAAA" + std::string(96, '\0') + "BBBB" + std::string(96, '\0')},
      {"piece far past the size", {{0, 4}, {64 << 20, 4}}, 8, ""},
      {"piece ending past the size", {{0, 4}, {6, 4}}, 8, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes the previous row's files and zeroes the counters, so the listing and the count below
    // belong to this row alone.
    fs::remove_all(dest());
    counters = {};
    extract(gzip_of(gnu_sparse_tar("d/sparse", row.map, "AAAABBBB", row.real_size)));
    if (row.expected.empty()) {
      EXPECT_EQ(tree(dest()), (std::set<std::string>{"d/"}));
      EXPECT_EQ(counters.total, 0);
      EXPECT_TRUE(logged("sparse piece lies past the member's size"));
    } else {
      EXPECT_EQ(read_file(dest() / "d/sparse"), row.expected);
      EXPECT_EQ(counters.total, 1);
    }
  }
}

TEST_F(TarExtractTest, DamagedHeaderEndsTheStreamInsteadOfBeingPassedOver) {
  std::string bytes =
      tar_of({file("d/one", "1"), file("d/two", "22"), file("d/three", "333")}, false);
  // A member here takes one header block and one data block, 1024 bytes, so the second header
  // starts at 1024 with its checksum 148 bytes in. The flip happens before compression, which
  // keeps the gzip layer valid and leaves the tar reader to notice.
  bytes[1024 + 148] ^= 0x01;  // the checksum of the second header
  extract(gzip_of(bytes));
  EXPECT_EQ(tree(dest()), (std::set<std::string>{"d/", "d/one"}));
  EXPECT_EQ(counters.total, 1);
  EXPECT_TRUE(logged("tar empty restore: stream: Damaged tar archive"));
}

// While a private folder's files are being written, others cannot reach them.
TEST_F(TarExtractTest, PrivateFolderIsClosedToOthersWhileItsFilesAreWritten) {
  // With this mask an ordinary new folder would be 0755 and open to others, so a closed mode seen
  // by the probe comes from the extractor itself. The mask belongs to the whole process and is put
  // back after the extraction.
  const mode_t saved_umask = ::umask(022);
  // Reads the stream in full blocks and, once "d/secret" is on disk, notes the mode of "d".
  class Probe : public ReadStream {
   public:
    Probe(std::string bytes, fs::path folder) : in_(std::move(bytes)), folder_(std::move(folder)) {}
    std::string read(std::size_t size) override {
      struct stat st {};
      // Reads happen between writes, so each sample shows the folder as others would find it at
      // that moment. Before the file exists there is nothing to protect, and those reads are not
      // recorded.
      if (fs::exists(folder_ / "secret") && ::stat(folder_.c_str(), &st) == 0)
        modes.push_back(st.st_mode & 07777);
      return in_.read(size);
    }
    std::vector<mode_t> modes;

   private:
    MemoryStream in_;
    fs::path folder_;
  };
  Probe stream(tar_gz({folder("d", 0700), file("d/secret", "private", 0644),
                       file("d/big", random_bytes(1 << 20, 7))}),
               dest() / "d");
  TarExtractor(options).extract(stream, dest().string(), counters);
  ::umask(saved_umask);
  // Without a single sample the loop below would pass without checking anything.
  ASSERT_FALSE(stream.modes.empty());
  // No permission bit for group or others may be set in a sample; the owner's bits are left open
  // here, and the final mode of 0700 is checked separately.
  for (const mode_t mode : stream.modes) EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
  struct stat st {};
  ASSERT_EQ(::stat((dest() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(counters.total, 2);
}

}  // namespace
}  // namespace vclient::testing
