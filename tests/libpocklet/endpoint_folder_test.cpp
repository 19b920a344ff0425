// The folders where libpocklet looks for emulator endpoints: VREL2_USB_DIR, else the runtime
// folder of "vrel2" by the suite's one rule (product home, else the private runtime folder:
// TMPDIR, a private XDG_RUNTIME_DIR, or a private /tmp/pocklet-tessarine-<uid>).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "libpocklet/internal.h"
#include "scratch/scratch.hpp"

namespace pocklet_test {
namespace {

namespace fs = std::filesystem;

// Any uid that is not ours, for folders "owned by another user" (needs root to chown).
constexpr uid_t kOtherUid = 65534;

std::optional<std::string> runtime_dir(const char* name = "vrel2") {
  char buffer[4096];
  if (pocklet_emu_runtime_dir(name, buffer, sizeof buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> endpoint_dir() {
  char buffer[4096];
  if (pocklet_emu_endpoint_dir(buffer, sizeof buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> private_dir(const fs::path& fallback_parent) {
  char buffer[4096];
  if (pocklet_private_runtime_dir(fallback_parent.c_str(), buffer, sizeof buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

std::string fallback_leaf() { return "pocklet-tessarine-" + std::to_string(::getuid()); }

fs::path make_private_folder(const fs::path& path) {
  fs::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// Clears everything the rule reads, so each test states its own environment.
class RuntimeFolder : public ::testing::Test {
 protected:
  ScopedEnv env;
  ScratchDir scratch;
  void SetUp() override {
    for (const char* name : {"VREL2_USB_DIR", "POCKLET_TESSARINE_HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) {
      env.set(name, std::nullopt);
    }
  }
};

TEST_F(RuntimeFolder, ProductHomeAndTmpdirJoinWithoutDoubledSeparators) {
  const std::string tmp = make_private_folder(scratch / "tmp").string();
  const std::string xdg = make_private_folder(scratch / "xdg").string();
  const fs::path shared = scratch / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  env.set("XDG_RUNTIME_DIR", xdg);
  struct Case {
    std::optional<std::string> home, tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/pt", tmp, "/srv/pt/runtime/vrel2"},
      {"/srv/pt/", std::nullopt, "/srv/pt/runtime/vrel2"},
      // Relative values would name another folder in each program's working folder: ignored.
      {"relative/home", tmp, tmp + "/Pocklet Tessarine/vrel2"},
      {std::nullopt, "relative/tmp", xdg + "/Pocklet Tessarine/vrel2"},
      {"", tmp, tmp + "/Pocklet Tessarine/vrel2"},
      {std::nullopt, tmp + "/", tmp + "/Pocklet Tessarine/vrel2"},
      // A TMPDIR other users share (like /tmp) is passed over.
      {std::nullopt, shared.string(), xdg + "/Pocklet Tessarine/vrel2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)") + " | " + c.tmpdir.value_or("(unset)"));
    ScopedEnv local;
    local.set("POCKLET_TESSARINE_HOME", c.home);
    local.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(runtime_dir(), c.expected);
  }
}

// The product and program folders below the base are searched only when they are this
// user's folders that nobody else may change; an endpoint planted in any other would be a
// handheld of someone else's choosing.
TEST_F(RuntimeFolder, RefusesProductAndProgramFoldersOthersCouldChange) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& base);
    bool refused;
    bool needs_root;
  };
  const Case cases[] = {
      {"a link in place of the product folder",
       [](const fs::path& b) { fs::create_directory_symlink(make_private_folder(b / "elsewhere"), b / "Pocklet Tessarine"); },
       true, false},
      {"a link in place of the program folder",
       [](const fs::path& b) {
         make_private_folder(b / "Pocklet Tessarine");
         fs::create_directory_symlink(make_private_folder(b / "elsewhere"), b / "Pocklet Tessarine" / "vrel2");
       },
       true, false},
      {"our program folder writable by others",
       [](const fs::path& b) {
         make_private_folder(b / "Pocklet Tessarine" / "vrel2");
         ::chmod((b / "Pocklet Tessarine" / "vrel2").c_str(), 0777);
       },
       true, false},
      {"our folders readable by others: searched",
       [](const fs::path& b) {
         fs::create_directories(b / "Pocklet Tessarine" / "vrel2");
         ::chmod((b / "Pocklet Tessarine").c_str(), 0755);
         ::chmod((b / "Pocklet Tessarine" / "vrel2").c_str(), 0755);
       },
       false, false},
      {"another user's product folder",
       [](const fs::path& b) {
         make_private_folder(b / "Pocklet Tessarine");
         ::chmod((b / "Pocklet Tessarine").c_str(), 0777);
         ASSERT_EQ(::chown((b / "Pocklet Tessarine").c_str(), kOtherUid, kOtherUid), 0);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;  // giving a folder away needs root, as CI has
    ScratchDir base;
    c.plant(base.path());
    env.set("TMPDIR", base.path().string());
    if (c.refused) {
      EXPECT_EQ(runtime_dir(), std::nullopt);
      EXPECT_EQ(endpoint_dir(), std::nullopt);
    } else {
      EXPECT_EQ(runtime_dir(), (base / "Pocklet Tessarine" / "vrel2").string());
    }
  }
}

TEST_F(RuntimeFolder, TakesXdgRuntimeDirOnlyWhenItIsPrivate) {
  const fs::path good = make_private_folder(scratch / "xdg");
  const fs::path open = scratch / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0755);
  const fs::path link = scratch / "link";
  fs::create_directory_symlink(good, link);

  env.set("TMPDIR", "");  // empty: not taken
  env.set("XDG_RUNTIME_DIR", good.string());
  EXPECT_EQ(private_dir(scratch / "fallback"), good.string());
  EXPECT_EQ(runtime_dir(), (good / "Pocklet Tessarine" / "vrel2").string());

  const fs::path fallback = scratch.path() / "fallback" / fallback_leaf();
  fs::create_directory(scratch / "fallback");
  for (const std::string& refused : {std::string("xdg"), open.string(), link.string(), (scratch / "missing").string()}) {
    SCOPED_TRACE(refused);
    env.set("XDG_RUNTIME_DIR", refused);
    EXPECT_EQ(private_dir(scratch / "fallback"), fallback.string());
  }
}

TEST_F(RuntimeFolder, RefusesAnXdgRuntimeDirOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  const fs::path foreign = make_private_folder(scratch / "foreign");
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
  env.set("XDG_RUNTIME_DIR", foreign.string());
  fs::create_directory(scratch / "fallback");
  EXPECT_EQ(private_dir(scratch / "fallback"), (scratch / "fallback" / fallback_leaf()).string());
}

TEST_F(RuntimeFolder, CreatesTheFallbackFolderPrivateEvenUnderATightMask) {
  const fs::path parent = scratch / "tmp";
  fs::create_directory(parent);
  const mode_t old_mask = ::umask(0277);
  const auto made = private_dir(parent);
  ::umask(old_mask);
  const fs::path expected = parent / fallback_leaf();
  ASSERT_EQ(made, expected.string());
  struct stat info {};
  ASSERT_EQ(::lstat(expected.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::getuid());
  // An existing private folder is taken again as it is.
  EXPECT_EQ(private_dir(parent), expected.string());
}

TEST_F(RuntimeFolder, RefusesAFallbackFolderThatIsNotPrivate) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& path, const fs::path& scratch);
    bool needs_root;
  };
  const Case cases[] = {
      {"open to others",
       [](const fs::path& p, const fs::path&) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       false},
      {"a link to a private folder",
       [](const fs::path& p, const fs::path& s) { fs::create_directory_symlink(make_private_folder(s / "elsewhere"), p); },
       false},
      {"a regular file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "x"; }, false},
      {"owned by another user",
       [](const fs::path& p, const fs::path&) {
         make_private_folder(p);
         ASSERT_EQ(::chown(p.c_str(), kOtherUid, kOtherUid), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] fallback " << c.what << ": needs root\n";
      continue;
    }
    ScratchDir parent;
    c.plant(parent / fallback_leaf(), parent.path());
    EXPECT_EQ(private_dir(parent.path()), std::nullopt);
  }
}

TEST_F(RuntimeFolder, UsesTheSystemFallbackWhenNothingElseApplies) {
  const fs::path fallback = fs::path("/tmp") / fallback_leaf();
  struct stat info {};
  if (::lstat(fallback.c_str(), &info) == 0 &&
      (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)) {
    GTEST_SKIP() << fallback << " exists and is not private; nothing here may take it";
  }
  EXPECT_EQ(runtime_dir(), (fallback / "Pocklet Tessarine" / "vrel2").string());
}

TEST_F(RuntimeFolder, EndpointFolderPrefersVrel2UsbDir) {
  const std::string tmp = make_private_folder(scratch / "tmp").string();
  env.set("TMPDIR", tmp);
  env.set("VREL2_USB_DIR", "/srv/endpoints");
  EXPECT_EQ(endpoint_dir(), "/srv/endpoints");
  env.set("VREL2_USB_DIR", "");
  EXPECT_EQ(endpoint_dir(), tmp + "/Pocklet Tessarine/vrel2");
  env.set("VREL2_USB_DIR", "/" + std::string(1022, 'd'));
  EXPECT_EQ(endpoint_dir()->size(), 1023u);
  env.set("VREL2_USB_DIR", "/" + std::string(1023, 'd'));
  EXPECT_EQ(endpoint_dir(), std::nullopt);
}

TEST_F(RuntimeFolder, FailsWhenThePathDoesNotFitTheBuffer) {
  const std::string tmp = make_private_folder(scratch / "tmp").string();
  env.set("TMPDIR", tmp);
  const std::string full = tmp + "/Pocklet Tessarine/vrel2";
  std::vector<char> buffer(full.size() + 1);
  EXPECT_EQ(pocklet_emu_runtime_dir("vrel2", buffer.data(), buffer.size()), 0);
  EXPECT_EQ(std::string(buffer.data()), full);
  EXPECT_EQ(pocklet_emu_runtime_dir("vrel2", buffer.data(), buffer.size() - 1), -1);
  EXPECT_EQ(pocklet_emu_runtime_dir("vrel2", buffer.data(), 0), -1);
}

}  // namespace
}  // namespace pocklet_test
