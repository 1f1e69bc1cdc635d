/*
 * Checks the metadata record, content hash, fingerprints and JSON text built for one path, and
 * ranged reads of a file's bytes. A test puts a real entry into a temporary folder, brings it to
 * its final state, and then compares the answers with literals or with the test's own `lstat`.
 * Change time, owner and group cannot be chosen by a test, so they come from that `lstat`, which
 * has to run after the last change to the entry. Several tests alter or remove the entry
 * afterwards to show which answers an item keeps.
 */
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Describes a link itself, not its target. A failure is recorded without stopping the test, and
// the caller then gets a zeroed struct.
struct stat lstat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st;
}

std::string num(long long v) { return std::to_string(v); }

class VelmFileInfoTest : public ::testing::Test {
 protected:
  // Sets the modification time of `p` to `sec` + `nsec` nanoseconds.
  static void set_mtime(const fs::path& p, time_t sec, long nsec) {
    // Access and modification time get the same value, and a link would be stamped itself. Setting
    // times also moves `st_ctime`, so this has to come before `lstat_of`. A failed assertion
    // leaves this helper but not the calling test.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  TempDir dir;
};

// The decimals are octal modes: 0644 is 420, and with the regular-file bit 0100000 (32768) `mode`
// is 33188. The fraction is one nanosecond short of the next second, so rounding would give
// 1700000001.
TEST_F(VelmFileInfoTest, FileRecordHasEightKeysInOrderAndMtimeFractionDropped) {
  const auto p = dir.write("a.txt", "hello");
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  set_mtime(p, 1700000000, 999999999);
  // Taken after the chmod and the time change, since both update the change time.
  const auto st = lstat_of(p);
  VelmFileInfo item("File", p.string());
  const std::string expected = "{\"st_ctime\": " + num(st.st_ctim.tv_sec) +
                               ", \"st_mtime\": 1700000000, \"uid\": " + num(st.st_uid) +
                               ", \"acl\": 420, \"gid\": " + num(st.st_gid) +
                               ", \"st_size\": 5, \"mode\": 33188, \"typ\": \"File\"}";
  EXPECT_EQ(item.get_meta_str(), expected);
  EXPECT_EQ(item.get_size(), 5);
}

// A directory has no `st_mtime` key. 0755 is 493, and the directory bit 040000 (16384) makes
// `mode` 16877. The size depends on the file system, so it is taken from `lstat`.
TEST_F(VelmFileInfoTest, DirectoryRecordHasSevenKeys) {
  const auto p = dir / "sub";
  fs::create_directory(p);
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  const auto st = lstat_of(p);
  VelmFileInfo item("Dir", p.string());
  EXPECT_EQ(item.get_meta_str(), "{\"st_ctime\": " + num(st.st_ctim.tv_sec) +
                                     ", \"uid\": " + num(st.st_uid) + ", \"acl\": 493, \"gid\": " +
                                     num(st.st_gid) + ", \"st_size\": " + num(st.st_size) +
                                     ", \"mode\": 16877, \"typ\": \"Dir\"}");
}

// The link's size is the byte length of its target: "../café/x" has nine characters, but the
// accented one takes two bytes, which gives 10. Permission bits of a link differ between systems,
// so `acl` and `mode` are not literals here.
TEST_F(VelmFileInfoTest, LinkRecordKeepsRelativeNonAsciiTargetEscaped) {
  const auto p = dir / "lnk";
  const std::string target = "../caf\xc3\xa9/x";  // "../café/x", never examined
  fs::create_symlink(target, p);
  const auto st = lstat_of(p);
  VelmFileInfo item("Link", p.string());
  EXPECT_EQ(item.get_meta_str(),
            "{\"st_ctime\": " + num(st.st_ctim.tv_sec) + ", \"uid\": " + num(st.st_uid) +
                ", \"link_dest\": \"../caf\\u00e9/x\", \"acl\": " + num(st.st_mode & 07777) +
                ", \"gid\": " + num(st.st_gid) + ", \"st_size\": 10, \"mode\": " +
                num(st.st_mode) + ", \"typ\": \"Link\"}");
  // A link has no content of its own, so its hash is empty and its fingerprints are null, yet it
  // counts as readable even though the target does not exist.
  EXPECT_EQ(item.get_sha(), "");
  EXPECT_TRUE(item.get_fingerprints().is_null());
  EXPECT_TRUE(item.is_readable());
}

// The item is declared as "File", but `typ` follows the mode found on disk. 0600 is 384, and the
// FIFO bit 010000 (4096) makes `mode` 4480.
TEST_F(VelmFileInfoTest, FifoRecordHasTypeQuestionMark) {
  const auto p = dir / "pipe";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const auto st = lstat_of(p);
  VelmFileInfo item("File", p.string());
  EXPECT_EQ(item.get_meta_str(), "{\"st_ctime\": " + num(st.st_ctim.tv_sec) +
                                     ", \"uid\": " + num(st.st_uid) + ", \"acl\": 384, \"gid\": " +
                                     num(st.st_gid) + ", \"st_size\": 0, \"mode\": 4480, \"typ\": \"?\"}");
  // Opening a FIFO never blocks and never counts as readable content.
  EXPECT_FALSE(item.is_readable());
  EXPECT_THROW((void)item.get_sha(), IOError);
  EXPECT_THROW((void)item.get_stream(), IOError);
}

TEST_F(VelmFileInfoTest, RecordTextIsTheJsonWritersTextOfTheRecordForEveryKind) {
  // The text is written beside the record, not from it: the two must never drift apart.
  const auto file = dir.write("f.txt", "content");
  // The moment is half a second before the epoch, where dropping the fraction and rounding down
  // give different seconds.
  set_mtime(file, -1, 500000000);  // before 1970, a fraction
  fs::create_directory(dir / "d");
  // One target mixes a quote, a backslash, a control character, a four-byte character that needs a
  // surrogate pair, and a two-byte one, so the different escape forms meet in a single text.
  fs::create_symlink("t\"q\\\x01\xf0\x9f\x98\x80\xc3\xa9", dir / "odd-link");
  fs::create_symlink(std::string(300, 'x'), dir / "long-link");
  ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
  const struct {
    const char* name;
    const char* type;
  } rows[] = {{"f.txt", "File"}, {"d", "Dir"}, {"odd-link", "Link"}, {"long-link", "Link"}, {"p", "File"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    VelmFileInfo item(row.type, (dir / row.name).string());
    // The text is requested before the record, so it has to come out right on an item whose record
    // has not been asked for yet.
    const std::string text = item.get_meta_str();
    EXPECT_EQ(text, json_dumps(item.get_meta()));
  }
}

// The type given to the constructor is what the caller expected; the record reports what is there
// now. Asking for the hash then fails with the system's own error number for reading a directory.
TEST_F(VelmFileInfoTest, FileItemThatBecameADirectoryIsUnreadable) {
  const auto p = dir / "was_file";
  fs::create_directory(p);
  VelmFileInfo item("File", p.string());
  EXPECT_EQ(item.get_meta()["typ"], "Dir");
  EXPECT_FALSE(item.get_meta().contains("st_mtime"));
  EXPECT_FALSE(item.is_readable());
  try {
    (void)item.get_sha();
    FAIL() << "no error";
  } catch (const IOError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
}

// The file system accepts arbitrary bytes in a target, but 0xe9 opens a three-byte UTF-8 sequence
// that is not completed here. Constructing the item still works; the error comes when the record
// or its text is requested.
TEST_F(VelmFileInfoTest, LinkWithNonUtf8TargetFailsForThatItemAlone) {
  const auto p = dir / "bad";
  ASSERT_EQ(::symlink("caf\xe9", p.c_str()), 0);
  VelmFileInfo item("Link", p.string());
  EXPECT_THROW((void)item.get_meta(), ValueError);
  EXPECT_THROW((void)item.get_meta_str(), ValueError);
}

// The item can be built for a path that does not exist. The failed lookup is not remembered, so
// the same item finds the file once it has been written.
TEST_F(VelmFileInfoTest, VanishedEntryRaisesAndCachesNothing) {
  const auto p = dir / "later";
  VelmFileInfo item("File", p.string());
  EXPECT_THROW((void)item.get_meta(), IOError);
  dir.write("later", "abc");
  EXPECT_EQ(item.get_size(), 3);
}

// The meta text is embedded as a JSON string, not as a nested object, so it is escaped a second
// time. The hash is the SHA-1 of "abc".
TEST_F(VelmFileInfoTest, ItemRecordEscapesTheMetaTextAndCarriesTheSha) {
  const auto p = dir.write("d\"q\xc3\xa9.txt", "abc");
  VelmFileInfo item("File", p.string());
  const std::string meta = item.get_meta_str();
  std::string escaped_meta;
  // Quotes and backslashes are enough here, because the meta text is already ASCII with its
  // control characters escaped.
  for (char c : meta) {
    if (c == '"' || c == '\\') escaped_meta += '\\';
    escaped_meta += c;
  }
  const std::string bpath = dir.str() + "/d\\\"q\\u00e9.txt";
  EXPECT_EQ(item.tojson(), "{\"path\": \"" + bpath + "\", \"meta\": \"" + escaped_meta +
                               "\", \"type\": \"File\", \"sha\": "
                               "\"a9993e364706816aba3e25717850c26c9cd0d89d\"}");
}

TEST_F(VelmFileInfoTest, ItemRecordOfALinkDoublesTheEscapeBackslash) {
  const auto p = dir / "l";
  fs::create_symlink("\xc3\xa9", p);
  VelmFileInfo item("Link", p.string());
  const std::string json = item.tojson();
  EXPECT_NE(json.find("\\\"link_dest\\\": \\\"\\\\u00e9\\\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"type\": \"Link\", \"sha\": \"\"}"), std::string::npos) << json;
}

// A missing native path and an empty one both fall back to the path. Nothing exists under these
// names, so the answers do not depend on the disk.
TEST_F(VelmFileInfoTest, NativePathDefaultsToPath) {
  VelmFileInfo a("File", "/x/y", std::nullopt);
  VelmFileInfo b("File", "/x/y", std::string());
  VelmFileInfo c("File", "/x/y", std::string("/n/y"));
  EXPECT_EQ(a.get_backup_stream_filename(), "/x/y");
  EXPECT_EQ(b.get_backup_stream_filename(), "/x/y");
  EXPECT_EQ(c.get_backup_stream_filename(), "/n/y");
  EXPECT_EQ(c.str(), "VelmFile(File, \"/x/y\")");
}

TEST_F(VelmFileInfoTest, ConstructorRefusesNonUtf8Path) {
  try {
    VelmFileInfo item("File", "/tmp/caf\xe9");
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Velm File accept only unicode");
  }
}

// The path has 1 + 300 + 1 + 2 = 304 bytes, which gives 4 * 102 = 408 characters, long enough for
// a line-wrapping encoder to insert breaks. The short path is exactly three bytes, hence four
// characters without padding.
TEST_F(VelmFileInfoTest, Base64PathHasNoLineBreaks) {
  const std::string long_path = "/" + std::string(300, 'a') + "/\xc3\xa9";
  VelmFileInfo item("File", long_path);
  const std::string b64 = item.get_b64_path();
  EXPECT_EQ(b64.find('\n'), std::string::npos);
  EXPECT_EQ(b64.size(), 4 * ((long_path.size() + 2) / 3));
  VelmFileInfo small("File", "/\xc3\xa9");
  EXPECT_EQ(small.get_b64_path(), "L8Op");
}

// Once computed, the hash and the readable answer survive a rewrite and even the removal of the
// file.
TEST_F(VelmFileInfoTest, ShaIsCachedAndIsReadableTrueForAFile) {
  const auto p = dir.write("f", "abc");
  VelmFileInfo item("File", p.string());
  EXPECT_TRUE(item.is_readable());
  EXPECT_EQ(item.get_sha(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  dir.write("f", "changed");
  EXPECT_EQ(item.get_sha(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  fs::remove(p);
  EXPECT_TRUE(item.is_readable());  // cached
}

TEST_F(VelmFileInfoTest, FingerprintsTileTheFileAndRefreshTheSha) {
  std::string content(3 * 1048576 + 12345, '\0');
  unsigned x = 12345;
  // Fills the buffer with repeatable pseudo-random bytes. The unsigned arithmetic wraps by
  // definition, and the top byte is used because the low bits of such a generator repeat quickly.
  for (auto& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const auto p = dir.write("big", content);
  VelmFileInfo item("File", p.string());
  const std::string old_sha = item.get_sha();
  // Rewritten with the same size and modification time: the record still holds, the
  // content differs.
  const auto st = lstat_of(p);
  // Flips a single bit at offset 1 MiB, so the length stays the same.
  content[1048576] = static_cast<char>(content[1048576] ^ 1);
  dir.write("big", content);
  set_mtime(p, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const Value& records = item.get_fingerprints();
  ASSERT_TRUE(records.is_array());
  ASSERT_FALSE(records.empty());
  // Holds the end of the previous record. As each start must equal it and the last end must equal
  // the file size, the records leave no gap and do not overlap.
  std::int64_t at = 0;
  for (const auto& r : records) {
    EXPECT_EQ(r["start"].get<std::int64_t>(), at);
    at = r["end"].get<std::int64_t>();
    EXPECT_EQ(r["sha"].get<std::string>().size(), 40u);
  }
  EXPECT_EQ(at, static_cast<std::int64_t>(content.size()));
  // Computing the fingerprints replaces the hash cached earlier, and the new one matches that of
  // an item built from scratch.
  EXPECT_NE(item.get_sha(), old_sha);
  EXPECT_EQ(item.get_sha(), VelmFileInfo("File", p.string()).get_sha());
  // The same address shows that the second call returns the kept value, so the reference used
  // above is still valid.
  EXPECT_EQ(&item.get_fingerprints(), &records);
}

// The backup path is worked out on the first request and then kept, so `set_path` changes
// `get_path` but not this.
TEST_F(VelmFileInfoTest, BackupPathUsesSlashesAndIsKeptAfterAPathChange) {
  VelmFileInfo item("File", "/a\\b/c");
  EXPECT_EQ(item.getbpath(), "/a/b/c");
  item.set_path("/other");
  EXPECT_EQ(item.getbpath(), "/a/b/c");
  EXPECT_EQ(item.get_path(), "/other");
}

// Times before the epoch are cut toward zero: -2 s plus half a second is -1.5, which becomes -1
// and not -2.
TEST_F(VelmFileInfoTest, MtimeIsWholeSecondsWithTheFractionDropped) {
  struct Row {
    const char* name;
    time_t sec;
    long nsec;
    long long expected;
  };
  const Row rows[] = {
      {"just_below_next_second", 1700000000, 999999999, 1700000000},
      {"whole", 1700000000, 0, 1700000000},
      {"epoch", 0, 0, 0},
      {"before_epoch_with_fraction", -2, 500000000, -1},
  };
  const auto p = dir.write("t", "x");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_mtime(p, row.sec, row.nsec);
    // A new item for each row, so that no record from the previous time can be reused.
    VelmFileInfo item("File", p.string());
    EXPECT_EQ(item.get_meta()["st_mtime"].get<long long>(), row.expected);
    // The trailing comma pins the end of the number; without it "-1" would also match "-1.5".
    EXPECT_NE(item.get_meta_str().find("\"st_mtime\": " + num(row.expected) + ", "),
              std::string::npos);
  }
}

class FileObjTest : public ::testing::Test {
 protected:
  // Must stay declared before `p`, whose initialiser writes into this folder.
  TempDir dir;
  fs::path p = dir.write("ten", "0123456789");
};

// A count of zero means the rest of the range. Bounds are half-open and `tell` is an offset in the
// file: the range 2 to 6 has length 4, starts at 2 and yields "2345".
TEST_F(FileObjTest, ReadZeroGivesTheRestAndOversizeIsCut) {
  FileObj whole(p.string());
  EXPECT_EQ(whole.len(), 10);
  EXPECT_EQ(whole.read(3), "012");
  EXPECT_EQ(whole.tell(), 3);
  EXPECT_EQ(whole.read(0), "3456789");
  EXPECT_EQ(whole.read(5), "");
  EXPECT_EQ(whole.tell(), 10);

  FileObj range(p.string(), 2, 6);
  EXPECT_EQ(range.len(), 4);
  EXPECT_EQ(range.tell(), 2);
  EXPECT_EQ(range.read(100), "2345");
  EXPECT_EQ(range.read(0), "");

  FileObj from(p.string(), 7);
  EXPECT_EQ(from.read(), "789");
}

// Length and position follow the range, not the file. Reading 5 from offset 8 returns the two
// bytes that exist, yet the position moves to 13, and reading the rest moves it to 20.
TEST_F(FileObjTest, RangePastTheEndGivesWhatTheFileHolds) {
  FileObj range(p.string(), 8, 20);
  EXPECT_EQ(range.len(), 12);
  EXPECT_EQ(range.read(5), "89");
  EXPECT_EQ(range.tell(), 13);
  EXPECT_EQ(range.read(0), "");
  EXPECT_EQ(range.tell(), 20);
}

// The two paths fail for different reasons, a missing name and a parent that is a file, and both
// surface in the constructor.
TEST_F(FileObjTest, MissingFileThrowsIOError) {
  EXPECT_THROW(FileObj((dir / "nope").string()), IOError);
  EXPECT_THROW(FileObj((p / "under_a_file").string()), IOError);
}

}  // namespace
}  // namespace vclient
