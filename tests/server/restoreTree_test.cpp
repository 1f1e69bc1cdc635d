// The restore tree: a job's backups and the entries of each, read from a real catalogue.
#include "server/restoreTree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/serviceFixture.hpp"
#include "testsupport/catalogue.hpp"
#include "testsupport/testBackupServer.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient::server {
namespace {

using vclient::testing::write_catalogue;

// Asks the restore-tree route for nodes and compares the JSON with a catalogue database written
// for the test. The path in a request is a node id as earlier answers give it: none for the first
// level, bid_ with a backup and fid_ with an entry below one backup, all_ with an entry across
// backups. Most tests dispatch on a router in the process, one goes through the started service,
// and the lazy group adds a scripted backup server that supplies missing entries. catalogue() has
// to run before the first request, or the route answers 500.
const std::string kOld = "5f0000000000000000000001";
const std::string kNew = "5f0000000000000000000002";

// Two backups. /home/u holds: doc.txt (since the first), new.txt (created by the second),
// gone.txt (deleted by the second), virt (virtual, no version at all). /old is a root
// entry deleted by the second backup.
const std::string kTwoBackups =
    "INSERT INTO b VALUES ('" + kOld +
    "', '2021-03-04 05:06:07', 'ok');"
    "INSERT INTO b VALUES ('" +
    kNew +
    "', '2021-04-05 06:07:08', 'ok');"
    "INSERT INTO f (fid, pfid, path, type, virtual) VALUES (1, -1, '/home', 'Dir', 0),"
    " (2, 1, '/home/u', 'Dir', 0), (3, 2, '/home/u/doc.txt', 'File', 0),"
    " (4, 2, '/home/u/new.txt', 'File', 0), (5, 2, '/home/u/gone.txt', 'File', 0),"
    " (6, 2, '/home/u/virt', 'Dir', 1), (7, -1, '/old', 'Dir', 0);"
    "INSERT INTO v (fid, bid, type) VALUES (1, '" +
    kOld + "', 'Dir'), (2, '" + kOld +
    "', 'Dir'),"
    " (3, '" +
    kOld + "', 'File'), (4, '" + kNew + "', 'File'), (5, '" + kOld +
    "', 'File'),"
    " (5, '" +
    kNew + "', 'deleted'), (7, '" + kOld + "', 'Dir'), (7, '" + kNew + "', 'deleted');";

// Holds a router of its own with just the restore route added, so requests need no sockets until a
// test calls start().
class RestoreTreeTest : public testing::ServiceTest {
 protected:
  RestoreTreeTest() { add_restore_tree_route(router_, settings_); }

  HttpResponse answer(const std::string& path, const std::string& job = "backup1") const {
    HttpRequest request;
    request.method = "GET";
    // The path goes into the query as it is, without escaping. An empty one leaves the query out
    // altogether.
    request.target = "/jobs/" + job + "/resto_treenode/" + (path.empty() ? "" : "?path=" + path);
    return router_.dispatch(request);
  }
  Value get(const std::string& path) const {
    const HttpResponse response = answer(path);
    EXPECT_EQ(response.status, 200) << path << ": " << response.body;
    return Value::parse(response.body);
  }
  static std::vector<std::string> ids(const Value& nodes) {
    std::vector<std::string> out;
    for (const Value& node : nodes) out.push_back(node["value"]["id"]);
    return out;
  }
  void catalogue(const std::string& rows = kTwoBackups) const {
    // The file is named after the job, so these rows answer for "backup1", the default job of
    // answer().
    write_catalogue(data_dir_ / "backup1.db", rows);
  }

  RouteSettings settings_;
  Router router_{tmp_ / "static"};
};

TEST_F(RestoreTreeTest, FirstLevelListsBackupsNewestFirstThenAllVersions) {
  catalogue();
  // Dates are turned day first: 2021-04-05 becomes 05/04/2021. The -1 in all_-1 is the parent id
  // that root entries have in the catalogue.
  const Value expected = Value::parse(R"([
      {"text": "05/04/2021 06:07:08", "icon": "backup", "value": {"id": "bid_5f0000000000000000000002"},
       "state": {"openable": true, "checkable": false}},
      {"text": "04/03/2021 05:06:07", "icon": "backup", "value": {"id": "bid_5f0000000000000000000001"},
       "state": {"openable": true, "checkable": false}},
      {"text": "Toutes versions", "icon": "backup", "value": {"id": "all_-1"},
       "state": {"openable": true, "checkable": false}}])");
  for (const char* path : {"", "/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path), expected);
  }
}

TEST_F(RestoreTreeTest, CatalogueWithoutBackupsShowsOnlyAllVersions) {
  catalogue("");
  EXPECT_EQ(ids(get("")), std::vector<std::string>{"all_-1"});
}

TEST_F(RestoreTreeTest, RootEntriesAreListedUnderEveryBackup) {
  catalogue();
  for (const std::string& bid : {kOld, kNew}) {
    SCOPED_TRACE(bid);
    // /old (fid 7) appears under the second backup too, although that backup deleted it: the root
    // level is not filtered by backup, unlike the levels below.
    EXPECT_EQ(ids(get("bid_" + bid)),
              (std::vector<std::string>{"bid_" + bid + "/fid_1", "bid_" + bid + "/fid_7"}));
    // An fid_ without a number means the root level.
    EXPECT_EQ(ids(get("bid_" + bid + "/fid_")), ids(get("bid_" + bid)));
  }
}

TEST_F(RestoreTreeTest, ChildrenAreThoseThatExistedAtTheBackup) {
  catalogue();
  // new.txt is missing because its first version belongs to the later backup; virt is listed
  // without any version.
  EXPECT_EQ(ids(get("bid_" + kOld + "/fid_2")),
            (std::vector<std::string>{"bid_" + kOld + "/fid_3", "bid_" + kOld + "/fid_5",
                                      "bid_" + kOld + "/fid_6"}));
  // doc.txt has no version row for this backup, so its earlier one still counts, while the
  // deletion of gone.txt takes it out.
  EXPECT_EQ(ids(get("bid_" + kNew + "/fid_2")),
            (std::vector<std::string>{"bid_" + kNew + "/fid_3", "bid_" + kNew + "/fid_4",
                                      "bid_" + kNew + "/fid_6"}));
}

TEST_F(RestoreTreeTest, EntryNodesCarryNameTypeFullPathAndTheBackupsDate) {
  catalogue();
  const Value nodes = get("bid_" + kOld + "/fid_2");
  // The label's date has dashes where the first level has slashes. The type File serves as the
  // icon unchanged, while Dir becomes "folder", as the virtual entry below shows.
  EXPECT_EQ(nodes[0], Value::parse(R"({"text": "doc.txt", "icon": "File",
      "labels": {"fullpath": "/home/u/doc.txt", "date": "04-03-2021 05:06:07"},
      "value": {"id": "bid_5f0000000000000000000001/fid_3"},
      "state": {"openable": false, "checkable": true}})"));
  EXPECT_EQ(nodes[2]["icon"], "folder");
  EXPECT_EQ(nodes[2]["state"]["openable"], true);
}

TEST_F(RestoreTreeTest, IdsOfNoKnownFormAnswerNull) {
  catalogue();
  // get() also demands status 200, so an unknown form is a normal answer with a JSON null. fid_3x
  // shows that a number with trailing characters is not read as 3.
  for (const std::string& path : std::vector<std::string>{
           "word", "bid_", "bid_short/fid_3", "bid_" + kOld + "/xyz", "bid_" + kOld + "/fid_abc",
           "bid_" + kOld + "/fid_3x", "bid_5f00000000/fid_12345678901", "all_", "all_x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path), nullptr);
  }
}

TEST_F(RestoreTreeTest, UnknownBackupFailsOnlyWhenThereIsAnEntryToDate) {
  catalogue();
  // Well formed with 24 characters, but without a row in the catalogue. Listing the root needs the
  // backup's date for the labels and fails; fid_3 is a file without children, so no date is needed
  // and the list is empty.
  const std::string stale = "bid_" + std::string(24, '9');
  EXPECT_EQ(answer(stale).status, 500);
  EXPECT_EQ(get(stale + "/fid_3"), Value::array());
}

TEST_F(RestoreTreeTest, JobWithoutCatalogueFails) { EXPECT_EQ(answer("").status, 500); }

TEST_F(RestoreTreeTest, AllVersionsShowEachEntryAtItsNewestStateAndDropThoseNeverKept) {
  // Entry 8 has a single version, a deletion, so there is no state of it to show.
  catalogue(
      kTwoBackups +
      "INSERT INTO f (fid, pfid, path, type, virtual) VALUES (8, 2, '/home/u/never', 'File', 0);"
      "INSERT INTO v (fid, bid, type) VALUES (8, '" +
      kOld + "', 'deleted');");
  // /home was never deleted and is shown at the newest backup, though its version row is from the
  // first. /old is shown at the first, the last backup that still had it.
  EXPECT_EQ(ids(get("all_-1")),
            (std::vector<std::string>{"bid_" + kNew + "/fid_1", "bid_" + kOld + "/fid_7"}));
  const Value children = get("all_2");
  // The order follows the names doc, gone, new, virt and not the fids.
  EXPECT_EQ(ids(children),
            (std::vector<std::string>{"bid_" + kNew + "/fid_3", "bid_" + kOld + "/fid_5",
                                      "bid_" + kNew + "/fid_4", "bid_" + kNew + "/fid_6"}));
  EXPECT_EQ(children[1]["labels"]["date"], "04-03-2021 05:06:07");
  EXPECT_EQ(get("all_3"), Value::array());
}

TEST_F(RestoreTreeTest, ServiceAnswersTheTree) {
  catalogue();
  start();
  EXPECT_EQ(json("GET", "/jobs/backup1/resto_treenode/?path=word"), nullptr);
  EXPECT_EQ(json("GET", "/jobs/backup1/resto_treenode/").size(), 3u);
}

// Lazy loading against a scripted backup server: /home/u is not loaded yet.
class LazyRestoreTreeTest : public RestoreTreeTest {
 protected:
  LazyRestoreTreeTest() {
    set_ca_bundle(ca_.bundle_path());
    // Clears the loaded flag of /home/u, the state in which a listing with lazy loading has to ask
    // the server.
    catalogue(kTwoBackups + "UPDATE f SET loaded = 0 WHERE fid = 2;");
    server_.set_handler([](const vclient::testing::RecordedRequest& r)
                            -> std::optional<vclient::testing::Reply> {
      if (r.path() != "/dbm-part") return std::nullopt;
      // The reply is a list of SQL statements with rows of values for their placeholders. The
      // first writes row 2 anew and adds fid 9; the flag is set after that, because replacing a
      // row resets columns it does not name.
      const Value merge = Value::array(
          {{{"sql",
             "INSERT OR REPLACE INTO f (fid, pfid, path, type, virtual) VALUES (?, ?, ?, ?, 1)"},
            {"data", Value::array({{2, 1, "/home/u", "Dir"}, {9, 2, "/home/u/fetched", "Dir"}})}},
           {{"sql", "UPDATE f SET loaded = 1 WHERE fid = ?"}, {"data", Value::array({{2}})}}});
      return vclient::testing::Reply::json(merge.dump());
    });
  }
  // Runs before ca_ is destroyed, so the setting no longer points to this fixture's bundle.
  ~LazyRestoreTreeTest() override { set_ca_bundle(""); }

  // The tests differ in the lazy value alone; the configuration is saved before the request so
  // that the route can find it.
  void configure(int lazy) const {
    auto config = store();
    config->set("params.server", server_.host_port());
    config->set("params.clientid", 77);
    config->set("params.clientkey", "k3y");
    config->set("params.lazy_loading", lazy);
    config->save();
  }

  vclient::testing::TestCa ca_;
  // Declared after ca_, from which it is built.
  vclient::testing::TestBackupServer server_{ca_};
};

TEST_F(LazyRestoreTreeTest, WithoutLazyLoadingTheServerIsNeverAsked) {
  configure(0);
  EXPECT_EQ(ids(get("bid_" + kOld + "/fid_2")).size(), 3u);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LazyRestoreTreeTest, UnloadedFolderIsFetchedAndMerged) {
  configure(1);
  const auto listed = ids(get("bid_" + kOld + "/fid_2"));
  // An assertion that ends the test, because the next line reads the first request.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].path(), "/dbm-part");
  // The fetched entry has no version row; it is listed because the merge stores it as virtual.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "bid_" + kOld + "/fid_9"), listed.end());
  // Merged for good: the next listing asks nothing more.
  (void)get("bid_" + kOld + "/fid_2");
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace vclient::server
