// Whole update runs against nginx on loopback: first install, the one-request unchanged
// run, a corrupt object, upgrades with removals, create-only entries, store seeding, the
// refusal of a foreign folder, symlink repair after a failure and self-update detection; the
// install's own state folder, the cap on an object's size and the free-space check.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <regex>
#include <set>

#include "platform/unique_fd.hpp"
#include "support/fault_server.hpp"
#include "support/process.hpp"
#include "support/release_fixture.hpp"
#include "support/test_pki.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/hash.hpp"
#include "update-client/http_source.hpp"

namespace update_client {
void PrintTo(const KeptFolder& kept, std::ostream* out) { *out << kept.path << " (" << kept.files << " kept)"; }
}  // namespace update_client

namespace {

using namespace update_client;
using update_test::put;
using update_test::slurp;
using update_test::snapshot;
namespace fs = std::filesystem;

std::string display(const std::expected<UpdateReport, UpdateError>& r) {
  return r ? std::string("success") : update_error_display(r.error());
}

// A small suite-shaped release: programs, a library with its link, an empty folder, two
// files with the same content and a settings file the user owns.
void make_suite(const fs::path& src, const std::string& version) {
  put(src / "pocklet-tessarine", "launcher " + version, true);
  put(src / "Glimvale/pocklet-sync", "sync " + version, true);
  put(src / "Glimvale/quenby.ini", "[sync]\nhost = example\n");
  put(src / "Update/renewbox", "renewbox " + version, true);
  put(src / "Vrel2/vrel2", "vrel2", true);
  put(src / "lib/libpocklet.so.1", "library " + version);
  fs::create_symlink("libpocklet.so.1", src / "lib/libpocklet.so");
  fs::create_directories(src / "share/empty");
  put(src / "share/a.txt", "same bytes");
  put(src / "share/b.txt", "same bytes");
}

std::vector<std::string> object_requests(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.starts_with("/objects/")) out.push_back(r);
  }
  return out;
}

TEST(UpdateRun, FirstRunInstallsEverythingAndAnUnchangedRunMakesOneRequest) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  ReleaseOptions options;
  options.create_only = {"Glimvale/quenby.ini"};
  Manifest release = f.publish(options);

  std::vector<ProgressEvent> events;
  auto report = f.run(&events);
  ASSERT_TRUE(report.has_value()) << display(report);
  EXPECT_EQ(report->version, release.version_hash);
  EXPECT_FALSE(report->previous.has_value());
  EXPECT_FALSE(report->up_to_date);
  EXPECT_FALSE(report->self_updated);
  // Every entry planned, plus the one link the link pass found in order (0 recreated).
  EXPECT_EQ(report->applied, release.entries.size());

  // The tree is the release, modes included; b3sum agrees with every file's hash.
  EXPECT_EQ(snapshot(f.root()), snapshot(f.source()));
  for (const Entry& e : release.entries) {
    if (e.kind != EntryKind::File) continue;
    auto b3 = update_test::run_capture({"b3sum", "--no-names", (f.root() / e.path).string()});
    EXPECT_EQ(b3.out.substr(0, 64), hash_to_hex(*e.object_hash)) << e.path;
  }
  EXPECT_EQ(update_test::slurp(f.state() / "installed.json"), *write_manifest_json(release));
  EXPECT_FALSE(fs::exists(f.state() / "sweep-pending"));

  // Events: Started first, Applying once after every object, Finished last; the shared
  // content is one object.
  ASSERT_GE(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Started>(events.front()));
  EXPECT_TRUE(std::holds_alternative<Finished>(events.back()));
  EXPECT_TRUE(std::holds_alternative<Applying>(events[events.size() - 2]));
  const auto& last_download = std::get<Downloading>(events[events.size() - 3]);
  EXPECT_EQ(last_download.objects_total, 7u);
  EXPECT_EQ(last_download.objects_done, 7u);
  EXPECT_EQ(last_download.bytes_done, last_download.bytes_total);
  auto requests = f.nginx().requests();
  EXPECT_EQ(object_requests(requests).size(), 7u);
  EXPECT_EQ(requests.size(), 9u);  // current, manifest, 7 objects

  // Unchanged release: exactly one request, no manifest, nothing hashed.
  f.nginx().clear_log();
  events.clear();
  auto again = f.run(&events);
  ASSERT_TRUE(again.has_value()) << display(again);
  EXPECT_TRUE(again->up_to_date);
  EXPECT_EQ(again->applied, 0u);
  EXPECT_EQ(again->previous, release.version_hash);
  EXPECT_EQ(f.nginx().requests(), std::vector<std::string>{"/" + std::string(platform_name(build_platform())) + "/current"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<UpToDate>(events[1]));

  // A broken link is repaired by the unchanged run and counted.
  fs::remove(f.root() / "lib/libpocklet.so");
  auto repaired = f.run();
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->applied, 1u);
  EXPECT_EQ(fs::read_symlink(f.root() / "lib/libpocklet.so"), "libpocklet.so.1");
}

TEST(UpdateRun, AWrongObjectIsRefusedAndTheTreeStaysAsItWas) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  Manifest first = f.publish();
  ASSERT_TRUE(f.run().has_value());
  auto before = snapshot(f.root());
  std::string record = slurp(f.state() / "installed.json");

  put(f.source() / "pocklet-tessarine", "launcher 2", true);
  put(f.source() / "Update/renewbox", "renewbox 2", true);
  put(f.source() / "Update/new/notes.txt", "in a new folder");
  Manifest second = f.publish();
  // The service serves other bytes under the new launcher's name.
  const Entry& launcher = *std::find_if(second.entries.begin(), second.entries.end(),
                                        [](const Entry& e) { return e.path == "pocklet-tessarine"; });
  fs::path served = f.site() / "objects" / hash_to_hex(*launcher.object_hash);
  put(served, "launcher X");  // same length, other bytes
  auto b3 = update_test::run_capture({"b3sum", "--no-names", served.string()});

  auto failed = f.run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(update_error_display(failed.error()),
            fmt::format("hash mismatch for object {}: got {}", hash_to_hex(*launcher.object_hash), b3.out.substr(0, 64)));
  EXPECT_EQ(snapshot(f.root()), before);
  EXPECT_EQ(slurp(f.state() / "installed.json"), record);
  EXPECT_TRUE(fs::exists(f.state() / "sweep-pending"));

  // Once the service is mended the next run finishes; the object it fetched before the
  // failure is not fetched again.
  put(served, "launcher 2", true);
  f.nginx().clear_log();
  auto mended = f.run();
  ASSERT_TRUE(mended.has_value()) << display(mended);
  EXPECT_EQ(object_requests(f.nginx().requests()), std::vector<std::string>{"/objects/" + hash_to_hex(*launcher.object_hash)});
  EXPECT_EQ(snapshot(f.root()), snapshot(f.source()));
  EXPECT_EQ(mended->previous, first.version_hash);
  EXPECT_FALSE(fs::exists(f.state() / "sweep-pending"));
}

Entry file_entry(const std::string& path, const std::string& content, EntryPolicy policy = EntryPolicy::Replace) {
  return Entry{path, EntryKind::File, hash_bytes(content), content.size(), false, std::nullopt, policy};
}
Entry dir_entry(const std::string& path) {
  return Entry{path, EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
}

TEST(UpdateRun, UpgradesRemoveDroppedEntriesButNeverWhatTheRunInstalled) {
  update_test::ReleaseFixture f;
  Manifest one;
  one.platform = build_platform();
  one.entries = {file_entry("data/file", "payload"), dir_entry("plugins"), file_entry("old.txt", "old"),
                 file_entry("ext/old.txt", "old"),
                 file_entry("user.ini", "defaults", EntryPolicy::CreateOnly), file_entry("tool", "tool")};
  f.publish_manifest(one, {"payload", "old", "defaults", "tool"});
  ASSERT_TRUE(f.run().has_value());
  put(f.root() / "user.ini", "the user's own");
  // The user replaced a folder of the release by a link to a folder of their own; the
  // dropped entry "ext/old.txt" is not deleted through the link.
  pocklet_test::ScratchDir outside("outside");
  put(outside / "old.txt", "the user's file");
  fs::remove_all(f.root() / "ext");
  fs::create_symlink(outside.path(), f.root() / "ext");

  Manifest two;
  two.platform = build_platform();
  Entry tool = file_entry("tool", "tool");
  tool.exec = true;  // only the mode changes
  // A file kept as it was, and a file inside the folder the release drops.
  two.entries = {file_entry("data/file", "payload"), file_entry("plugins/x", "x"), tool};
  f.publish_manifest(two, {"x"});
  f.nginx().clear_log();
  auto report = f.run();
  ASSERT_TRUE(report.has_value()) << display(report);
  EXPECT_EQ(slurp(f.root() / "data/file"), "payload");
  EXPECT_EQ(slurp(f.root() / "plugins/x"), "x");
  EXPECT_FALSE(fs::exists(f.root() / "old.txt"));
  EXPECT_EQ(slurp(outside / "old.txt"), "the user's file");
  EXPECT_EQ(slurp(f.root() / "user.ini"), "the user's own");
  EXPECT_EQ(fs::status(f.root() / "tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Two writes and two removals (one skipped at the link); "tool" came from the store, not
  // the net.
  EXPECT_EQ(report->applied, 4u);
  EXPECT_EQ(object_requests(f.nginx().requests()).size(), 1u);
}

// A release that drops folders takes away what the installed release put there and nothing
// else: a file the user wrote in one stays with its bytes, and so do the folders that hold it;
// a create-only file the release wrote once is the user's too. The report names each folder
// kept and how many such files it holds.
TEST(UpdateRun, ADroppedFolderKeepsTheFilesNoReleasePutThere) {
  struct Case {
    const char* name;
    std::vector<std::string> users_files;  // written in the tree after the first release
    std::vector<std::string> left;         // what is left of data/ and only/ afterwards
    std::vector<KeptFolder> kept;
  };
  const Case cases[] = {
      {"only the release's files (and its create-only file)", {}, {"data", "data/settings.ini"}, {{"data", 1}}},
      {"a file of the user's", {"data/quenby.ini"}, {"data", "data/quenby.ini", "data/settings.ini"}, {{"data", 2}}},
      {"files deeper down, in a folder of the release's and in one of the user's",
       {"data/sub/notes.txt", "data/sub/mine/deep.txt", "only/x/y/z.txt"},
       {"data", "data/settings.ini", "data/sub", "data/sub/mine", "data/sub/mine/deep.txt", "data/sub/notes.txt",
        "only", "only/x", "only/x/y", "only/x/y/z.txt"},
       {{"data", 3}, {"only", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update_test::ReleaseFixture f;
    Manifest one;
    one.platform = build_platform();
    one.entries = {file_entry("tool", "tool"), dir_entry("data"), file_entry("data/a.ini", "a"),
                   dir_entry("data/sub"), file_entry("data/sub/b.ini", "b"),
                   file_entry("data/settings.ini", "settings", EntryPolicy::CreateOnly), dir_entry("data/empty"),
                   dir_entry("only"), file_entry("only/c", "c")};
    f.publish_manifest(one, {"tool", "a", "b", "settings", "c"});
    ASSERT_TRUE(f.run().has_value());
    for (const std::string& path : c.users_files) put(f.root() / path, "the user's " + path);

    Manifest two;
    two.platform = build_platform();
    two.entries = {file_entry("tool", "tool 2")};
    f.publish_manifest(two, {"tool 2"});
    auto report = f.run();
    ASSERT_TRUE(report.has_value()) << display(report);
    std::vector<std::string> left;
    for (const auto& [path, _] : snapshot(f.root())) {
      if (path != "tool") left.push_back(path);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(slurp(f.root() / "tool"), "tool 2");
    for (const std::string& path : c.users_files) EXPECT_EQ(slurp(f.root() / path), "the user's " + path);
    EXPECT_EQ(report->kept, c.kept);
  }
}

// A download goes to its file as it arrives, never held whole in memory: whenever the run
// reports bytes received, exactly those bytes are already in the file beside the
// destination.
TEST(UpdateRun, ADownloadIsWrittenToItsFileAsItArrives) {
  update_test::ReleaseFixture f;
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 512) big[i] = static_cast<char>(i >> 9);
  put(f.source() / "share/big.bin", big);
  f.publish();
  const fs::path temporary = f.root() / "share/.big.bin.update-tmp";
  int partial = 0;
  std::string mismatch;
  UpdaterConfig config = f.config();
  auto report = update_run(config, [&](ProgressEvent event) {
    auto* downloading = std::get_if<Downloading>(&event);
    if (downloading == nullptr || downloading->bytes_done == downloading->bytes_total) return;
    ++partial;
    std::error_code ec;
    const auto on_disk = fs::file_size(temporary, ec);
    if (mismatch.empty() && (ec || on_disk != downloading->bytes_done)) {
      mismatch = fmt::format("{} bytes received, {} on disk{}", downloading->bytes_done, ec ? 0 : on_disk,
                             ec ? " (" + ec.message() + ")" : "");
    }
  });
  ASSERT_TRUE(report.has_value()) << display(report);
  EXPECT_GT(partial, 1);
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(slurp(f.root() / "share/big.bin"), big);
  EXPECT_EQ(slurp(f.staging() / "objects" / hash_to_hex(hash_bytes(big))), big);
}

// A release whose entry names the install folder itself is refused before anything changes:
// a file there would put one file in place of the whole tree, which no later release could
// repair.
TEST(UpdateRun, AnEntryNamingTheTreeItselfIsRefusedAndTheTreeStays) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  Manifest first = f.publish();
  ASSERT_TRUE(f.run().has_value());
  const auto before = snapshot(f.root());
  const std::string record = slurp(f.state() / "installed.json");
  for (const std::string path : {".", "", "./", "share/."}) {
    SCOPED_TRACE("`" + path + "`");
    Manifest bad;
    bad.platform = build_platform();
    bad.entries = {file_entry("pocklet-tessarine", "launcher 2"), file_entry(path, "one file")};
    f.publish_manifest(bad, {"launcher 2", "one file"});
    auto refused = f.run();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(update_error_display(refused.error()).starts_with("could not decode artifact: unsafe entry path `" + path + "`"))
        << update_error_display(refused.error());
    ASSERT_TRUE(fs::is_directory(f.root()));
    EXPECT_EQ(snapshot(f.root()), before);
    EXPECT_EQ(slurp(f.state() / "installed.json"), record);
  }
  // The next good release installs as usual.
  put(f.source() / "pocklet-tessarine", "launcher 3", true);
  f.publish();
  auto good = f.run();
  ASSERT_TRUE(good.has_value()) << display(good);
  EXPECT_EQ(snapshot(f.root()), snapshot(f.source()));
  EXPECT_EQ(good->previous, first.version_hash);
}

TEST(UpdateRun, CreateOnlyAndSeedingFromTheTreeDownloadNothing) {
  update_test::ReleaseFixture f;
  Manifest m;
  m.platform = build_platform();
  m.entries = {file_entry("user.ini", "defaults", EntryPolicy::CreateOnly), file_entry("big.bin", "already here")};
  f.publish_manifest(m, {"defaults", "already here"});
  // A tree that holds the release's content but no record (an install made by hand).
  put(f.root() / "user.ini", "mine");
  put(f.root() / "big.bin", "already here");
  std::vector<ProgressEvent> events;
  auto report = f.run(&events, f.root() / "pocklet-tessarine");
  ASSERT_TRUE(report.has_value()) << display(report);
  EXPECT_EQ(report->applied, 2u);
  EXPECT_EQ(slurp(f.root() / "user.ini"), "mine");
  EXPECT_TRUE(object_requests(f.nginx().requests()).empty());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const ProgressEvent& e) { return std::holds_alternative<Verifying>(e); }));
  EXPECT_EQ(slurp(f.staging() / "objects" / hash_to_hex(hash_bytes(std::string_view("already here")))),
            "already here");
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A tree made again from the store (deleted with its record, every object kept) takes no
// space of its own: a file shares the store object's data where the object's mode is the
// one a copy would get under the creation mask, and is a copy of its own otherwise. Either
// way the files have the copy's content and mode, and nothing is fetched.
TEST(UpdateRun, AFileFromTheStoreSharesTheObjectWhereItsModeAllows) {
  struct Case {
    mode_t reinstall_mask;
    bool shared;
    mode_t plain_mode, exec_mode;
  };
  for (const Case c : {Case{022, true, 0644, 0755}, Case{002, false, 0664, 0775}}) {
    SCOPED_TRACE(fmt::format("reinstalled under umask {:03o}", c.reinstall_mask));
    update_test::ReleaseFixture f;
    make_suite(f.source(), "1");
    Manifest release = f.publish();
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(f.run().has_value());
    fs::remove_all(f.root());
    fs::remove(f.state() / kInstalledRecord);
    f.nginx().clear_log();
    ::umask(c.reinstall_mask);
    auto report = f.run();
    ::umask(mask);
    ASSERT_TRUE(report.has_value()) << display(report);
    EXPECT_TRUE(object_requests(f.nginx().requests()).empty());

    auto same_file = [](const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; };
    std::set<std::string> shared_objects;
    for (const Entry& e : release.entries) {
      if (e.kind != EntryKind::File) continue;
      const fs::path file = f.root() / e.path;
      const fs::path object = f.staging() / "objects" / hash_to_hex(*e.object_hash);
      EXPECT_EQ(slurp(file), slurp(object)) << e.path;
      const struct stat st = stat_of(file);
      EXPECT_EQ(st.st_mode & 07777, e.exec ? c.exec_mode : c.plain_mode) << e.path;
      const bool shared = same_file(st, stat_of(object));
      // One tree file at most per object: share/a.txt and share/b.txt hold the same bytes.
      if (shared) {
        EXPECT_TRUE(shared_objects.insert(hash_to_hex(*e.object_hash)).second) << e.path;
      }
      EXPECT_TRUE(c.shared || !shared) << e.path;
    }
    EXPECT_EQ(shared_objects.size(), c.shared ? 7u : 0u);
    // The release's paths and no others: nothing is left beside them.
    auto paths = [](const std::map<std::string, std::string>& tree) {
      std::vector<std::string> out;
      for (const auto& [path, _] : tree) out.push_back(path);
      return out;
    };
    EXPECT_EQ(paths(snapshot(f.root())), paths(snapshot(f.source())));
  }
}

TEST(UpdateRun, AForeignFolderIsNeitherUpdatedNorSwept) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  f.publish();
  put(f.root() / "notes.txt", "my notes");
  put(f.root() / ".notes.txt.update-old", "my older notes");
  auto before = snapshot(f.root());
  auto refused = f.run();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<OtherError>(refused.error())) << update_error_display(refused.error());
  EXPECT_EQ(snapshot(f.root()), before);
  EXPECT_FALSE(fs::exists(f.state()));
  EXPECT_TRUE(f.nginx().requests().empty());
  // The same folder holding the running program is the program's own tree.
  put(f.root() / "pocklet-tessarine", "launcher 0", true);
  auto own = f.run(nullptr, f.root() / "pocklet-tessarine");
  ASSERT_TRUE(own.has_value()) << display(own);
}

TEST(UpdateRun, AFailedRunRepairsTheInstalledLinksFirst) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  f.publish();
  ASSERT_TRUE(f.run().has_value());
  fs::remove(f.root() / "lib/libpocklet.so");
  fs::remove(f.site() / std::string(platform_name(build_platform())) / "current");
  auto offline = f.run();
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(std::holds_alternative<NetworkError>(offline.error()));
  EXPECT_EQ(fs::read_symlink(f.root() / "lib/libpocklet.so"), "libpocklet.so.1");

  // When the repair itself fails, its error is the one reported.
  fs::remove(f.root() / "lib/libpocklet.so.1");
  auto unrepairable = f.run();
  ASSERT_FALSE(unrepairable.has_value());
  EXPECT_EQ(update_error_display(unrepairable.error()).rfind("could not repair lib/libpocklet.so: ", 0), 0u)
      << update_error_display(unrepairable.error());
}

TEST(UpdateRun, ReplacingTheRunningExecutableIsReported) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  f.publish();
  ASSERT_TRUE(f.run().has_value());
  put(f.source() / "pocklet-tessarine", "launcher 2", true);
  f.publish();
  auto report = f.run(nullptr, f.root() / "pocklet-tessarine");
  ASSERT_TRUE(report.has_value()) << display(report);
  EXPECT_TRUE(report->self_updated);
  EXPECT_EQ(slurp(f.root() / "pocklet-tessarine"), "launcher 2");
  EXPECT_EQ(snapshot(f.root()), snapshot(f.source()));
}

// A downloaded object goes straight to its first destination and the store keeps a link to
// that file; replacing the running executable from the same object must not give the other
// file the executable's mode.
TEST(UpdateRun, AnObjectSharedWithTheRunningExecutableLeavesTheOtherFilesMode) {
  update_test::ReleaseFixture f;
  make_suite(f.source(), "1");
  f.publish();
  ASSERT_TRUE(f.run().has_value());
  put(f.source() / "pocklet-tessarine", "launcher 2", true);
  put(f.source() / "share/launcher-copy.txt", "launcher 2");
  put(f.source() / "share/z-launcher-copy.txt", "launcher 2");
  f.publish();
  auto report = f.run(nullptr, f.root() / "pocklet-tessarine");
  ASSERT_TRUE(report.has_value()) << display(report);
  EXPECT_TRUE(report->self_updated);
  EXPECT_EQ(snapshot(f.root()), snapshot(f.source()));
}

// The launcher started with POCKLET_INSTALL_ROOT keeps its lock, installed record and object
// store in the tree's ".state". No release changes that folder: one naming a path in it is
// refused before anything changes, entries an older record named there are never removed,
// and the sweep leaves the folder alone.
TEST(UpdateRun, TheInstallsStateFolderIsNeverTouched) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;  // the new release's, beside the launcher
    bool record_names_state;     // the installed record lists the lock and the folder
    bool leftover_in_state;      // an interrupted run left its marker; a leftover's name lies in .state
  };
  const Entry lock_link{".state/launcher.lock", EntryKind::Symlink, std::nullopt, std::nullopt, false,
                        "../pocklet-tessarine", EntryPolicy::Replace};
  const std::vector<Case> cases = {
      {"a file entry over the lock", {file_entry(".state/launcher.lock", "a release's lock")}, false, false},
      {"the folder and a record in it", {dir_entry(".state"), file_entry(".state/installed.json", "{}")}, false, false},
      {"a link entry over the lock", {lock_link}, false, false},
      {"an older record that listed the folder", {}, true, false},
      {"a leftover's name in the folder", {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update_test::ReleaseFixture f;
    auto in_tree_state = [&] {
      UpdaterConfig config = f.config();
      config.state = f.root() / ".state";
      config.staging = config.state / "staging";
      return config;
    };
    auto run = [&] { return update_run(in_tree_state(), {}); };
    Manifest one;
    one.platform = build_platform();
    one.entries = {file_entry("pocklet-tessarine", "launcher 1")};
    f.publish_manifest(one, {"launcher 1"});
    ASSERT_TRUE(run().has_value());
    const fs::path state = f.root() / ".state";
    put(state / "launcher.lock", "held by a running launcher");
    if (c.record_names_state) {
      Manifest record = one;
      record.entries.push_back(dir_entry(".state"));
      record.entries.push_back(file_entry(".state/launcher.lock", "held by a running launcher"));
      record.version_hash = version_hash_of(record);
      put(state / kInstalledRecord, *write_manifest_json(record));
    }
    if (c.leftover_in_state) {
      put(state / ".launcher.lock.update-old", "an older lock");
      put(state / kSweepMarker, "");
    }
    // Held as the running launcher holds it.
    platform::UniqueFd held(::open((state / "launcher.lock").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    const struct stat lock_before = stat_of(state / "launcher.lock");
    const auto tree_before = snapshot(f.root());

    Manifest two;
    two.platform = build_platform();
    two.entries = {file_entry("pocklet-tessarine", "launcher 2")};
    two.entries.insert(two.entries.end(), c.entries.begin(), c.entries.end());
    f.publish_manifest(two, {"launcher 2", "a release's lock", "{}"});
    auto result = run();
    if (!c.entries.empty()) {
      EXPECT_FALSE(result.has_value()) << "the release was applied";
      if (!result) {
        const std::string text = update_error_display(result.error());
        EXPECT_TRUE(text.starts_with("could not decode artifact: entry path `" + c.entries.front().path + "`")) << text;
        EXPECT_NE(text.find("state folder"), std::string::npos) << text;
        EXPECT_EQ(snapshot(f.root()), tree_before);
      }
    } else {
      EXPECT_TRUE(result.has_value()) << display(result);
      EXPECT_EQ(slurp(f.root() / "pocklet-tessarine"), "launcher 2");
    }
    struct stat lock_after {};
    EXPECT_EQ(::lstat((state / "launcher.lock").c_str(), &lock_after), 0) << "the lock is gone";
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
    EXPECT_EQ(slurp(state / "launcher.lock"), "held by a running launcher");
    // A second launcher still finds the lock taken.
    platform::UniqueFd second(::open((state / "launcher.lock").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_NE(::flock(second.get(), LOCK_EX | LOCK_NB), 0) << "a second launcher would take the lock";
    EXPECT_TRUE(fs::exists(state / "staging/objects" / hash_to_hex(hash_bytes(std::string_view("launcher 1")))));
    if (c.leftover_in_state) {
      EXPECT_EQ(slurp(state / ".launcher.lock.update-old"), "an older lock");
    }
  }
}

// An update service that answers "current" and the manifest as given and sends an object's
// body on and on (256 MiB, far past any cap here), counting what it sent.
class EndlessObjectService {
 public:
  explicit EndlessObjectService(const Manifest& manifest)
      : manifest_json_(*write_manifest_json(manifest)),
        version_(hash_to_hex(manifest.version_hash)),
        server_([this](const std::string& path, update_test::FaultServer::Reply& reply) { answer(path, reply); }) {}

  std::string base_url() const { return server_.base_url(); }
  int object_requests() const { return object_requests_; }

 private:
  void answer(const std::string& path, update_test::FaultServer::Reply& reply) {
    const std::string platform = "/" + std::string(platform_name(build_platform()));
    auto whole = [&](const std::string& body) {
      reply.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
    };
    if (path == platform + "/current") return whole(version_ + "\n");
    if (path == platform + "/manifests/" + version_ + ".json") return whole(manifest_json_);
    ++object_requests_;
    reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string block(64 * 1024, 'e');
    for (int i = 0; i < 4096 && reply.send(block); ++i) {
    }
  }

  std::string manifest_json_;
  std::string version_;
  std::atomic<int> object_requests_{0};
  update_test::FaultServer server_;
};

// A body that keeps coming never fills the disk: an object whose declared size is above the
// cap is refused before any object is asked for, and one without a declared size (or within
// the cap) stops at the cap (or its size), its partial file deleted.
TEST(UpdateRun, NoObjectIsWrittenPastTheCap) {
  constexpr std::uint64_t kCap = 1 << 20;
  struct Case {
    std::string name;
    std::optional<std::uint64_t> declared;
    bool asked;         // the object is requested at all
    std::string error;  // what the run says
  };
  const std::vector<Case> cases = {
      {"declared far above the cap", 1ull << 40, false,
       "could not decode artifact: entry `big.bin` declares 1099511627776 bytes, above the limit of 1048576 bytes for "
       "one object"},
      {"undeclared", std::nullopt, true, "exceeds the limit of 1048576 bytes"},
      {"declared within the cap", 4096, true, "exceeds the limit of 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.platform = build_platform();
    m.entries = {file_entry("big.bin", "whatever the service meant")};
    m.entries[0].size = c.declared;
    m.version_hash = version_hash_of(m);
    EndlessObjectService service(m);
    pocklet_test::ScratchDir dir("endless");
    UpdaterConfig config;
    config.root = dir / "root";
    config.state = dir / "state";
    config.staging = dir / "state/staging";
    HttpOptions options;
    options.ca_file = update_test::test_pki().ca_cert;
    options.max_object_bytes = kCap;
    config.source = std::make_unique<HttpSource>(service.base_url(), options);
    std::uint64_t most_received = 0;
    auto result = update_run(config, [&](ProgressEvent event) {
      if (auto* d = std::get_if<Downloading>(&event)) most_received = std::max(most_received, d->bytes_done);
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(update_error_display(result.error()).find(c.error), std::string::npos) << display(result);
    EXPECT_EQ(service.object_requests(), c.asked ? 1 : 0);
    EXPECT_LE(most_received, std::min(c.declared.value_or(kCap), kCap));
    // Neither the tree nor the store keeps a byte of it.
    EXPECT_EQ(snapshot(config.root), (std::map<std::string, std::string>{}));
    EXPECT_EQ(snapshot(config.staging / "objects"), (std::map<std::string, std::string>{}));
  }
}

std::uint64_t free_bytes(const fs::path& folder) {
  struct statvfs info {};
  EXPECT_EQ(::statvfs(folder.c_str(), &info), 0) << folder;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Before the first object is fetched, the run checks that the downloads fit in the free space
// of the tree's file system, and refuses with both figures when they do not: the tree (not
// made yet) and the store stay as they were, and no object is asked for.
TEST(UpdateRun, DownloadsThatDoNotFitInTheFreeSpaceAreRefusedBeforeTheFirst) {
  update_test::ReleaseFixture f;
  const std::uint64_t free = free_bytes(f.site());
  struct Case {
    std::string name;
    std::vector<std::uint64_t> declared;
  };
  const std::vector<Case> cases = {
      {"one object larger than any disk", {1ull << 60}},
      {"three objects that fit one by one", {free / 10 * 6, free / 10 * 6, free / 10 * 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.platform = build_platform();
    std::vector<std::string> contents;
    std::uint64_t needed = 0;
    for (std::size_t i = 0; i < c.declared.size(); ++i) {
      contents.push_back(fmt::format("object {}", i));
      m.entries.push_back(file_entry(fmt::format("big{}.bin", i), contents.back()));
      m.entries.back().size = c.declared[i];
      needed += c.declared[i];
    }
    f.publish_manifest(m, contents);
    f.nginx().clear_log();
    UpdaterConfig config = f.config();
    HttpOptions options;
    options.ca_file = update_test::test_pki().ca_cert;
    options.max_object_bytes = std::numeric_limits<std::uint64_t>::max();
    config.source = std::make_unique<HttpSource>(f.nginx().base_url(), options);
    auto result = update_run(config, {});
    EXPECT_FALSE(result.has_value()) << "the release was applied";
    if (result) continue;
    const auto* io = std::get_if<IoError>(&result.error());
    ASSERT_NE(io, nullptr) << display(result);
    EXPECT_EQ(io->code, std::errc::no_space_on_device);
    const std::string text = update_error_display(result.error());
    std::smatch figures;
    ASSERT_TRUE(std::regex_search(text, figures, std::regex(R"(need (\d+) bytes .* has (\d+) bytes .*free)"))) << text;
    EXPECT_EQ(std::stoull(figures[1]), needed) << text;
    // What statvfs says now; other programs write meanwhile.
    const double told = static_cast<double>(std::stoull(figures[2]));
    EXPECT_NEAR(told, static_cast<double>(free_bytes(f.site())), 0.05 * static_cast<double>(free) + 1e9) << text;
    EXPECT_TRUE(object_requests(f.nginx().requests()).empty());
    EXPECT_FALSE(fs::exists(f.root()));
    EXPECT_EQ(snapshot(f.staging() / "objects"), (std::map<std::string, std::string>{}));
  }
}

}  // namespace

// What stands in the state folder where a run writes its marker or its record may be a FIFO
// or a link: the run never waits on the FIFO nor writes through the link. A marker left
// standing is an interrupted run's, which the sweep takes away; a record's temporary is
// refused, and the error says why.
TEST(UpdateRun, AFifoOrALinkWhereTheRunWritesItsStateIsRefusedAtOnce) {
  struct Case {
    const char* what;
    const char* name;
    bool fifo;
    const char* refusal;  // nullptr: the run goes on past it
  };
  const Case cases[] = {{"a FIFO as the marker", kSweepMarker, true, nullptr},
                        {"a FIFO as the record's temporary", "installed.json.tmp", true, "not a regular file"},
                        {"a link as the record's temporary", "installed.json.tmp", false, "a symbolic link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    update_test::ReleaseFixture f;
    make_suite(f.source(), "1");
    f.publish();
    fs::create_directories(f.state());
    const fs::path planted = f.state() / c.name;
    const fs::path user_file = f.source().parent_path() / "notes.txt";
    put(user_file, "the user's notes");
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      fs::create_symlink(user_file, planted);
    }
    auto run = std::async(std::launch::async, [&] { return f.run(); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let the run go on so the test can end: a reader releases a writer waiting on the FIFO.
      platform::UniqueFd reader(::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      run.wait();
      ADD_FAILURE() << "the run still waited on " << planted << " after 30 s";
      continue;
    }
    const auto result = run.get();
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << display(result);
    } else {
      EXPECT_NE(display(result).find(planted.string() + ": " + c.refusal), std::string::npos) << display(result);
    }
    EXPECT_EQ(slurp(user_file), "the user's notes");
  }
}
