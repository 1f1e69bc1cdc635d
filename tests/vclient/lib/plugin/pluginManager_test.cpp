/*
 * Installs small test libraries as plug-ins and checks which ones PluginManager accepts, when it
 * loads them and how hooks reach them. Constructing a manager scans the folder, so installing and
 * changing permissions come first, except where a change after the scan is the point. Libraries
 * are opened later, as a round of hooks or a loop reaches them, and each records its calls in a
 * trace that can be read while it stays loaded. A refusal during the scan is a logged warning; a
 * failing load or hook raises PluginError and ends the round.
 */
#include "vclient/lib/plugin/pluginManager.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "vclient/files/velmFileInfo.hpp"

namespace vclient {
namespace {

namespace fs = std::filesystem;

class PluginManagerTest : public ::testing::Test {
 protected:
  PluginManagerTest() {
    fs::create_directory(plugins_dir);
    // Set explicitly because the umask shapes the mode of a new folder, and a folder writable by
    // its group would get the plug-ins refused.
    fs::permissions(plugins_dir, fs::perms(0755));
  }

  // Installs the test plug-in `variant` as the plug-in `name`; returns its library path.
  fs::path install(const std::string& name, const std::string& variant) {
    const fs::path folder = plugins_dir / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path library = folder / kPluginEntryModule;
    // Each plug-in gets its own copy, because the loader treats one file opened twice as one
    // library, and two plug-ins would then share a trace.
    fs::copy_file(fs::path(VCLIENT_TEST_PLUGIN_DIR) / ("libtestplugin_" + variant + ".so"), library);
    fs::permissions(library, fs::perms(0755));
    return library;
  }

  // The trace of the test plug-in at `library` while a manager holds it open.
  static std::string trace(const fs::path& library) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so looking at the trace
    // never loads it. The handle adds a reference, which dlclose gives back.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return "<not loaded>";
    auto fn = reinterpret_cast<const char* (*)()>(::dlsym(handle, "test_plugin_trace"));
    // The text is copied into a string before dlclose, as the original belongs to the library.
    std::string text = fn ? fn() : "<no trace>";
    ::dlclose(handle);
    return text;
  }

  static std::vector<std::string> names(PluginManager& manager) {
    std::vector<std::string> out;
    for (const auto& entry : manager.plugins()) out.push_back(entry.name);
    return out;
  }

  // The plug-ins folder's names in the order of its listing.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    // The order of a directory listing is not defined, so expectations are built from it instead
    // of from sorted names.
    for (const auto& e : fs::directory_iterator(plugins_dir)) out.push_back(e.path().filename());
    return out;
  }

  testing::TempDir dir;
  fs::path plugins_dir = dir / "plugins";
  Value context = Value::parse(R"({"jobid": "backup1"})");
};

TEST_F(PluginManagerTest, NoPluginsFolderMeansNoPlugins) {
  testing::LogCapture capture;
  // A missing folder is a normal state: no plug-ins, no warning, and hooks that do nothing.
  PluginManager manager(dir / "absent");
  EXPECT_TRUE(manager.plugins().empty());
  EXPECT_TRUE(manager.begin() == manager.end());
  EXPECT_NO_THROW(manager.on_start_server());
  EXPECT_NO_THROW(manager.on_start_backup(context));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(PluginManagerTest, PlainFilesAndFoldersWithoutTheEntryModuleAreNoPlugins) {
  dir.write("plugins/readme.txt", "x");
  dir.write("plugins/python/MainModule.py", "x");
  // The entry module's name is compared with its case, so this one does not count.
  dir.write("plugins/lower/mainmodule.so", "x");
  fs::create_directory(plugins_dir / "empty");
  PluginManager manager(plugins_dir);
  EXPECT_TRUE(manager.plugins().empty());
}

TEST_F(PluginManagerTest, PluginsComeInListingOrderEachFromItsOwnFolder) {
  const auto a = install("alpha", "full");
  const auto b = install(".hidden", "full");
  // A link to a folder counts as a plug-in of its own, under the link's name; a name beginning
  // with a dot counts as well.
  fs::create_directory_symlink(plugins_dir / "alpha", plugins_dir / "linked");
  PluginManager manager(plugins_dir);
  EXPECT_EQ(names(manager), listing());
  std::vector<std::string> yielded;
  for (Plugin& p : manager) yielded.push_back(p.name());
  EXPECT_EQ(yielded, listing());
  EXPECT_EQ(trace(b), "load");
  EXPECT_EQ(manager.plugins()[0].info.filename(), kPluginEntryModule);
}

TEST_F(PluginManagerTest, PluginWithOnlyOnFileSeesEveryItemWithTheContext) {
  const auto lib = install("files", "onfile");
  PluginManager manager(plugins_dir);
  manager.on_start_backup(context);
  manager.on_file(Value::parse(R"({"path": "/home/a.txt", "type": "File"})"), context);
  manager.on_file(Value::parse(R"({"path": "/home/d", "type": "Dir"})"), context);
  manager.on_stop_backup(context);
  // The start and stop hooks left nothing in the trace: this variant does not define them, and
  // they are skipped without an error.
  EXPECT_EQ(trace(lib), R"(file(/home/a.txt,File,"backup1");file(/home/d,Dir,"backup1"))");
  EXPECT_EQ(context["files_seen"], 2);  // the plug-in writes to the run context
}

TEST_F(PluginManagerTest, FileItemReachesTheHookByItsFields) {
  const auto lib = install("files", "onfile");
  const auto file = dir.write("data/a b.txt", "content");
  VelmFileInfo item("File", file.string());
  // The item overload of on_file passes these three fields, so a plug-in sees the same kind of
  // value as in the tests that build it by hand.
  EXPECT_EQ(plugin_file_fields(item),
            (Value{{"path", file.string()}, {"bpath", item.getbpath()}, {"type", "File"}}));
  PluginManager manager(plugins_dir);
  manager.on_file(item, context);
  EXPECT_EQ(trace(lib), "file(" + file.string() + R"(,File,"backup1"))");
}

TEST_F(PluginManagerTest, PluginLoadRunsAtEveryIterationOnOneOpenLibrary) {
  const auto lib = install("full", "full");
  PluginManager manager(plugins_dir);
  manager.on_start_server();
  manager.on_start_backup(context);
  manager.on_file(Value::parse(R"({"path": "/x", "type": "Link"})"), context);
  manager.on_stop_backup(context);
  // One trace throughout: the library stayed open while plugin_load ran four times.
  EXPECT_EQ(trace(lib),
            R"(load;start_server(none);load;start_backup("backup1");load;file(/x,Link,"backup1");)"
            R"(load;stop_backup("backup1"))");
}

TEST_F(PluginManagerTest, OnlyPluginsDefiningAHookAreCalled) {
  const auto full = install("full", "full");
  const auto files = install("files", "onfile");
  PluginManager manager(plugins_dir);
  manager.on_stop_backup(context);
  EXPECT_EQ(trace(full), R"(load;stop_backup("backup1"))");
  // An empty trace differs from "<not loaded>": the library was opened, but none of its functions
  // that record a call ran.
  EXPECT_EQ(trace(files), "");
}

TEST_F(PluginManagerTest, FailingHookIsRaisedWithItsMessage) {
  install("strict", "failing");
  PluginManager manager(plugins_dir);
  try {
    manager.on_file(Value::parse(R"({"path": "/etc/shadow", "type": "File"})"), context);
    ADD_FAILURE() << "no error";
  } catch (const PluginError& e) {
    // A message from the plug-in is put after the hook's name; the second case below has none, and
    // the numeric status takes its place.
    EXPECT_STREQ(e.what(), "plugin strict: on_file failed: refused /etc/shadow");
  }
  try {
    manager.on_start_backup(context);
    ADD_FAILURE() << "no error";
  } catch (const PluginError& e) {
    EXPECT_STREQ(e.what(), "plugin strict: on_start_backup failed with status 2");
  }
  EXPECT_NO_THROW(manager.on_stop_backup(context));  // the manager is still usable
}

TEST_F(PluginManagerTest, FailureEndsTheRoundAfterEarlierPluginsRan) {
  const auto good = install("good", "full");
  install("strict", "failing");
  PluginManager manager(plugins_dir);
  // The outcome depends on the listing order. If "strict" comes first, the round ends before
  // "good" is even opened, which also shows that libraries are loaded one by one during the round.
  const bool good_first = names(manager).front() == "good";
  EXPECT_THROW(manager.on_file(Value::parse(R"({"path": "/a", "type": "File"})"), context),
               PluginError);
  EXPECT_EQ(trace(good), good_first ? R"(load;file(/a,File,"backup1"))" : "<not loaded>");
}

TEST_F(PluginManagerTest, LoadFailuresEndTheIterationAndCanBeRetried) {
  const auto good = install("good", "full");
  // The scan accepts this file, since it does not look at the content; the error appears only when
  // the library is opened.
  dir.write("plugins/broken/MainModule.so", "not a shared library");
  PluginManager manager(plugins_dir);
  ASSERT_EQ(manager.plugins().size(), 2u);
  const bool good_first = names(manager).front() == "good";
  // The second round shows that a failed load is not remembered: it is tried again and fails in
  // the same way.
  for (int round = 0; round < 2; ++round) {
    try {
      manager.on_start_server();
      ADD_FAILURE() << "no error";
    } catch (const PluginError& e) {
      // The rest of the message comes from the system's loader, so only the beginning is compared.
      EXPECT_EQ(std::string(e.what()).rfind("plugin broken: cannot load ", 0), 0u) << e.what();
    }
  }
  // If "good" is listed first it runs in both rounds, and its single trace shows that its library
  // stayed open in between.
  EXPECT_EQ(trace(good), good_first ? "load;start_server(none);load;start_server(none)" : "<not loaded>");
}

TEST_F(PluginManagerTest, FailingPluginLoadIsALoadFailure) {
  const auto lib = install("moody", "loadfail");
  PluginManager manager(plugins_dir);
  EXPECT_THROW(manager.on_start_backup(context), PluginError);
  try {
    // A plain loop loads the plug-ins just as a hook does, so an empty body is enough to meet the
    // error.
    for ([[maybe_unused]] Plugin& p : manager) {
    }
    ADD_FAILURE() << "no error";
  } catch (const PluginError& e) {
    EXPECT_STREQ(e.what(), "plugin moody: plugin_load failed: not today");
  }
  // One entry for the hook and one for the loop: each attempt calls plugin_load again, on a
  // library that stays open after the failure.
  EXPECT_EQ(trace(lib), "load;load");
}

TEST_F(PluginManagerTest, FolderThatCannotBeExaminedEndsTheScan) {
  install("p1", "onfile");
  install("p2", "onfile");
  install("p3", "onfile");
  fs::create_symlink("loop", plugins_dir / "loop");  // examining it fails (ELOOP)
  // Plug-ins listed before the link are kept and those after it are dropped, so anything from none
  // to three names may be expected.
  std::vector<std::string> expected;
  for (const auto& name : listing()) {
    if (name == "loop") break;
    expected.push_back(name);
  }
  PluginManager manager(plugins_dir);
  EXPECT_EQ(names(manager), expected);
}

TEST_F(PluginManagerTest, UnsafePluginsAreRefusedWithOneWarningEach) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& library)> spoil;
  };
  // Giving a file to user 4321 needs root rights, and these cases expect the tests to run under
  // another user id. A failed ASSERT inside a lambda leaves only that lambda.
  const Case cases[] = {
      {"WorldWritableFolder", [](auto& folder, auto&) { fs::permissions(folder, fs::perms(0777)); }},
      {"WorldWritableLibrary", [](auto&, auto& lib) { fs::permissions(lib, fs::perms(0757)); }},
      {"LibraryOfAnotherUser", [](auto&, auto& lib) { ASSERT_EQ(::chown(lib.c_str(), 4321, 4321), 0); }},
      {"FolderOfAnotherUser", [](auto& folder, auto&) { ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0); }},
      {"WorldWritablePluginsFolder", [this](auto&, auto&) { fs::permissions(plugins_dir, fs::perms(0777)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case so that modes and owners set by the one before do not
    // carry over.
    fs::remove_all(plugins_dir);
    fs::create_directory(plugins_dir);
    fs::permissions(plugins_dir, fs::perms(0755));
    const auto lib = install("bad", "full");
    install("fine", "onfile");
    c.spoil(lib.parent_path(), lib);
    testing::LogCapture capture;
    PluginManager manager(plugins_dir);
    const bool all_refused = std::string(c.name) == "WorldWritablePluginsFolder";
    EXPECT_EQ(names(manager), all_refused ? std::vector<std::string>{} : std::vector<std::string>{"fine"});
    const auto lines = capture.lines();
    // A plug-ins folder that others can write to costs both plug-ins their place, with one warning
    // for each; otherwise only "bad" is named.
    ASSERT_EQ(lines.size(), all_refused ? 2u : 1u);
    if (!all_refused) {
      EXPECT_EQ(lines[0].rfind("WARNING PluginManager: plugin bad refused: ", 0), 0u) << lines[0];
    }
    // Refusal must also hold later: a full round of hooks may not open the library after all.
    manager.on_start_server();
    EXPECT_EQ(trace(lib), "<not loaded>");
  }
}

TEST_F(PluginManagerTest, LibrarySwappedAfterTheScanIsNotTheOneLoaded) {
  const auto lib = install("swapped", "full");
  const fs::path checked = dir / "checked.so";  // a second name for the file that was checked
  // A hard link is the same file under another name, so it still leads to the scanned library once
  // the first name is taken over.
  fs::create_hard_link(lib, checked);
  PluginManager manager(plugins_dir);
  const fs::path other = lib.parent_path() / "other.so";
  fs::copy_file(fs::path(VCLIENT_TEST_PLUGIN_DIR) / "libtestplugin_onfile.so", other);
  fs::permissions(other, fs::perms(0755));
  // The rename puts another file under the library's name in one step, without touching the bytes
  // of the old one.
  fs::rename(other, lib);
  manager.on_start_server();
  // The loader recognises a library by its file, not by its path, so the first name now counts as
  // not loaded although the plug-in runs.
  EXPECT_EQ(trace(checked), "load;start_server(none)");
  EXPECT_EQ(trace(lib), "<not loaded>");
}

// The libraries of managers that came and went must not stand in for the plug-ins found later.
struct GoneLibrary {
  const char* name;
  bool kept_by_another_manager;  // a second manager still holds the library
  bool cannot_unload;            // the loader may not unload it (as C++ unique symbols do)
};

// GoogleTest finds this by argument type and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const GoneLibrary& c, std::ostream* out) { *out << c.name; }

class GoneLibraryTest : public PluginManagerTest, public ::testing::WithParamInterface<GoneLibrary> {};

TEST_P(GoneLibraryTest, NeverStandsInForALaterPlugin) {
  const auto gone = install("gone", "full");
  auto first = std::make_unique<PluginManager>(plugins_dir);
  auto second = std::make_unique<PluginManager>(plugins_dir);
  first->on_start_server();
  second->on_start_server();
  if (GetParam().cannot_unload) {
    // With RTLD_NOLOAD this only marks the library that is already open; RTLD_NODELETE then keeps
    // it in memory even after the last dlclose.
    void* handle = ::dlopen(gone.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    ASSERT_NE(handle, nullptr);
    ::dlclose(handle);
  }
  // With one manager gone the library is still held by the second or by the mark above, which is
  // the state each case needs.
  first.reset();
  if (!GetParam().kept_by_another_manager) second.reset();
  // Deleting the old files frees their inode numbers, and the file system may give them to new
  // ones. A loader that compares device and inode could then take a new library for the one still
  // loaded.
  fs::remove_all(plugins_dir);
  fs::create_directory(plugins_dir);
  fs::permissions(plugins_dir, fs::perms(0755));
  std::vector<fs::path> libs;
  // Several new libraries make it likelier that one of them receives the old inode number.
  for (const char* name : {"a", "b", "c", "d"}) libs.push_back(install(name, "onfile"));
  PluginManager later(plugins_dir);
  later.on_file(Value::parse(R"({"path": "/f", "type": "File"})"), context);
  // The old library is the "full" variant, so its trace would contain "load" entries that are
  // absent here.
  for (const auto& lib : libs) EXPECT_EQ(trace(lib), R"(file(/f,File,"backup1"))") << lib;
  // Each of the four plug-ins adds one to the counter in the shared context.
  EXPECT_EQ(context["files_seen"], 4);
}

INSTANTIATE_TEST_SUITE_P(Load, GoneLibraryTest,
                         ::testing::Values(GoneLibrary{"StillHeldByAnotherManager", true, false},
                                           GoneLibrary{"ThatCannotBeUnloaded", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plug-in "bad" next to a plug-in "fine", and one change to the folders or files that lead
// to them.
struct TrustCase {
  const char* name;
  // The temporary folder above the plugins folder, the plugins folder, the folder of "bad"
  // and its library.
  std::function<void(const fs::path& top, const fs::path& plugins, const fs::path& folder, const fs::path& library)>
      change;
  std::vector<std::string> accepted;  // sorted
  const char* reason;                 // in each warning; nullptr: no warning
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

class PluginTrustTest : public PluginManagerTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(PluginTrustTest, EachRefusedPluginGetsOneWarningAndIsNeverLoaded) {
  const auto lib = install("bad", "full");
  install("fine", "onfile");
  // The change is made between installing and scanning, so the manager meets it at its first look.
  GetParam().change(dir.path(), plugins_dir, lib.parent_path(), lib);
  testing::LogCapture capture;
  PluginManager manager(plugins_dir);
  auto accepted = names(manager);
  // The scan follows the listing order, which is not defined, while the expected names are sorted.
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(accepted, GetParam().accepted);
  const auto lines = capture.lines();
  // Two plug-ins are installed, so one accepted leaves one warning and none accepted leaves two.
  EXPECT_EQ(lines.size(), GetParam().reason ? 2 - accepted.size() : 0u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.rfind("WARNING PluginManager: plugin ", 0), 0u) << line;
    EXPECT_NE(line.find(GetParam().reason), std::string::npos) << line;
  }
  manager.on_start_server();
  const bool bad_accepted = std::find(accepted.begin(), accepted.end(), "bad") != accepted.end();
  // A trace with "load" also proves the accepting cases: the plug-in was not just listed but
  // opened and called.
  EXPECT_EQ(trace(lib), bad_accepted ? "load;start_server(none)" : "<not loaded>");
  fs::permissions(dir.path(), fs::perms(0700));  // let the temporary folder go
}

const std::vector<std::string> kOnlyFine{"fine"};
const std::vector<std::string> kNone{};
// Belongs to the sticky case: there everybody may create files in the folder above, but users
// cannot rename or remove entries that others own, so both plug-ins are accepted.
const std::vector<std::string> kBoth{"bad", "fine"};

// The lambda at the end turns each case's name into part of the test name, so names may hold only
// letters and digits. Besides the plug-in's own folder and library, the cases change the folders
// above them, since whoever can write there could replace what lies below.
INSTANTIATE_TEST_SUITE_P(
    Scan, PluginTrustTest,
    ::testing::Values(
        TrustCase{"GroupWritableFolder", [](auto&, auto&, auto& folder, auto&) { fs::permissions(folder, fs::perms(0775)); },
                  kOnlyFine, "can be written by its group"},
        TrustCase{"GroupWritableLibrary", [](auto&, auto&, auto&, auto& lib) { fs::permissions(lib, fs::perms(0775)); },
                  kOnlyFine, "can be written by its group"},
        TrustCase{"GroupWritablePluginsFolder",
                  [](auto&, auto& plugins, auto&, auto&) { fs::permissions(plugins, fs::perms(0775)); }, kNone,
                  "can be written by its group"},
        TrustCase{"GroupWritableFolderAbove", [](auto& top, auto&, auto&, auto&) { fs::permissions(top, fs::perms(0770)); },
                  kNone, "can be written by its group"},
        TrustCase{"WorldWritableFolderAbove", [](auto& top, auto&, auto&, auto&) { fs::permissions(top, fs::perms(0777)); },
                  kNone, "can be written by others"},
        TrustCase{"FolderAboveOfAnotherUser",
                  [](auto& top, auto&, auto&, auto&) { ASSERT_EQ(::chown(top.c_str(), 4321, 4321), 0); }, kNone,
                  "is owned by user 4321"},
        TrustCase{"LinkedFolderBelowAGroupWritableFolder",
                  [](auto& top, auto&, auto& folder, auto& lib) {
                    // The folder "real" itself has mode 0755 and only "shared" above it is
                    // writable by its group, so the case is caught only if the folders above the
                    // link's target are examined too.
                    const fs::path real = top / "shared" / "real";
                    fs::create_directories(real);
                    fs::permissions(top / "shared", fs::perms(0775));
                    fs::permissions(real, fs::perms(0755));
                    fs::copy_file(lib, real / kPluginEntryModule);
                    // The library has to be copied before this, as it lies in the folder being
                    // removed. The link then takes the folder's name, so the path in `lib` leads
                    // to the copy.
                    fs::remove_all(folder);
                    fs::create_directory_symlink(real, folder);
                  },
                  kOnlyFine, "can be written by its group"},
        TrustCase{"StickyWorldWritableFolderAbove",
                  [](auto& top, auto&, auto&, auto&) { fs::permissions(top, fs::perms(01777)); }, kBoth, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vclient
