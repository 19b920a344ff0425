// Changes to a real tree in a temporary folder: atomic placement, move-aside on a refused
// rename, removal, symlink repair, the sweep's name rules and self-replacement, with the
// guards against writing through symlinks and links that leave the tree.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "scratch/scratch.hpp"
#include "support/without_waiting.hpp"
#include "update-client/entry_apply.hpp"
#include "update-client/hash.hpp"
#include "update-client/update_run.hpp"

namespace {

using namespace update_client;
using update_test::without_waiting;

// Runs the calls that change an install folder against real files and reads the outcome back from
// disk. Most tests build a Tree, fill its store through object() or stored_file(), hand entries to
// apply_entry, install_object or ensure_symlinks, then compare contents, modes and folder
// listings. An entry carries only the hash of its content, so the object must be in the store
// before the entry is applied. Exact listings from names_in double as the check that no temporary
// or backup stays behind. The sweep tests plant such leftovers by hand, and the last test puts
// FIFOs and devices where a store object is expected.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The span borrows the text's memory without copying, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads through symlinks, since opening a path follows them. A file that cannot be opened gives an
// empty string, so a comparison with real content fails rather than throws.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Looks at one level only and includes dot files, which is why comparing the whole set also
// catches a stray ".name.update-tmp". The iterator throws if the folder is not there.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 drops the
// file type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The tree and the updater's state are siblings in one scratch folder, so a test can place files
// in dir that lie outside the install root yet are still its own. Being on one file system also
// lets a test hard-link a store object into the tree.
struct Tree {
  pocklet_test::ScratchDir dir{"tree"};
  UpdaterConfig config;
  Tree() {
    config.root = dir / "root";
    config.staging = dir / "state/staging";
    config.state = dir / "state";
    // Some tests create a link directly in the root before installing anything, which needs the
    // folder to exist.
    fs::create_directories(config.root);
    fs::create_directories(config.staging / "objects");
  }
  // Puts content in the store and returns the object's file.
  fs::path object(const std::string& content) {
    // The file is named by the hex hash of its content, so storing the same content twice gives
    // the same file.
    const fs::path file = config.staging / "objects" / hash_to_hex(hash_bytes(content));
    put(file, content);
    return file;
  }
  // Puts content in the store and returns a file entry naming it.
  Entry stored_file(const std::string& path, const std::string& content, bool exec = false) {
    object(content);
    // Hash and size both come from the content just stored, so they agree with the object. The
    // path is only recorded, not created or checked, which lets the refusal tests pass paths such
    // as "../x".
    return Entry{path, EntryKind::File, hash_bytes(content), content.size(), exec, std::nullopt, EntryPolicy::Replace};
  }
};

// The target is optional so that a test can build a link entry that lacks one, which apply_entry
// must refuse.
Entry symlink_entry(const std::string& path, std::optional<std::string> target) {
  return Entry{path, EntryKind::Symlink, std::nullopt, std::nullopt, false, std::move(target), EntryPolicy::Replace};
}

TEST(InstallObject, PlacesContentAndModeWhateverStoodThere) {
  Tree t;
  const fs::path root = t.config.root;
  ::umask(022);
  // The umask is fixed above because the modes expected here, 0755 and 0644, would otherwise
  // depend on the environment the tests run in. Folders a and b do not exist yet, so this call
  // also has to create them.
  ASSERT_TRUE(install_object(root / "a/b/tool", t.object("v1"), true).has_value());
  EXPECT_EQ(slurp(root / "a/b/tool"), "v1");
  EXPECT_EQ(mode_of(root / "a/b/tool"), 0755);
  // The same path again, now not executable: the mode must follow the flag and not the file being
  // replaced.
  ASSERT_TRUE(install_object(root / "a/b/tool", t.object("v2"), false).has_value());
  EXPECT_EQ(mode_of(root / "a/b/tool"), 0644);

  // A folder in the way is removed with its content.
  put(root / "cfg/inner/x", "old");
  ASSERT_TRUE(install_object(root / "cfg", t.object("file now"), false).has_value());
  EXPECT_EQ(slurp(root / "cfg"), "file now");
  // A symlink in the way is replaced, not written through.
  put(t.dir / "outside", "keep me");
  fs::create_symlink(t.dir / "outside", root / "link");
  ASSERT_TRUE(install_object(root / "link", t.object("new"), false).has_value());
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(slurp(t.dir / "outside"), "keep me");
  // The exact set shows that none of the four installs left a temporary or a moved-aside file at
  // the top of the tree.
  EXPECT_EQ(names_in(root), (std::set<std::string>{"a", "cfg", "link"}));
}

// A file written straight into the tree is linked into the store, so a temporary left by a
// killed run may share its data with a store object: writing a new temporary there must make
// a file of its own, never write through into the store.
TEST(InstallObject, ATemporaryLinkedToAStoreObjectIsReplacedNotWrittenThrough) {
  Tree t;
  const Entry stored = t.stored_file("x", "kept in the store");
  const fs::path object = t.config.staging / "objects" / hash_to_hex(*stored.object_hash);
  const fs::path content = t.object("new content");
  // Each name selects one way of writing a temporary, and gives each pass a destination of its
  // own, since link() fails when the new name already exists.
  for (const char* name : {"installed", "copied", "created"}) {
    const fs::path destination = t.config.root / name;
    // After the hard link, the temporary's name and the store object are the same inode. Opening
    // that name with truncation would wipe the object, so the code under test has to put a new
    // file there.
    ASSERT_EQ(::link(object.c_str(), temp_name(destination).c_str()), 0) << std::strerror(errno);
    if (std::string(name) == "installed") {
      ASSERT_TRUE(install_object(destination, content, false).has_value());
      EXPECT_EQ(slurp(destination), "new content");
    } else if (std::string(name) == "copied") {
      // No rename follows in this branch or the next, so the new content is read back under the
      // temporary's own name.
      ASSERT_TRUE(copy_to_temporary(content, temp_name(destination), false).has_value());
      EXPECT_EQ(slurp(temp_name(destination)), "new content");
    } else {
      auto fd = create_temporary(temp_name(destination));
      ASSERT_TRUE(fd.has_value());
      // A false result means success here: the next line finds the whole text in the file.
      EXPECT_FALSE(write_all(fd->get(), as_bytes("new content")));
      EXPECT_EQ(slurp(temp_name(destination)), "new content");
    }
    // The check the test exists for: the object's other name must still lead to the old bytes.
    EXPECT_EQ(slurp(object), "kept in the store") << name;
  }
}

TEST(RenameOver, MovesARefusedDestinationAsideAndGivesUpAfter32Names) {
  Tree t;
  const fs::path dest = t.config.root / "locked";
  put(dest, "old");
  put(t.config.root / ".locked.update-old", "earlier backup");
  put(t.config.root / ".locked.update-tmp", "new");
  // The first rename onto the destination is refused, as for a file whose permissions
  // forbid replacing it; moving it aside works.
  int refusals = 1;
  // Stands in for renameat and keeps its convention of -1 with errno set. Both names arrive
  // relative to the folder descriptor, which is why the bare "locked" is compared and not a full
  // path.
  auto refusing = [&](int folder, const char* from, const char* to) {
    if (refusals > 0 && std::string(to) == "locked") {
      --refusals;
      errno = EACCES;
      return -1;
    }
    return ::renameat(folder, from, folder, to);
  };
  // The calls run as follows: temporary to "locked" is refused with EACCES, "locked" moves to
  // ".locked.update-old1" because the unnumbered name is taken, then the temporary goes to
  // "locked" and the backup is deleted.
  ASSERT_TRUE(rename_over(t.config.root / ".locked.update-tmp", dest, refusing).has_value());
  EXPECT_EQ(slurp(dest), "new");
  // The backup went to the first free name and was deleted; the older one is untouched.
  EXPECT_EQ(names_in(t.config.root), (std::set<std::string>{"locked", ".locked.update-old"}));

  // The unnumbered backup is still there from the first part, so adding numbers 1 to 31 fills all
  // 32 names.
  for (int n = 1; n < 32; ++n) put(t.config.root / (".locked.update-old" + std::to_string(n)), "taken");
  put(t.config.root / ".locked.update-tmp", "newer");
  auto always = [&](int folder, const char* from, const char* to) {
    if (std::string(to) == "locked") {
      errno = EPERM;
      return -1;
    }
    return ::renameat(folder, from, folder, to);
  };
  auto failed = rename_over(t.config.root / ".locked.update-tmp", dest, always);
  ASSERT_FALSE(failed.has_value());
  // The caller gets the EPERM of the refused rename, not an error about the backup names being
  // taken.
  EXPECT_EQ(failed.error(), std::errc::operation_not_permitted);
  // Giving up must leave the destination in place with the content it had.
  EXPECT_EQ(slurp(dest), "new");
}

TEST(RemoveAny, FilesFoldersAndLinksWithoutFollowing) {
  Tree t;
  const fs::path root = t.config.root;
  // The folder lies outside the root and is reached by two links, one removed directly and one met
  // while "dir" is emptied, so both ways of deleting are checked for following links.
  put(t.dir / "precious/data", "x");
  fs::create_symlink(t.dir / "precious", root / "to-precious");
  put(root / "dir/sub/file", "y");
  fs::create_symlink(t.dir / "precious", root / "dir/sub/link");
  put(root / "plain", "z");
  // The last name was not created: removing something absent counts as success.
  for (const char* name : {"to-precious", "dir", "plain", "never-there"}) {
    EXPECT_TRUE(remove_any(root / name).has_value()) << name;
  }
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_EQ(slurp(t.dir / "precious/data"), "x");
}

TEST(ApplyEntry, KindsPoliciesAndRefusals) {
  Tree t;
  const fs::path root = t.config.root;
  Entry file = t.stored_file("bin/tool", "#!/bin/sh\n", true);
  // The last argument names the running executable; with nullopt no file in the tree is treated as
  // such.
  ASSERT_TRUE(apply_entry(t.config, file, true, std::nullopt).has_value());
  EXPECT_EQ(mode_of(root / "bin/tool") & 0111, 0111u);

  // Create-only leaves whatever exists, even a dangling symlink.
  fs::create_symlink("nowhere", root / "settings.ini");
  Entry settings = t.stored_file("settings.ini", "defaults");
  settings.policy = EntryPolicy::CreateOnly;
  ASSERT_TRUE(apply_entry(t.config, settings, false, std::nullopt).has_value());
  EXPECT_TRUE(fs::is_symlink(root / "settings.ini"));

  // A file entry without a hash names no object to install, so it is refused as a decoding error
  // that carries the entry's path.
  Entry no_hash{"x", EntryKind::File, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
  auto e1 = apply_entry(t.config, no_hash, true, std::nullopt);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(update_error_display(e1.error()), "could not decode artifact: file entry x has no object hash");
  auto e2 = apply_entry(t.config, symlink_entry("l", std::nullopt), true, std::nullopt);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(update_error_display(e2.error()), "could not decode artifact: symlink entry l has no target");

  // Nothing is written through a symlink inside the tree, nor may a link leave the tree.
  fs::create_directories(t.dir / "elsewhere");
  fs::create_symlink(t.dir / "elsewhere", root / "lib");
  // The text of this path is harmless; only looking at the disk shows that "lib" is a link out of
  // the tree.
  auto through = apply_entry(t.config, t.stored_file("lib/evil.so", "x"), true, std::nullopt);
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(std::holds_alternative<DecodeError>(through.error()));
  EXPECT_TRUE(fs::is_empty(t.dir / "elsewhere"));
  // Targets are resolved from the link's folder, "share". From there "../../x" goes to the root
  // and then above it, "../a/../../x" does the same after a detour through "a", and "sub/../../.."
  // climbs from share/sub to share, the root and its parent.
  for (const char* target : {"/etc", "../../x", "../a/../../x", "sub/../../.."}) {
    auto escaping = apply_entry(t.config, symlink_entry("share/l", target), true, std::nullopt);
    ASSERT_FALSE(escaping.has_value()) << target;
    EXPECT_TRUE(std::holds_alternative<DecodeError>(escaping.error())) << target;
  }
  // One ".." from "share" reaches only the root, so this target stays inside. It is stored as
  // written, not rewritten to an absolute path.
  ASSERT_TRUE(apply_entry(t.config, symlink_entry("share/l", "../bin/tool"), true, std::nullopt).has_value());
  EXPECT_EQ(fs::read_symlink(root / "share/l"), "../bin/tool");
  // The parent "empty" does not exist either, so applying a folder entry has to create the whole
  // path.
  Entry dir{"empty/dir", EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt, EntryPolicy::Replace};
  ASSERT_TRUE(apply_entry(t.config, dir, true, std::nullopt).has_value());
  EXPECT_TRUE(fs::is_directory(root / "empty/dir"));
}

// Whatever hands it an entry, no kind of entry may name the tree itself or a place outside
// it: a file at "." would replace the whole install with one file.
TEST(ApplyEntry, AnEntryNamingTheTreeItselfOrLeavingItIsRefused) {
  Tree t;
  const fs::path root = t.config.root;
  put(root / "bin/tool", "kept");
  // This is the file that the entry path "../x" would reach from the root.
  put(t.dir / "x", "outside");
  // The first four all lead to the root itself and "../x" leaves it. "bin//tool" would land on a
  // file inside the tree, but a path with an empty part is refused as well.
  for (const std::string path : {".", "", "./", "bin/..", "../x", "bin//tool"}) {
    for (Entry entry : {t.stored_file(path, "one file"), symlink_entry(path, "bin/tool"),
                        Entry{path, EntryKind::Dir, std::nullopt, std::nullopt, false, std::nullopt,
                              EntryPolicy::Replace}}) {
      SCOPED_TRACE("`" + path + "` as " + std::string(entry_kind_name(entry.kind)));
      auto applied = apply_entry(t.config, entry, true, std::nullopt);
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(update_error_display(applied.error()), "could not decode artifact: unsafe entry path `" + path + "`");
      // Asserted rather than expected, because the listing below throws if the root has been
      // replaced by a file.
      ASSERT_TRUE(fs::is_directory(root));
      EXPECT_EQ(names_in(root), std::set<std::string>{"bin"});
      EXPECT_EQ(slurp(root / "bin/tool"), "kept");
      EXPECT_EQ(slurp(t.dir / "x"), "outside");
    }
    // The repair step can be called without apply_entry, so it must refuse the same paths by
    // itself; here the refusal is a repair error.
    auto linked = ensure_symlinks(root, std::vector{symlink_entry(path, "bin/tool")});
    ASSERT_FALSE(linked.has_value()) << path;
    EXPECT_EQ(update_error_display(linked.error()), "could not repair " + path + ": unsafe entry path");
    ASSERT_TRUE(fs::is_directory(root));
    EXPECT_EQ(names_in(root), std::set<std::string>{"bin"});
  }
}

TEST(ApplyEntry, TheRunningExecutableIsReplacedByACopyWithItsOwnMode) {
  Tree t;
  const fs::path exe = t.config.root / "launcher";
  put(exe, "old program");
  // 0750 differs from the 0755 an executable entry gets when installed normally, so finding it
  // afterwards shows that the mode came from the program being replaced.
  fs::permissions(exe, fs::perms(0750));
  Entry entry = t.stored_file("launcher", "new program", true);
  // Passing the entry's own destination as the running executable selects the replacement by copy.
  // The path is canonical, so links in the scratch folder's path cannot hide the match.
  ASSERT_TRUE(apply_entry(t.config, entry, true, fs::canonical(exe)).has_value());
  EXPECT_EQ(slurp(exe), "new program");
  EXPECT_EQ(mode_of(exe), 0750u);
  EXPECT_EQ(names_in(t.config.root), (std::set<std::string>{"launcher"}));
  // The store object got the entry's execute bits.
  EXPECT_EQ(mode_of(t.config.staging / "objects" / hash_to_hex(*entry.object_hash)) & 0111, 0111u);
}

TEST(EnsureSymlinks, RepairsOnlyWhatIsWrongAndChecksTargets) {
  Tree t;
  const fs::path root = t.config.root;
  put(root / "lib/libx.so.1", "so");
  fs::create_symlink("libx.so.1", root / "lib/good");
  put(root / "lib/file-in-the-way", "x");
  std::vector<Entry> entries = {symlink_entry("lib/good", "libx.so.1"),
                                symlink_entry("lib/file-in-the-way", "libx.so.1"),
                                symlink_entry("lib/missing", "./libx.so.1")};
  // The link is missing, yet a create-only entry is neither created nor counted by the repair.
  Entry create_only = symlink_entry("lib/mine", "elsewhere");
  create_only.policy = EntryPolicy::CreateOnly;
  entries.push_back(create_only);
  auto count = ensure_symlinks(root, entries);
  ASSERT_TRUE(count.has_value()) << update_error_display(count.error());
  // "good" is already right and "mine" is create-only, which leaves the file in the way and the
  // missing link: two repairs.
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(fs::read_symlink(root / "lib/file-in-the-way"), "libx.so.1");
  EXPECT_FALSE(path_exists(root / "lib/mine"));
  // A second pass finds nothing to do. This also needs the target "./libx.so.1" to be recognised
  // as satisfied by whatever the first pass wrote for it.
  EXPECT_EQ(*ensure_symlinks(root, entries), 0u);

  // A link whose target does not exist in the tree is reported as a failure instead of being left
  // dangling.
  auto dangling = ensure_symlinks(root, std::vector{symlink_entry("lib/dangling", "nothing")});
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(std::holds_alternative<RepairError>(dangling.error()));
  EXPECT_TRUE(update_error_display(dangling.error()).starts_with("could not repair lib/dangling: "));
  auto no_target = ensure_symlinks(root, std::vector{symlink_entry("lib/empty", "")});
  ASSERT_FALSE(no_target.has_value());
  EXPECT_EQ(update_error_display(no_target.error()), "could not repair lib/empty: symlink has no target");
  // "here" -> "." makes "here/.." the tree's parent, which a text check alone would miss.
  auto escaping = ensure_symlinks(root, std::vector{symlink_entry("here", "."), symlink_entry("up", "here/..")});
  ASSERT_FALSE(escaping.has_value());
  // The error names "up" and not "here", since a link to "." still resolves to the tree itself.
  EXPECT_EQ(update_error_display(escaping.error()), "could not repair up: symlink target leaves the install tree");
}

TEST(Sweep, NameRules) {
  Tree t;
  const fs::path root = t.config.root;
  struct Case {
    std::string name;
    bool with_base;     // a file of the base name stands beside it
    std::string after;  // "gone", "kept", or the name it was renamed to
  };
  // A backup is redundant when its base file stands beside it and is deleted; without the base it
  // is the last copy and gets its name back, so ".lost2.update-old31" becomes "lost2". Names that
  // miss the pattern stay: no leading dot, no base name, a suffix that is not a number, or four
  // characters after "__temp__" where six are matched.
  const std::vector<Case> cases = {
      {".app.update-old", true, "gone"},       {".bin.update-old7", true, "gone"},
      {".lost.update-old", false, "lost"},     {".lost2.update-old31", false, "lost2"},
      {".update-old", false, "kept"},          {".x.update-oldz", false, "kept"},
      {"x.update-old", false, "kept"},         {".a.update-tmp", false, "gone"},
      {".prog.__temp__.exe", false, "gone"},   {".prog.__selfdelete__.exe", false, "gone"},
      {".prog.__relocated__.exe", false, "gone"}, {".launcher.__temp__Ab3dE9", false, "gone"},
      {".launcher.__temp__Ab3d", false, "kept"}, {".gone.update-removed", false, "gone"},
      {".gone2.update-removed4", false, "gone"}, {"plain.update-tmp", false, "kept"},
  };
  for (const Case& c : cases) {
    // The files lie two folders down, so the sweep has to descend to find them.
    put(root / "deep/er" / c.name, "leftover");
    // Cuts the base name out of the backup's name: in ".bin.update-old7" the suffix starts at 4,
    // so three characters from position 1 give "bin".
    if (c.with_base) put(root / "deep/er" / c.name.substr(1, c.name.rfind(".update-old") - 1), "current");
  }
  ASSERT_TRUE(sweep_tree(root));
  std::set<std::string> after = names_in(root / "deep/er");
  for (const Case& c : cases) {
    if (c.after == "gone") {
      EXPECT_FALSE(after.contains(c.name)) << c.name;
    } else if (c.after == "kept") {
      EXPECT_TRUE(after.contains(c.name)) << c.name;
    } else {
      // A restored backup must be gone under its old name and hold its own content under the new
      // one.
      EXPECT_FALSE(after.contains(c.name)) << c.name;
      EXPECT_EQ(slurp(root / "deep/er" / c.after), "leftover") << c.name;
    }
  }
  // The current file must survive; moving the backup over it would leave "leftover" here.
  EXPECT_EQ(slurp(root / "deep/er/app"), "current");
  // A folder that does not exist has nothing to sweep and counts as complete.
  EXPECT_TRUE(sweep_tree(t.dir / "no-such-folder"));
}

TEST(Sweep, LeftoversDeleteTheMarkerOnlyWhenComplete) {
  Tree t;
  const fs::path marker = t.config.state / kSweepMarker;
  put(marker, "");
  put(t.config.root / ".a.update-tmp", "x");
  put(t.config.staging / "objects/.abc.update-tmp", "x");
  // A leftover inside a folder we may not change cannot be deleted (as root, the immutable
  // attribute is what refuses; without it, the folder's permissions do).
  put(t.config.root / "ro/.b.update-tmp", "x");
  // Root ignores permission bits, so only the immutable attribute can stop it from deleting. The
  // command fails on file systems without that attribute, and the permissions are then tried
  // instead.
  bool immutable = ::geteuid() == 0 && std::system(("chattr +i '" + (t.config.root / "ro").string() + "' 2>/dev/null").c_str()) == 0;
  // Deleting a file needs write permission on its folder, not on the file, so the folder is what
  // gets locked.
  if (!immutable) fs::permissions(t.config.root / "ro", fs::perms(0555));
  bool refused = ::access((t.config.root / "ro").c_str(), W_OK) != 0 || immutable;
  ASSERT_TRUE(refused) << "no way to make a folder refuse changes here";
  sweep_leftovers(t.config, marker);
  // One leftover could not be removed, so the marker has to stay for a later sweep to try again.
  EXPECT_TRUE(path_exists(marker));
  // The attribute comes off first, because an immutable folder refuses the change of mode on the
  // next line.
  if (immutable) std::system(("chattr -i '" + (t.config.root / "ro").string() + "'").c_str());
  fs::permissions(t.config.root / "ro", fs::perms(0755));
  // Both were deleted by the first sweep: a failure in one folder must not stop the work in the
  // others.
  EXPECT_FALSE(path_exists(t.config.root / ".a.update-tmp"));
  EXPECT_FALSE(path_exists(t.config.staging / "objects/.abc.update-tmp"));
  // With the folder writable again the last leftover goes, and only then may the marker go.
  sweep_leftovers(t.config, marker);
  EXPECT_FALSE(path_exists(marker));
  EXPECT_FALSE(path_exists(t.config.root / "ro/.b.update-tmp"));
}

TEST(Paths, JoinVerifyAndBundles) {
  // Empty and "." parts are dropped, as is the trailing slash: "a", "", ".", "b", "" leaves a/b.
  EXPECT_EQ(safe_join("/r", "a//./b/"), fs::path("/r/a/b"));
  // The temporary sits in the destination's own folder, which lets a plain rename put it in place.
  EXPECT_EQ(temp_name("/r/a/tool"), fs::path("/r/a/.tool.update-tmp"));
  // The bundle is found by walking up from the program, and a path that is itself the bundle
  // counts too. Outside a bundle there is no result.
  EXPECT_EQ(find_app_dir("/Applications/X.app/Contents/MacOS/launcher"), fs::path("/Applications/X.app"));
  EXPECT_EQ(find_app_dir("/Applications/X.app"), fs::path("/Applications/X.app"));
  EXPECT_FALSE(find_app_dir("/opt/pocklet/launcher").has_value());

  pocklet_test::ScratchDir dir;
  put(dir / "f", "content");
  Hash h = hash_bytes(std::string_view("content"));
  // "content" is 7 bytes long. The size is checked only when one is given, and a wrong size fails
  // even though the hash is right.
  EXPECT_TRUE(verify_file_hash(dir / "f", 7, h));
  EXPECT_TRUE(verify_file_hash(dir / "f", std::nullopt, h));
  EXPECT_FALSE(verify_file_hash(dir / "f", 8, h));
  EXPECT_FALSE(verify_file_hash(dir / "f", 7, hash_bytes(std::string_view("other"))));
  // A folder and a missing file both count as a mismatch, not as an error the caller must handle
  // separately.
  EXPECT_FALSE(verify_file_hash(dir.path(), std::nullopt, h));
  EXPECT_FALSE(verify_file_hash(dir / "none", std::nullopt, h));
}

}  // namespace

namespace {

// A store object is a file the updater wrote; something else put in its place (a FIFO, a
// device) is refused at once, never waited on nor read without end.
TEST(StoreReads, AnythingButARegularFileIsRefusedWithoutWaiting) {
  pocklet_test::ScratchDir dir{"store-reads"};
  const fs::path fifo = dir / "objects" / "fifo";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path exe = dir / "tree" / "program";
  put(exe, "old program");

  const fs::path copy = dir / "tree" / ".copy.update-tmp";
  // A plain open of a FIFO for reading blocks until a writer appears, so the copy has to find out
  // what the file is without such an open.
  auto read = without_waiting(fifo, [&] { return copy_to_temporary(fifo, copy, false); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::invalid_argument);
  // The refusal must not leave an empty temporary in the tree.
  EXPECT_FALSE(path_exists(copy));
  EXPECT_FALSE(without_waiting(fifo, [&] { return hash_file(fifo); }));
  auto replaced = without_waiting(fifo, [&] { return self_replace(exe, fifo); });
  EXPECT_FALSE(replaced);
  EXPECT_EQ(slurp(exe), "old program");
  // Neither the refused copy nor the refused self-replacement may leave a file beside the program.
  EXPECT_EQ(names_in(exe.parent_path()), std::set<std::string>{"program"});

  // A device reads as an endless or empty stream: neither is a store object's content.
  for (const char* device : {"/dev/null", "/dev/zero"}) {
    SCOPED_TRACE(device);
    EXPECT_FALSE(copy_to_temporary(device, copy, false));
    EXPECT_FALSE(path_exists(copy));
    EXPECT_FALSE(hash_file(device));
    EXPECT_FALSE(self_replace(exe, device));
    EXPECT_EQ(slurp(exe), "old program");
  }

  // A regular object still copies whole.
  put(dir / "objects" / "plain", "content");
  // Guards against a check so strict that it turns away real objects; the flag must still set the
  // execute bits.
  ASSERT_TRUE(copy_to_temporary(dir / "objects" / "plain", copy, true));
  EXPECT_EQ(slurp(copy), "content");
  EXPECT_EQ(mode_of(copy) & 0111, 0111u);
}

}  // namespace
