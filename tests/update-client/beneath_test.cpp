// Opening paths below a folder without ever passing through a link, on a real tree with links
// to folders, to files, dangling and climbing: openat2 and the component walk that stands in
// for it where the kernel has none give the same answer for every path.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "scratch/scratch.hpp"
#include "update-client/beneath.hpp"

namespace {

namespace fs = std::filesystem;
using namespace update_client;

struct Tree {
  pocklet_test::ScratchDir dir{"beneath"};
  fs::path root = dir / "root";
  platform::UniqueFd fd;
  Tree() {
    fs::create_directories(root / "dir/sub");
    std::ofstream(root / "dir/file") << "inside";
    std::ofstream(dir / "outside") << "outside";
    fs::create_symlink("dir", root / "linkdir");
    fs::create_symlink("file", root / "dir/linkfile");
    fs::create_symlink("nowhere", root / "dangling");
    fs::create_symlink("..", root / "up");
    fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
};

using Opener = std::expected<platform::UniqueFd, std::error_code> (*)(int, std::string_view, int, mode_t);

TEST(OpenBeneath, NoLinkOnTheWayNorAtTheEndAndNothingAbove) {
  struct Case {
    const char* path;
    int flags;
    std::errc error;  // std::errc{} for success
  };
  const Case cases[] = {
      {"dir/file", O_RDONLY, {}},
      {"dir//./file", O_RDONLY, {}},
      {"", O_PATH | O_DIRECTORY, {}},
      {"linkdir/file", O_RDONLY, std::errc::too_many_symbolic_link_levels},
      {"linkdir", O_PATH | O_DIRECTORY, std::errc::too_many_symbolic_link_levels},
      {"dir/linkfile", O_RDONLY, std::errc::too_many_symbolic_link_levels},
      {"dir/linkfile", O_PATH, std::errc::too_many_symbolic_link_levels},
      {"dir/linkfile", O_PATH | O_NOFOLLOW, {}},  // the link itself, asked for
      {"dangling", O_WRONLY | O_CREAT, std::errc::too_many_symbolic_link_levels},
      {"up/outside", O_RDONLY, std::errc::too_many_symbolic_link_levels},
      {"up/made-above", O_WRONLY | O_CREAT, std::errc::too_many_symbolic_link_levels},
      {"../outside", O_RDONLY, std::errc::invalid_argument},
      {"dir/../../outside", O_RDONLY, std::errc::invalid_argument},
      {"dir/file/x", O_RDONLY, std::errc::not_a_directory},
      {"dir/missing", O_RDONLY, std::errc::no_such_file_or_directory},
  };
  const std::pair<const char*, Opener> openers[] = {{"openat2", &open_beneath},
                                                    {"walk", &detail::open_beneath_by_walk}};
  for (const auto& [opener_name, opener] : openers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(opener_name) + " `" + c.path + "`");
      Tree t;
      auto opened = opener(t.fd.get(), c.path, c.flags, 0644);
      if (c.error == std::errc{}) {
        EXPECT_TRUE(opened.has_value()) << opened.error().message();
      } else {
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error) << opened.error().message();
      }
      EXPECT_FALSE(fs::exists(t.root / "dir/nowhere"));
      EXPECT_FALSE(fs::exists(t.root / "nowhere"));
      EXPECT_FALSE(fs::exists(t.dir / "made-above"));
    }
  }
}

TEST(OpenBeneath, FoldersAreMadeOneBelowAnotherNeverThroughALink) {
  Tree t;
  auto made = open_folder_beneath(t.fd.get(), "new/a/b", true);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(fs::is_directory(t.root / "new/a/b"));
  EXPECT_FALSE(open_folder_beneath(t.fd.get(), "other", false).has_value());
  EXPECT_FALSE(fs::exists(t.root / "other"));

  auto through = open_folder_beneath(t.fd.get(), "linkdir/new", true);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(t.root / "dir/new"));
  auto climbing = open_folder_beneath(t.fd.get(), "up/new", true);
  ASSERT_FALSE(climbing.has_value());
  EXPECT_FALSE(fs::exists(t.dir / "new"));
  auto in_a_file = open_folder_beneath(t.fd.get(), "dir/file/new", true);
  ASSERT_FALSE(in_a_file.has_value());
  EXPECT_EQ(in_a_file.error(), std::errc::not_a_directory);

  auto place = tree_place(t.fd.get(), "linkdir/sub/x", false);
  ASSERT_FALSE(place.has_value());
  EXPECT_EQ(first_symlink_on_the_way(t.fd.get(), "linkdir/sub/x"), "linkdir");
  EXPECT_EQ(first_symlink_on_the_way(t.fd.get(), "dir/linkfile"), std::nullopt) << "the last segment is the entry";
}

}  // namespace
