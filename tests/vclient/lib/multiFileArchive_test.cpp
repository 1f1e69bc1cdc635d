/*
 * Packs files into tar archives, gzip-compressed or bare, and checks them byte by byte and through
 * libarchive. The fixture writes files to a temporary folder, records their metadata and SHA-1,
 * and adds them to an archive in memory. Closing adds the .vfiles_meta member, a JSON list of the
 * packed items, and the end of the tar, so an archive is read back only after close. Several tests
 * change a file between recording and packing; a refused item must log one line and leave the
 * archive bytes as they were.
 */
#include "vclient/lib/multiFileArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/logCapture.hpp"
#include "testsupport/gunzip.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/files/velmFileInfo.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

double fixed_clock() { return 1700000000.5; }  // 0x6553f100

// One member as an independent reader (libarchive) sees it.
struct Entry {
  std::string name;
  std::int64_t size;
  unsigned perm;
  std::int64_t mtime;
  unsigned filetype;
  std::string data;
  std::string symlink;
};

// Reads a tar (gzip-compressed or not) with libarchive; fails the test on any error.
std::vector<Entry> read_back(const std::string& bytes) {
  std::vector<Entry> out;
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  int rc = 0;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    // The strings are copied because libarchive reuses the entry at the next header. The link
    // target is null for a member that is no symlink, and a std::string may not be built from
    // null.
    Entry x{archive_entry_pathname(e), archive_entry_size(e), archive_entry_perm(e),
            archive_entry_mtime(e), archive_entry_filetype(e), {},
            archive_entry_symlink(e) ? archive_entry_symlink(e) : ""};
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) x.data.append(buf, n);
    out.push_back(std::move(x));
  }
  // The loop stops at the first code other than ARCHIVE_OK, warnings included, so only a clean end
  // of archive passes.
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

using vclient::testing::gunzip;

class MultiFilesArchiveTest : public ::testing::Test {
 protected:
  // A file item with its metadata record (and SHA-1) taken now, as the backup does.
  VelmFileInfo item(const std::string& name, const std::string& content) {
    const auto p = dir.write(name, content);
    // The two calls below are made for their effect: the item keeps the size and hash of this
    // moment, and later changes to the file are judged against them.
    VelmFileInfo f("File", p.string());
    (void)f.get_meta_str();
    (void)f.get_sha();
    return f;
  }
  // Builds the text expected in .vfiles_meta: the items' JSON in the given order, so two items
  // give "[A, B]" and none gives "[]".
  std::string meta_of(std::vector<VelmFileInfo*> items) {
    std::string t = "[";
    for (std::size_t i = 0; i < items.size(); ++i) t += (i ? ", " : "") + items[i]->tojson();
    return t + "]";
  }
  // Closes `a` and reads it back.
  std::vector<Entry> finish(MultiFilesArchive& a) {
    // Closing comes first because the metadata member and the end of the tar are not in the buffer
    // before it.
    a.close();
    return read_back(a.tobuf());
  }

  TempDir dir;
  // With a null stream the archive writes to its own buffer, which tobuf() returns. The fixed
  // clock makes the time in the gzip header predictable.
  MultiFilesArchive archive{nullptr, "w:gz", fixed_clock};
};

TEST_F(MultiFilesArchiveTest, EmptyArchiveHoldsOnlyTheMetaMemberWithEmptyList) {
  const auto entries = finish(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, ".vfiles_meta");
  EXPECT_EQ(entries[0].data, "[]");
  const std::string gz = archive.tobuf();
  // The clock's 0x6553f100 appears as 00 f1 53 65, lowest byte first, with the half second
  // dropped. The explicit length is needed because the text contains zero bytes.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\xf1\x53\x65\x02\xff", 10));
  // Header 512, one data block 512 and two zero blocks 1024 make 2048 bytes; tar pads this to a
  // full record of 20 blocks, 10240 bytes.
  EXPECT_EQ(gunzip(gz).size(), 10240u);
}

TEST_F(MultiFilesArchiveTest, OneHundredByteFileGivesATarOfExactly10240Bytes) {
  auto f = item("a", std::string(100, 'x'));
  ASSERT_TRUE(archive.add_velm_file(f));
  const auto entries = finish(archive);
  const std::string tar = gunzip(archive.tobuf());
  ASSERT_EQ(tar.size(), 10240u);

  const std::string h = tar.substr(0, 512);
  // The member is named by its position in the archive, not by the file's name "a".
  EXPECT_EQ(h.substr(0, 2), std::string("0\0", 2));
  EXPECT_EQ(h.substr(100, 8), std::string("0000644\0", 8));
  EXPECT_EQ(h.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  // Sizes are written in octal: 100 = 64 + 32 + 4 gives 144.
  EXPECT_EQ(h.substr(124, 12), std::string("00000000144\0", 12));
  EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(h.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(h.substr(329, 16), std::string("0000000\0" "0000000\0", 16));
  unsigned sum = 0;
  // The checksum covers the whole header with its own eight bytes counted as spaces. The cast
  // matters: a negative char would spoil the sum.
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  char chk[9];
  // The largest possible sum is 512 * 255 = 130560, octal 377000, so six digits are enough.
  std::snprintf(chk, sizeof chk, "%06o", sum);
  EXPECT_EQ(h.substr(148, 8), std::string(chk) + std::string("\0 ", 2));

  // Data is filled up with zeros to a whole block: 100 + 412 = 512.
  EXPECT_EQ(tar.substr(512, 512), std::string(100, 'x') + std::string(412, '\0'));
  const std::string meta = meta_of({&f});
  EXPECT_EQ(tar.substr(1024, 13), std::string(".vfiles_meta\0", 13));
  // This holds only while the metadata fits in one block; a longer text would make 512 -
  // meta.size() wrap around.
  EXPECT_EQ(tar.substr(1536, 512), meta + std::string(512 - meta.size(), '\0'));
  // 1024 zero bytes end the tar and 7168 pad it: 2048 + 1024 + 7168 = 10240.
  EXPECT_EQ(tar.substr(2048), std::string(1024 + 7168, '\0'));

  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "0");
  EXPECT_EQ(entries[0].perm, 0644u);
  EXPECT_EQ(entries[0].mtime, 0);
  EXPECT_EQ(entries[0].data, std::string(100, 'x'));
  EXPECT_EQ(entries[1].data, meta);
}

TEST_F(MultiFilesArchiveTest, ZeroByteFileHasAHeaderAndNoDataBlock) {
  auto f = item("empty", "");
  ASSERT_TRUE(archive.add_velm_file(f));
  const auto entries = finish(archive);
  const std::string tar = gunzip(archive.tobuf());
  // With no data block in between, the second header follows the first directly at offset 512
  // instead of 1024.
  EXPECT_EQ(tar.substr(512, 13), std::string(".vfiles_meta\0", 13));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "0");
  EXPECT_EQ(entries[0].size, 0);
  EXPECT_EQ(entries[1].data, meta_of({&f}));
}

TEST_F(MultiFilesArchiveTest, LongNameThroughFilestreamIsKeptWhole) {
  // The name takes 4 + 150 + 1 + 2 + 4 = 161 bytes, more than the 100 a tar header holds for it.
  const std::string name = "dir/" + std::string(150, 'n') + "/\xc3\xa9.txt";
  StringBuffer content("long named content");
  archive._add_filestream(name, content);
  const auto entries = finish(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, name);
  EXPECT_EQ(entries[0].data, "long named content");
  const std::string tar = gunzip(archive.tobuf());
  // The long name travels in a GNU member of type 'L' placed before the real one. libarchive joins
  // the two, which is why only two entries are counted above.
  EXPECT_EQ(tar.substr(0, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(tar[156], 'L');
}

TEST_F(MultiFilesArchiveTest, EleventhItemIsNamedTenAndMetaFollowsMemberOrder) {
  std::vector<VelmFileInfo> items;
  for (int i = 0; i < 11; ++i) items.push_back(item("f" + std::to_string(i), "content " + std::to_string(i)));
  for (auto& f : items) ASSERT_TRUE(archive.add_velm_file(f));
  const auto entries = finish(archive);
  ASSERT_EQ(entries.size(), 12u);
  for (int i = 0; i < 11; ++i) {
    // Members are numbered from 0 in the order of adding, so "10" follows "9" and nothing is
    // sorted as text.
    EXPECT_EQ(entries[i].name, std::to_string(i));
    EXPECT_EQ(entries[i].data, "content " + std::to_string(i));
  }
  // Pointers are taken only now that the vector is complete, since push_back may move its
  // elements.
  std::vector<VelmFileInfo*> ptrs;
  for (auto& f : items) ptrs.push_back(&f);
  EXPECT_EQ(entries[11].data, meta_of(ptrs));
  EXPECT_EQ(archive.getnames().back(), ".vfiles_meta");
}

TEST_F(MultiFilesArchiveTest, UnreadableFilesAreRefusedAndLeaveTheArchiveUnchanged) {
  struct Case {
    const char* name;
    void (*spoil)(const fs::path&);
    std::string reason;  // "" means: the open error of the path
  };
  // The first case fails when the file is opened, the second while it is read: 100 bytes were
  // recorded and only 50 are left.
  const Case cases[] = {
      {"vanished", [](const fs::path& p) { fs::remove(p); }, ""},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, 50); }, "end of file reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    MultiFilesArchive a(nullptr, "w:gz", fixed_clock);
    const auto p = d.write("f", std::string(100, 'y'));
    VelmFileInfo f("File", p.string());
    (void)f.get_meta_str();
    // The change has to come after the metadata was recorded, or the item would simply describe
    // the new state.
    c.spoil(p);
    // Taken before the attempt, so that the comparison below also catches a header left behind by
    // a file that failed halfway.
    const std::string before = a.tobuf();
    LogCapture log;
    EXPECT_FALSE(a.add_velm_file(f));
    const std::string reason =
        c.reason.empty() ? "open: " + p.string() + ": No such file or directory" : c.reason;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"CRITICAL vserverapi: error reading file " + reason});
    EXPECT_EQ(a.tobuf(), before);
    EXPECT_TRUE(a.getmembers().empty());

    // A refused file uses up no number and leaves no trace in the metadata: the next one becomes
    // "0" and is listed alone.
    const auto next = d.write("g", "next one");
    VelmFileInfo g("File", next.string());
    ASSERT_TRUE(a.add_velm_file(g));
    a.close();
    const auto entries = read_back(a.tobuf());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "0");
    EXPECT_EQ(entries[0].data, "next one");
    EXPECT_EQ(entries[1].data, "[" + g.tojson() + "]");
  }
}

TEST_F(MultiFilesArchiveTest, FileThatGrewAfterHashingIsCutToItsRecordedSize) {
  auto f = item("grow", "first part");
  { std::ofstream(dir / "grow", std::ios::app) << " and more"; }
  // The header announces the recorded 10 bytes, so the 9 bytes appended since must stay out of the
  // member.
  ASSERT_TRUE(archive.add_velm_file(f));
  const auto entries = finish(archive);
  EXPECT_EQ(entries[0].data, "first part");
  // The metadata record is itself JSON text inside a JSON string, so its quotes arrive with a
  // backslash before them.
  EXPECT_NE(entries[1].data.find("\\\"st_size\\\": 10,"), std::string::npos);
}

TEST_F(MultiFilesArchiveTest, FileWhoseBytesNoLongerGiveItsShaIsRefused) {
  auto f = item("same_size", "version one");
  // Both texts are 11 bytes long, so the size tells nothing and only the SHA-1 shows the change.
  dir.write("same_size", "version two");
  const std::string before = archive.tobuf();
  LogCapture log;
  EXPECT_FALSE(archive.add_velm_file(f));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING vserverapi: file changed while packing: " +
                                                  (dir / "same_size").string()});
  // The mismatch can be known only after the content was read, yet none of it may remain in the
  // archive.
  EXPECT_EQ(archive.tobuf(), before);
  const auto entries = finish(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, "[]");
}

TEST_F(MultiFilesArchiveTest, ScopeClosesAndLetsTheBodyErrorThrough) {
  auto f = item("a", "abc");
  auto a = MultiFilesArchive::open();
  EXPECT_THROW(a->scope([&](MultiFilesArchive& arc) {
    // A failed ASSERT leaves just the lambda; ValueError would then not be thrown and EXPECT_THROW
    // would fail as well.
    ASSERT_TRUE(arc.add_velm_file(f));
    throw ValueError("boom");
  }),
               ValueError);
  EXPECT_TRUE(a->closed());
  const auto entries = read_back(a->tobuf());
  // The item and the metadata member are both there, so the scope finished the archive before
  // passing the error on.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, ".vfiles_meta");
  // Closing is final: a second close and any later add raise Error.
  EXPECT_THROW(a->close(), Error);
  EXPECT_THROW((void)a->add_velm_file(f), Error);
}

TEST_F(MultiFilesArchiveTest, TobufBeforeCloseIsIncomplete) {
  auto f = item("a", "abc");
  ASSERT_TRUE(archive.add_velm_file(f));
  const std::string partial = archive.tobuf();
  archive.close();
  const std::string whole = archive.tobuf();
  EXPECT_LT(partial.size(), whole.size());
  // Closing only appends; bytes already handed out by tobuf() stay valid as the beginning of the
  // whole.
  EXPECT_EQ(whole.substr(0, partial.size()), partial);
}

TEST_F(MultiFilesArchiveTest, ReadingModeListsAndExtractsAndCloseAddsNothing) {
  auto f = item("a", "payload");
  archive.add_velm_file(f);
  archive.close();
  for (const char* mode : {"r", "r:gz", "r:*"}) {
    SCOPED_TRACE(mode);
    // The test keeps its own share of the stream, so it can compare the bytes after the reader has
    // closed.
    auto stream = std::make_shared<MemoryStream>(archive.tobuf());
    auto r = MultiFilesArchive::open(mode, stream);
    EXPECT_EQ(r->getnames(), (std::vector<std::string>{"0", ".vfiles_meta"}));
    EXPECT_EQ(r->extractfile("0")->read(100), "payload");
    // A member can be asked for by name or by its entry from getmembers(); an unknown name raises
    // KeyError.
    EXPECT_EQ(r->extractfile(r->getmembers()[1])->read(1000), "[" + f.tojson() + "]");
    EXPECT_THROW((void)r->extractfile("missing"), KeyError);
    const std::string before = stream->getvalue();
    r->close();
    EXPECT_EQ(stream->getvalue(), before);
  }
}

TEST_F(MultiFilesArchiveTest, UncompressedModeWritesABareTar) {
  MultiFilesArchive plain(nullptr, "w");
  StringBuffer s("x");
  plain.add_regular_file("m", &s);
  plain.close();
  const std::string tar = plain.tobuf();
  // Two small members and the end blocks need far less than 10240 bytes; the rest is padding,
  // present without gzip too.
  EXPECT_EQ(tar.size(), 10240u);
  auto r = MultiFilesArchive::open("r:", std::make_shared<MemoryStream>(tar));
  EXPECT_EQ(r->getnames(), (std::vector<std::string>{"m", ".vfiles_meta"}));
  // An unsupported mode is refused by the constructor, before anything is written.
  EXPECT_THROW(MultiFilesArchive(nullptr, "a:bz2"), ValueError);
}

TEST_F(MultiFilesArchiveTest, AddRegularFileByPathWalksADirectory) {
  const auto top = dir / "top";
  dir.write("top/f.txt", "file data");
  fs::create_symlink("f.txt", top / "ln");
  // Opening a FIFO for reading blocks while it has no writer, so a walk that opened it like a file
  // would hang here.
  ASSERT_EQ(::mkfifo((top / "fifo").c_str(), 0600), 0);
  archive.add_regular_file(top.string());
  const auto entries = finish(archive);
  // Member names are the full path without its leading slash; a folder's name also ends in one.
  const std::string base = top.string().substr(1);
  // The folder itself, its three children and .vfiles_meta.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, base + "/");
  EXPECT_EQ(entries[0].filetype, static_cast<unsigned>(AE_IFDIR));
  // The order of a folder's children is not defined, so they are looked up by name. The pointers
  // stay valid because entries no longer changes.
  std::map<std::string, const Entry*> by_name;
  for (const auto& e : entries) by_name[e.name] = &e;
  ASSERT_TRUE(by_name.count(base + "/f.txt"));
  EXPECT_EQ(by_name[base + "/f.txt"]->data, "file data");
  ASSERT_TRUE(by_name.count(base + "/ln"));
  EXPECT_EQ(by_name[base + "/ln"]->symlink, "f.txt");
  ASSERT_TRUE(by_name.count(base + "/fifo"));
  EXPECT_EQ(by_name[base + "/fifo"]->filetype, static_cast<unsigned>(AE_IFIFO));
  EXPECT_THROW(MultiFilesArchive().add_regular_file((dir / "none").string()), IOError);
}

TEST_F(MultiFilesArchiveTest, FolderAndLinkMembersKeepTheGzipCrcRight) {
  // Folders and links consist of a header alone, which must still be counted in the checksum of
  // the uncompressed stream.
  const auto top = dir / "top";
  fs::create_directory(top);
  fs::create_symlink("target", top / "ln");
  archive.add_regular_file(top.string());
  archive.close();
  const std::string gz = archive.tobuf();
  const std::string tar = gunzip(gz);  // zlib checks the trailer's CRC-32 and length
  ASSERT_GE(gz.size(), 8u);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(tar.data()), static_cast<uInt>(tar.size()));
  std::string expected;
  // The gzip trailer stores the CRC-32 lowest byte first, followed by four bytes of length; hence
  // the last eight bytes and the first four of them.
  for (int i = 0; i < 4; ++i) expected += static_cast<char>((crc >> (8 * i)) & 0xFF);
  EXPECT_EQ(gz.substr(gz.size() - 8, 4), expected);
  const auto entries = read_back(gz);
  ASSERT_EQ(entries.size(), 3u);
  // The order is fixed here because the folder has a single child: folder, link, metadata.
  EXPECT_EQ(entries[1].symlink, "target");
}

// A local user swaps the walked path for a link after its metadata was taken.
TEST_F(MultiFilesArchiveTest, FileSwappedForALinkIsRefusedAndTheOtherFileNeverPacked) {
  struct Swap {
    const char* name;
    void (*apply)(const fs::path& root);
  };
  const Swap swaps[] = {
      {"final component", [](const fs::path& root) {
         fs::remove(root / "pub/f");
         fs::create_symlink(root / "secret", root / "pub/f");
       }},
      {"parent folder", [](const fs::path& root) {
         // The last component is still a plain file here and only the folder above it is a link,
         // so looking at the last component alone would not notice the swap.
         fs::rename(root / "pub", root / "pub_old");
         fs::create_directory_symlink(root / "other", root / "pub");
       }},
  };
  const std::string secret = "root-only secret bytes";
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.name);
    TempDir d;
    // The recorded file is as long as the secret one, so a comparison of sizes cannot be what
    // refuses it.
    const auto p = d.write("pub/f", std::string(secret.size(), 'p'));
    d.write("other/f", secret);
    d.write("secret", secret);
    // Only the metadata is recorded, not the SHA-1, and before the swap; the refusal has to come
    // from opening the path.
    VelmFileInfo f("File", p.string());
    (void)f.get_meta_str();
    swap.apply(d.path());
    MultiFilesArchive a(nullptr, "w:gz", fixed_clock);
    const std::string before = a.tobuf();
    LogCapture log;
    EXPECT_FALSE(a.add_velm_file(f));
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 tests the beginning only, which leaves the end of the message free.
    EXPECT_EQ(log.lines()[0].rfind("CRITICAL vserverapi: error reading file open: " + p.string() +
                                       ": file changed",
                                   0),
              0u)
        << log.lines()[0];
    EXPECT_EQ(a.tobuf(), before);
    a.close();
    // The search runs on the uncompressed tar, since deflated data would not show the text even if
    // it were there.
    EXPECT_EQ(gunzip(a.tobuf()).find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace vclient
