// Releases that reach for files beside the install folder through chains of their own links,
// or through a link already standing in the tree, against nginx on loopback. The install
// folder lies two levels down a scratch folder, with a file of the user's beside it and one
// above it: each run must fail before anything outside changes, leave no link in the tree
// resolving outside it, and the next good release must end well and leave none of the
// hostile links behind.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/release_fixture.hpp"
#include "update-client/hash.hpp"

namespace {

using namespace update_client;
using update_test::put;
using update_test::slurp;
using update_test::snapshot;
namespace fs = std::filesystem;

Entry file_entry(const std::string& path, const std::string& content) {
  return Entry{path, EntryKind::File, hash_bytes(content), content.size(), false, std::nullopt, EntryPolicy::Replace};
}
Entry dir_entry(const std::string& path) {
  return Entry{path, EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
}
Entry link_entry(const std::string& path, const std::string& target) {
  return Entry{path, EntryKind::Symlink, std::nullopt, std::nullopt, false, target, EntryPolicy::Replace};
}

struct Link {
  std::string path;
  std::string target;
};

struct Case {
  const char* name;
  std::vector<Link> on_disk;     // links standing in the tree before the hostile run, not a release's
  std::vector<Entry> hostile;    // appended to the good release
  bool in_installed_record;      // the installed record itself lists the good release and these
};

// An update service and an install folder at <scratch>/root/home/box/install.
class Box {
 public:
  Box() {
    put(beside(), "the user's bytes beside the install folder");
    put(above(), "the user's bytes above it");
  }
  fs::path install() const { return f_.root() / "home/box/install"; }
  fs::path beside() const { return f_.root() / "home/box/precious.txt"; }
  fs::path above() const { return f_.root() / "home/precious.txt"; }

  // A good release: a program, a folder with a file, a library with its link.
  Manifest good(const std::string& version) const {
    Manifest m;
    m.platform = build_platform();
    m.entries = {file_entry("pocklet-tessarine", "launcher " + version), dir_entry("data"),
                 file_entry("data/defaults.ini", "defaults"), dir_entry("lib"),
                 file_entry("lib/libpocklet.so.1", "library " + version),
                 link_entry("lib/libpocklet.so", "libpocklet.so.1")};
    return m;
  }
  void publish(Manifest& m, const std::string& version) {
    f_.publish_manifest(m, {"launcher " + version, "defaults", "library " + version, "pwned bytes"});
  }
  std::expected<UpdateReport, UpdateError> run() const {
    UpdaterConfig config = f_.config();
    config.root = install();
    return update_run(config, {});
  }
  fs::path record() const { return f_.state() / kInstalledRecord; }

  // Everything in the scratch folder but the install folder.
  std::map<std::string, std::string> outside() const {
    auto all = snapshot(f_.root());
    std::erase_if(all, [](const auto& item) { return item.first.starts_with("home/box/install"); });
    return all;
  }

 private:
  update_test::ReleaseFixture f_;
};

// The links in the tree, by relative path, and those among them that resolve outside it.
std::set<std::string> links_in(const fs::path& root) {
  std::set<std::string> links;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) links.insert(it->path().lexically_relative(root).string());
  }
  return links;
}
std::set<std::string> leaving(const fs::path& root, const std::vector<Link>& planted) {
  const fs::path inside = fs::canonical(root);
  std::set<std::string> out;
  for (const std::string& link : links_in(root)) {
    if (std::any_of(planted.begin(), planted.end(), [&](const Link& p) { return p.path == link; })) continue;
    const fs::path resolved = fs::weakly_canonical(root / link);
    auto [end, _] = std::mismatch(inside.begin(), inside.end(), resolved.begin(), resolved.end());
    if (end != inside.end()) out.insert(link + " -> " + resolved.string());
  }
  return out;
}

TEST(HostileLinks, AChainOfLinksNeverReachesPastTheInstallFolder) {
  const std::vector<Entry> chain = {link_entry("l2", "."), link_entry("l1", "l2/..")};
  auto with_chain = [&](std::vector<Entry> more) {
    std::vector<Entry> all = chain;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"l2 -> ., l1 -> l2/.., a link l1/precious.txt", {}, with_chain({link_entry("l1/precious.txt", "pwned")}),
       false},
      {"l1/up -> .. climbs a folder higher",
       {},
       with_chain({link_entry("l1/up", ".."), link_entry("l1/up/precious.txt", "pwned")}),
       false},
      {"l1/newdir/x makes folders beside the tree", {}, with_chain({link_entry("l1/newdir/x", "pwned")}), false},
      {"a link to a folder link with an entry below it",
       {},
       {link_entry("l2", "."), link_entry("a", "l2"), link_entry("b", "a/.."), link_entry("b/precious.txt", "pwned")},
       false},
      {"a link entry whose parent is a link standing in the tree",
       {{"l2", "."}, {"l1", "l2/.."}},
       {link_entry("l1/precious.txt", "pwned"), link_entry("l1/newdir/x", "pwned")},
       false},
      {"a file entry whose folder is a link standing in the tree",
       {{"l2", "."}, {"l1", "l2/.."}},
       {file_entry("l1/precious.txt", "pwned bytes"), file_entry("l1/newdir/x", "pwned bytes")},
       false},
      {"the installed record itself holds the chain", {}, with_chain({link_entry("l1/precious.txt", "pwned")}), true},
      {"a link leading out through a link of the user's, beside an entry below a link",
       {{"ext", "../.."}, {"l2", "."}, {"l1", "l2/.."}},
       {link_entry("x", "ext/precious.txt"), link_entry("l1/y", "pwned")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Box box;
    Manifest first = box.good("1");
    box.publish(first, "1");
    auto installed = box.run();
    ASSERT_TRUE(installed.has_value()) << update_error_display(installed.error());
    for (const Link& link : c.on_disk) fs::create_symlink(link.target, box.install() / link.path);

    Manifest hostile = box.good("1");
    hostile.entries.insert(hostile.entries.end(), c.hostile.begin(), c.hostile.end());
    box.publish(hostile, "1");
    if (c.in_installed_record) put(box.record(), *write_manifest_json(hostile));
    const auto outside = box.outside();
    const auto tree = snapshot(box.install());

    auto refused = box.run();
    ASSERT_FALSE(refused.has_value()) << "the hostile release was applied";
    EXPECT_EQ(slurp(box.beside()), "the user's bytes beside the install folder");
    EXPECT_EQ(slurp(box.above()), "the user's bytes above it");
    EXPECT_EQ(box.outside(), outside) << "something outside the install folder changed";
    EXPECT_EQ(snapshot(box.install()), tree) << update_error_display(refused.error());
    EXPECT_EQ(leaving(box.install(), c.on_disk), std::set<std::string>{});

    // The next good release ends well and leaves no link but its own (and those it found).
    Manifest next = box.good("2");
    box.publish(next, "2");
    auto good = box.run();
    ASSERT_TRUE(good.has_value()) << update_error_display(good.error());
    EXPECT_EQ(slurp(box.install() / "pocklet-tessarine"), "launcher 2");
    EXPECT_EQ(slurp(box.beside()), "the user's bytes beside the install folder");
    EXPECT_EQ(box.outside(), outside);
    std::set<std::string> expected_links = {"lib/libpocklet.so"};
    for (const Link& link : c.on_disk) expected_links.insert(link.path);
    EXPECT_EQ(links_in(box.install()), expected_links);
    EXPECT_EQ(leaving(box.install(), c.on_disk), std::set<std::string>{});
  }
}

}  // namespace
