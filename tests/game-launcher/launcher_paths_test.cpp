// The install root and its update state folder, as start-up derives them.
#include <gtest/gtest.h>

#include "game-launcher/launcher_paths.hpp"
#include "scratch/scratch.hpp"
#include "update-client/hash.hpp"

namespace {

namespace fs = std::filesystem;
using pocklet_test::ScopedEnv;
using pocklet_test::ScratchDir;

fs::path hashed_state(const fs::path& home, const fs::path& canonical) {
  return home / "state" / "launcher" / "updater" /
         update_client::hash_to_hex(update_client::hash_bytes(std::string_view(canonical.native())));
}

TEST(LauncherPaths, InstallRootAndStateFolderFollowTheVariable) {
  ScratchDir scratch("gl-paths");
  ScopedEnv env("POCKLET_TESSARINE_HOME", (scratch / "home").string());
  const auto exe = game_launcher::own_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe"));

  // Set to text: taken as given, state in root/.state; nothing is created.
  env.set("POCKLET_INSTALL_ROOT", "/tmp/tree-that-is-not-there");
  EXPECT_EQ(game_launcher::decide_install_root(), fs::path("/tmp/tree-that-is-not-there"));
  EXPECT_EQ(game_launcher::update_state_dir("/tmp/tree-that-is-not-there"),
            fs::path("/tmp/tree-that-is-not-there/.state"));
  EXPECT_FALSE(fs::exists("/tmp/tree-that-is-not-there"));

  // Set to bytes that are not UTF-8: the root comes from the executable, yet the state
  // folder still follows the variable's presence.
  env.set("POCKLET_INSTALL_ROOT", "/tmp/\xff");
  EXPECT_EQ(game_launcher::decide_install_root(), exe->parent_path());
  EXPECT_EQ(game_launcher::update_state_dir(exe->parent_path()), exe->parent_path() / ".state");

  // Unset: the executable's folder, state under the product state folder by canonical hash.
  env.set("POCKLET_INSTALL_ROOT", std::nullopt);
  EXPECT_EQ(game_launcher::decide_install_root(), exe->parent_path());
  EXPECT_EQ(game_launcher::update_state_dir(exe->parent_path()), hashed_state(scratch / "home", exe->parent_path()));
  EXPECT_FALSE(fs::exists(scratch / "home"));
}

TEST(LauncherPaths, OneTreeReachedThroughASymlinkSharesOneStateFolder) {
  ScratchDir scratch("gl-paths");
  ScopedEnv env("POCKLET_TESSARINE_HOME", (scratch / "home").string());
  env.set("POCKLET_INSTALL_ROOT", std::nullopt);
  fs::create_directories(scratch / "real" / "tree");
  fs::create_directory_symlink(scratch / "real", scratch / "link");

  const auto through_link = game_launcher::update_state_dir(scratch / "link" / "tree");
  EXPECT_EQ(through_link, game_launcher::update_state_dir(scratch / "real" / "tree"));
  EXPECT_EQ(through_link, hashed_state(scratch / "home", scratch / "real" / "tree"));
  EXPECT_EQ(through_link.filename().string().size(), 64u);

  // A root that cannot be made canonical is hashed as given.
  EXPECT_EQ(game_launcher::update_state_dir(scratch / "link" / "gone"),
            hashed_state(scratch / "home", scratch / "link" / "gone"));
  EXPECT_NE(game_launcher::update_state_dir(scratch / "link" / "gone"),
            game_launcher::update_state_dir(scratch / "real" / "gone"));
}

}  // namespace
