// The suite's programs as a user starts them, each as a child process: --help and --version
// answer on standard output with status 0 and open no window (a private X server is there,
// so a program that opened one would keep running); a DISPLAY that names no X server ends
// each windowed program with its start failure and status 1; a normal start writes the
// program's log file, which begins with the program, its version and the file's path; and
// the launcher says why it ends at once, on standard error and, when it cannot run, in an
// error box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../desktop/run_program.hpp"
#include "../platform-gui/x_window_test.hpp"
#include "common/version.hpp"
#include "platform/unique_fd.hpp"
#include "scratch/processes.hpp"
#include "scratch/scratch.hpp"
#include "test-paths/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using desktop_test::Ran;
using desktop_test::RunOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct Program {
  std::string name;                  // the installed program's file name
  std::string path;
  std::vector<std::string> options;  // what --help must name
  std::string state_app;             // its product folder for the log
  std::string log_file;
  std::string log_target;            // of the run's first records
  std::string start_failure;         // how its failed window start begins
  std::vector<std::string> run_args;  // a start that ends by itself after a few frames
};

std::vector<Program> windowed_programs(const fs::path& scratch) {
  const std::string shot = (scratch / "shot.png").string();
  return {
      {"vrel2", test_paths::value("VREL2_PATH"),
       {"--play", "--shot", "--shot-ui", "--shot-frames", "--shot-size", "POCKLET_LOG", "POCKLET_TESSARINE_HOME",
        "VREL2_USB_DIR", "VREL2_IR_DIR"},
       "vrel2-desktop", "vrel2.log", "desktop", "Could not start Vrel2 Desktop: ",
       {"--shot", shot, "--shot-frames", "3"}},
      {"pocklet-sync", test_paths::value("POCKLET_SYNC_PATH"), {"POCKLET_LOG", "POCKLET_DEVICE_HELPER", "quenby.ini"}, "sync",
       "pocklet-sync.log", "pocklet_sync::logging", "Error: ", {}},
      {"renewbox", test_paths::value("RENEWBOX_PATH"), {"POCKLET_LOG", "RENEWBOX_MOCK", "POCKLET_DEVICE_HELPER"}, "renewbox",
       "renewbox.log", "renewbox::logging", "Error: ", {}},
      {"pocklet-tessarine", test_paths::value("LAUNCHER_PATH"), {"POCKLET_LOG", "POCKLET_UPDATE_URL", "POCKLET_INSTALL_ROOT"}, "launcher",
       "pocklet-tessarine.log", "game_launcher", "Error: ", {}},
  };
}

std::string version_line(const std::string& program) {
  return program + " " + std::string(common::version::kVersion) + " (" + std::string(common::version::kBuildDate) +
         ")";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The records of a log text without their time stamps.
std::vector<std::string> records_of(const std::string& text) {
  std::vector<std::string> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    records.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return records;
}

// A display number no X server of this machine serves: no socket file, no lock file and no
// abstract socket of that number.
std::string display_without_server() {
  const std::string sockets = read_all("/proc/net/unix");
  for (int n = 77;; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock") &&
        sockets.find("/tmp/.X11-unix/X" + number + "\n") == std::string::npos)
      return ":" + number;
  }
}

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(root());
  }
  // A program a start left running (an error box nobody closed) ends with the test.
  void TearDown() override {
    EXPECT_EQ(pocklet_test::end_processes_with_env("POCKLET_TESSARINE_HOME=" + home().string()), 0u);
  }
  fs::path home() const { return scratch_.path() / "home"; }
  fs::path root() const { return scratch_.path() / "root"; }

  // Everything a start may touch is in the scratch folder; the display is the private one.
  RunOptions options(std::chrono::seconds timeout = 120s) const {
    RunOptions run;
    run.timeout = timeout;
    desktop_test::add_private_home(run, home());
    run.env.emplace_back("POCKLET_INSTALL_ROOT", root().string());
    run.env.emplace_back("POCKLET_UPDATE_URL", "https://127.0.0.1:1/");
    run.env.emplace_back("RENEWBOX_MOCK", "1");
    run.env.emplace_back("POCKLET_LOG", std::nullopt);
    run.env.emplace_back("NO_COLOR", "1");
    run.env.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    run.env.emplace_back("SDL_VIDEODRIVER", std::nullopt);
    run.env.emplace_back("DISPLAY", x_.display().empty() ? std::optional<std::string>() : x_.display());
    return run;
  }

  // A normal start that ends by itself after a few frames.
  Ran start_briefly(const Program& p) const {
    RunOptions run = options();
    run.env.emplace_back("POCKLET_SCREENSHOT", (scratch_.path() / (p.name + ".png")).string());
    run.env.emplace_back("POCKLET_SCREENSHOT_FRAMES", "3");
    return desktop_test::run_program(p.path, p.run_args, run);
  }

  pocklet_test::ScratchDir scratch_{"programs"};
  gui_test::PrivateXServer x_;
};

TEST_F(Programs, HelpAndVersionAnswerWithoutAWindow) {
  auto programs = windowed_programs(scratch_.path());
  Program helper;
  helper.name = "pocklet-device-helper";
  helper.path = test_paths::value("HELPER_PATH");
  helper.options = {"--serve", "--mock", "--token-file", "--peer-uid", "--watch-pid", "--daemonize"};
  programs.push_back(helper);
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    const Ran help = desktop_test::run_program(p.path, {"--help"}, options(60s));
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, StartsWith("Usage: " + p.name + " "));
    for (const std::string& word : p.options) EXPECT_THAT(help.out, HasSubstr(word));
    EXPECT_THAT(help.out, HasSubstr("--version"));
    EXPECT_EQ(help.err, "");

    const Ran version = desktop_test::run_program(p.path, {"--version"}, options(60s));
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, version_line(p.name) + "\n");
    EXPECT_EQ(version.err, "");
  }
  // The About screens show the same version and date.
  EXPECT_EQ(common::version::kVersion, "0.1.0");
  EXPECT_EQ(common::version::kBuildDate, "2026-09-30");
}

// Every program's usage fits an 80-column terminal, the release maker's too.
TEST_F(Programs, EveryProgramsHelpFitsIn80Columns) {
  std::vector<std::pair<std::string, std::string>> programs;
  for (const Program& p : windowed_programs(scratch_.path())) programs.emplace_back(p.name, p.path);
  programs.emplace_back("pocklet-device-helper", test_paths::value("HELPER_PATH"));
  programs.emplace_back("pocklet-release", test_paths::value("RELEASE_PATH"));
  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    const Ran help = desktop_test::run_program(path, {"--help"}, options(60s));
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, StartsWith("Usage: " + name + " "));
    std::istringstream lines(help.out);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      // Columns, not bytes: a UTF-8 character takes one.
      const auto columns = std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
      EXPECT_LE(columns, 80) << "line " << number << ": " << line;
    }
  }
}

// --help and --version are read like any other option: a word that is no option is refused
// wherever it stands, before or after them.
TEST_F(Programs, AnyOtherArgumentIsAUsageErrorWithoutAWindow) {
  const std::vector<std::vector<std::string>> refused = {
      {"--hepl"}, {"--version", "extra"}, {"--help", "--bogus"}, {"--bogus", "--help"}, {""}, {"--help", "two words"}};
  for (const Program& p : windowed_programs(scratch_.path())) {
    for (const auto& args : refused) {
      SCOPED_TRACE(p.name + " " + args.front() + " " + args.back());
      const Ran ran = desktop_test::run_program(p.path, args, options(60s));
      EXPECT_EQ(ran.status, 2);
      const std::string& bad = args.front() != "--help" && args.front() != "--version" ? args.front() : args.back();
      EXPECT_EQ(ran.err, "Unknown argument \"" + bad + "\"\n");
      EXPECT_EQ(ran.out, "");
    }
  }
  for (const auto& args : refused) {
    SCOPED_TRACE("pocklet-device-helper " + args.front() + " " + args.back());
    const Ran helper = desktop_test::run_program(test_paths::value("HELPER_PATH"), args, options(60s));
    EXPECT_EQ(helper.status, 2);
    const std::string& bad = args.front() != "--help" && args.front() != "--version" ? args.front() : args.back();
    EXPECT_EQ(helper.err, "pocklet-device-helper: unknown argument \"" + bad + "\"\n");
  }
  // The emulator's options stay valid beside them: the answer is the usage.
  const Ran play_help = desktop_test::run_program(test_paths::value("VREL2_PATH"), {"--play", "Jub", "--help"}, options(60s));
  EXPECT_EQ(play_help.status, 0) << play_help.err;
  EXPECT_THAT(play_help.out, StartsWith("Usage: vrel2 "));
}

// SDL falls back to an off-screen driver when the X connection fails; the program must end
// instead of running on invisibly (vrel2 holding its save and publishing its cable).
TEST_F(Programs, ADisplayWithNoServerEndsEachWindowWithItsStartFailure) {
  const std::string display = display_without_server();
  const std::string why = "no display to open the window on (cannot connect to DISPLAY \"" + display + "\")";
  for (const Program& p : windowed_programs(scratch_.path())) {
    SCOPED_TRACE(p.name);
    RunOptions run = options(90s);
    run.env.emplace_back("DISPLAY", display);
    std::vector<std::string> args;
    if (p.name == "vrel2") args = {"--play", "Brae"};
    const Ran ran = desktop_test::run_program(p.path, args, run);
    EXPECT_EQ(ran.status, 1) << "-1: still running after 90 s";
    EXPECT_THAT(ran.err, HasSubstr(p.start_failure + why + "\n"));
  }
}

TEST_F(Programs, ANormalStartWritesTheProgramsLogFileNamingProgramVersionAndFile) {
  for (const Program& p : windowed_programs(scratch_.path())) {
    SCOPED_TRACE(p.name);
    const Ran ran = start_briefly(p);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const fs::path log = home() / "state" / p.state_app / p.log_file;
    const auto records = records_of(read_all(log));
    ASSERT_GE(records.size(), 2u) << log;
    EXPECT_EQ(records[0], " INFO " + p.log_target + ": " + version_line(p.name));
    EXPECT_EQ(records[1], " INFO " + p.log_target + ": logging to " + log.string());
    if (p.name == "vrel2") {
      EXPECT_EQ(ran.err, "") << "the emulator prints nothing on a normal start";
    }
  }
}

// A state folder that cannot be made (a file lies where it belongs): each program runs on,
// and says once on standard error why it has no log file.
TEST_F(Programs, AProgramWithoutItsLogFileSaysWhyOnStandardError) {
  std::ofstream(home() / "state") << "in the way";
  for (const Program& p : windowed_programs(scratch_.path())) {
    SCOPED_TRACE(p.name);
    const Ran ran = start_briefly(p);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string notice = " WARN " + p.log_target + ": could not open the log file " +
                               (home() / "state" / p.state_app / p.log_file).string() +
                               ": Not a directory; logging to standard error only";
    const auto records = records_of(ran.err);
    EXPECT_EQ(std::count(records.begin(), records.end(), notice), 1) << ran.err;
  }
}

// Standard error and the log file carry the emulator's own lines alike.
TEST_F(Programs, TheEmulatorsMessagesReachItsLogFile) {
  const fs::path config = home() / "config" / "vrel2-desktop" / "config.toml";
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[usb\nplugged = true\n";
  const Ran ran = desktop_test::run_program(
      test_paths::value("VREL2_PATH"), {"--shot", (scratch_.path() / "shot.png").string(), "--shot-frames", "3"}, options());
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_THAT(ran.err, StartsWith("Config file " + config.string() + " is malformed"));
  const std::string line = ran.err.substr(0, ran.err.find('\n'));
  EXPECT_THAT(read_all(home() / "state" / "vrel2-desktop" / "vrel2.log"), HasSubstr(" WARN desktop: " + line + "\n"));
}

TEST_F(Programs, ASecondLauncherSaysSoOnStandardErrorAtTheDefaultLevel) {
  // The running launcher's lock, held by this test.
  fs::create_directories(root() / ".state");
  platform::UniqueFd lock(::open((root() / ".state" / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  const Ran ran = desktop_test::run_program(test_paths::value("LAUNCHER_PATH"), {}, options(60s));
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.err, HasSubstr(" WARN game_launcher: another Pocklet Tessarine launcher is already running; exiting\n"));
}

// Started from the desktop nobody sees standard error: a launcher that cannot make its state
// folder shows the error in a box, and ends with status 1 once the box is closed.
TEST_F(Programs, ALauncherThatCannotMakeItsStateFolderShowsTheErrorInABox) {
  if (gui_test::run("command -v xdotool").empty() || gui_test::run("command -v import").empty())
    GTEST_FAIL() << "xdotool and ImageMagick's import are needed";
  gui_test::g_display = x_.display();
  const fs::path in_the_way = scratch_.path() / "a-file";
  std::ofstream(in_the_way) << "not a folder";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::SpawnOptions spawn;
  spawn.stderr_fd = fds[1];
  spawn.extra_env = {"POCKLET_TESSARINE_HOME=" + home().string(), "POCKLET_INSTALL_ROOT=" + in_the_way.string(),
                     "POCKLET_UPDATE_URL=https://127.0.0.1:1/", "NO_COLOR=1"};
  if (!x_.display().empty()) spawn.extra_env.push_back("DISPLAY=" + x_.display());
  auto launcher = platform::spawn({test_paths::value("LAUNCHER_PATH")}, spawn);
  ::close(fds[1]);
  ASSERT_TRUE(launcher);

  const std::string box = gui_test::find_window_titled("Pocklet Tessarine", std::chrono::seconds(60));
  ASSERT_FALSE(box.empty()) << "no error box appeared";
  const fs::path shots = test_paths::binary_dir() / "tests/programs/shots";
  fs::create_directories(shots);
  gui_test::run("import -window " + box + " png:" + (shots / "launcher_error_box.png").string() + " 2>/dev/null");
  EXPECT_EQ(launcher->poll().value_or(platform::ChildState::Exited), platform::ChildState::Running)
      << "the launcher waits until the box is closed";
  // The box's OK button answers the Return key.
  gui_test::run("timeout 30 xdotool windowfocus --sync " + box + " key Return");

  std::string text;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const int status = launcher->wait().value_or(-1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const auto records = records_of(text);
  ASSERT_EQ(records.size(), 1u) << text;
  EXPECT_EQ(records[0], "ERROR game_launcher: cannot create the launcher's state folder " +
                            (in_the_way / ".state").string() + ": Not a directory");
  gui_test::g_display.clear();
}

// The box is shown by a process of its own: a launcher that is ended while the box waits
// takes its box with it, however it ends.
TEST_F(Programs, ALauncherEndedWhileItsErrorBoxWaitsTakesTheBoxWithIt) {
  if (gui_test::run("command -v xdotool").empty()) GTEST_FAIL() << "xdotool is needed";
  gui_test::g_display = x_.display();
  const fs::path in_the_way = scratch_.path() / "a-file";
  std::ofstream(in_the_way) << "not a folder";
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    platform::SpawnOptions spawn;
    spawn.extra_env = {"POCKLET_TESSARINE_HOME=" + home().string(), "POCKLET_INSTALL_ROOT=" + in_the_way.string(),
                       "POCKLET_UPDATE_URL=https://127.0.0.1:1/", "NO_COLOR=1"};
    if (!x_.display().empty()) spawn.extra_env.push_back("DISPLAY=" + x_.display());
    auto launcher = platform::spawn({test_paths::value("LAUNCHER_PATH")}, spawn);
    ASSERT_TRUE(launcher);
    ASSERT_FALSE(gui_test::find_window_titled("Pocklet Tessarine", 60s).empty()) << "no error box appeared";

    ASSERT_EQ(::kill(launcher->pid(), signal), 0);
    const int status = launcher->wait().value_or(-1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "the launcher ends as the signal asks: " << status;
    // Nothing of it stays: no process and no window (asked until they go, up to 20 s).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<pid_t> left = pocklet_test::processes_with_env("POCKLET_TESSARINE_HOME=" + home().string());
    std::string box = gui_test::find_window_titled("Pocklet Tessarine", 0s);
    while ((!left.empty() || !box.empty()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      left = pocklet_test::processes_with_env("POCKLET_TESSARINE_HOME=" + home().string());
      box = gui_test::find_window_titled("Pocklet Tessarine", 0s);
    }
    EXPECT_EQ(left.size(), 0u) << "processes of the launcher left running";
    EXPECT_EQ(box, "") << "the error box is still on the screen";
    pocklet_test::end_processes_with_env("POCKLET_TESSARINE_HOME=" + home().string());
  }
  gui_test::g_display.clear();
}

}  // namespace
