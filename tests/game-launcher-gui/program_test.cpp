// The program pocklet-tessarine as a user meets it, under a private X server: started as a
// child process on an install root of stub programs, its cards clicked with xdotool; two
// launchers on one root; a crash that leaves no core while the programs it started keep their
// core limit; an update check blocked for good that holds neither the end nor the lock; the
// installed tree, from which the emulator and the sync program start; and an update from
// another install's release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../platform-gui/private_x_server.hpp"
#include "platform/child_guard.hpp"
#include "scratch/processes.hpp"
#include "scratch/scratch.hpp"
#include "support/nginx_server.hpp"
#include "support/test_pki.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a tool to its end; its exit status (-1 when it did not exit) and its output.
std::pair<int, std::string> run_tool(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, {}};
  platform::SpawnOptions options;
  options.stdout_fd = options.stderr_fd = fds[1];
  auto child = platform::spawn(argv, options);
  ::close(fds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const int status = child ? child->wait().value_or(-1) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The value of a desktop entry's key, with the format's string escapes undone.
std::string entry_value(const std::string& entry, const std::string& key) {
  const auto at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return "<no " + key + ">";
  const auto start = at + key.size() + 2;
  std::string value;
  for (std::size_t i = start; i < entry.size() && entry[i] != '\n'; ++i) {
    if (entry[i] == '\\' && i + 1 < entry.size()) ++i;
    value += entry[i];
  }
  return value;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// Window pixels of the launcher's controls (points × 1.2).
struct Spot {
  int x, y;
};
constexpr Spot kVrel2Card{440, 80};
constexpr Spot kRenewboxCard{440, 148};
constexpr Spot kCinemaCard{720, 148};
constexpr Spot kSyncSwitch{268, 246};
constexpr Spot kLaunchGame{167, 304};
constexpr Spot kCloseButton{893, 16};

class LauncherProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out());
    fs::create_directories(home());
  }
  // Whatever the launcher started, and a launcher an update restarted, ends with the test.
  void TearDown() override {
    EXPECT_EQ(pocklet_test::end_processes_with_env("POCKLET_TESSARINE_HOME=" + home().string()), 0u);
  }
  fs::path out() const { return scratch_.path() / "out"; }
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path root() const { return scratch_.path() / "root"; }

  // A stub program that records its working folder and argument count, then stays for
  // $STUB_SLEEP seconds (its process id in <id>.pid).
  void stub(const std::string& folder, const std::string& id) {
    fs::create_directories(root() / folder);
    const fs::path path = root() / folder / id;
    std::ofstream(path) << "#!/bin/sh\necho $$ > \"$STUB_OUT/" << id << ".pid\"\nprintf '%s\\n%s\\n' \"$PWD\" \"$#\" > \"$STUB_OUT/" << id
                        << ".tmp\"\nmv \"$STUB_OUT/" << id << ".tmp\" \"$STUB_OUT/" << id << "\"\nexec sleep \"${STUB_SLEEP:-0}\"\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  void stub_all() {
    stub("Glimvale", "browser");
    stub("Glimvale", "pocklet-sync");
    stub("Glimvale", "cinema");
    stub("Update", "renewbox");
    stub("Vrel2", "vrel2");
  }

  std::vector<std::string> environment(bool with_root) const {
    std::vector<std::string> env = {"POCKLET_TESSARINE_HOME=" + home().string(), "STUB_OUT=" + out().string(),
                                    "POCKLET_UPDATE_URL=https://127.0.0.1:1/", "POCKLET_LOG=warn"};
    if (with_root) env.push_back("POCKLET_INSTALL_ROOT=" + root().string());
    if (!x_.display().empty()) env.push_back("DISPLAY=" + x_.display());
    return env;
  }

  platform::ChildGuard start(const fs::path& program, std::vector<std::string> env, int stderr_fd = -1) {
    platform::SpawnOptions options;
    options.extra_env = std::move(env);
    options.stderr_fd = stderr_fd;
    auto child = platform::spawn({program.string()}, options);
    EXPECT_TRUE(child) << "cannot start " << program;
    return child ? std::move(*child) : platform::ChildGuard{};
  }

  std::string xdotool(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    platform::SpawnOptions options;
    options.stdout_fd = fds[1];
    if (!x_.display().empty()) options.extra_env = {"DISPLAY=" + x_.display()};
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = platform::spawn(argv, options);
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (child) (void)child->wait();
    return text;
  }

  std::string launcher_window() {
    std::string id;
    wait_until([&] {
      id = xdotool({"search", "--name", "^Pocklet Tessarine$"});
      return !id.empty();
    });
    return id.substr(0, id.find('\n'));
  }

  void click(const std::string& window, Spot spot) {
    // A program the launcher started opens its window on top (no window manager here); the
    // click must land on the launcher.
    (void)xdotool({"windowraise", window});
    (void)xdotool({"mousemove", "--window", window, std::to_string(spot.x), std::to_string(spot.y), "click", "1"});
  }

  // Clicks until the stub has written its record (clicks are ignored while the splash is up).
  // Each click takes the window two frames: waiting longer after each one keeps clicks from
  // piling up behind slow frames, where they would start earlier cards' programs long after.
  bool click_until_started(const std::string& window, Spot spot, const std::string& id) {
    return click_until(window, spot, [&] { return fs::exists(out() / id); });
  }

  // Clicks `spot` until `done` holds, waiting longer after each click (as above).
  template <class Done>
  bool click_until(const std::string& window, Spot spot, Done done) {
    std::chrono::seconds patience = 1s;
    return wait_until([&] {
      if (done()) return true;
      click(window, spot);
      const bool reached = wait_until(done, patience);
      patience = std::min<std::chrono::seconds>(patience * 2, 8s);
      return reached;
    }, 120s);
  }

  void install(const fs::path& prefix) {
    const auto [status, output] = run_tool({"cmake", "--install", test_paths::value("BINARY_DIR"), "--prefix", prefix.string()});
    ASSERT_EQ(status, 0) << "cmake --install\n" << output;
  }

  // Whether a window of this WM class with this title is on the screen.
  bool window_of_class(const std::string& wm_class, const std::string& title) {
    std::istringstream ids(xdotool({"search", "--class", "^" + wm_class + "$"}));
    for (std::string id; std::getline(ids, id);) {
      if (xdotool({"getwindowname", id}) == title + "\n") return true;
    }
    return false;
  }

  // Whether another process holds the launcher lock of the root.
  bool lock_held() const {
    const fs::path path = root() / ".state" / "launcher.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }

  gui_test::PrivateXServer x_;
  pocklet_test::ScratchDir scratch_{"launcher-program"};
};

TEST_F(LauncherProgram, EachCardStartsItsProgramInItsFolderWithNoArguments) {
  stub_all();
  {
    platform::ChildGuard launcher = start(test_paths::value("LAUNCHER_PATH"), environment(true));
    const std::string window = launcher_window();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(click_until_started(window, kVrel2Card, "vrel2"));
    EXPECT_TRUE(click_until_started(window, kRenewboxCard, "renewbox"));
    EXPECT_TRUE(click_until_started(window, kCinemaCard, "cinema"));
    EXPECT_TRUE(click_until_started(window, kLaunchGame, "browser")) << "the sync switch is off: the 3D world client";
  }
  const std::pair<std::string, std::string> started[] = {
      {"vrel2", "Vrel2"}, {"renewbox", "Update"}, {"cinema", "Glimvale"}, {"browser", "Glimvale"}};
  for (const auto& [id, folder] : started) EXPECT_EQ(read_all(out() / id), (root() / folder).string() + "\n0\n") << id;

  // The sync switch, turned on, is kept in the settings and makes Launch start the sync program.
  // Its frames are slowed as on a busy machine: each click toggles the switch and clicks during
  // the splash are ignored, so clicking again until the setting reads on could turn it off again
  // behind a slow frame. A card's program started shows the panel takes clicks; then one click.
  std::vector<std::string> env = environment(true);
  env.push_back("POCKLET_TEST_SLOW_FRAME_MS=600");
  platform::ChildGuard launcher = start(test_paths::value("LAUNCHER_PATH"), env);
  const std::string window = launcher_window();
  fs::remove(out() / "vrel2");
  ASSERT_TRUE(click_until_started(window, kVrel2Card, "vrel2")) << "the panel never took a click";
  const auto sync_on = [&] {
    return read_all(home() / "config" / "launcher" / "launcher.toml").find("pocklet_sync = true") != std::string::npos;
  };
  click(window, kSyncSwitch);
  ASSERT_TRUE(wait_until(sync_on, 90s)) << read_all(home() / "config" / "launcher" / "launcher.toml");
  EXPECT_TRUE(click_until_started(window, kLaunchGame, "pocklet-sync"));
  EXPECT_EQ(read_all(out() / "pocklet-sync"), (root() / "Glimvale").string() + "\n0\n");
}

TEST_F(LauncherProgram, ASecondLauncherOnTheSameRootExitsAtOnceAndChildrenNeverHoldTheLock) {
  stub_all();
  std::vector<std::string> env = environment(true);
  env.push_back("STUB_SLEEP=120");
  platform::ChildGuard first = start(test_paths::value("LAUNCHER_PATH"), env);
  ASSERT_TRUE(wait_until([&] { return lock_held(); })) << "the first launcher takes the lock";

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::ChildGuard second = start(test_paths::value("LAUNCHER_PATH"), env, fds[1]);
  ::close(fds[1]);
  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const int status = second.wait().value_or(-1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(text, HasSubstr("another Pocklet Tessarine launcher is already running; exiting"));

  // A program the first launcher started keeps running after the launcher has gone, and does
  // not keep the lock.
  const std::string window = launcher_window();
  ASSERT_TRUE(click_until_started(window, kVrel2Card, "vrel2"));
  pid_t stub_pid = 0;
  ASSERT_TRUE(wait_until([&] { return (std::istringstream(read_all(out() / "vrel2.pid")) >> stub_pid) && stub_pid > 0; }));
  first.kill_and_reap();
  EXPECT_EQ(::kill(stub_pid, 0), 0) << "the started program outlives the launcher";
  EXPECT_FALSE(lock_held()) << "the lock went with the launcher";
  ::kill(stub_pid, SIGKILL);
}

// The pids of the processes whose parent is `parent`, with their executables.
std::vector<std::pair<pid_t, fs::path>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, fs::path>> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    found.emplace_back(std::stoi(name), fs::read_symlink(entry.path() / "exe", ec));
  }
  return found;
}

TEST_F(LauncherProgram, FromTheInstalledTreeTheEmulatorAndTheSyncProgramStart) {
  const fs::path prefix = scratch_.path() / "installed";
  install(prefix);
  if (HasFatalFailure()) return;
  for (const char* program : {"pocklet-tessarine", "Vrel2/vrel2", "Glimvale/pocklet-sync", "Update/renewbox"})
    ASSERT_TRUE(fs::exists(prefix / program)) << program;
  EXPECT_TRUE(fs::exists(prefix / "share/applications/pocklet-tessarine.desktop"));

  platform::ChildGuard launcher = start(prefix / "pocklet-tessarine", environment(false));
  const std::string window = launcher_window();
  ASSERT_FALSE(window.empty());
  auto started = [&](const fs::path& exe) {
    for (const auto& [pid, path] : children_of(launcher.pid()))
      if (path == exe) return pid;
    return pid_t{0};
  };
  pid_t vrel2 = 0, sync = 0;
  ASSERT_TRUE(click_until(window, kVrel2Card, [&] { return (vrel2 = started(prefix / "Vrel2/vrel2")) > 0; }))
      << "vrel2 started from its card";
  // The panel takes clicks now. One click on the switch: it toggles, so a second click behind
  // a slow frame would turn it off again and Launch would start the 3D world client. The
  // emulator's window opens on top of the launcher a moment after its process starts; the
  // click waits for it, or it could open between the raise and the click and take the click.
  ASSERT_TRUE(wait_until([&] { return !xdotool({"search", "--onlyvisible", "--class", "^vrel2-desktop$"}).empty(); }))
      << "the emulator's window never showed";
  click(window, kSyncSwitch);
  EXPECT_TRUE(wait_until(
      [&] { return read_all(home() / "config/launcher/launcher.toml").find("pocklet_sync = true") != std::string::npos; },
      90s));
  EXPECT_TRUE(click_until(window, kLaunchGame, [&] { return (sync = started(prefix / "Glimvale/pocklet-sync")) > 0; }))
      << "the sync program started from Launch";

  // Each entry's StartupWMClass is the class its program's window really has, so a desktop
  // puts the running window under the entry's icon.
  const std::pair<const char*, const char*> windows[] = {
      {"pocklet-tessarine", "Pocklet Tessarine"}, {"vrel2", "Vrel2 Desktop"}, {"pocklet-sync", "Pocklet Sync"}};
  for (const auto& [id, title] : windows) {
    const std::string entry = read_all(prefix / "share/applications" / (std::string(id) + ".desktop"));
    const std::string wm_class = entry_value(entry, "StartupWMClass");
    EXPECT_TRUE(wait_until([&] { return window_of_class(wm_class, title); })) << id << ": class " << wm_class;
  }
  if (vrel2 > 0) ::kill(vrel2, SIGKILL);
  if (sync > 0) ::kill(sync, SIGKILL);
}

// The soft and hard core file size limits of a process, as /proc shows them.
std::string core_limits_of(pid_t pid) {
  std::istringstream limits(read_all("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(std::strlen("Max core file size")));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "<no core limit>";
}

std::string limit_text(rlim_t limit) { return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit); }

// The account forms put passwords in the launcher's memory: a crash must not write them to a
// core file, even when the launcher was started with core files allowed. The programs it
// starts are not its secret keepers: they get the limit the launcher was started with, so a
// crash of theirs can leave a core for a bug report.
TEST_F(LauncherProgram, ACrashOfTheLauncherLeavesNoCoreWhileItsProgramsKeepTheirLimit) {
  stub_all();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &old), 0);
  rlimit allowed = old;
  allowed.rlim_cur = old.rlim_max;
  if (::geteuid() == 0) allowed.rlim_cur = allowed.rlim_max = RLIM_INFINITY;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  ASSERT_NE(allowed.rlim_cur, 0u) << "core files cannot be allowed here, so the check would prove nothing";
  const fs::path folder = scratch_.path() / "working";  // where a core file would go
  fs::create_directories(folder);
  platform::SpawnOptions options;
  options.extra_env = environment(true);
  options.extra_env.push_back("STUB_SLEEP=120");
  // A sanitized build's own SEGV handler would report and exit instead of dying by the signal,
  // and its runtime would lower the core limit the started program inherits.
  options.extra_env.push_back("ASAN_OPTIONS=handle_segv=0:detect_leaks=0:disable_coredump=0");
  options.working_dir = folder;
  auto launcher = platform::spawn({test_paths::value("LAUNCHER_PATH")}, options);  // inherits the allowed limit
  (void)::setrlimit(RLIMIT_CORE, &old);
  ASSERT_TRUE(launcher);
  const std::string window = launcher_window();
  ASSERT_FALSE(window.empty());

  ASSERT_TRUE(click_until_started(window, kVrel2Card, "vrel2"));
  pid_t stub_pid = 0;
  ASSERT_TRUE(wait_until([&] { return (std::istringstream(read_all(out() / "vrel2.pid")) >> stub_pid) && stub_pid > 0; }));
  EXPECT_EQ(core_limits_of(stub_pid), limit_text(allowed.rlim_cur) + " " + limit_text(allowed.rlim_max))
      << "the started program's core limit";
  ::kill(stub_pid, SIGKILL);

  ASSERT_EQ(::kill(launcher->pid(), SIGSEGV), 0);
  const int status = launcher->wait().value_or(-1);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status)) << "a core was written";
  EXPECT_TRUE(fs::is_empty(folder));
}

// An update check blocked where no stop reaches it (a name lookup the name server never
// answers) holds neither the end nor the lock: SIGTERM ends the launcher, the next one starts
// (it is not turned away as already running) and its close button ends it too.
TEST_F(LauncherProgram, ABlockedUpdateCheckHoldsNeitherTheEndNorTheLock) {
  // An empty root: the check may update it, so it goes to the network (a tree of stub programs
  // would be refused before that).
  const fs::path lookup_began = scratch_.path() / "lookup-began";
  std::vector<std::string> env = environment(true);
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("POCKLET_UPDATE_URL="); });
  env.insert(env.end(), {"POCKLET_UPDATE_URL=https://" + std::string(STALLED_NAME) + "/",
                         "LD_PRELOAD=" + std::string(test_paths::value("STALLED_LOOKUP_PATH")), "STALLED_LOOKUP_MARK=" + lookup_began.string(),
                         "NO_PROXY=*", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  const struct {
    const char* name;
    std::function<void(platform::ChildGuard&, const std::string& window)> end;
  } ends[] = {
      {"SIGTERM", [](platform::ChildGuard& launcher, const std::string&) { ::kill(launcher.pid(), SIGTERM); }},
      {"the close button",
       [&](platform::ChildGuard& launcher, const std::string& window) {
         (void)click_until(window, kCloseButton, [&] {
           return launcher.poll().value_or(platform::ChildState::Exited) == platform::ChildState::Exited;
         });
       }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    fs::remove(lookup_began);
    platform::ChildGuard launcher = start(test_paths::value("LAUNCHER_PATH"), env);
    const std::string window = launcher_window();
    ASSERT_FALSE(window.empty()) << "a launcher that cannot take the lock opens no window";
    ASSERT_TRUE(wait_until([&] { return fs::exists(lookup_began); })) << "the check never reached its lookup";
    ASSERT_TRUE(lock_held());
    end.end(launcher, window);
    EXPECT_TRUE(wait_until([&] {
      return launcher.poll().value_or(platform::ChildState::Exited) == platform::ChildState::Exited;
    }, 60s)) << "the launcher still runs a minute after " << end.name;
    const auto status = launcher.exit_status();
    ASSERT_TRUE(status) << "killed by the test";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_FALSE(lock_held());
  }
}

// Each install's desktop entries name its own folder. One install publishes a release; a
// user's install (in a folder whose name the entry format must quote) updates from it; its
// entries still start its own programs. The update service uses a private CA, which the
// launcher trusts through its setting.
TEST_F(LauncherProgram, AnUpdateFromAnotherInstallsReleaseKeepsTheEntriesOfThisInstall) {
  const fs::path publisher = scratch_.path() / "publisher";
  const fs::path user = scratch_.path() / "user's $HOME `tree` 100%";
  install(publisher);
  install(user);
  if (HasFatalFailure()) return;
  const fs::path entries = user / "share/applications";
  const auto check_entries = [&](const std::string& when) {
    for (const char* id : {"pocklet-tessarine", "pocklet-sync", "renewbox", "vrel2"}) {
      SCOPED_TRACE(when + ": " + id);
      const fs::path entry = entries / (std::string(id) + ".desktop");
      const auto [status, output] = run_tool({"desktop-file-validate", entry.string()});
      EXPECT_EQ(status, 0) << output;
      EXPECT_EQ(output, "");
      const std::string text = read_all(entry);
      EXPECT_EQ(text.find(publisher.string()), std::string::npos) << text;
      EXPECT_THAT(entry_value(text, "Path"), ::testing::StartsWith(user.string())) << text;
      EXPECT_THAT(entry_value(text, "Icon"), ::testing::StartsWith(user.string() + "/share/icons/")) << text;
    }
  };
  check_entries("installed");

  const fs::path site = scratch_.path() / "site";
  const auto [released, release_output] = run_tool({test_paths::value("RELEASE_PATH"), publisher.string(), site.string()});
  ASSERT_EQ(released, 0) << release_output;
  update_test::NginxServer service(site);

  std::vector<std::string> env = {"POCKLET_TESSARINE_HOME=" + home().string(),
                                  "POCKLET_UPDATE_URL=" + service.base_url() + "/",
                                  "POCKLET_UPDATE_CA=" + update_test::test_pki().ca_cert.string(), "POCKLET_LOG=warn"};
  if (!x_.display().empty()) env.push_back("DISPLAY=" + x_.display());
  platform::ChildGuard launcher = start(user / "pocklet-tessarine", env);
  // The user's tree takes the release (every file is new to it, the launcher itself too),
  // which the installed record then names.
  const auto updated = [&] {
    std::error_code ec;
    for (const auto& state : fs::directory_iterator(home() / "state/launcher/updater", ec))
      if (fs::exists(state.path() / "installed.json")) return true;
    return false;
  };
  EXPECT_TRUE(wait_until(updated, 240s)) << "the update never finished";
  check_entries("updated");

  // The updated launcher restarts itself: once the first has gone, end every launcher of the tree.
  EXPECT_TRUE(wait_until([&] { return launcher.poll().value_or(platform::ChildState::Exited) == platform::ChildState::Exited; }));
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const fs::path exe = fs::read_symlink(process.path() / "exe", ec);
    if (!ec && exe.string().starts_with(user.string())) ::kill(std::stoi(process.path().filename()), SIGKILL);
  }
}

}  // namespace
