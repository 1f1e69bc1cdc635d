// Text conversions, disk roots, small file tests and the thread safety of the platform
// adapter's three writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/tempDir.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "testsupport/fakeOsServices.hpp"

namespace vclient {
namespace {

using testing::FakeOsServices;
using testing::TempDir;
namespace fs = std::filesystem;

// Builds an adapter on fake OS services that report a chosen platform, so the Windows and macOS
// rules can be checked on one machine. The services are returned too, because tests change them
// after the adapter exists.
class BackupOsFiles : public ::testing::Test {
 protected:
  TempDir tmp;

  std::pair<std::shared_ptr<FakeOsServices>, std::unique_ptr<BackupOs>> adapter(
      const std::string& platform) {
    auto os = std::make_shared<FakeOsServices>(platform);
    os->home = (tmp / "home").string();
    // Keeps folder creation off the disk. Without this, the long names and Windows paths used
    // below would turn into real folders.
    os->real_make_dirs = false;
    return {os, std::make_unique<BackupOs>(os)};
  }
};

// ---- text conversions

TEST_F(BackupOsFiles, EncodeGivesLatin1OnWindowsAndLeavesUtf8Elsewhere) {
  // Characters outside Latin-1 become one question mark each, however many bytes they take: the
  // three-byte euro sign and the four-byte emoji give "?-?". Input that is not valid UTF-8 is
  // taken as already encoded and returned unchanged.
  auto [win_os, win] = adapter("win32");
  auto [lin_os, lin] = adapter("linux");
  EXPECT_EQ(win->encode("C:\\caf\xc3\xa9"), "C:\\caf\xe9");
  EXPECT_EQ(win->encode("\xe2\x82\xac-\xf0\x9f\x98\x80"), "?-?");  // euro sign, emoji
  EXPECT_EQ(win->encode("\xe9t\xe9"), "\xe9t\xe9");                // bytes stay bytes
  EXPECT_EQ(lin->encode("caf\xc3\xa9 \xe2\x82\xac"), "caf\xc3\xa9 \xe2\x82\xac");
}

TEST_F(BackupOsFiles, DecodeRefusesBytesThatAreNotUtf8) {
  auto [os, bos] = adapter("linux");
  EXPECT_EQ(bos->decode("/home/caf\xc3\xa9/\xf0\x9f\x98\x80"), "/home/caf\xc3\xa9/\xf0\x9f\x98\x80");
  struct Row {
    const char* name;
    std::string bytes;
  };
  // The overlong row would be a second spelling of "/", so accepting it would let a separator
  // through in disguise.
  for (const Row& row : {Row{"Latin1", "caf\xe9"}, Row{"Overlong", "\xc0\xaf"},
                         Row{"Surrogate", "\xed\xa0\x80"}, Row{"Truncated", "a\xe2\x82"},
                         Row{"AboveUnicode", "\xf4\x90\x80\x80"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW((void)bos->decode(row.bytes), ValueError);
  }
}

TEST_F(BackupOsFiles, B64Decode) {
  auto [os, bos] = adapter("linux");
  struct Row {
    const char* name;
    const char* input;
    std::optional<std::string> expected;  // nullopt: an error
  };
  // Line breaks are skipped, but other foreign characters, wrong padding and data after the
  // padding are errors. "a===" fails because one character carries just six bits. "/w==" is
  // well-formed Base64 but decodes to the byte 0xff, which is not UTF-8.
  for (const Row& row : {Row{"Plain", "aGVsbG8=", "hello"},
                         Row{"NoPadding", "aGVsbG8h", "hello!"},
                         Row{"TwoPadding", "aGk=", "hi"},
                         Row{"Empty", "", ""},
                         Row{"LineBreaks", "aGVs\nbG8g\r\nd29y\nbGQ=\n", "hello world"},
                         Row{"Utf8Text", "w6l0w6k=", "\xc3\xa9t\xc3\xa9"},
                         Row{"MissingPadding", "aGVsbG8", std::nullopt},
                         Row{"ForeignCharacter", "aGV$bG8=", std::nullopt},
                         Row{"DataAfterPadding", "aGk=aGk=", std::nullopt},
                         Row{"TooMuchPadding", "a===", std::nullopt},
                         Row{"NotUtf8", "/w==", std::nullopt}}) {
    SCOPED_TRACE(row.name);
    if (row.expected) {
      EXPECT_EQ(bos->b64decode(row.input), *row.expected);
    } else {
      EXPECT_THROW((void)bos->b64decode(row.input), ValueError);
    }
  }
}

// ---- disk roots and file tests

TEST_F(BackupOsFiles, WindowsDiskRootsAreSortedLowerCaseLetters) {
  auto [os, bos] = adapter("win32");
  // The list holds nul-terminated entries and ends with an extra nul. The explicit length of 13
  // (three entries of four bytes plus one) is needed, as a plain literal would stop after the
  // first entry.
  os->drives = std::string("C:\\\0A:\\\0d:\\\0\0", 13);
  EXPECT_EQ(bos->getInitialDirectory(), (std::vector<std::string>{"a", "c", "d"}));
  auto [mac_os, mac] = adapter("darwin");
  EXPECT_EQ(mac->getInitialDirectory(), std::vector<std::string>{""});
}

TEST_F(BackupOsFiles, HiddenFileTestOnWindowsOnly) {
  auto [os, bos] = adapter("win32");
  // The two values differ in bit 0x2, which decides the answer. The third path below has no entry
  // and is reported as hidden.
  os->attributes = {{"C:\\h", 0x22}, {"C:\\v", 0x20}};
  EXPECT_EQ(bos->isHiddenFile("C:\\h"), 1);
  EXPECT_EQ(bos->isHiddenFile("C:\\v"), 0);
  EXPECT_EQ(bos->isHiddenFile("C:\\unreadable"), 1);
  auto [lin_os, lin] = adapter("linux");
  EXPECT_EQ(lin->isHiddenFile("/.hidden"), 0);
}

// The text after the last dot is compared, with case: "setup.EXE" is refused and "x.exe.txt"
// counts as "txt". A name without a dot is compared whole, which is why "exe" passes.
TEST_F(BackupOsFiles, ExecutableTestByExtension) {
  auto [os, win] = adapter("win32");
  auto [mac_os, mac] = adapter("darwin");
  struct Row {
    const char* name;
    int windows;
  };
  for (const Row& row : {Row{"setup.exe", 1}, Row{"setup.EXE", 0}, Row{"exe", 1}, Row{"setup", 0},
                         Row{"a.b.exe", 1}, Row{"x.exe.txt", 0}, Row{".exe", 1}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(win->isExecutable(row.name), row.windows);
    EXPECT_EQ(mac->isExecutable(row.name), 0);
  }
}

// On Windows the link is followed, so the result describes the target with its 5 bytes; on Linux
// it describes the link.
TEST_F(BackupOsFiles, LstatDoesNotFollowLinksExceptOnWindows) {
  tmp.write("target", "12345");
  fs::create_symlink(tmp / "target", tmp / "link");
  const auto link = (tmp / "link").string();
  auto [lin_os, lin] = adapter("linux");
  auto [win_os, win] = adapter("win32");
  EXPECT_TRUE(S_ISLNK(lin->lstat(link).st_mode));
  const struct stat followed = win->lstat(link);
  EXPECT_TRUE(S_ISREG(followed.st_mode));
  EXPECT_EQ(followed.st_size, 5);
}

// The system's error number must reach the caller unchanged, and the message must name the path.
TEST_F(BackupOsFiles, LstatErrorsGoToTheCaller) {
  tmp.write("file", "x");
  auto [os, bos] = adapter("linux");
  struct Row {
    const char* name;
    std::string path;
    int error;
  };
  for (const Row& row : {Row{"Missing", (tmp / "missing").string(), ENOENT},
                         Row{"BelowAFile", (tmp / "file" / "x").string(), ENOTDIR}}) {
    SCOPED_TRACE(row.name);
    try {
      (void)bos->lstat(row.path);
      ADD_FAILURE() << "no error";
    } catch (const IOError& e) {
      EXPECT_EQ(e.error_number(), row.error);
      EXPECT_NE(std::string(e.what()).find(row.path), std::string::npos);
    }
  }
}

TEST_F(BackupOsFiles, FrozenMarkComesFromTheServices) {
  auto [os, bos] = adapter("linux");
  EXPECT_FALSE(bos->we_are_frozen());
  // Changed after the adapter was built, so the mark must be read again on the next call.
  os->is_frozen = true;
  EXPECT_TRUE(bos->we_are_frozen());
  EXPECT_FALSE(SystemOsServices().frozen());
}

// ---- the three writes against concurrent readers

TEST_F(BackupOsFiles, WritesAreSafeAgainstConcurrentReaders) {
  auto [os, bos] = adapter("linux");
  os->clock = 1784116800;
  const std::string first(200, 'a');  // long texts: a torn copy would show
  const std::string second(300, 'b');
  const std::string fallback = (tmp / "home").string() + "/.local/share/backup";
  constexpr int kReaders = 6;
  constexpr int kRounds = 2000;
  // Counts the six readers and the writer, so that they leave the latch together and their rounds
  // overlap.
  std::latch start(kReaders + 1);
  std::atomic<int> bad = 0;

  std::vector<std::thread> threads;
  // The thread holds a raw pointer; the adapter outlives it because the threads are joined before
  // the test ends.
  threads.emplace_back([&, bos = bos.get()] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      bos->setDataDir(i % 2 ? first : second);
      bos->setConfPath(i % 2 ? second : first);
    }
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, bos = bos.get()] {
      start.arrive_and_wait();
      long tz = 0;
      for (int i = 0; i < kRounds; ++i) {
        const auto data = bos->getDataDir();
        // A reader may run before the first write, so the starting value is accepted besides the
        // two written ones. Anything else would be a mix of two texts.
        if (data != first && data != second && data != fallback) ++bad;
        const auto conf = bos->getConfPath();
        if (conf != first && conf != second && conf != "/etc/velm.conf") ++bad;
        const long now = bos->getTzDec();
        // Zero marks a reader that has no earlier value to compare with.
        if (tz != 0 && now != tz) ++bad;
        tz = now;
      }
    });
  }
  // The count is read after the joins, when no thread can still add to it.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vclient
