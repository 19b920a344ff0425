// The emulator publishes its endpoint in the runtime folder of the product folders for "vrel2";
// libpocklet (C) repeats that rule on its own. Both are run here on the same environments and
// must name the same folder, or both refuse it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libpocklet/emu_dir.h"
#include "platform/product_dirs.hpp"
#include "scratch/scratch.hpp"

namespace pocklet_test {
namespace {

std::optional<std::string> library_folder() {
  char buffer[4096];
  if (pocklet_emu_runtime_dir("vrel2", buffer, sizeof buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> product_folder() {
  const auto dirs = platform::product_dirs_resolve("vrel2");
  if (dirs.runtime_error) return std::nullopt;
  return dirs.runtime.string();
}

TEST(EndpointFolderAgreement, LibraryAndProductFoldersNameTheSameRuntimeFolder) {
  ScratchDir scratch;
  const auto xdg = scratch / "xdg";
  std::filesystem::create_directory(xdg);
  ::chmod(xdg.c_str(), 0700);
  const auto open = scratch / "open";
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0755);
  const auto shared = scratch / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const auto tmp = scratch / "tmp";
  std::filesystem::create_directory(tmp);
  ::chmod(tmp.c_str(), 0700);
  // A private TMPDIR whose product folder is a link.
  const auto linked = scratch / "linked";
  std::filesystem::create_directory(linked);
  ::chmod(linked.c_str(), 0700);
  std::filesystem::create_directory_symlink(tmp, linked / "Pocklet Tessarine");

  struct Case {
    std::optional<std::string> home, tmpdir, xdg_runtime_dir;
  };
  const Case cases[] = {
      {"/srv/pt", "/var/tmp", std::nullopt},
      {"/srv/pt/", std::nullopt, std::nullopt},
      {"", "/var/tmp", std::nullopt},
      {std::nullopt, "/var/folders/x/T/", std::nullopt},
      {std::nullopt, "/var/tmp//", std::nullopt},
      {std::nullopt, "/", std::nullopt},
      {std::nullopt, "", xdg.string()},
      {std::nullopt, std::nullopt, xdg.string()},
      {std::nullopt, std::nullopt, open.string()},
      {std::nullopt, std::nullopt, "relative/run"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative/pt", tmp.string(), std::nullopt},
      {std::nullopt, tmp.string(), xdg.string()},
      {std::nullopt, shared.string(), xdg.string()},
      {std::nullopt, "relative/tmp", xdg.string()},
      {std::nullopt, linked.string(), xdg.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " | " + c.tmpdir.value_or("(unset)") + " | " +
                 c.xdg_runtime_dir.value_or("(unset)"));
    ScopedEnv env;
    env.set("POCKLET_TESSARINE_HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    env.set("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
    EXPECT_EQ(library_folder(), product_folder());
  }
}

}  // namespace
}  // namespace pocklet_test
