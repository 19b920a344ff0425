// Publishing a release from a tree that a launcher has run in: what belongs to that one
// install (its state folder, its desktop entries) never enters the release.

#include <gtest/gtest.h>

#include <set>

#include "scratch/scratch.hpp"
#include "support/release_fixture.hpp"
#include "update-client/hash.hpp"
#include "update-client/release.hpp"

namespace {

using namespace update_client;
using update_test::put;
namespace fs = std::filesystem;

TEST(Release, AnInstallsOwnStateFolderAndEntriesAreLeftOut) {
  pocklet_test::ScratchDir dir("release");
  const fs::path tree = dir / "tree";
  put(tree / "pocklet-tessarine", "launcher", true);
  put(tree / "data/notes.txt", "notes");
  // A folder of that name deeper in the tree is the release's own.
  put(tree / "data/.state/kept.txt", "kept");
  // What a launcher started with POCKLET_INSTALL_ROOT keeps in the tree.
  put(tree / ".state/launcher.lock", "lock of one install");
  put(tree / ".state/installed.json", "record of one install");
  put(tree / ".state/staging/objects/0123", "stored object of one install");
  put(tree / "share/applications/pocklet-tessarine.desktop", "entry of one install");

  auto manifest = publish_release(tree, dir / "site", ReleaseOptions{});
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  std::set<std::string> paths;
  for (const Entry& e : manifest->entries) paths.insert(e.path);
  EXPECT_EQ(paths, (std::set<std::string>{"data", "data/.state", "data/.state/kept.txt", "data/notes.txt",
                                          "pocklet-tessarine", "share"}));
  std::set<std::string> objects;
  for (const auto& object : fs::directory_iterator(dir / "site/objects")) objects.insert(object.path().filename());
  EXPECT_EQ(objects, (std::set<std::string>{hash_to_hex(hash_bytes(std::string_view("launcher"))),
                                            hash_to_hex(hash_bytes(std::string_view("notes"))),
                                            hash_to_hex(hash_bytes(std::string_view("kept")))}));
}

}  // namespace
