#include "platform/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::RuntimeDirErrorKind;

constexpr uid_t nobody_uid = 65534;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "runtime-dir-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool make_foreign(const fs::path& path) { return ::lchown(path.c_str(), nobody_uid, nobody_uid) == 0; }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// What lies at <parent>/pocklet-tessarine-<uid> before the rule runs, and what the rule must
// make of it. Each row prepares the fallback folder (rule 3); TMPDIR and XDG_RUNTIME_DIR are
// unset so the rule has to reach it.
struct FallbackCase {
  const char* name;
  std::function<bool(const fs::path& folder)> prepare;  // false: cannot be prepared here (skip)
  mode_t umask_during_call;
  std::optional<RuntimeDirErrorKind> error;
};

TEST(PrivateRuntimeFolder, FallbackFolderIsCreatedPrivateOrRefused) {
  const FallbackCase cases[] = {
      {"missing: created 0700", [](const fs::path&) { return true; }, 022, std::nullopt},
      {"missing under a mask that strips owner bits: still 0700", [](const fs::path&) { return true; }, 0777,
       std::nullopt},
      {"existing own 0700 folder: kept",
       [](const fs::path& f) { return ::mkdir(f.c_str(), 0700) == 0; }, 022, std::nullopt},
      {"owned by another user: refused",
       [](const fs::path& f) { return ::mkdir(f.c_str(), 0700) == 0 && make_foreign(f); }, 022,
       RuntimeDirErrorKind::ForeignOwner},
      {"group-readable: refused",
       [](const fs::path& f) { return ::mkdir(f.c_str(), 0700) == 0 && ::chmod(f.c_str(), 0750) == 0; }, 022,
       RuntimeDirErrorKind::OpenPermissions},
      {"others may enter: refused",
       [](const fs::path& f) { return ::mkdir(f.c_str(), 0700) == 0 && ::chmod(f.c_str(), 0701) == 0; }, 022,
       RuntimeDirErrorKind::OpenPermissions},
      {"sticky world-writable like /tmp: refused",
       [](const fs::path& f) { return ::mkdir(f.c_str(), 0700) == 0 && ::chmod(f.c_str(), 01777) == 0; }, 022,
       RuntimeDirErrorKind::OpenPermissions},
      {"a symbolic link to a private folder: refused",
       [](const fs::path& f) {
         const fs::path target = f.string() + "-target";
         return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), f.c_str()) == 0;
       },
       022, RuntimeDirErrorKind::SymbolicLink},
      {"a plain file: refused",
       [](const fs::path& f) { return static_cast<bool>(std::ofstream(f) << "x"); }, 022,
       RuntimeDirErrorKind::NotAFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const fs::path folder = scratch.path() / ("pocklet-tessarine-" + std::to_string(::getuid()));
    if (!c.prepare(folder)) {
      // Giving a folder away needs root; CI runs as root, so this only skips on a workstation.
      if (::geteuid() == 0) ADD_FAILURE() << "could not prepare the case: " << std::strerror(errno);
      continue;
    }
    platform::RuntimeDirInputs inputs;
    inputs.uid = ::getuid();
    inputs.fallback_parent = scratch.path();
    const mode_t old_mask = ::umask(c.umask_during_call);
    const auto result = platform::resolve_runtime_dir(inputs);
    ::umask(old_mask);

    if (c.error) {
      ASSERT_FALSE(result) << "accepted " << result->string();
      EXPECT_EQ(result.error().kind, *c.error);
      EXPECT_EQ(result.error().path, folder);
      EXPECT_NE(platform::runtime_dir_error_text(result.error()).find(folder.string()), std::string::npos);
    } else {
      ASSERT_TRUE(result) << platform::runtime_dir_error_text(result.error());
      EXPECT_EQ(*result, folder);
      EXPECT_EQ(mode_of(folder), 0700);
    }
  }
}

TEST(PrivateRuntimeFolder, MissingParentIsACreateFailure) {
  ScratchFolder scratch;
  platform::RuntimeDirInputs inputs;
  inputs.uid = ::getuid();
  inputs.fallback_parent = scratch.path() / "no-such-parent";
  const auto result = platform::resolve_runtime_dir(inputs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, RuntimeDirErrorKind::CreateFailed);
  EXPECT_EQ(result.error().os_error, ENOENT);
  EXPECT_NE(platform::runtime_dir_error_text(result.error()).find("could not be created"), std::string::npos);
}

// Which source wins. The fallback parent is a scratch folder, so "fallback" rows check that
// the rule fell through to rule 3 without touching the real /tmp.
TEST(PrivateRuntimeFolder, SourcesAreTriedInOrder) {
  ScratchFolder scratch;
  const fs::path private_xdg = scratch.path() / "xdg-private";
  const fs::path open_xdg = scratch.path() / "xdg-open";
  const fs::path foreign_xdg = scratch.path() / "xdg-foreign";
  const fs::path linked_xdg = scratch.path() / "xdg-link";
  ASSERT_EQ(::mkdir(private_xdg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open_xdg.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_xdg.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(foreign_xdg.c_str(), 0700), 0);
  const bool have_foreign = make_foreign(foreign_xdg);
  ASSERT_EQ(::symlink(private_xdg.c_str(), linked_xdg.c_str()), 0);
  const fs::path fallback = scratch.path() / ("pocklet-tessarine-" + std::to_string(::getuid()));
  // TMPDIR is taken only when it, too, is a private folder of the user: one shared like /tmp
  // would let another user make the folders below it first.
  const fs::path private_tmp = scratch.path() / "tmp-private";
  const fs::path shared_tmp = scratch.path() / "tmp-shared";
  const fs::path linked_tmp = scratch.path() / "tmp-link";
  const fs::path foreign_tmp = scratch.path() / "tmp-foreign";
  ASSERT_EQ(::mkdir(private_tmp.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(shared_tmp.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared_tmp.c_str(), 01777), 0);
  ASSERT_EQ(::symlink(private_tmp.c_str(), linked_tmp.c_str()), 0);
  ASSERT_EQ(::mkdir(foreign_tmp.c_str(), 0700), 0);
  const bool have_foreign_tmp = make_foreign(foreign_tmp);

  struct SourceCase {
    const char* name;
    std::optional<std::string> tmpdir;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const SourceCase cases[] = {
      {"a private TMPDIR wins over everything", private_tmp.string() + "/", private_xdg.string(),
       private_tmp.string() + "/"},
      {"a shared TMPDIR like /tmp is passed over", shared_tmp.string(), private_xdg.string(), private_xdg},
      {"a shared TMPDIR, and nothing else set", shared_tmp.string(), std::nullopt, fallback},
      {"TMPDIR that is a link is passed over", linked_tmp.string(), private_xdg.string(), private_xdg},
      {"TMPDIR that does not exist is passed over", (scratch.path() / "gone").string(), private_xdg.string(),
       private_xdg},
      {"TMPDIR of another user is passed over", foreign_tmp.string(), private_xdg.string(),
       have_foreign_tmp ? private_xdg : foreign_tmp},
      {"relative TMPDIR is ignored", "tmp-private", private_xdg.string(), private_xdg},
      {"empty TMPDIR is ignored", "", private_xdg.string(), private_xdg},
      {"private XDG_RUNTIME_DIR", std::nullopt, private_xdg.string(), private_xdg},
      {"relative XDG_RUNTIME_DIR is ignored", std::nullopt, "xdg-private", fallback},
      {"empty XDG_RUNTIME_DIR is ignored", std::nullopt, "", fallback},
      {"XDG_RUNTIME_DIR open to others", std::nullopt, open_xdg.string(), fallback},
      {"XDG_RUNTIME_DIR that is a link", std::nullopt, linked_xdg.string(), fallback},
      {"XDG_RUNTIME_DIR that does not exist", std::nullopt, (scratch.path() / "gone").string(), fallback},
      {"XDG_RUNTIME_DIR of another user", std::nullopt, foreign_xdg.string(), have_foreign ? fallback : foreign_xdg},
      {"nothing set", std::nullopt, std::nullopt, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RuntimeDirInputs inputs{c.tmpdir, c.xdg, ::getuid(), scratch.path()};
    const auto result = platform::resolve_runtime_dir(inputs);
    ASSERT_TRUE(result) << platform::runtime_dir_error_text(result.error());
    EXPECT_EQ(*result, c.expected);
  }
}

// The environment reaches the rule: a saved variable is put back whatever the test does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PrivateRuntimeFolder, ReadsTmpdirAndXdgRuntimeDirFromTheEnvironment) {
  ScratchFolder scratch;
  {
    ScopedEnv tmpdir("TMPDIR", scratch.path().c_str());
    ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(platform::private_runtime_dir().value(), scratch.path());
  }
  {
    ScopedEnv tmpdir("TMPDIR", "");
    ScopedEnv xdg("XDG_RUNTIME_DIR", scratch.path().c_str());
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
    EXPECT_EQ(platform::private_runtime_dir().value(), scratch.path());
  }
  EXPECT_EQ(platform::fallback_runtime_dir(1000), fs::path("/tmp/pocklet-tessarine-1000"));
}

}  // namespace
