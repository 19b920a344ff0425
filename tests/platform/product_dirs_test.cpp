#include "platform/product_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "scratch/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ProductDirs;

// Every variable the rule reads. Each case sets all of them (nullopt = unset) and the fixture
// puts the test process's own values back afterwards.
constexpr std::array<const char*, 8> rule_variables = {
    "POCKLET_TESSARINE_HOME", "HOME",   "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_STATE_HOME",         "XDG_CACHE_HOME", "TMPDIR",  "XDG_RUNTIME_DIR"};

using Environment = std::map<std::string, std::optional<std::string>>;

void apply(const Environment& env) {
  for (const char* name : rule_variables) {
    auto found = env.find(name);
    if (found != env.end() && found->second) ::setenv(name, found->second->c_str(), 1);
    else ::unsetenv(name);
  }
}

std::string password_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

struct ExpectedDirs {
  std::string config, data, cache, state, runtime;
};

void expect_dirs(const ProductDirs& got, const ExpectedDirs& want) {
  EXPECT_EQ(got.config.string(), want.config);
  EXPECT_EQ(got.data.string(), want.data);
  EXPECT_EQ(got.cache.string(), want.cache);
  EXPECT_EQ(got.state.string(), want.state);
  EXPECT_EQ(got.runtime.string(), want.runtime);
  EXPECT_FALSE(got.runtime_error.has_value());
}

class ProductDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : rule_variables) saved_.save(name);
    scratch_ = scratch_dir_.path();
    private_runtime_ = scratch_ / "run-private";
    open_runtime_ = scratch_ / "run-open";
    ASSERT_EQ(::mkdir(private_runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(open_runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open_runtime_.c_str(), 0775), 0);
    shared_runtime_ = scratch_ / "run-shared";
    ASSERT_EQ(::mkdir(shared_runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared_runtime_.c_str(), 01777), 0);
  }

  pocklet_test::ScopedEnv saved_;
  // Under /tmp itself (not TMPDIR, which may lie in a private folder): a child running as
  // another user must be able to reach the scratch folders.
  pocklet_test::ScratchDir scratch_dir_{"product-dirs-test"};
  fs::path scratch_, private_runtime_, open_runtime_, shared_runtime_;
};

TEST_F(ProductDirsTest, EnvironmentDecidesEveryFolder) {
  const std::string pt = "Pocklet Tessarine";
  const std::string pw = password_home();
  ASSERT_FALSE(pw.empty()) << "the test user needs a password database entry";
  const std::string run = private_runtime_.string();
  const std::string fallback = platform::fallback_runtime_dir(::getuid()).string();

  struct Case {
    const char* name;
    Environment env;
    ExpectedDirs want;
  };
  const std::vector<Case> cases = {
      {"POCKLET_TESSARINE_HOME moves everything, whatever HOME and TMPDIR say",
       {{"POCKLET_TESSARINE_HOME", "/srv/pt"}, {"HOME", "/Users/a"}, {"TMPDIR", "/var/folders/x/T/"},
        {"XDG_CONFIG_HOME", "/xdg/config"}, {"XDG_RUNTIME_DIR", run}},
       {"/srv/pt/config/sync", "/srv/pt/data/sync", "/srv/pt/cache/sync", "/srv/pt/state/sync",
        "/srv/pt/runtime/sync"}},
      {"POCKLET_TESSARINE_HOME may end in a separator",
       {{"POCKLET_TESSARINE_HOME", "/srv/pt/"}},
       {"/srv/pt/config/sync", "/srv/pt/data/sync", "/srv/pt/cache/sync", "/srv/pt/state/sync",
        "/srv/pt/runtime/sync"}},
      {"relative POCKLET_TESSARINE_HOME is ignored: it would mean another folder in each program",
       {{"POCKLET_TESSARINE_HOME", "rel/pt/"}, {"HOME", "/home/a"}, {"TMPDIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"empty POCKLET_TESSARINE_HOME is ignored; TMPDIR with a trailing separator is not doubled",
       {{"POCKLET_TESSARINE_HOME", ""}, {"HOME", "/home/a"}, {"TMPDIR", run + "/"}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"HOME with a trailing separator",
       {{"HOME", "/home/a/"}, {"TMPDIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"absolute XDG base directories are used",
       {{"HOME", "/home/a"},
        {"XDG_CONFIG_HOME", "/x/conf"},
        {"XDG_DATA_HOME", "/x/data"},
        {"XDG_STATE_HOME", "/x/state"},
        {"XDG_CACHE_HOME", "/x/cache/"},
        {"TMPDIR", run}},
       {"/x/conf/" + pt + "/sync", "/x/data/" + pt + "/sync", "/x/cache/" + pt + "/sync", "/x/state/" + pt + "/sync",
        run + "/" + pt + "/sync"}},
      {"relative and empty XDG base directories are ignored",
       {{"HOME", "/home/a"},
        {"XDG_CONFIG_HOME", "conf"},
        {"XDG_DATA_HOME", ""},
        {"XDG_STATE_HOME", "./state"},
        {"XDG_CACHE_HOME", "~/cache"},
        {"TMPDIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"empty HOME falls back to the password database",
       {{"HOME", ""}, {"TMPDIR", run}},
       {pw + "/.config/" + pt + "/sync", pw + "/.local/share/" + pt + "/sync", pw + "/.cache/" + pt + "/sync",
        pw + "/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"unset HOME falls back to the password database",
       {{"TMPDIR", run}},
       {pw + "/.config/" + pt + "/sync", pw + "/.local/share/" + pt + "/sync", pw + "/.cache/" + pt + "/sync",
        pw + "/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"empty TMPDIR: the private XDG_RUNTIME_DIR, never a relative runtime folder",
       {{"HOME", "/home/a"}, {"TMPDIR", ""}, {"XDG_RUNTIME_DIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"unset TMPDIR: the private XDG_RUNTIME_DIR",
       {{"HOME", "/home/a"}, {"XDG_RUNTIME_DIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"XDG_RUNTIME_DIR open to others: the owner-checked folder under /tmp",
       {{"HOME", "/home/a"}, {"XDG_RUNTIME_DIR", open_runtime_.string()}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", fallback + "/" + pt + "/sync"}},
      {"a shared TMPDIR like /tmp: the private XDG_RUNTIME_DIR",
       {{"HOME", "/home/a"}, {"TMPDIR", shared_runtime_.string()}, {"XDG_RUNTIME_DIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"relative TMPDIR: the private XDG_RUNTIME_DIR",
       {{"HOME", "/home/a"}, {"TMPDIR", "rel/tmp"}, {"XDG_RUNTIME_DIR", run}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", run + "/" + pt + "/sync"}},
      {"relative XDG_RUNTIME_DIR: the owner-checked folder under /tmp",
       {{"HOME", "/home/a"}, {"XDG_RUNTIME_DIR", "run"}},
       {"/home/a/.config/" + pt + "/sync", "/home/a/.local/share/" + pt + "/sync", "/home/a/.cache/" + pt + "/sync",
        "/home/a/.local/state/" + pt + "/sync", fallback + "/" + pt + "/sync"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply(c.env);
    expect_dirs(platform::product_dirs_resolve("sync"), c.want);
  }
}

TEST_F(ProductDirsTest, ApplicationNamesLieSideBySide) {
  apply({{"HOME", "/home/a"}, {"TMPDIR", private_runtime_.string() + "/"}});
  const auto emulator = platform::product_dirs_resolve("vrel2");
  const auto desktop = platform::product_dirs_resolve("vrel2-desktop");
  EXPECT_EQ(emulator.runtime, private_runtime_ / "Pocklet Tessarine/vrel2");
  EXPECT_EQ(emulator.config.parent_path(), desktop.config.parent_path());
  EXPECT_EQ(desktop.data, fs::path("/home/a/.local/share/Pocklet Tessarine/vrel2-desktop"));
  EXPECT_EQ(platform::product_dirs_from_base("", "sync").runtime, fs::path("runtime/sync"));
}

// The product and program folders below a usable base count only when they are this user's
// folders that nobody else may change: another user's, a link or one others may write to
// leaves the runtime folder empty, with the reason. One of ours with only read bits for
// others (made by an older version) is kept; the program that uses it narrows it.
TEST_F(ProductDirsTest, FoldersBelowTheRuntimeBaseMustBeTheUsersOwn) {
  const std::string pt = "Pocklet Tessarine";
  struct Case {
    const char* name;
    bool product_home;                                  // POCKLET_TESSARINE_HOME, else TMPDIR
    std::function<bool(const fs::path& base)> prepare;  // false: could not be prepared
    std::function<std::string(const fs::path& base)> refused;  // empty: accepted
    bool needs_root = false;
  };
  const auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0 &&
           ::chown(path.c_str(), owner, owner) == 0;
  };
  const uid_t me = ::getuid();
  const std::vector<Case> cases = {
      {"a link in place of the product folder", false,
       [&](const fs::path& b) { return folder(b / "elsewhere", 0700, me) && ::symlink("elsewhere", (b / pt).c_str()) == 0; },
       [&](const fs::path& b) { return "runtime folder " + (b / pt).string() + " is a symbolic link"; }},
      {"a link in place of the program folder", false,
       [&](const fs::path& b) {
         return folder(b / pt, 0700, me) && folder(b / "elsewhere", 0700, me) &&
                ::symlink("../elsewhere", (b / pt / "sync").c_str()) == 0;
       },
       [&](const fs::path& b) { return "runtime folder " + (b / pt / "sync").string() + " is a symbolic link"; }},
      {"a file in place of the product folder", false,
       [&](const fs::path& b) { return static_cast<bool>(std::ofstream(b / pt) << "x"); },
       [&](const fs::path& b) { return "runtime folder " + (b / pt).string() + " is not a folder"; }},
      {"our program folder writable by others", false,
       [&](const fs::path& b) { return folder(b / pt, 0700, me) && folder(b / pt / "sync", 0777, me); },
       [&](const fs::path& b) { return "runtime folder " + (b / pt / "sync").string() + " is open to other users"; }},
      {"our program folder readable by others: kept", false,
       [&](const fs::path& b) { return folder(b / pt, 0755, me) && folder(b / pt / "sync", 0755, me); },
       [](const fs::path&) { return std::string(); }},
      {"another user's product folder", false,
       [&](const fs::path& b) { return folder(b / pt, 0777, 65534); },
       [&](const fs::path& b) { return "runtime folder " + (b / pt).string() + " is owned by another user"; }, true},
      {"another user's runtime folder in POCKLET_TESSARINE_HOME", true,
       [&](const fs::path& b) { return folder(b / "runtime", 0777, 65534); },
       [&](const fs::path& b) { return "runtime folder " + (b / "runtime").string() + " is owned by another user"; },
       true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // giving a folder away needs root, as CI has
    const fs::path base = scratch_ / ("base-" + std::to_string(index++));
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    ASSERT_TRUE(c.prepare(base)) << std::strerror(errno);
    if (c.product_home) {
      apply({{"POCKLET_TESSARINE_HOME", base.string()}, {"HOME", "/home/a"}});
    } else {
      apply({{"TMPDIR", base.string()}, {"HOME", "/home/a"}});
    }
    const ProductDirs dirs = platform::product_dirs_resolve("sync");
    const std::string refused = c.refused(base);
    if (refused.empty()) {
      EXPECT_FALSE(dirs.runtime_error) << platform::runtime_dir_error_text(*dirs.runtime_error);
      EXPECT_EQ(dirs.runtime, base / pt / "sync");
    } else {
      ASSERT_TRUE(dirs.runtime_error) << "accepted " << dirs.runtime;
      EXPECT_EQ(platform::runtime_dir_error_text(*dirs.runtime_error), refused);
      EXPECT_TRUE(dirs.runtime.empty());
    }
  }
}

// What the rule passed over is said once in the program's log, with the variable, its value
// and why: a user who set TMPDIR or POCKLET_TESSARINE_HOME learns why it was not used.
TEST_F(ProductDirsTest, PassedOverValuesAreSaidInTheLog) {
  saved_.save(common::log::kFilterVariable);
  ::unsetenv(common::log::kFilterVariable);
  const fs::path log = scratch_ / "notes.log";
  ASSERT_TRUE(common::log::install({"warn", log, "test"}));
  const std::shared_ptr<void> uninstall(nullptr, [](void*) { common::log::testing::reset(); });
  apply({{"POCKLET_TESSARINE_HOME", "pt"},
         {"HOME", "/home/a"},
         {"TMPDIR", shared_runtime_.string()},
         {"XDG_RUNTIME_DIR", "run"}});
  platform::log_product_dirs_notes("sync", "test");
  const std::string text = pocklet_test::read_text(log);
  const std::vector<std::string> lines = {
      "  WARN test: POCKLET_TESSARINE_HOME is not an absolute path: \"pt\"; ignored\n",
      "  WARN test: runtime folder " + shared_runtime_.string() + " from TMPDIR is open to other users; ignored\n",
      "  WARN test: XDG_RUNTIME_DIR is not an absolute path: \"run\"; ignored\n",
  };
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << text;
    at = found + line.size();
  }

  // Values that are used say nothing.
  apply({{"HOME", "/home/a"}, {"TMPDIR", private_runtime_.string()}});
  EXPECT_TRUE(platform::product_dirs_resolve("sync").notes.empty());
}

// Cases that need another user: a child process drops to a user id without a password entry
// (so there is no home folder at all) and reports what it resolved. Needs root, as in CI.
struct ChildResult {
  int status = -1;
  std::string text;
};

ChildResult resolve_as(uid_t uid, const Environment& env) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    apply(env);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const ProductDirs dirs = platform::product_dirs_resolve("sync");
    std::string text = dirs.config.string() + "|" + dirs.data.string() + "|" + dirs.cache.string() + "|" +
                       dirs.state.string() + "|" + dirs.runtime.string() + "|" +
                       (dirs.runtime_error ? platform::runtime_dir_error_text(*dirs.runtime_error) : "");
    [[maybe_unused]] auto written = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

TEST_F(ProductDirsTest, UserWithoutHomeAndForeignRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // A user id that has no password database entry, so no home folder can be found.
  uid_t stranger = 47000 + static_cast<uid_t>(::getpid() % 1000);
  while (::getpwuid(stranger) != nullptr) ++stranger;
  ASSERT_EQ(::chmod(private_runtime_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(private_runtime_.c_str(), stranger, stranger), 0);
  ASSERT_EQ(::chmod(scratch_.c_str(), 0755), 0);

  // No home: the first four are relative to the current folder; runtime stays private.
  const auto no_home = resolve_as(stranger, {{"XDG_RUNTIME_DIR", private_runtime_.string()}});
  ASSERT_TRUE(WIFEXITED(no_home.status) && WEXITSTATUS(no_home.status) == 0) << no_home.status;
  EXPECT_EQ(no_home.text, ".pocklet-tessarine/config/sync|.pocklet-tessarine/data/sync|.pocklet-tessarine/cache/"
                          "sync|.pocklet-tessarine/state/sync|" +
                              private_runtime_.string() + "/Pocklet Tessarine/sync|");

  // The user's folder under /tmp was made first by someone else: refused, runtime left empty.
  const fs::path squatted = platform::fallback_runtime_dir(stranger);
  fs::remove_all(squatted);  // left over from an interrupted run
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0) << squatted;
  const auto refused = resolve_as(stranger, {{"HOME", "/home/s"}});
  fs::remove(squatted);
  ASSERT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 0) << refused.status;
  EXPECT_EQ(refused.text, "/home/s/.config/Pocklet Tessarine/sync|/home/s/.local/share/Pocklet Tessarine/sync|"
                          "/home/s/.cache/Pocklet Tessarine/sync|/home/s/.local/state/Pocklet Tessarine/sync||"
                          "runtime folder " +
                              squatted.string() + " is owned by another user");

  // Nobody made it: the user's own process creates it 0700 and uses it.
  const auto created = resolve_as(stranger, {{"HOME", "/home/s"}});
  struct stat info {};
  const bool exists = ::lstat(squatted.c_str(), &info) == 0;
  fs::remove(squatted);
  EXPECT_TRUE(created.text.find("|" + squatted.string() + "/Pocklet Tessarine/sync|") != std::string::npos)
      << created.text;
  ASSERT_TRUE(exists);
  EXPECT_EQ(info.st_uid, stranger);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
