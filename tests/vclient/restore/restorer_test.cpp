/*
 * Runs Restorer end to end against a backup server started by the fixture, and checks the files on
 * disk, the order of folder requests, the log, the progress datagrams and the server's own
 * restoration records. Tests first call backup(), which uploads a list of Item values and then
 * downloads the catalogue; restorer() looks entries up in that catalogue, so a restore needs a
 * finished backup before it. The walk asks for folders one by one, and several tests break one of
 * these steps to pin down whether the walk goes on or the whole restore ends with Error.
 */
#include "vclient/restore/restorer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/catalogue.hpp"
#include "testsupport/logCapture.hpp"
#include "testsupport/randomBytes.hpp"
#include "testsupport/standin/backupServerStandin.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/error.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/net/vserverApi.hpp"

namespace vclient::testing {
namespace {

namespace fs = std::filesystem;

// One entry of a backup as the client reports it: backup path, type, metadata, content.
struct Item {
  std::string path;
  std::string type = "File";
  std::string content;
  std::int64_t mode = 0644;
  std::int64_t mtime = 1600000000;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string link_dest;
};

// Keeps the Item defaults, a File of mode 0644 owned by 0:0, so tests that do not look at metadata
// name just a path and a content.
Item file(std::string path, std::string content) {
  Item i;
  i.path = std::move(path);
  i.content = std::move(content);
  return i;
}
Item folder(std::string path) {
  Item i;
  i.path = std::move(path);
  i.type = "Dir";
  i.mode = 0755;
  return i;
}

// Every entry of the real tree `root` (itself first), with what lstat tells of it.
std::vector<Item> items_of(const fs::path& root) {
  std::vector<fs::path> paths{root};
  // The iterator does not follow directory symlinks by default, so a link is listed as an entry of
  // its own and nothing behind it is added.
  for (const auto& e : fs::recursive_directory_iterator(root)) paths.push_back(e.path());
  // Directory iteration has no defined order; sorting puts a folder before its content, since its
  // path is a prefix of theirs.
  std::sort(paths.begin(), paths.end());
  std::vector<Item> out;
  for (const auto& p : paths) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    Item i;
    i.path = p.string();
    i.type = S_ISDIR(st.st_mode) ? "Dir" : S_ISLNK(st.st_mode) ? "Link" : "File";
    if (i.type == "File") i.content = read_file(p);
    if (i.type == "Link") i.link_dest = fs::read_symlink(p).string();
    // The mask drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so a mode
    // such as 04755 is compared whole.
    i.mode = st.st_mode & 07777;
    i.mtime = st.st_mtim.tv_sec;
    i.uid = st.st_uid;
    i.gid = st.st_gid;
    out.push_back(std::move(i));
  }
  return out;
}

// A UDP listener on an ephemeral loopback port, drained without waiting.
class UdpListener {
 public:
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // The port stays 0 in the zeroed address, which lets the kernel pick a free one; getsockname
    // then tells which it was, and port() hands it out in host byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpListener() { ::close(fd_); }
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The datagrams received so far, parsed.
  std::vector<Value> messages() {
    std::vector<Value> out;
    char buf[65536];
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop. The buffer
    // is larger than the biggest UDP payload, so no datagram is truncated. Because nothing waits,
    // call this after the sender is done.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      out.push_back(Value::parse(std::string(buf, static_cast<std::size_t>(n))));
    }
    return out;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The process's character type set to UTF-8 while it lives: the stand-in's tar writer turns
// member names into the locale's multibyte form, which in the "C" locale holds only ASCII.
class Utf8Locale {
 public:
  // The pointer setlocale returns may be overwritten by the next call, so the name is copied into
  // a string before the locale changes.
  Utf8Locale() : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    // A null result means the system does not have this locale; the old one then stays in force
    // and ok() lets the test stop early.
    ok_ = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  }
  ~Utf8Locale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_ = false;
};

// Members are built before the constructor body runs, so the server already exists when its
// address goes into the configuration. The body then registers a client, and the id and key it
// gets back are what later uploads and catalogue downloads identify themselves with.
class RestorerTest : public ::testing::Test {
 protected:
  RestorerTest() {
    // Must come before the first request, since the server's certificate comes from this test
    // authority. The destructor clears the setting again so that it does not leak into later tests
    // of the same process.
    set_ca_bundle(ca.bundle_path());
    config = std::make_unique<ConfigManager>("backup1", (conf / "velm.conf").string(), conf.str());
    config->set("params.server", server->host_port());
    ConnectionManager::Options options;
    // Retries call this in place of a real sleep, so a test with a failing request does not wait.
    options.retry.sleep = [](int) {};
    options.retry.trace = &traces;
    client = std::make_unique<ConnectionManager>(*config, options);
    api = std::make_unique<VServerApi>(*config, *client);
    const Value reply = client
                            ->request(Request{"PUT",
                                              "/register",
                                              {},
                                              {{"vserver-name", "machine"},
                                               {"vserver-key", "account"},
                                               {"Content-Length", "0"},
                                               {"vserver-locale", "fr"}},
                                              {}})
                            .json();
    // The second element of the registration reply carries the credentials. uid() and key() read
    // them back from the configuration, so both must be stored before backup() or synchro() is
    // called.
    config->set("params.clientid", reply[1]["uid"]);
    config->set("params.clientkey", reply[1]["crt"]);
    gui.setPort(9);  // the discard port
  }
  ~RestorerTest() override { set_ca_bundle(""); }

  std::string uid() const { return config->get("params.clientid").get<std::string>(); }
  std::string key() const { return config->get("params.clientkey").get<std::string>(); }

  // One whole backup of `items` on the stand-in, by raw uploads; returns its id.
  std::string backup(const std::vector<Item>& items, const std::vector<std::string>& deleted = {}) {
    // The order matters: start gives the backup id, metadata goes up before contents, deletions
    // follow, and the catalogue is fetched after the stop so that fid() and restorer() see this
    // backup.
    const std::string bid = api->start_backup()[2]["bid"];
    Value records = Value::array();
    for (const Item& i : items) {
      // The metadata is serialised on its own and then stored as a string inside the record, so it
      // ends up as JSON within JSON.
      Value meta{{"st_mtime", i.mtime},
                 {"acl", i.mode},
                 {"uid", i.uid},
                 {"gid", i.gid},
                 {"st_size", static_cast<std::int64_t>(i.content.size())}};
      if (i.type == "Link") meta["link_dest"] = i.link_dest;
      // Folders and links have no content to identify and send an empty sha; the loop below
      // likewise uploads bodies for files alone, each under the same hash as its record.
      records.push_back(Value{{"path", i.path},
                              {"type", i.type},
                              {"meta", json_dumps(meta)},
                              {"sha", i.type == "File" ? sha1_hex(i.content) : ""}});
    }
    upload("POST", "/meta", bid, {}, json_dumps(records));
    for (const Item& i : items) {
      if (i.type != "File") continue;
      upload("PUT", "/full", bid, {{"vserver-sha", sha1_hex(i.content)}, {"vserver-gzipped", "0"}},
             i.content);
    }
    if (!deleted.empty()) {
      Value list = Value::array();
      // fid() looks in the catalogue downloaded by the previous backup() call, because this one
      // has not synchronised yet. A path in `deleted` must therefore come from an earlier backup.
      for (const auto& path : deleted) list.push_back({{"fid", fid(path)}});
      api->deleted(bid, list);
    }
    api->stop_backup(bid);
    synchro();
    return bid;
  }
  void upload(const std::string& method, const std::string& path, const std::string& bid,
              Fields extra, std::string body) {
    Fields headers{{"vserver-uid", uid()}, {"vserver-vkey", key()}, {"vserver-bid", bid}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    // The request holds just a pointer to the body, so the buffer is a local that outlives the
    // call.
    StringBuffer buffer(std::move(body));
    client->request(Request{method, path, {}, std::move(headers), &buffer});
  }
  void synchro() {
    client->get_file("/dbm", catalogue.string(),
                     Value{{"light", 0}, {"vkey", key()}, {"uid", uid()}});
  }
  std::int64_t fid(const std::string& path) {
    const auto rows = query(catalogue, "SELECT fid FROM f WHERE path = '" + path + "'");
    EXPECT_EQ(rows.size(), 1u) << path;
    // A missing path has already failed the expectation above; -1 avoids indexing an empty result
    // and lets the test run on.
    return rows.empty() ? -1 : rows[0]["fid"].get<std::int64_t>();
  }

  Restorer restorer() {
    Restorer::Options options;
    // Sends "INPLACE" restores into the temporary folder; otherwise they would write below the
    // real root of the machine.
    options.inplace_root = (out / "inplace").string();
    options.extract.out = &printed;
    options.extract.gui = &gui;
    // The catalogue is opened through a factory, so it is read as it stands when the restorer
    // asks, including changes a test made with run_sql.
    return Restorer(
        *config, *api, [this] { return std::make_unique<Localdb>(catalogue.string()); }, options);
  }
  // The file ids of "restoring directory" lines, in order.
  std::vector<std::int64_t> requested() const {
    std::vector<std::int64_t> out;
    const std::string prefix = "restoring directory ";
    for (const auto& r : log.records()) {
      // The number follows the prefix directly: "restoring directory 12" gives 12. Other log lines
      // are passed over, and log order is kept, so the result shows the order of the walk.
      if (r.message.starts_with(prefix)) out.push_back(std::stoll(r.message.substr(prefix.size())));
    }
    return out;
  }
  // The stand-in's restorations: stopped, total, total_size.
  std::vector<Value> restorations() {
    // Reads the server's database file directly, so the checks see what reached the server rather
    // than what the client believes it sent.
    return query(state.path() / "state.db",
                 "SELECT stopped, total, total_size FROM restorations ORDER BY id");
  }

  // Declaration order is part of the setup: members are built from top to bottom and destroyed in
  // reverse. `conf` must precede `catalogue`, `ca` and `state` must precede `server`, and `api`
  // goes before the client and configuration it was given.
  TempDir conf;
  TempDir state;
  TempDir out;
  TempDir tree;
  TestCa ca;
  std::unique_ptr<BackupServerStandin> server =
      std::make_unique<BackupServerStandin>(ca, state.path());
  std::unique_ptr<ConfigManager> config;
  std::ostringstream traces;
  std::unique_ptr<ConnectionManager> client;
  std::unique_ptr<VServerApi> api;
  fs::path catalogue = conf / "backup1.db";
  GuiChannel gui;
  std::ostringstream printed;
  LogCapture log;
};

TEST_F(RestorerTest, RoundTripGivesEveryFileByteForByteWithModesTimesAndOwners) {
  // Needed for the accented names and the snowman; it must be in place before the server writes
  // its first archive.
  const Utf8Locale locale;
  ASSERT_TRUE(locale.ok());
  const fs::path root = tree / "src";
  tree.write("src/empty.txt", "");
  tree.write("src/small.txt", "small");
  tree.write("src/a/b/c/deep.bin", random_bytes(100000, 1));
  tree.write("src/a/big.bin", random_bytes(25 << 20, 2));
  tree.write("src/été/naïve ☃.txt", "non-ASCII");
  fs::create_directories(root / "vide");
  fs::create_symlink("small.txt", root / "link");
  ::chmod((root / "small.txt").c_str(), 0600);
  ::chmod((root / "a/b/c/deep.bin").c_str(), 0755);
  ::chmod((root / "a/big.bin").c_str(), 04755);
  ::chmod((root / "a/b").c_str(), 0700);
  // Giving a file to another user needs root privileges, so the test stops here without them.
  ASSERT_EQ(::chown((root / "small.txt").c_str(), 4321, 4322), 0);
  // One day after the epoch, and a time past the signed 32-bit limit (4102444800 against
  // 2147483647), so truncated or clamped times would show.
  const timespec old_time[2] = {{86400, 0}, {86400, 0}};
  const timespec future[2] = {{4102444800, 0}, {4102444800, 0}};
  ::utimensat(AT_FDCWD, (root / "empty.txt").c_str(), old_time, 0);
  ::utimensat(AT_FDCWD, (root / "a/big.bin").c_str(), future, 0);
  // Folder times are set after everything has been created, because adding an entry changes the
  // folder's own time. The empty name stands for the root itself, and names starting with "a" get
  // the old time.
  for (const char* d : {"a/b/c", "a/b", "a", "été", "vide", ""}) {
    ::utimensat(AT_FDCWD, (root / d).c_str(), d[0] == 'a' ? old_time : future, 0);
  }
  // Taken after modes, owners and times are final; this snapshot is both what is uploaded and what
  // the result is compared with.
  const std::vector<Item> items = items_of(root);
  backup(items);

  restorer().restore(root.string(), 0, (out / "dest").string());

  std::int64_t files = 0, bytes = 0;
  for (const Item& i : items) {
    SCOPED_TRACE(i.path);
    // The full backup path is kept below the destination: without its leading slash, /tmp/t/src/a
    // is looked for at dest/tmp/t/src/a.
    const fs::path restored = out / "dest" / fs::path(i.path).relative_path();
    struct stat st {};
    if (i.type == "Link") {
      // Symbolic links are recorded in the backup but not recreated by a restore, so nothing may
      // stand at that path.
      EXPECT_NE(::lstat(restored.c_str(), &st), 0);
      continue;
    }
    ASSERT_EQ(::lstat(restored.c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), i.type == "Dir");
    if (i.type == "File") {
      // Compared inside EXPECT_TRUE so that a mismatch does not print 25 MiB of binary data.
      EXPECT_TRUE(read_file(restored) == i.content);
      files += 1;
      bytes += static_cast<std::int64_t>(i.content.size());
    }
    EXPECT_EQ(st.st_mode & 07777, i.mode);
    EXPECT_EQ(st.st_mtim.tv_sec, i.mtime);
    EXPECT_EQ(st.st_uid, i.uid);
    EXPECT_EQ(st.st_gid, i.gid);
  }
  // The server stores totals as text and counts files alone: here 5 files and 0 + 5 + 100000 +
  // 26214400 + 9 = 26314414 bytes, with folders and the link left out.
  EXPECT_EQ(restorations(), (std::vector<Value>{{{"stopped", 1},
                                                 {"total", std::to_string(files)},
                                                 {"total_size", std::to_string(bytes)}}}));
}

TEST_F(RestorerTest, OlderBackupIdGivesTheOlderContent) {
  const std::string first = backup({folder("/top"), file("/top/f.txt", "old content")});
  backup({folder("/top"), file("/top/f.txt", "new content")});
  const struct {
    const char* name;
    Value bid;
    const char* content;
  } rows[] = {{"first backup", first, "old content"}, {"latest", 0, "new content"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restorer().restore("/top", row.bid, out.str());
    EXPECT_EQ(read_file(out / "top/f.txt"), row.content);
  }
}

TEST_F(RestorerTest, NonRecursiveRestoreRequestsOnlyTheEntryItself) {
  backup(
      {folder("/top"), file("/top/f.txt", "f"), folder("/top/sub"), file("/top/sub/g.txt", "g")});
  // With recursion off a single request is made. It still brings the files directly in the folder,
  // which is why f.txt arrives and counts as 1 while sub/g.txt does not.
  const auto counters = restorer().restore_fid(fid("/top"), 0, out.str(), false);
  EXPECT_EQ(requested(), (std::vector<std::int64_t>{fid("/top")}));
  EXPECT_EQ(read_file(out / "top/f.txt"), "f");
  EXPECT_FALSE(fs::exists(out / "top/sub/g.txt"));
  EXPECT_EQ(counters.total, 1);
}

TEST_F(RestorerTest, WalkSkipsDeletedSubtreesRequestsVirtualOnesAndTakesTheLastChildFirst) {
  backup({folder("/top"), folder("/top/A"), folder("/top/B"), folder("/top/C"),
          folder("/top/B/inner"), file("/top/A/a.txt", "a"), file("/top/B/inner/i.txt", "i"),
          file("/top/C/c.txt", "c")});
  // The second backup lists /top/B/inner but marks its parent /top/B as deleted, so the walk can
  // reach a live folder just by passing through a deleted one.
  backup({folder("/top"), folder("/top/A"), folder("/top/C"), folder("/top/B/inner"),
          file("/top/A/a.txt", "a"), file("/top/B/inner/i.txt", "i"), file("/top/C/c.txt", "c")},
         {"/top/B"});
  const std::int64_t top = fid("/top"), a = fid("/top/A"), b = fid("/top/B"), c = fid("/top/C"),
                     inner = fid("/top/B/inner");

  restorer().restore_fid(top, 0, (out / "deleted").string());
  // C comes before A because the last child is taken first. B is not requested, and inner, though
  // not deleted itself, is lost with it.
  EXPECT_EQ(requested(), (std::vector<std::int64_t>{top, c, a}));
  EXPECT_FALSE(fs::exists(out / "deleted/top/B/inner/i.txt"));

  // requested() reads the whole captured log, so the first walk's lines must go before the second
  // is checked.
  log.clear();
  run_sql(catalogue, "UPDATE f SET virtual = 1 WHERE path = '/top/B'");
  restorer().restore_fid(top, 0, (out / "virtual").string());
  // Once marked virtual, B is requested despite its deletion. The walk goes depth first: inner
  // follows B before A gets its turn.
  EXPECT_EQ(requested(), (std::vector<std::int64_t>{top, c, b, inner, a}));
  EXPECT_EQ(read_file(out / "virtual/top/B/inner/i.txt"), "i");
  EXPECT_EQ(read_file(out / "virtual/top/A/a.txt"), "a");
  // The stand-in sends nothing for the deleted folder: its empty archive ends its step only.
  EXPECT_NE(printed.str().find("the archive holds no member"), std::string::npos);
}

TEST_F(RestorerTest, FailingWriteOnTheThirdOfFiveFilesCountsTwoAndTheWalkGoesOn) {
  backup({folder("/x"), file("/x/f1", "1"), file("/x/f2", "22"), file("/x/f3", "333"),
          file("/x/f4", "4444"), file("/x/f5", "55555"), folder("/x/y"), file("/x/y/g", "g")});
  // A folder where f3 should go makes that write fail. f1 and f2 are already in place, while f4
  // and f5 are given up with the rest of this folder's stream.
  fs::create_directories(out / "x/f3");
  const auto counters = restorer().restore_fid(fid("/x"), 0, out.str());
  EXPECT_EQ(requested(), (std::vector<std::int64_t>{fid("/x"), fid("/x/y")}));
  EXPECT_EQ(read_file(out / "x/f2"), "22");
  EXPECT_FALSE(fs::exists(out / "x/f4"));
  EXPECT_EQ(read_file(out / "x/y/g"), "g");
  // f1, f2 and y/g were written, giving 1 + 2 + 1 = 4 bytes; the failed file adds nothing.
  EXPECT_EQ(counters.total, 3);
  EXPECT_EQ(counters.total_size, 4);
  EXPECT_EQ(restorations(),
            (std::vector<Value>{{{"stopped", 1}, {"total", "3"}, {"total_size", "4"}}}));
}

TEST_F(RestorerTest, EmptyResponseBodyEndsTheRestoreWithoutStop) {
  backup({folder("/top"), file("/top/f.txt", "f")});
  // Cutting the body at 0 bytes leaves no archive at all. Unlike a valid but empty archive, this
  // ends the whole restore, so the server's record stays open: stopped 0 and no totals.
  server->cut_next("/tarmrestore", 0);
  EXPECT_THROW(restorer().restore("/top", 0, out.str()), Error);
  EXPECT_EQ(restorations(),
            (std::vector<Value>{{{"stopped", 0}, {"total", nullptr}, {"total_size", nullptr}}}));
}

TEST_F(RestorerTest, StreamCutInAFileKeepsTheExistingFileAndTheWalkGoesOn) {
  // Random bytes hardly compress, so the cut at 300000 falls well inside this 1 MiB file rather
  // than after it.
  const std::string content = random_bytes(1 << 20, 3);
  backup({folder("/top"), file("/top/big.bin", content), folder("/top/sub"),
          file("/top/sub/s.txt", "s")});
  const std::string before = random_bytes(5000, 4);
  fs::create_directories(out / "top");
  std::ofstream(out / "top/big.bin", std::ios::binary) << before;
  server->cut_next("/tarmrestore", 300000);
  const auto counters = restorer().restore_fid(fid("/top"), 0, out.str());
  EXPECT_TRUE(read_file(out / "top/big.bin") == before);
  EXPECT_EQ(read_file(out / "top/sub/s.txt"), "s");
  // The cut affects one response; the next folder arrives whole, and its s.txt is the one file
  // counted.
  EXPECT_EQ(counters.total, 1);
  EXPECT_EQ(restorations()[0]["stopped"], 1);
}

TEST_F(RestorerTest, HostileEntriesAndPlantedLinksStayInsideTheDestination) {
  TempDir victim;
  // The backup contains a name that climbs out with "..", and the next lines place a link to
  // another folder where /top/sub should be. Neither may lead a write outside the destination, and
  // the good file next to them must still arrive.
  backup({folder("/top"), folder("/top/.."), file("/top/../escape.txt", "escaped"),
          folder("/top/sub"), file("/top/sub/s.txt", "s"), file("/top/ok.txt", "ok")});
  fs::create_directories(out / "dest/top");
  fs::create_directory_symlink(victim.path(), out / "dest/top/sub");
  restorer().restore("/top", 0, (out / "dest").string());
  EXPECT_TRUE(fs::is_empty(victim.path()));
  // Two places are checked: where "/top/../escape.txt" would land if resolved below dest, and one
  // level higher.
  EXPECT_FALSE(fs::exists(out / "dest/escape.txt"));
  EXPECT_FALSE(fs::exists(out / "escape.txt"));
  EXPECT_EQ(read_file(out / "dest/top/ok.txt"), "ok");
  EXPECT_EQ(restorations()[0]["stopped"], 1);
}

TEST_F(RestorerTest, ProgressMessagesAndLogLinesFollowTheRestoration) {
  backup({folder("/top"), file("/top/f1", "abc"), file("/top/f2", "defgh")});
  // The listener must be bound before the restore starts, or the first datagrams would be lost.
  UdpListener listener;
  gui.setPort(listener.port());
  restorer().restore_fid(fid("/top"), 0, out.str());
  const auto message = [&](const std::string& label, bool end, int percentage, int total,
                           int total_size, const std::string& bytes_human) {
    return Value{{"operation", "restore"},     {"label", label},   {"end", end},
                 {"percentage", percentage},   {"total", total},   {"total_size", total_size},
                 {"bytes_human", bytes_human}, {"pid", ::getpid()}};
  };
  // A file's message is sent before the file is counted: f1 shows zeros, and f2 shows 1 file and 3
  // bytes, the size of f1. The closing message goes back to zeros, while the server gets the real
  // total of 3 + 5 = 8 bytes.
  EXPECT_EQ(listener.messages(),
            (std::vector<Value>{
                message("Préparation restauration", false, 0, 0, 0, ""),
                message("Extraction " + out.str() + "/top/f1", false, 50, 0, 0, "0 Mo"),
                message("Extraction " + out.str() + "/top/f2", false, 50, 1, 3, "3.0 octets"),
                message("Restauration ok", true, 100, 0, 0, "")}));
  std::vector<std::string> root_lines;
  for (const auto& r : log.records()) {
    // Records of other loggers are left out, so the exact comparison below covers just the lines
    // logged under "root".
    if (r.name == "root") root_lines.push_back(r.levelname + " " + r.message);
  }
  EXPECT_EQ(root_lines,
            (std::vector<std::string>{"INFO Restore bid 0", "INFO prepare restore",
                                      "WARNING restoring directory " + std::to_string(fid("/top")),
                                      "INFO extracting top/f1", "INFO extracting top/f2",
                                      "WARNING restore ok"}));
  EXPECT_EQ(restorations()[0]["total_size"], "8");
}

TEST_F(RestorerTest, DestinationsResolveToTheirExtractionRoot) {
  const struct {
    const char* dest;
    // Results come without doubled slashes, "." parts, resolved ".." parts or a trailing slash; an
    // empty destination means the current folder, and "INPLACE" the file system root.
    const char* root;
  } rows[] = {{"INPLACE", "/"}, {"", "."},         {"out//x/./y/", "out/x/y"},
              {"a/../b", "b"},  {"/abs/", "/abs"}, {".", "."}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dest);
    EXPECT_EQ(resolve_destination(row.dest), row.root);
  }
}

TEST_F(RestorerTest, InplaceAndMissingDestinationsAreMadeWithTheirAncestors) {
  backup({folder("/home"), folder("/home/ann"), file("/home/ann/notes.txt", "notes")});
  restorer().restore("/home", 0, "INPLACE");
  EXPECT_EQ(read_file(out / "inplace/home/ann/notes.txt"), "notes");
  // Restoring a subfolder still keeps its complete backup path, so /home/ann lands in
  // new/deeper/home/ann, and none of these folders exists beforehand.
  restorer().restore("/home/ann", 0, (out / "new/deeper").string());
  EXPECT_EQ(read_file(out / "new/deeper/home/ann/notes.txt"), "notes");
}

TEST_F(RestorerTest, MissingCatalogueOrEntryEndsBeforeAnyRestoration) {
  backup({folder("/top")});
  EXPECT_THROW(restorer().restore("/nowhere", 0, out.str()), Error);
  EXPECT_THROW(restorer().restore_fid(987654, 0, out.str()), Error);
  fs::remove(catalogue);
  // The factory returns null here, as when there is no catalogue to open. Like the unknown path
  // and unknown id above, this must fail before the server is told of a restoration, hence the
  // empty record list.
  EXPECT_THROW(Restorer(*config, *api, [] { return std::unique_ptr<Localdb>(); }).restore("/top"),
               Error);
  EXPECT_TRUE(restorations().empty());
}

}  // namespace
}  // namespace vclient::testing
